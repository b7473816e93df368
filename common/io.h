#pragma once
// Whole reads and writes over descriptors, retried on EINTR and short transfers.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace q8 {

// Writes all of len bytes; returns 0, or -1 with errno set.
int WriteAll(int fd, const void* buf, size_t len);

// Reads exactly len bytes; returns len, 0 at end of stream before any byte,
// the count read when the stream ended early, or -1 with errno set.
ssize_t ReadAll(int fd, void* buf, size_t len);

// Reads exactly len bytes at offset; false with errno set (EIO when the file
// ends first).
bool PreadAll(int fd, void* buf, size_t len, uint64_t offset);

// Writes all of len bytes at offset; false with errno set.
bool PwriteAll(int fd, const void* buf, size_t len, uint64_t offset);

}  // namespace q8
