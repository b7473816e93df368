// Random-access byte sources the scanner reads objects from: a file descriptor,
// memory and the external file table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace oxa_mm {

class CByteSource {
public:
    virtual ~CByteSource() = default;
    virtual uint64_t Size() const = 0;
    // Reads up to n bytes at offset; *got < n only at the end of the source.
    // Returns false on a read error.
    virtual bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) = 0;
};

// Reads through pread() on a descriptor the caller owns.
class CFdSource final : public CByteSource {
public:
    CFdSource(int fd, uint64_t size) : m_fd(fd), m_size(size) {}
    uint64_t Size() const override { return m_size; }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;

private:
    int m_fd;
    uint64_t m_size;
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
