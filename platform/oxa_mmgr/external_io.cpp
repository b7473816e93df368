/*
 * Adapts an external file table handle to CByteSource so it can be read at offsets within a fixed
 * size, seeking and then reading in chunks.
 */
#include "platform/oxa_mmgr/external_io.h"

#include <algorithm>

namespace oxa_mm {

bool CEioSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    *got = 0;
    // A read at or past the end gives zero bytes and counts as success.
    if (offset >= m_size) return true;
    n = static_cast<size_t>(std::min<uint64_t>(n, m_size - offset));
    uint64_t pos = 0;
    if (offset > static_cast<uint64_t>(INT64_MAX) || !ExternalOk(m_io.seek(m_ctx, m_handle, static_cast<int64_t>(offset), 0, &pos)))
        return false;
    auto* out = static_cast<unsigned char*>(buffer);
    while (*got < n) {
        // Each call asks for at most 2^30 bytes, since count is 32-bit. A zero count ends the loop
        // early with a short read that still returns true.
        uint32_t want = static_cast<uint32_t>(std::min<size_t>(n - *got, 1u << 30));
        uint32_t count = 0;
        if (!ExternalOk(m_io.read(m_ctx, m_handle, out + *got, want, &count))) return false;
        if (count == 0) break;
        *got += std::min<size_t>(count, want);
    }
    return true;
}

}  // namespace oxa_mm
