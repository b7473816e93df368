/*
 * A bump allocator that builds one object at a time in malloc'd chunks, which are linked newest to
 * oldest through prev. The open object spans base to next. Blank, Resize, Extend and the Append
 * calls grow it. Grow moves it to a fresh chunk when it no longer fits. Arena_Finish seals the
 * object and aligns next, where the following object starts. Arena_FreeTo rolls back to an earlier
 * address by freeing newer chunks. Arena_Release frees every chunk, or detaches the oldest one so
 * that a later Arena_FreeTo(nullptr, p) can free it.
 */
#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/containers.h"
#include "engine-frontend/support/text.h"

namespace oxa {

// A chunk starts with these 16 bytes, then its data. malloc's 16-byte
// alignment makes the data start aligned for every alignment the arena allows.
struct ArenaChunk {
    ArenaChunk* prev;
    uint8_t* end;
};
static_assert(sizeof(ArenaChunk) == 16);

namespace {

// Added to each requested chunk size so the 16-byte ArenaChunk header fits on top of the data; it
// is 8 bytes more than the header.
constexpr int kChunkOverhead = 24;
// Chunk size used when initialSize is negative or its sum with the overhead exceeds INT_MAX.
constexpr int64_t kFallbackChunk = 4064;
constexpr int kDefaultAlign = 8;
constexpr int kMaxAlign = 16;
// NewChunk refuses any request at or above this many bytes.
constexpr int64_t kMaxChunkBytes = 0x70000000;

bool Valid(const Arena* a) { return a != nullptr && a->tag == kArenaTag; }

uint8_t* DataStart(ArenaChunk* c) { return reinterpret_cast<uint8_t*>(c + 1); }

// `bytes` includes the header, so end points one past the last usable byte of the chunk.
ArenaChunk* NewChunk(int64_t bytes, ArenaChunk* prev) {
    if (bytes >= kMaxChunkBytes) {
        return nullptr;
    }
    auto* c = static_cast<ArenaChunk*>(std::malloc(static_cast<size_t>(bytes)));
    if (c == nullptr) {
        return nullptr;
    }
    c->prev = prev;
    c->end = reinterpret_cast<uint8_t*>(c) + bytes;
    return c;
}

// Makes room for `wanted` more bytes of the object, moving it to a new chunk
// (copied when keep is set) when it no longer fits.
bool Grow(Arena* a, int64_t wanted, bool keep) {
    // Fast path: the object grows in place and nothing moves.
    if (a->end - a->next >= wanted) {
        return true;
    }
    const int64_t objSize = a->next - a->base;
    // An extra eighth of the current object is added as headroom. Example: objSize 100, wanted 50
    // gives 100+50+12+24 = 186, which is then raised to chunkSize if it is smaller.
    int64_t need = objSize + wanted + objSize / 8 + kChunkOverhead;
    if (need < a->chunkSize) {
        need = a->chunkSize;
    }
    ArenaChunk* old = a->current;
    ArenaChunk* c = NewChunk(need, old);
    if (c == nullptr) {
        return false;
    }
    uint8_t* data = DataStart(c);
    // With keep false nothing is copied, but next still lands at objSize, so those bytes hold
    // whatever malloc returned.
    if (keep && objSize > 0) {
        std::memcpy(data, a->base, static_cast<size_t>(objSize));
    }
    // The object had the old chunk to itself: nothing else lives there.
    if (old != nullptr && a->base == DataStart(old)) {
        // Splices the old chunk out of the chain. This comes after the memcpy, which still reads
        // from it.
        c->prev = old->prev;
        std::free(old);
    }
    // Otherwise the old chunk stays in the chain with its finished objects, and its unused tail is
    // left idle.
    a->current = c;
    a->base = data;
    a->next = data + objSize;
    a->end = c->end;
    return true;
}

// Returns base, which moves whenever Grow switches chunks, so callers must reload any pointer into
// the open object.
void* AppendRaw(Arena* a, const void* data, int64_t n) {
    if (!Valid(a) || n < 0 || !Grow(a, n, true)) {
        return nullptr;
    }
    if (n > 0) {
        std::memcpy(a->next, data, static_cast<size_t>(n));
        a->next += n;
    }
    return a->base;
}

// Shrinking only pulls next back; growing keeps or drops the old bytes according to `keep`.
void* SetSize(Arena* a, int n, bool keep) {
    if (!Valid(a) || n < 0) {
        return nullptr;
    }
    const int64_t objSize = a->next - a->base;
    if (n > objSize && !Grow(a, n - objSize, keep)) {
        return nullptr;
    }
    a->next = a->base + n;
    return a->base;
}

// Frees from c backwards up to but not including stop; a null stop frees the whole chain.
void FreeChain(ArenaChunk* c, ArenaChunk* stop) {
    while (c != nullptr && c != stop) {
        ArenaChunk* prev = c->prev;
        std::free(c);
        c = prev;
    }
}

}  // namespace

// Example: initialSize 1000 gives chunkSize 1024, of which 1008 bytes follow the 16-byte header.
uint32_t Arena_Create(int initialSize, int alignment, Arena** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    if (alignment == 0) {
        alignment = kDefaultAlign;
    }
    // Accepts only powers of two from 1 to 16; the x & (x-1) test is zero exactly for powers of
    // two.
    if (alignment < 0 || alignment > kMaxAlign || (alignment & (alignment - 1)) != 0) {
        return kErrInvalidArg;
    }
    int64_t chunkSize = static_cast<int64_t>(initialSize) + kChunkOverhead;
    if (initialSize < 0 || chunkSize > INT_MAX) {
        chunkSize = kFallbackChunk;
    }
    auto* a = static_cast<Arena*>(Mem_Alloc(sizeof(Arena)));
    if (a == nullptr) {
        return kErrNoMemory;
    }
    ArenaChunk* c = NewChunk(chunkSize, nullptr);
    if (c == nullptr) {
        Mem_Free(a);
        return kErrNoMemory;
    }
    a->tag = kArenaTag;
    a->chunkSize = chunkSize;
    a->alignMask = static_cast<uintptr_t>(alignment - 1);
    a->current = c;
    // Maintains next <= end and base <= next; alignMask is alignment minus one.
    a->base = a->next = DataStart(c);
    a->end = c->end;
    *out = a;
    return kOk;
}

// Blank leaves the contents undefined if the object moves; Resize copies them along.
void* Arena_Blank(Arena* a, int n) { return SetSize(a, n, false); }
void* Arena_Resize(Arena* a, int n) { return SetSize(a, n, true); }

void* Arena_Extend(Arena* a, int n) {
    // Rejects growth that would push the object size past INT_MAX.
    if (!Valid(a) || n < 0 || a->next - a->base > INT_MAX - n) {
        return nullptr;
    }
    return SetSize(a, static_cast<int>(a->next - a->base) + n, true);
}

void* Arena_AppendByte(Arena* a, uint8_t b) { return AppendRaw(a, &b, 1); }
void* Arena_AppendInt32(Arena* a, uint32_t v) { return AppendRaw(a, &v, sizeof v); }
void* Arena_AppendPointer(Arena* a, const void* p) { return AppendRaw(a, &p, sizeof p); }
void* Arena_AppendText(Arena* a, const char* s) { return AppendRaw(a, s, static_cast<int64_t>(std::strlen(s))); }
// Unlike Arena_AppendText, this also appends the terminating zero, so the object holds a complete
// C string.
void* Arena_AppendTextZ(Arena* a, const char* s) { return AppendRaw(a, s, static_cast<int64_t>(std::strlen(s)) + 1); }
void* Arena_AppendBytes(Arena* a, const void* data, int n) { return AppendRaw(a, data, n); }

void* Arena_AppendWide(Arena* a, const wchar_t* s) {
    return AppendRaw(a, s, static_cast<int64_t>(std::wcslen(s)) * static_cast<int64_t>(sizeof(wchar_t)));
}

void* Arena_AppendWideZ(Arena* a, const wchar_t* s) {
    return AppendRaw(a, s, (static_cast<int64_t>(std::wcslen(s)) + 1) * static_cast<int64_t>(sizeof(wchar_t)));
}

// Returns the start of the open object and opens the next one at the aligned address. Example:
// alignMask 7 and next at ...0x13 give ...0x18.
void* Arena_Finish(Arena* a) {
    if (!Valid(a)) {
        return nullptr;
    }
    uint8_t* object = a->base;
    // An empty object at the very start of a chunk still gets an address of its own.
    if (a->next == DataStart(a->current) && a->next < a->end) {
        ++a->next;
    }
    const uintptr_t aligned = (reinterpret_cast<uintptr_t>(a->next) + a->alignMask) & ~a->alignMask;
    // If aligning would pass the chunk end, next sticks at end, so the next object's first growth
    // moves to a new chunk.
    a->next = aligned < reinterpret_cast<uintptr_t>(a->end) ? reinterpret_cast<uint8_t*>(aligned) : a->end;
    a->base = a->next;
    return object;
}

// Reserves n uninitialised bytes and seals them as a finished object in one step.
void* Arena_Alloc(Arena* a, int n) { return Arena_Blank(a, n) != nullptr ? Arena_Finish(a) : nullptr; }

// Returns -1 for an invalid arena.
int Arena_ObjectSize(const Arena* a) { return Valid(a) ? static_cast<int>(a->next - a->base) : -1; }

// Removes the last n bytes of the open object and copies them to out when out is given.
uint32_t Arena_Pop(Arena* a, int n, void* out) {
    if (!Valid(a)) {
        return kErrBadObject;
    }
    if (n < 0 || a->next - a->base < n) {
        return kErrShortBuffer;
    }
    a->next -= n;
    if (out != nullptr && n > 0) {
        std::memcpy(out, a->next, static_cast<size_t>(n));
    }
    return kOk;
}

uint32_t Arena_Pop8(Arena* a, void* out) { return Arena_Pop(a, 8, out); }

// Discards everything from p onward, including the open object, and reopens the arena at p.
uint32_t Arena_FreeTo(Arena* a, void* p) {
    auto* target = static_cast<uint8_t*>(p);
    if (a == nullptr) {
        if (p == nullptr) {
            return kErrForeignBlock;
        }
        // A detached chunk is marked as its own end.
        auto* c = reinterpret_cast<ArenaChunk*>(target - sizeof(ArenaChunk));
        // Arena_Release with keep 1 sets this self-pointing marker; any other block is refused.
        if (c->end != reinterpret_cast<uint8_t*>(c)) {
            return kErrForeignBlock;
        }
        std::free(c);
        return kOk;
    }
    if (!Valid(a)) {
        return kErrBadObject;
    }
    for (ArenaChunk* c = a->current; c != nullptr; c = c->prev) {
        // The <= end test also accepts the one-past-end address that Arena_Finish can return.
        // Every chunk newer than c is freed.
        if (target >= DataStart(c) && target <= c->end) {
            FreeChain(a->current, c);
            a->current = c;
            a->base = a->next = target;
            a->end = c->end;
            return kOk;
        }
    }
    return kErrForeignBlock;
}

uint32_t Arena_Destroy(Arena* a) { return Arena_Release(a, 0, nullptr); }

// keep 1 keeps the oldest chunk's data and hands its address to keptData; any other value frees
// everything.
uint32_t Arena_Release(Arena* a, int keep, void** keptData) {
    if (!Valid(a)) {
        return kErrBadObject;
    }
    ArenaChunk* oldest = a->current;
    while (oldest != nullptr && oldest->prev != nullptr) {
        oldest = oldest->prev;
    }
    if (keep == 1 && oldest != nullptr) {
        FreeChain(a->current, oldest);
        // Marks the chunk as detached so Arena_FreeTo(nullptr, data) can free it later.
        oldest->end = reinterpret_cast<uint8_t*>(oldest);
        if (keptData != nullptr) {
            *keptData = DataStart(oldest);
        }
    } else {
        FreeChain(a->current, nullptr);
    }
    // Zeroing the tag makes later calls on this pointer fail Valid until the memory is reused.
    a->tag = 0;
    Mem_Free(a);
    return kOk;
}

}  // namespace oxa
