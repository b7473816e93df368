#pragma once
// Tagged containers of the support code: a pool of fixed-size blocks, a
// growing arena in which objects are built and then frozen, and string- and
// number-keyed hash tables. None is locked; each belongs to one thread at a time.

#include <cstdint>
#include <cwchar>

namespace oxa {

inline constexpr uint32_t kArenaTag = 109;
inline constexpr uint32_t kPoolTag = 110;
inline constexpr uint32_t kStrTableTag = 111;
inline constexpr uint32_t kNumTableTag = 112;

// ---- Block pool ----
struct PoolChunk;
struct BlockPool {
    uint32_t tag;
    int blockSize;
    int perChunk;
    int64_t chunkBytes;
    uintptr_t alignMask;
    PoolChunk* current;
    PoolChunk* chunks;  // newest first
};

uint32_t BlockPool_Create(int blockSize, int perChunk, int alignment, BlockPool** out);
void* BlockPool_Alloc(BlockPool* pool);
uint32_t BlockPool_Free(BlockPool* pool, void* block);
uint32_t BlockPool_Destroy(BlockPool* pool);
int BlockPool_CountUsed(const BlockPool* pool);
int BlockPool_CountChunks(const BlockPool* pool);

// ---- Growing arena ----
struct ArenaChunk;
struct Arena {
    uint32_t tag;
    int64_t chunkSize;
    uintptr_t alignMask;
    ArenaChunk* current;
    uint8_t* base;  // the object being built
    uint8_t* next;  // next free byte
    uint8_t* end;   // end of the current chunk
};

uint32_t Arena_Create(int initialSize, int alignment, Arena** out);
// Object building; each returns the object's base, NULL when no memory can be had.
void* Arena_Blank(Arena* a, int n);
void* Arena_Resize(Arena* a, int n);
void* Arena_Extend(Arena* a, int n);
void* Arena_AppendByte(Arena* a, uint8_t b);
void* Arena_AppendInt32(Arena* a, uint32_t v);
void* Arena_AppendPointer(Arena* a, const void* p);
void* Arena_AppendText(Arena* a, const char* s);
void* Arena_AppendTextZ(Arena* a, const char* s);
void* Arena_AppendBytes(Arena* a, const void* data, int n);
void* Arena_AppendWide(Arena* a, const wchar_t* s);
void* Arena_AppendWideZ(Arena* a, const wchar_t* s);
void* Arena_Finish(Arena* a);
void* Arena_Alloc(Arena* a, int n);
int Arena_ObjectSize(const Arena* a);
uint32_t Arena_Pop(Arena* a, int n, void* out);
uint32_t Arena_Pop8(Arena* a, void* out);
// Frees every chunk newer than the one holding p; p becomes the next free byte.
// With a NULL arena, p must be the data of a chunk detached by Arena_Release.
uint32_t Arena_FreeTo(Arena* a, void* p);
uint32_t Arena_Destroy(Arena* a);
// Frees the arena and its chunks; with keep 1 the oldest chunk is detached and
// its data stays valid until Arena_FreeTo(NULL, data).
uint32_t Arena_Release(Arena* a, int keep, void** keptData);

// ---- String-keyed hash table ----
struct StrNode;
struct StrTable {
    uint32_t tag;
    uint32_t buckets;
    StrNode** array;
    BlockPool* nodes;
    Arena* keys;  // created on the first insert
};

uint64_t Str_Hash(const char* key);
uint32_t StrTable_Create(uint32_t buckets, StrTable** out);
uint32_t StrTable_Destroy(StrTable* t);
uint32_t StrTable_Set(StrTable* t, const char* key, void* value);
uint32_t StrTable_Get(const StrTable* t, const char* key, void** out);
uint32_t StrTable_Remove(StrTable* t, const char* key, void** outValue);
using StrTableVisit = uint32_t (*)(uint64_t hash, const char* key, void* value, void* user);
uint32_t StrTable_ForEach(const StrTable* t, StrTableVisit fn, void* user);
// The number-keyed use of the same table: the number is the hash, no key text.
uint32_t StrTable_SetNum(StrTable* t, uint64_t number, void* value);
uint32_t StrTable_GetNum(const StrTable* t, uint64_t number, void** out);
uint32_t StrTable_RemoveNum(StrTable* t, uint64_t number, void** outValue);

// ---- Number-keyed hash table ----
struct NumNode;
struct NumTable {
    uint32_t tag;
    uint32_t buckets;
    NumNode** array;
    BlockPool* nodes;
};

uint32_t NumTable_Create(uint32_t buckets, NumTable** out);
uint32_t NumTable_Destroy(NumTable* t);
uint32_t NumTable_Set(NumTable* t, uint32_t key, void* value);
uint32_t NumTable_Get(const NumTable* t, uint32_t key, void** out);
uint32_t NumTable_Remove(NumTable* t, uint32_t key, void** outValue);
using NumTableVisit = uint32_t (*)(uint32_t key, void* value, void* user);
uint32_t NumTable_ForEach(const NumTable* t, NumTableVisit fn, void* user);

}  // namespace oxa
