#include "platform/oxa_mmgr/byte_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxa_mm {

bool CFdSource::FindExtent(uint64_t offset) {
    const off_t data = lseek(m_fd, static_cast<off_t>(offset), SEEK_DATA);
    if (data < 0 || static_cast<uint64_t>(data) >= m_size) {
        if (data >= 0 || errno == ENXIO) {
            // Nothing but a hole up to the length the file had when it was opened.
            m_holeStart = offset;
            m_dataStart = m_dataEnd = m_size;
            return true;
        }
        m_extents = false;  // the file system does not say where its holes are
        return false;
    }
    // tmpfs fails to say where the hole behind data in a file's last page
    // starts when that page ends past the largest offset: the rest of such a
    // file, no longer than the room it takes, is data.
    const off_t hole = lseek(m_fd, data, SEEK_HOLE);
    if (hole < 0 && m_size - static_cast<uint64_t>(data) > m_allocated) {
        m_extents = false;
        return false;
    }
    m_holeStart = offset;
    m_dataStart = static_cast<uint64_t>(data);
    // A hole that shows before the data (the file changed between the two
    // calls): the rest is taken as data, read as it is.
    m_dataEnd = hole > data ? std::min<uint64_t>(static_cast<uint64_t>(hole), m_size) : m_size;
    return true;
}

bool CFdSource::CountHole(uint64_t n) {
    if (n > kMaxHoleReadBytes - m_holeBytes) {
        m_limitHit = true;
        return false;
    }
    m_holeBytes += n;
    return true;
}

bool CFdSource::NextData(uint64_t offset, uint64_t* start, uint64_t* end) {
    *start = *end = m_size;
    if (offset >= m_size) return true;
    *start = offset;
    if (!m_sparse || !m_extents) return true;
    if (!(offset >= m_holeStart && offset < m_dataEnd) && !FindExtent(offset)) return true;
    *start = std::max(offset, m_dataStart);
    *end = m_dataEnd;
    return true;
}

bool CFdSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    *got = 0;
    if (m_limitHit) return false;
    if (offset >= m_size) return true;
    if (n > m_size - offset) n = static_cast<size_t>(m_size - offset);
    auto* out = static_cast<unsigned char*>(buffer);
    while (*got < n) {
        const uint64_t pos = offset + *got;
        size_t want = n - *got;
        if (m_sparse && m_extents && !(pos >= m_holeStart && pos < m_dataEnd)) (void)FindExtent(pos);
        if (m_sparse && m_extents) {
            if (pos < m_dataStart) {
                // A hole: its zeros, without a read.
                const size_t zeros = static_cast<size_t>(std::min<uint64_t>(want, m_dataStart - pos));
                if (!CountHole(zeros)) return false;
                std::memset(out + *got, 0, zeros);
                *got += zeros;
                continue;
            }
            want = static_cast<size_t>(std::min<uint64_t>(want, m_dataEnd - pos));
        }
        ssize_t r = pread(m_fd, out + *got, want, static_cast<off_t>(pos));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;  // the file shrank while it was read
        *got += static_cast<size_t>(r);
        m_readBytes += static_cast<uint64_t>(r);
        // Where the file system does not say where the holes are, what is
        // read past the file's room is taken for them.
        if (m_sparse && !m_extents && m_readBytes > m_allocated &&
            m_readBytes - m_allocated > kMaxHoleReadBytes) {
            m_limitHit = true;
            return false;
        }
    }
    return true;
}

bool CMemorySource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    *got = 0;
    if (offset >= m_size) return true;
    if (n > m_size - offset) n = static_cast<size_t>(m_size - offset);
    std::memcpy(buffer, m_data + offset, n);
    *got = n;
    return true;
}

}  // namespace oxa_mm
