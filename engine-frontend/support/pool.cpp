/*
 * Hands out fixed-size aligned blocks from a linked list of chunks, each made by one malloc
 * holding its header, two 16-bit index arrays and the block area. In a chunk, order is a
 * permutation of block numbers whose first used entries are in use, and pos is its inverse, so
 * both allocation and free take constant time. BlockPool_Alloc tries the current chunk, then any
 * chunk with room, then a new chunk at the list head. BlockPool_Free finds the owning chunk by
 * address range and releases a chunk that empties, unless no other chunk has room.
 */
#include <cstdlib>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/containers.h"
#include "engine-frontend/support/text.h"

namespace oxa {

struct PoolChunk {
    PoolChunk* next;
    int used;
    uint16_t* order;  // block numbers: the first `used` are in use, the rest free
    uint16_t* pos;    // for each block, its place in `order`
    uint8_t* area;
};

namespace {

constexpr int kDefaultPerChunk = 30;
constexpr int kMaxPerChunk = 65535;
constexpr int kDefaultAlign = 4;
constexpr int64_t kMaxChunkBytes = 0x6FFFFFD2;

bool Valid(const BlockPool* p) { return p != nullptr && p->tag == kPoolTag; }

PoolChunk* NewChunk(BlockPool* pool) {
    // The header holds the struct plus perChunk entries each for order and pos; chunkBytes already
    // carries spare alignment bytes, so rounding area up stays inside the allocation.
    const size_t header = sizeof(PoolChunk) + 2 * sizeof(uint16_t) * static_cast<size_t>(pool->perChunk);
    auto* raw = static_cast<uint8_t*>(std::malloc(header + static_cast<size_t>(pool->chunkBytes)));
    if (raw == nullptr) {
        return nullptr;
    }
    auto* c = reinterpret_cast<PoolChunk*>(raw);
    c->next = nullptr;
    c->used = 0;
    c->order = reinterpret_cast<uint16_t*>(raw + sizeof(PoolChunk));
    c->pos = c->order + pool->perChunk;
    const uintptr_t areaStart = reinterpret_cast<uintptr_t>(raw + header);
    c->area = reinterpret_cast<uint8_t*>((areaStart + pool->alignMask) & ~pool->alignMask);
    // A fresh chunk starts with order as the identity, so the first allocations return blocks 0,
    // 1, 2 in address order.
    for (int i = 0; i < pool->perChunk; ++i) {
        c->order[i] = static_cast<uint16_t>(i);
        c->pos[i] = static_cast<uint16_t>(i);
    }
    return c;
}

bool Holds(const BlockPool* pool, const PoolChunk* c, const uint8_t* p) {
    return p >= c->area && p < c->area + static_cast<size_t>(pool->blockSize) * static_cast<size_t>(pool->perChunk);
}

}  // namespace

uint32_t BlockPool_Create(int blockSize, int perChunk, int alignment, BlockPool** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // A non-positive alignment falls back to 4; any other must be a power of two, because it
    // becomes a mask.
    if (alignment <= 0) {
        alignment = kDefaultAlign;
    }
    if ((alignment & (alignment - 1)) != 0 || blockSize <= 0) {
        return kErrInvalidArg;
    }
    // Rounds up to a multiple of the alignment: size 10 with alignment 4 becomes 12, so every
    // block stays aligned when the area is.
    const int64_t rounded = (static_cast<int64_t>(blockSize) + alignment - 1) & ~static_cast<int64_t>(alignment - 1);
    // Non-positive counts take the default of 30, and the cap of 65535 keeps block numbers within
    // the 16-bit order and pos entries.
    if (perChunk <= 0) {
        perChunk = kDefaultPerChunk;
    } else if (perChunk > kMaxPerChunk) {
        perChunk = kMaxPerChunk;
    }
    // Computed in 64 bits so that a huge block size cannot wrap below the limit.
    const int64_t chunkBytes = (rounded + 4) * perChunk + alignment;
    // The limit counts 4 more bytes per block for the two index entries; the stored chunkBytes
    // leaves them out because NewChunk adds them as header.
    if (chunkBytes >= kMaxChunkBytes) {
        return kErrInvalidArg;
    }
    auto* pool = static_cast<BlockPool*>(Mem_Alloc(sizeof(BlockPool)));
    if (pool == nullptr) {
        return kErrNoMemory;
    }
    pool->tag = kPoolTag;
    pool->blockSize = static_cast<int>(rounded);
    pool->perChunk = perChunk;
    pool->chunkBytes = rounded * perChunk + alignment;
    pool->alignMask = static_cast<uintptr_t>(alignment - 1);
    pool->chunks = pool->current = NewChunk(pool);
    if (pool->chunks == nullptr) {
        pool->tag = 0;
        Mem_Free(pool);
        return kErrNoMemory;
    }
    *out = pool;
    return kOk;
}

void* BlockPool_Alloc(BlockPool* pool) {
    if (!Valid(pool)) {
        return nullptr;
    }
    PoolChunk* c = pool->current;
    // The list is scanned only when the current chunk is full.
    if (c == nullptr || c->used >= pool->perChunk) {
        c = pool->chunks;
        while (c != nullptr && c->used >= pool->perChunk) {
            c = c->next;
        }
        if (c == nullptr) {
            c = NewChunk(pool);
            if (c == nullptr) {
                return nullptr;
            }
            // A new chunk goes to the list head and becomes current.
            c->next = pool->chunks;
            pool->chunks = c;
        }
        pool->current = c;
    }
    const uint16_t block = c->order[c->used++];
    return c->area + static_cast<size_t>(block) * static_cast<size_t>(pool->blockSize);
}

uint32_t BlockPool_Free(BlockPool* pool, void* block) {
    if (!Valid(pool) || block == nullptr) {
        return kErrInvalidArg;
    }
    const auto* p = static_cast<const uint8_t*>(block);
    PoolChunk* prev = nullptr;
    PoolChunk* c = pool->chunks;
    while (c != nullptr && !Holds(pool, c, p)) {
        prev = c;
        c = c->next;
    }
    if (c == nullptr) {
        return kErrForeignBlock;
    }
    const size_t offset = static_cast<size_t>(p - c->area);
    // An address inside the area but off a block boundary is rejected like a foreign one.
    if (offset % static_cast<size_t>(pool->blockSize) != 0) {
        return kErrForeignBlock;
    }
    const uint16_t n = static_cast<uint16_t>(offset / static_cast<size_t>(pool->blockSize));
    const int place = c->pos[n];
    if (place >= c->used) {
        return kErrForeignBlock;  // not in use: a second free of the same block
    }
    // The freed block swaps places with the last in-use entry: with used 3 and order 0,1,2,
    // freeing block 1 gives order 0,2,1, pos[2] = 1, pos[1] = 2 and used 2, so block 1 is the next
    // one handed out.
    const int lastPlace = c->used - 1;
    const uint16_t last = c->order[lastPlace];
    c->order[place] = last;
    c->pos[last] = static_cast<uint16_t>(place);
    c->order[lastPlace] = n;
    c->pos[n] = static_cast<uint16_t>(lastPlace);
    --c->used;
    if (c->used == 0) {
        // An empty chunk goes when another chunk still has room; the last one with room stays.
        PoolChunk* other = pool->chunks;
        while (other != nullptr && (other == c || other->used >= pool->perChunk)) {
            other = other->next;
        }
        if (other != nullptr) {
            pool->current = other;
            if (prev == nullptr) {
                pool->chunks = c->next;
            } else {
                prev->next = c->next;
            }
            std::free(c);
        }
    }
    return kOk;
}

// Every chunk is freed even if blocks are still in use, and pointers to those blocks no longer
// refer to pool memory.
uint32_t BlockPool_Destroy(BlockPool* pool) {
    if (!Valid(pool)) {
        return kErrBadObject;
    }
    PoolChunk* c = pool->chunks;
    while (c != nullptr) {
        PoolChunk* next = c->next;
        std::free(c);
        c = next;
    }
    pool->tag = 0;
    Mem_Free(pool);
    return kOk;
}

// Both counts walk the whole list on each call; -1 marks a handle that fails the tag check.
int BlockPool_CountUsed(const BlockPool* pool) {
    if (!Valid(pool)) {
        return -1;
    }
    int n = 0;
    for (const PoolChunk* c = pool->chunks; c != nullptr; c = c->next) {
        n += c->used;
    }
    return n;
}

int BlockPool_CountChunks(const BlockPool* pool) {
    if (!Valid(pool)) {
        return -1;
    }
    int n = 0;
    for (const PoolChunk* c = pool->chunks; c != nullptr; c = c->next) {
        ++n;
    }
    return n;
}

}  // namespace oxa
