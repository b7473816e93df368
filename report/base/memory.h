#pragma once
// Allocation helpers that throw the out-of-memory record, and CXelMemory, a growable
// byte buffer whose block never shrinks.

#include <cstddef>
#include <cstdint>

#include "report/base/object.h"

void* xmalloc(size_t n);
void* xrealloc(void* p, size_t n);
void xfree(void* p);

class CXelMemory : public CXelObject {
public:
    CXelMemory() = default;
    CXelMemory(const CXelMemory&) = delete;
    CXelMemory& operator=(const CXelMemory&) = delete;
    ~CXelMemory() override;

    uint8_t* GetData() const;
    uint64_t GetSize() const;
    uint64_t GetAllocatedSize() const;
    // Resizes the used part; grows the block when needed. On failure throws the
    // out-of-memory record when asked, else returns null and keeps the old block.
    uint8_t* SetSize(uint64_t n, bool throwOnFailure = true);
    void SetUsedSize(uint64_t n);
    uint8_t* Assign(const void* bytes, uint64_t n);
    uint8_t* Append(const void* bytes, uint64_t n);
    uint8_t* Copy(const CXelMemory& other);
    void PadTo(uint64_t alignment, uint8_t fill);
    void RemoveAll();

private:
    struct Block {
        uint64_t size;  // whole block, header included
        uint64_t used;
    };
    Block* m_pBlock = nullptr;
};
