#pragma once
// What root writes on a user's file's behalf (a quarantine copy, the engine's
// clean journal, an archive rewritten in place) keeps the file's holes and is
// bounded, so that a small file with a huge hole cannot make root fill a file
// system, its reserved blocks included.
//
// Holes are found with SEEK_DATA/SEEK_HOLE; a file system that cannot tell
// them shows the whole file as data. Saved data travels as extent records:
//   [u64 offset][u64 length][length bytes] ... [u64 size][u64 0]
// in host byte order, offsets increasing, ended by a record of length 0 whose
// offset is the end of the saved range.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace q8 {

// A copy, journal or rewrite may write the file's allocated size plus this
// (block rounding, record headers, a file system that stores small files
// inline)...
inline constexpr uint64_t kWriteGrowthMargin = 16ull << 20;
// ...and must leave this much free to ordinary users where it writes.
inline constexpr uint64_t kWriteFreeReserve = 16ull << 20;

inline constexpr size_t kExtentRecordHeader = 16;

// Calls fn(begin, end) for each stretch of data of fd within [from, to), in
// order; a false from fn stops the walk. False when a seek fails or fn
// stopped it. Moves fd's file offset.
bool ForEachData(int fd, uint64_t from, uint64_t to, const std::function<bool(uint64_t begin, uint64_t end)>& fn);

// The data of fd within [from, to): its bytes and how many stretches.
bool DataInRange(int fd, uint64_t from, uint64_t to, uint64_t& bytes, uint64_t& stretches);

// Bytes the extent records of data of that shape take, the end record included.
inline uint64_t ExtentRecordBytes(uint64_t bytes, uint64_t stretches) {
    return bytes + kExtentRecordHeader * (stretches + 1);
}

// How much root may write on behalf of a file: the smaller of its allocated
// size plus kWriteGrowthMargin and the free space (for ordinary users) of the
// target less kWriteFreeReserve.
struct SWriteRoom {
    uint64_t allocated = 0;  // the source file's blocks
    uint64_t available = 0;  // free space for ordinary users where it is written
    uint64_t limit = 0;
};
SWriteRoom WriteRoom(uint64_t allocated, uint64_t available);
// The room for a file of stat source written into the file system of
// targetFd. False (errno set) when the free space cannot be read.
bool WriteRoomFor(const struct stat& source, int targetFd, SWriteRoom& room);

// Copies len bytes from src at srcAt to dst at dstAt, each byte inverted when
// invert. False (errno set; EIO when src ended early) on failure.
bool CopyBytes(int src, uint64_t srcAt, int dst, uint64_t dstAt, uint64_t len, bool invert);

// Writes the extent records of src's data within [from, to) into dst from
// dstAt on; written gets their length. Fails with EFBIG, having written no
// more than limit, when they would take more than limit bytes (the source
// gained data since it was measured).
bool WriteExtentRecords(int src, uint64_t from, uint64_t to, int dst, uint64_t dstAt, bool invert, uint64_t limit,
                        uint64_t& written);

struct SExtentRecord {
    uint64_t offset = 0;  // where the bytes belong
    uint64_t length = 0;
    uint64_t at = 0;  // where the bytes are in the store
};
enum class EExtentRecords { kOk, kMalformed, kReadFailed };
// Walks the extent records stored in fd from at to end (the store's
// length): offsets must increase, start at from or later, stay below 2^63,
// and every record's bytes lie inside the store, whose last bytes are the end
// record. fn (may be empty) gets each data record; a false from it stops the
// walk with kReadFailed. size gets the end record's offset.
EExtentRecords ReadExtentRecords(int fd, uint64_t at, uint64_t end, uint64_t from,
                                 const std::function<bool(const SExtentRecord&)>& fn, uint64_t& size);

}  // namespace q8
