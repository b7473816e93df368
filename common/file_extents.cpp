/*
 * Finds a file's data stretches with SEEK_DATA/SEEK_HOLE, works out how much may be written on its
 * behalf, and writes and reads the extent record format. ForEachData is the walker that
 * DataInRange and WriteExtentRecords build on. WriteExtentRecords writes each stretch as a header
 * followed by CopyBytes of its bytes, checks every step against a limit such as the one WriteRoom
 * gives, and closes with the end record. ReadExtentRecords walks the same layout back, checking
 * order and bounds before it hands each record to its callback.
 */
#include "common/file_extents.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "common/io.h"

namespace q8 {
namespace {

// Bounds the copy buffer, so a 1 MiB copy reads and writes in 4 rounds of 256 KiB.
constexpr size_t kCopyBlock = 256 * 1024;
// Offsets above this cannot be given to lseek, so ranges are clamped to it.
constexpr uint64_t kMaxOffset = static_cast<uint64_t>(std::numeric_limits<off_t>::max());

}  // namespace

bool ForEachData(int fd, uint64_t from, uint64_t to, const std::function<bool(uint64_t begin, uint64_t end)>& fn) {
    to = std::min(to, kMaxOffset);
    uint64_t pos = from;
    while (pos < to) {
        const off_t data = ::lseek(fd, static_cast<off_t>(pos), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return true;  // nothing but a hole from pos to the end of the file
            // A file system that cannot tell holes: all of it is data.
            if (pos == from && (errno == EINVAL || errno == EOPNOTSUPP)) return fn(from, to);
            return false;
        }
        // The next data starts at or past the end of the range, so nothing inside it is left.
        if (static_cast<uint64_t>(data) >= to) return true;
        const off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0) return false;
        if (hole <= data) {
            errno = EIO;  // never from a sane file system; it would loop
            return false;
        }
        // Clips the stretch to the range: data from 4096 to 12288 with to 8192 gives fn(4096,
        // 8192).
        const uint64_t end = std::min(static_cast<uint64_t>(hole), to);
        if (!fn(static_cast<uint64_t>(data), end)) return false;
        pos = end;
    }
    return true;
}

bool DataInRange(int fd, uint64_t from, uint64_t to, uint64_t& bytes, uint64_t& stretches) {
    bytes = 0;
    stretches = 0;
    return ForEachData(fd, from, to, [&](uint64_t begin, uint64_t end) {
        bytes += end - begin;
        ++stretches;
        return true;
    });
}

// Example: 1 MiB allocated and 100 MiB available give byFile 17 MiB and bySpace 84 MiB, so the
// limit is 17 MiB; 10 MiB available gives a limit of 0.
SWriteRoom WriteRoom(uint64_t allocated, uint64_t available) {
    SWriteRoom room;
    room.allocated = allocated;
    room.available = available;
    const uint64_t byFile = allocated + kWriteGrowthMargin;
    const uint64_t bySpace = available > kWriteFreeReserve ? available - kWriteFreeReserve : 0;
    room.limit = std::min(byFile, bySpace);
    return room;
}

bool WriteRoomFor(const struct stat& source, int targetFd, SWriteRoom& room) {
    struct statvfs vfs {};
    if (::fstatvfs(targetFd, &vfs) != 0) return false;
    // f_bavail, not f_bfree: the blocks reserved for root are never taken.
    room = WriteRoom(static_cast<uint64_t>(source.st_blocks) * 512,
                     static_cast<uint64_t>(vfs.f_bavail) * static_cast<uint64_t>(vfs.f_frsize));
    return true;
}

bool CopyBytes(int src, uint64_t srcAt, int dst, uint64_t dstAt, uint64_t len, bool invert) {
    // A len of 0 makes an empty buffer and skips the loop.
    std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(len, kCopyBlock)));
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
        if (!PreadAll(src, buf.data(), n, srcAt)) return false;
        if (invert) {
            for (size_t i = 0; i < n; ++i) buf[i] = static_cast<unsigned char>(~buf[i]);
        }
        if (!PwriteAll(dst, buf.data(), n, dstAt)) return false;
        srcAt += n;
        dstAt += n;
        len -= n;
    }
    return true;
}

bool WriteExtentRecords(int src, uint64_t from, uint64_t to, int dst, uint64_t dstAt, bool invert, uint64_t limit,
                        uint64_t& written) {
    written = 0;
    auto header = [&](uint64_t offset, uint64_t length) {
        uint64_t h[2] = {offset, length};
        if (!PwriteAll(dst, h, sizeof(h), dstAt + written)) return false;
        written += sizeof(h);
        return true;
    };
    const bool ok = ForEachData(src, from, to, [&](uint64_t begin, uint64_t end) {
        const uint64_t len = end - begin;
        // Room is kept for the end record.
        if (len > limit || written + 2 * kExtentRecordHeader > limit - len) {
            errno = EFBIG;
            return false;
        }
        if (!header(begin, len) || !CopyBytes(src, begin, dst, dstAt + written, len, invert)) return false;
        written += len;
        return true;
    });
    if (!ok) return false;
    if (written + kExtentRecordHeader > limit) {
        errno = EFBIG;
        return false;
    }
    // The end record carries to as the caller gave it, even when the walk was clamped to
    // kMaxOffset.
    return header(to, 0);
}

EExtentRecords ReadExtentRecords(int fd, uint64_t at, uint64_t end, uint64_t from,
                                 const std::function<bool(const SExtentRecord&)>& fn, uint64_t& size) {
    uint64_t pos = at;
    uint64_t next = from;  // no record may begin before this
    for (;;) {
        // pos > end is tested first so end - pos cannot wrap.
        if (pos > end || end - pos < kExtentRecordHeader) return EExtentRecords::kMalformed;
        uint64_t h[2] = {};
        if (!PreadAll(fd, h, sizeof(h), pos)) return EExtentRecords::kReadFailed;
        pos += sizeof(h);
        const uint64_t offset = h[0], length = h[1];
        // next is the end of the previous record, so records may neither overlap nor go backwards.
        if (offset < next || offset > kMaxOffset) return EExtentRecords::kMalformed;
        if (length == 0) {
            if (pos != end) return EExtentRecords::kMalformed;  // bytes after the end record
            size = offset;
            return EExtentRecords::kOk;
        }
        // Both bounds are written as subtractions, so offset + length and pos + length cannot
        // overflow.
        if (length > end - pos || length > kMaxOffset - offset) return EExtentRecords::kMalformed;
        if (fn && !fn(SExtentRecord{offset, length, pos})) return EExtentRecords::kReadFailed;
        pos += length;
        next = offset + length;
    }
}

}  // namespace q8
