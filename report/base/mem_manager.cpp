/*
 * Buffers headed by XelBufferHeader are handed out here. Payloads up to 1328 bytes come from the
 * first of four CMemChain pools that is large enough; larger payloads come from the heap. Each
 * CMemChain cuts 8-byte-headed blocks into equal elements and threads the free ones into a list
 * through their first word, under its own lock. Released elements go back onto their pool's list,
 * and blocks return to the heap only when the chain is destroyed.
 */
#include "report/base/mem_manager.h"

#include <cstdlib>

#include "report/base/error.h"
#include "report/base/memory.h"

namespace {
constexpr uint32_t kSubPoolConfig = 76;
}

CMemChain::~CMemChain() {
    CXelCriticalSectionLock lock(&m_lock);
    while (m_pBlocks != nullptr) {
        void* next = *static_cast<void**>(m_pBlocks);
        free(m_pBlocks);
        m_pBlocks = next;
    }
    m_pFree = nullptr;
}

void CMemChain::Configure(int64_t elementSize) {
    CXelCriticalSectionLock lock(&m_lock);
    // An element must have room for the free-list link. Example: the 128 pool uses 24+128 = 152
    // bytes, and (4096-8)/152 = 26 elements per block.
    m_nElementSize = elementSize < 8 ? 8 : elementSize;
    int64_t block = kBlockSize < m_nElementSize + 8 ? m_nElementSize + 8 : kBlockSize;
    m_nPerBlock = (block - 8) / m_nElementSize;
}

void* CMemChain::Allocate() {
    CXelCriticalSectionLock lock(&m_lock);
    if (m_pFree == nullptr) {
        if (m_nPerBlock < 1 || m_nElementSize == 0) {
            XelThrow(XEL_E_POOL, kSubPoolConfig, nullptr);
        }
        // The block is 8 + perBlock*elementSize bytes, so it can be smaller than 4096; its first
        // word links the block list.
        auto* block = static_cast<char*>(xmalloc(static_cast<size_t>(8 + m_nPerBlock * m_nElementSize)));
        *reinterpret_cast<void**>(block) = m_pBlocks;
        m_pBlocks = block;
        // Threaded from the top down so that the lowest address is handed out first.
        for (int64_t i = m_nPerBlock - 1; i >= 0; --i) {
            void* element = block + 8 + i * m_nElementSize;
            *static_cast<void**>(element) = m_pFree;
            m_pFree = element;
        }
    }
    void* element = m_pFree;
    m_pFree = *static_cast<void**>(element);
    return element;
}

// The element goes back onto the free list; no block is freed here.
void CMemChain::Release(void* element) {
    if (element == nullptr) {
        return;
    }
    CXelCriticalSectionLock lock(&m_lock);
    *static_cast<void**>(element) = m_pFree;
    m_pFree = element;
}

int64_t CMemChain::GetBlockCount() const {
    CXelCriticalSectionLock lock(&m_lock);
    int64_t n = 0;
    for (void* b = m_pBlocks; b != nullptr; b = *static_cast<void**>(b)) {
        ++n;
    }
    return n;
}

CMemManager::CMemManager() {
    for (int i = 0; i < kPools; ++i) {
        m_pools[i].Configure(static_cast<int64_t>(sizeof(XelBufferHeader)) + kPoolCapacity[i]);
    }
}

CMemManager& CMemManager::GetInstance() {
    static CMemManager* manager = new CMemManager();  // deliberately never destroyed
    return *manager;
}

XelBufferHeader* CMemManager::Allocate(int64_t payload) {
    if (payload < 0) {
        XelThrowOutOfMemory();
    }
    XelBufferHeader* buffer = nullptr;
    int64_t capacity = 0;
    for (int i = 0; i < kPools; ++i) {
        // The pools are in ascending order, so the smallest fitting one wins: a payload of 200
        // gets capacity 256.
        if (payload <= kPoolCapacity[i]) {
            buffer = static_cast<XelBufferHeader*>(m_pools[i].Allocate());
            capacity = kPoolCapacity[i];
            break;
        }
    }
    if (buffer == nullptr) {
        if (payload > INT64_MAX - 32) {
            XelThrowOutOfMemory();
        }
        // Heap capacity is rounded up to a multiple of 8: a payload of 1329 gets 1336.
        capacity = (payload + 7) & ~int64_t{7};
        buffer = static_cast<XelBufferHeader*>(xmalloc(sizeof(XelBufferHeader) + static_cast<size_t>(capacity)));
    }
    buffer->refCount = 1;
    buffer->capacity = capacity;
    buffer->used = 0;
    return buffer;
}

void CMemManager::Release(XelBufferHeader* buffer) {
    if (buffer == nullptr) {
        return;
    }
    for (int i = 0; i < kPools; ++i) {
        // The pool is chosen by the recorded capacity. Pool buffers carry exactly their pool's
        // capacity, and heap buffers exceed 1328, so they fall through to xfree.
        if (buffer->capacity <= kPoolCapacity[i]) {
            m_pools[i].Release(buffer);
            return;
        }
    }
    xfree(buffer);
}
