/*
 * Formats a hand-over id as text, and copies it into or out of a packet body at a given offset,
 * run first and then sequence in host byte order, so the put and get functions below mirror each
 * other.
 */
#include "daemon/core/hand_over.h"

#include <cstdio>
#include <cstring>

std::string SHandOverId::Text() const {
    if (Empty()) return {};
    // Room for two 16-digit hex fields and the terminator: nRun 1 with nSeq 2 prints fifteen
    // zeros, 1, fifteen zeros, 2.
    char sz[2 * HAND_OVER_ID_SIZE + 1] = {};
    (void)std::snprintf(sz, sizeof sz, "%016llx%016llx", static_cast<unsigned long long>(nRun),
                        static_cast<unsigned long long>(nSeq));
    return sz;
}

void PacketPutHandOverId(_packet* p, size_t nOffset, const SHandOverId& id) {
    // An id that would run past the body buffer is not written at all.
    if (nOffset + HAND_OVER_ID_SIZE > PACKET_MAX_BODY) return;
    std::memcpy(p->body + nOffset, &id.nRun, sizeof id.nRun);
    std::memcpy(p->body + nOffset + sizeof id.nRun, &id.nSeq, sizeof id.nSeq);
}

SHandOverId PacketGetHandOverId(const _packet* p, size_t nOffset) {
    SHandOverId id;
    const int32_t nSize = p->size;  // a packed field: read by value
    // The id must fit inside the received size as well as the buffer: with size 20 and offset 8 it
    // needs 24 bytes, so the empty id comes back.
    if (nSize < 0 || nOffset + HAND_OVER_ID_SIZE > static_cast<size_t>(nSize) ||
        nOffset + HAND_OVER_ID_SIZE > PACKET_MAX_BODY)
        return id;
    std::memcpy(&id.nRun, p->body + nOffset, sizeof id.nRun);
    std::memcpy(&id.nSeq, p->body + nOffset + sizeof id.nRun, sizeof id.nSeq);
    return id;
}
