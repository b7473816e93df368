/*
 * Each function loops until the whole length has moved, retrying EINTR and advancing the pointer
 * (and, for pread and pwrite, the offset) by each partial count; the positioned pair uses an
 * explicit offset and never the descriptor's own file position.
 */
#include "common/io.h"

#include <cerrno>
#include <unistd.h>

namespace q8 {

int WriteAll(int fd, const void* buf, size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0) {
            // EINTR retries the same remaining bytes; any other error returns -1 and drops the
            // count already written.
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

ssize_t ReadAll(int fd, void* buf, size_t len) {
    char* p = static_cast<char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t n = ::read(fd, p + got, len - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // A zero read is the end of the stream, so the bytes read so far are returned: asking for
        // 8 when only 3 remain gives 3.
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

bool PreadAll(int fd, void* buf, size_t len, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            errno = EIO;  // the file ended first: no error of the system's to give
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool PwriteAll(int fd, const void* buf, size_t len, uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(buf);
    while (len > 0) {
        const ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes would repeat at the same offset forever, so it fails with EIO
        // instead.
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        len -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace q8
