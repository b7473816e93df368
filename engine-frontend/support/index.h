#pragma once
// A stack of values with their own clean-up functions, an index of path
// records filed under registered root prefixes, and two list builders.

#include <cstdint>

#include "engine-frontend/support/containers.h"

namespace oxa {

inline constexpr uint32_t kHandlerStackTag = 120;
inline constexpr uint32_t kPrefixIndexTag = 1800;
inline constexpr uint32_t kErrStackEmpty = 0x22100053;

using ReleaseFn = void (*)(void*);

struct HandlerEntry;
struct STHandlerStack {
    uint32_t tag;
    HandlerEntry* top;
};

uint32_t HandlerStack_Create(STHandlerStack** out);
uint32_t HandlerStack_Push(STHandlerStack* stack, void* value, ReleaseFn releaseValue);
uint32_t HandlerStack_SetContext(STHandlerStack* stack, void* context, ReleaseFn releaseContext);
uint32_t HandlerStack_GetContext(STHandlerStack* stack, void** out);
uint32_t HandlerStack_GetValue(STHandlerStack* stack, void** out);
uint32_t HandlerStack_Pop(STHandlerStack* stack);
uint32_t HandlerStack_Clear(STHandlerStack* stack);
uint32_t HandlerStack_Destroy(STHandlerStack* stack);

struct STPathKey {
    uint32_t size;  // 40
    uint16_t rootId;
    uint16_t restLength;
    uint32_t restHash;
    uint32_t nameTag;
    uint64_t owner1;
    STPathKey* next;  // the next record with the same tag
    uint64_t owner2;
};
static_assert(sizeof(STPathKey) == 40);

struct STPrefixIndex {
    uint32_t tag;
    StrTable* roots;    // prefix -> root id
    StrTable* records;  // name tag (number key) -> chain of path records
};

uint32_t PrefixIndex_Create(STPrefixIndex** out);
uint32_t PrefixIndex_Destroy(STPrefixIndex* index);
uint32_t PrefixIndex_AddRoot(STPrefixIndex* index, uintptr_t rootId, const char* prefix);
uint32_t PrefixIndex_MakeKey(STPrefixIndex* index, const char* path, uintptr_t* rootId, STPathKey** out);
uint32_t PrefixIndex_Insert(STPrefixIndex* index, uint32_t tag, STPathKey* record);
uint32_t PrefixIndex_Lookup(STPrefixIndex* index, const char* path, STPathKey** out);
using PrefixVisit = uint32_t (*)(uint32_t tag, void* unused, STPathKey* record, void* user);
uint32_t PrefixIndex_ForEach(STPrefixIndex* index, PrefixVisit fn, void* user);
uint32_t PathKey_Create(STPathKey** out);
uint32_t PathKey_Free(STPathKey* record);
int Path_SkipSlash(const char* text, const char** rest);

// count + 1 pointer slots; copying stops after the first NULL argument.
void** PtrArray_Build(int count, ...);
// One block: (items + 1) pointers, then a copy of the text the items point into.
uint32_t Str_Split(const char* text, char separator, char*** block, int* count);

}  // namespace oxa
