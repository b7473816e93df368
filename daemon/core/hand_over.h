#pragma once
// The id the real-time monitor gives each virus-log and statistics row it
// hands to q8mdd, sent after the row's own fields. q8mdd keeps the ids of the
// rows it wrote with those rows, so a row sent again because its answer never
// came (q8mdd ended after writing it and before answering) is known and not
// written twice. A body that ends before the id (an older monitor) has none.

#include <cstddef>
#include <cstdint>
#include <string>

#include "daemon/core/packet.h"

struct SHandOverId {
    uint64_t nRun = 0;  // drawn at random when the monitor starts: an earlier monitor's ids never match
    uint64_t nSeq = 0;  // counts the rows of that run
    bool Empty() const { return nRun == 0 && nSeq == 0; }
    // 32 hex digits, as q8mdd keeps it; empty for no id.
    std::string Text() const;
    bool operator==(const SHandOverId&) const = default;
};

// Bytes the id takes in a body: run, then sequence (host byte order).
constexpr size_t HAND_OVER_ID_SIZE = 16;

// Writes the id at nOffset of the body (within the packet buffer).
void PacketPutHandOverId(_packet* p, size_t nOffset, const SHandOverId& id);

// The id at nOffset of the body; none when the received body ends before it.
SHandOverId PacketGetHandOverId(const _packet* p, size_t nOffset);
