// Random-access byte sources the scanner reads objects from: a file descriptor,
// memory and the external file table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa_mm {

// Zeros read out of a file's holes (or, where the file system does not say
// where its holes are, read past the room the file takes on disk) by one top-
// level file's readers. A file's own bytes are bounded by its room; what a
// length claims past that is not data, and reading it as zeros must not make
// the file cost more than a bounded time (nor the memory of a reader that
// keeps what it reads in order). Past this a read fails as a limit. Only what
// is read in order (an archive, a compressed stream) reads holes at all: the
// plain bytes of a file are read by their data.
inline constexpr uint64_t kMaxHoleReadBytes = 64ull << 20;

class CByteSource {
public:
    virtual ~CByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to n bytes at offset; *got < n only at the end of the source.
    // Returns false on a read error, or once the read was ended (a limit, a
    // stop: LimitHit() tells which).
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) = 0;
    // Where the next data lies at or after offset (< Size()): [*start, *end),
    // offset <= *start <= *end <= Size(); what lies between offset and *start
    // is a hole, and *start == Size() when nothing but a hole is left. A
    // source that cannot tell gives everything from offset on as data. False
    // once the read was ended, or when the file cannot be read further.
    virtual bool NextData(uint64_t offset, uint64_t* start, uint64_t* end) {
        *start = offset;
        *end = Size();
        return true;
    }
    // Whether a read failed because a bound on the read was reached (the
    // object is then not scanned as over a limit, not as unreadable).
    virtual bool LimitHit() const { return false; }
};

// Reads through pread() on a descriptor the caller owns, by the file's data
// extents (SEEK_DATA, SEEK_HOLE): holes are given as zeros without reading,
// and no more than kMaxHoleReadBytes of them.
class CFdSource final : public CByteSource {
public:
    // allocated: the room the file takes (st_blocks * 512). A file that takes
    // at least its length has no hole worth looking for.
    CFdSource(int fd, uint64_t size, uint64_t allocated = UINT64_MAX)
        : m_fd(fd), m_size(size), m_allocated(allocated), m_sparse(allocated < size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;
    bool NextData(uint64_t offset, uint64_t* start, uint64_t* end) override;
    bool LimitHit() const override { return m_limitHit; }
    // Zeros handed out of holes so far (for tests).
    uint64_t HoleBytesRead() const { return m_holeBytes; }

private:
    // The extent that holds offset: data [m_dataStart, m_dataEnd) with the
    // hole [m_holeStart, m_dataStart) in front of it. False when the file
    // system does not say (m_extents is then false).
    bool FindExtent(uint64_t offset);
    bool CountHole(uint64_t n);

    int m_fd;
    uint64_t m_size;
    uint64_t m_allocated;
    bool m_sparse;
    bool m_extents = true;  // the file system answers SEEK_DATA
    uint64_t m_holeStart = 0, m_dataStart = 0, m_dataEnd = 0;  // the extent last looked up
    uint64_t m_holeBytes = 0;  // zeros handed out of holes
    uint64_t m_readBytes = 0;  // bytes read by pread
    bool m_limitHit = false;
};

// A source held in memory (tests, buffer scans).
class CMemorySource final : public CByteSource {
public:
    CMemorySource(const void* data, size_t size) : m_data(static_cast<const unsigned char*>(data)), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;

private:
    const unsigned char* m_data;
    size_t m_size;
};

}  // namespace oxa_mm
