/*
 * Builds reply headers and moves int32 values through packet bodies, checking every offset against
 * the body's bounds.
 */
#include "daemon/core/packet.h"

#include <cstring>

void PacketSetReply(_packet* pRep, int32_t nRequestType, int32_t nBodySize) {
    pRep->start = PACKET_START;
    pRep->type = nRequestType + 1;
    pRep->size = nBodySize;
}

void PacketPutInt(_packet* p, size_t offset, int32_t value) {
    if (offset + sizeof(value) <= PACKET_MAX_BODY) {
        std::memcpy(p->body + offset, &value, sizeof(value));
    }
}

int32_t PacketGetInt(const _packet* p, size_t offset) {
    int32_t value = 0;
    // With size 6 and offset 4, the read needs bytes 4 to 7, which lie beyond 6, so 0 is returned;
    // a negative size reads nothing.
    if (p->size >= 0 && offset + sizeof(value) <= static_cast<size_t>(p->size) &&
        offset + sizeof(value) <= PACKET_MAX_BODY) {
        std::memcpy(&value, p->body + offset, sizeof(value));
    }
    return value;
}
