/*
 * malloc and realloc are wrapped so that failure throws the out-of-memory record, and CXelMemory
 * is built on these wrappers. CXelMemory keeps one heap block whose 16-byte header records the
 * whole block size and the used byte count, with the data right after the header. Every resize
 * goes through SetSize, which grows the block but never shrinks it; only RemoveAll frees it.
 */
#include "report/base/memory.h"

#include <cstdlib>
#include <cstring>

#include "report/base/error.h"

void* xmalloc(size_t n) {
    // A request of zero becomes 1, so a null result can only mean failure.
    void* p = malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        XelThrowOutOfMemory();
    }
    return p;
}

void* xrealloc(void* p, size_t n) {
    // On failure realloc leaves p allocated, and the caller still owns it.
    void* q = realloc(p, n == 0 ? 1 : n);
    if (q == nullptr) {
        XelThrowOutOfMemory();
    }
    return q;
}

void xfree(void* p) { free(p); }

CXelMemory::~CXelMemory() { RemoveAll(); }

uint8_t* CXelMemory::GetData() const {
    return m_pBlock == nullptr ? nullptr : reinterpret_cast<uint8_t*>(m_pBlock + 1);
}

uint64_t CXelMemory::GetSize() const { return m_pBlock == nullptr ? 0 : m_pBlock->used; }

uint64_t CXelMemory::GetAllocatedSize() const { return m_pBlock == nullptr ? 0 : m_pBlock->size; }

uint8_t* CXelMemory::SetSize(uint64_t n, bool throwOnFailure) {
    constexpr uint64_t kMaxUsed = UINT64_MAX - 24;
    if (n <= kMaxUsed) {
        // Example: n = 10 needs (10+16+7)&~7 = 32 bytes. The limit above keeps this sum from
        // wrapping.
        uint64_t need = (n + sizeof(Block) + 7) & ~uint64_t{7};
        if (m_pBlock != nullptr && m_pBlock->size >= need) {
            m_pBlock->used = n;
            return GetData();
        }
        void* p = realloc(m_pBlock, need);
        if (p != nullptr) {
            m_pBlock = static_cast<Block*>(p);
            m_pBlock->size = need;
            m_pBlock->used = n;
            return GetData();
        }
    }
    if (throwOnFailure) {
        XelThrowOutOfMemory();
    }
    return nullptr;
}

void CXelMemory::SetUsedSize(uint64_t n) {
    if (m_pBlock == nullptr) {
        return;
    }
    // The used count is clamped to the room behind the header without reallocating; a 32-byte
    // block caps it at 16.
    uint64_t room = m_pBlock->size - sizeof(Block);
    m_pBlock->used = n < room ? n : room;
}

uint8_t* CXelMemory::Assign(const void* bytes, uint64_t n) {
    uint8_t* data = SetSize(n);
    if (bytes != nullptr && n != 0) {
        memmove(data, bytes, n);
    }
    return data;
}

uint8_t* CXelMemory::Append(const void* bytes, uint64_t n) {
    uint64_t old = GetSize();
    if (old + n < old) {
        XelThrowOutOfMemory();
    }
    // bytes may lie inside our own block, which SetSize can move
    uint8_t* before = GetData();
    // The source is remembered as an offset into the block, because SetSize may move the block and
    // the address is recomputed afterwards.
    bool inside = before != nullptr && bytes >= before && bytes < before + old;
    uint64_t offset = inside ? static_cast<uint64_t>(static_cast<const uint8_t*>(bytes) - before) : 0;
    uint8_t* data = SetSize(old + n);
    if (bytes != nullptr && n != 0) {
        memmove(data + old, inside ? data + offset : bytes, n);
    }
    return data + old;
}

uint8_t* CXelMemory::Copy(const CXelMemory& other) {
    if (&other == this) {
        return GetData();
    }
    return Assign(other.GetData(), other.GetSize());
}

void CXelMemory::PadTo(uint64_t alignment, uint8_t fill) {
    if (alignment == 0) {
        return;
    }
    uint64_t old = GetSize();
    // The mask assumes a power-of-two alignment. Example: a size of 13 with alignment 8 pads to
    // 16, adding three fill bytes.
    uint64_t padded = (old + alignment - 1) & ~(alignment - 1);
    if (padded == old) {
        return;
    }
    uint8_t* data = SetSize(padded);
    memset(data + old, fill, padded - old);
}

void CXelMemory::RemoveAll() {
    free(m_pBlock);
    m_pBlock = nullptr;
}
