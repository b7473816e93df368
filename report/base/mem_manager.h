#pragma once
// Fixed-size pools behind CXelString8's buffers.
//
// A buffer as the manager sees it is three 64-bit words (reference count, capacity,
// used) followed by the payload. Payloads of up to 1328 bytes come from four pools
// whose blocks are kept until exit; larger ones from the heap.

#include <cstddef>
#include <cstdint>

#include "report/base/lock.h"
#include "report/base/object.h"

struct XelBufferHeader {
    int64_t refCount;
    int64_t capacity;  // payload bytes
    int64_t used;
};

class CMemChain : public CXelObject {
public:
    static constexpr int64_t kBlockSize = 4096;

    CMemChain() = default;
    CMemChain(const CMemChain&) = delete;
    CMemChain& operator=(const CMemChain&) = delete;
    ~CMemChain() override;

    void Configure(int64_t elementSize);
    void* Allocate();
    void Release(void* element);

    int64_t GetElementSize() const { return m_nElementSize; }
    int64_t GetElementsPerBlock() const { return m_nPerBlock; }
    int64_t GetBlockCount() const;

private:
    int64_t m_nElementSize = 8;
    int64_t m_nPerBlock = 1;
    void* m_pBlocks = nullptr;  // first word of a block links to the next block
    void* m_pFree = nullptr;    // first word of a free element links to the next one
    mutable CXelCriticalSection m_lock;
};

class CMemManager : public CXelObject {
public:
    static constexpr int kPools = 4;
    static constexpr int64_t kPoolCapacity[kPools] = {128, 256, 560, 1328};

    // The one manager. It is never destroyed, so that strings in static storage,
    // whatever their destruction order, can still hand their buffers back.
    static CMemManager& GetInstance();

    // A buffer with reference count 1, used 0 and room for `payload` bytes.
    XelBufferHeader* Allocate(int64_t payload);
    void Release(XelBufferHeader* buffer);

    const CMemChain& GetPool(int i) const { return m_pools[i]; }

private:
    CMemManager();
    CMemChain m_pools[kPools];
};
