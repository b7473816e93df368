// Reader of uncompressed tar archives (ustar, GNU long names, pax path records).
// Only regular-file members are handed out; names that could climb out of the
// archive (a ".." component or a leading '/') are refused and counted.
#pragma once

#include <cstdint>
#include <string>

#include "platform/oxa_mmgr/byte_source.h"

namespace oxa_mm {

inline constexpr uint64_t kTarBlock = 512;
// Longest member name taken from a GNU long-name block or a pax record.
inline constexpr uint64_t kTarMaxNameLength = 4096;
// Largest pax extended header that is read (larger ones end the archive as malformed).
inline constexpr uint64_t kTarMaxPaxHeader = 64 * 1024;

struct STarMember {
    std::string name;
    uint64_t firstHeader = 0;  // offset of the first block that belongs to the member (long-name/pax blocks included)
    uint64_t dataOffset = 0;
    uint64_t size = 0;
    uint64_t end = 0;  // offset just past the member's padded data
};

enum class ETarNext { kMember, kEnd, kMalformed };

// True when the source starts with a ustar header whose checksum holds.
bool IsTarArchive(CByteSource& source);

class CTarReader {
public:
    explicit CTarReader(CByteSource& source) : m_source(source) {}

    // The next regular-file member. kEnd at the end-of-archive block or at the
    // end of the source; kMalformed for a damaged header or a member that runs
    // past the end of the source (members before it were valid).
    ETarNext Next(STarMember& out);

    unsigned Refused() const { return m_refused; }

private:
    bool ReadBlock(uint64_t offset, unsigned char* block);
    bool ReadText(uint64_t offset, uint64_t size, std::string& out);

    CByteSource& m_source;
    uint64_t m_offset = 0;
    unsigned m_refused = 0;
    bool m_done = false;
};

// True when a member name is safe to report below its archive.
bool IsSafeMemberName(const std::string& name);

}  // namespace oxa_mm
