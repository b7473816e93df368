#pragma once
// The frame of the local sockets: '#', int32 type, int32 body size (host byte
// order, both ends are on this machine), then the body.

#include <cstddef>
#include <cstdint>

constexpr char PACKET_START = '#';
constexpr size_t PACKET_HEADER_SIZE = 9;
constexpr int32_t PACKET_MAX_BODY = 20480;
constexpr size_t PACKET_BUFFER_SIZE = PACKET_HEADER_SIZE + PACKET_MAX_BODY;  // 20489

#pragma pack(push, 1)
struct _packet {
    char start;
    int32_t type;
    int32_t size;
    char body[PACKET_MAX_BODY];
};
#pragma pack(pop)

static_assert(sizeof(_packet) == PACKET_BUFFER_SIZE, "a packet buffer is 20489 bytes");
static_assert(offsetof(_packet, body) == PACKET_HEADER_SIZE, "the body starts at offset 9");

// Fills the reply header of a request: start byte, type = request + 1, body size.
void PacketSetReply(_packet* pRep, int32_t nRequestType, int32_t nBodySize);

// Writes an int32 into the body at offset (host byte order).
void PacketPutInt(_packet* p, size_t offset, int32_t value);

// Reads an int32 from the body at offset; 0 when it lies beyond the received size.
int32_t PacketGetInt(const _packet* p, size_t offset);
