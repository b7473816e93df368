#pragma once
// The engine-module option store: 61 flags, 22 integers, 21 texts (narrow,
// wide or both), one callback and eight pointers, with a process-wide global
// store reached through the global scope. A NULL handle names the global store.

#include <cstdint>
#include <cwchar>

#include "engine-frontend/support/scope.h"
#include "engine-frontend/support/text.h"

namespace oxa {

inline constexpr uint32_t kOptionTag = 102;
inline constexpr int kOptionFlags = 61;
inline constexpr int kOptionInts = 22;
inline constexpr int kOptionTexts = 21;
inline constexpr int kOptionPointers = 8;
inline constexpr uint32_t kOptionAllPointers = 0x7FFFFFFF;

struct VntOption {
    uint32_t tag;
    int32_t ints[kOptionInts];
    uint32_t flags[2];
    char* narrow[kOptionTexts];
    wchar_t* wide[kOptionTexts];
    void* callback;
    void* pointers[kOptionPointers];
    Mutex* mutex;  // guards flag setting and the texts
};

uint32_t VntOption_Create(VntOption** out);
uint32_t VntOption_Clone(VntOption* source, VntOption** out);
uint32_t VntOption_Destroy(VntOption* store);
uint32_t VntOption_SetBit(VntOption* store, uint32_t id, uint32_t value);
uint32_t VntOption_SetInt(VntOption* store, uint32_t id, int32_t value);
uint32_t VntOption_SetStringA(VntOption* store, uint32_t id, const char* text);
uint32_t VntOption_SetStringW(VntOption* store, uint32_t id, const wchar_t* text);
uint32_t VntOption_SetCallback(VntOption* store, uint32_t key, void* function);
uint32_t VntOption_SetPointer(VntOption* store, uint32_t id, void* value);
uint32_t VntOption_GetBit(VntOption* store, uint32_t id, uint32_t* out);
uint32_t VntOption_GetInt(VntOption* store, uint32_t id, int32_t* out);
uint32_t VntOption_GetCallback(VntOption* store, uint32_t key, void** out);
uint32_t VntOption_GetPointer(VntOption* store, uint32_t id, void** out);
// A length query: buffer NULL, capacity 0 and length given.
uint32_t VntOption_GetStringA(VntOption* store, uint32_t id, char* buffer, uint32_t capacity, uint32_t* length);
uint32_t VntOption_GetStringW(VntOption* store, uint32_t id, wchar_t* buffer, uint32_t capacity, uint32_t* length);
uint32_t VntOption_SetTempPathA(VntOption* store, const char* path);
uint32_t VntOption_SetTempPathW(VntOption* store, const wchar_t* path);

// Reads through a scope chain of the given kind.
uint32_t VntScope_GetBit(int kind, uint32_t id, uint32_t* out);
uint32_t VntScope_GetInt(int kind, uint32_t id, int32_t* out);
uint32_t VntScope_GetStringA(int kind, uint32_t id, char* buffer, uint32_t capacity, uint32_t* length);
uint32_t VntScope_GetStringW(int kind, uint32_t id, wchar_t* buffer, uint32_t capacity, uint32_t* length);
uint32_t VntScope_GetCallback(int kind, uint32_t key, void** out);
uint32_t VntScope_GetPointer(int kind, uint32_t id, void** out);

}  // namespace oxa
