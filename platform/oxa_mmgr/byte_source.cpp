#include "platform/oxa_mmgr/byte_source.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace oxa_mm {

bool CFdSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    *got = 0;
    if (offset >= m_size) return true;
    if (n > m_size - offset) n = static_cast<size_t>(m_size - offset);
    auto* out = static_cast<unsigned char*>(buffer);
    while (*got < n) {
        ssize_t r = pread(m_fd, out + *got, n - *got, static_cast<off_t>(offset + *got));
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (r == 0) break;  // the file shrank while it was read
        *got += static_cast<size_t>(r);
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
