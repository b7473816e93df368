/*
 * Keeps option stores that each hold flags, integers, texts in two widths, one callback and a
 * pointer table, behind a tag check and a mutex. Every entry point passes its handle through
 * Resolve, so NULL reaches the global scope's store. Scalars are written and read with relaxed
 * atomics. Texts are swapped under the mutex, and a text set in one width is converted to the
 * other on its first read and cached beside it. The VntScope_ readers find the first scope of a
 * chain and delegate to the matching VntOption_ getter.
 */
#include "engine-frontend/support/options.h"

#include <unistd.h>

#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

namespace oxa {

namespace {

// The handle as a live store; NULL names the global store.
VntOption* Resolve(VntOption* store) {
    // NULL becomes the global scope's store, which may itself be NULL; the tag check then rejects
    // that case and any handle not tagged kOptionTag, and callers answer kErrInvalidArg.
    if (store == nullptr) {
        store = VntScope_Global()->store;
    }
    return (store != nullptr && store->tag == kOptionTag) ? store : nullptr;
}

// Zeroing first leaves every text NULL and every integer, flag, callback and pointer zero; the tag
// is set last, so a store whose mutex failed is freed without ever carrying kOptionTag.
VntOption* NewStore() {
    auto* s = static_cast<VntOption*>(Mem_Alloc(sizeof(VntOption)));
    if (s == nullptr) {
        return nullptr;
    }
    std::memset(s, 0, sizeof *s);
    if (Mutex_Create(&s->mutex) != kOk) {
        Mem_Free(s);
        return nullptr;
    }
    s->tag = kOptionTag;
    return s;
}

// Both widths go together, so neither width can keep a cached conversion of an older value.
void FreeTexts(VntOption* s, int id) {
    Mem_FreeIfSet(s->narrow[id]);
    Mem_FreeIfSet(s->wide[id]);
    s->narrow[id] = nullptr;
    s->wide[id] = nullptr;
}

// Text reads share one shape for both widths.
template <typename Ch>
uint32_t GetText(VntOption* store, uint32_t id, Ch* buffer, uint32_t capacity, uint32_t* length) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionTexts) {
        return kErrInvalidArg;
    }
    constexpr bool kNarrow = sizeof(Ch) == 1;
    Ch** mine;
    if constexpr (kNarrow) {
        mine = &s->narrow[id];
    } else {
        mine = &s->wide[id];
    }
    (void)Mutex_Lock(s->mutex);
    uint32_t rc = kOk;
    // With neither width set, *mine stays NULL and the read falls back to the empty string; a
    // failed conversion sets rc and skips the copy below.
    if (*mine == nullptr) {
        // Convert the other form once and keep the result beside it.
        if constexpr (kNarrow) {
            if (s->wide[id] != nullptr) {
                rc = Wide_ToLocaleAlloc(s->wide[id], mine);
            }
        } else {
            if (s->narrow[id] != nullptr) {
                rc = Locale_ToWideAlloc(s->narrow[id], mine);
            }
        }
    }
    static const Ch kEmpty[1] = {0};
    const Ch* value = *mine != nullptr ? *mine : kEmpty;
    uint32_t len = 0;
    if (rc == kOk) {
        while (value[len] != 0) {
            ++len;
        }
        if (length != nullptr) {
            *length = len;
        }
        // This is the header's length query. Otherwise capacity must exceed the length to fit the
        // terminator: a 5-character text copies 6 units with capacity 6, and capacity 5 gives
        // kErrBufferTooSmall, with *length set to 5 in both cases. Enough capacity but no buffer
        // is an argument error.
        if (length != nullptr && buffer == nullptr && capacity == 0) {
            rc = kOk;
        } else if (len < capacity) {
            if (buffer == nullptr) {
                rc = kErrInvalidArg;
            } else {
                std::memcpy(buffer, value, (len + 1) * sizeof(Ch));
            }
        } else {
            rc = kErrBufferTooSmall;
        }
    }
    (void)Mutex_Unlock(s->mutex);
    return rc;
}

template <typename Ch>
uint32_t SetText(VntOption* store, uint32_t id, const Ch* text) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionTexts) {
        return kErrInvalidArg;
    }
    // Copying before the lock means an allocation failure returns before the store changes, and
    // the lock covers only the pointer swap.
    Ch* copy = nullptr;
    if (text != nullptr) {
        size_t len = 0;
        while (text[len] != 0) {
            ++len;
        }
        // Keeps (len + 1) * sizeof(Ch) within the int Mem_Alloc takes: with a 4-byte wchar_t the
        // text must be shorter than 0x1FFFFFFF units.
        if (len >= 0x7FFFFFFF / sizeof(Ch)) {
            return kErrNoMemory;
        }
        copy = static_cast<Ch*>(Mem_Alloc(static_cast<int>((len + 1) * sizeof(Ch))));
        if (copy == nullptr) {
            return kErrNoMemory;  // the old values stay
        }
        std::memcpy(copy, text, (len + 1) * sizeof(Ch));
    }
    (void)Mutex_Lock(s->mutex);
    // Setting one width discards the other and its cache, so a NULL text clears the entry and
    // later reads in either width give the empty string.
    FreeTexts(s, static_cast<int>(id));
    if constexpr (sizeof(Ch) == 1) {
        s->narrow[id] = copy;
    } else {
        s->wide[id] = copy;
    }
    (void)Mutex_Unlock(s->mutex);
    return kOk;
}

// Applies a store read to the first scope of a chain of the kind.
template <typename Read>
uint32_t ThroughChain(int kind, Read read) {
    // Only chain[0] is used, and the chain is freed before the read; an empty or missing chain
    // gives kErrFailed without calling read.
    VntScope** chain = VntScope_Chain(kind);
    if (chain == nullptr || chain[0] == nullptr) {
        VntScope_FreeChain(chain);
        return kErrFailed;
    }
    VntOption* store = chain[0]->store;  // NULL reads the global store
    VntScope_FreeChain(chain);
    return read(store);
}

}  // namespace

uint32_t VntOption_Create(VntOption** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // When a global store exists, the new store starts as a copy of it, texts included; otherwise
    // it starts zeroed.
    if (VntScope_Global()->store != nullptr) {
        return VntOption_Clone(nullptr, out);
    }
    VntOption* s = NewStore();
    if (s == nullptr) {
        return kErrNoMemory;
    }
    *out = s;
    return kOk;
}

uint32_t VntOption_Clone(VntOption* source, VntOption** out) {
    VntOption* src = Resolve(source);
    if (src == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    VntOption* copy = NewStore();
    if (copy == nullptr) {
        return kErrNoMemory;
    }
    std::memcpy(copy->ints, src->ints, sizeof copy->ints);
    std::memcpy(copy->flags, src->flags, sizeof copy->flags);
    copy->callback = src->callback;
    std::memcpy(copy->pointers, src->pointers, sizeof copy->pointers);
    // Each text is read under the source's mutex in turn: not one snapshot.
    for (uint32_t id = 0; id < kOptionTexts; ++id) {
        uint32_t len = 0;
        // Texts are copied in narrow form only, through a length query and then a read into len +
        // 1 bytes. An unset text comes back as "", so the copy holds a one-byte empty string
        // rather than NULL. If the text grows between the two reads, the second read gives
        // kErrBufferTooSmall and the clone is abandoned.
        uint32_t rc = VntOption_GetStringA(src, id, nullptr, 0, &len);
        char* text = nullptr;
        if (rc == kOk) {
            text = static_cast<char*>(Mem_Alloc(static_cast<int>(len) + 1));
            rc = text == nullptr ? kErrNoMemory : VntOption_GetStringA(src, id, text, len + 1, &len);
        }
        if (rc == kOk) {
            copy->narrow[id] = text;
        } else {
            // The partial copy is destroyed along with the texts already stored in it, and *out is
            // left unchanged.
            Mem_FreeIfSet(text);
            (void)VntOption_Destroy(copy);
            return rc;
        }
    }
    *out = copy;
    return kOk;
}

uint32_t VntOption_Destroy(VntOption* store) {
    // Unlike the other entry points, this does not resolve NULL, so the global store cannot be
    // destroyed through a NULL handle.
    if (store == nullptr || store->tag != kOptionTag) {
        return kErrInvalidArg;
    }
    for (int id = 0; id < kOptionTexts; ++id) {
        FreeTexts(store, id);
    }
    (void)Mutex_Destroy(store->mutex);
    store->tag = 0;
    Mem_Free(store);
    return kOk;
}

uint32_t VntOption_SetBit(VntOption* store, uint32_t id, uint32_t value) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionFlags) {
        return kErrInvalidArg;
    }
    // Readers take no lock, so the word itself is changed atomically.
    (void)Mutex_Lock(s->mutex);
    // Bit id lives in word id / 32 at position id % 32: id 40 is bit 8 of flags[1], and all 61 ids
    // fit in the two words.
    if (value != 0) {
        __atomic_fetch_or(&s->flags[id / 32], 1u << (id % 32), __ATOMIC_RELAXED);
    } else {
        __atomic_fetch_and(&s->flags[id / 32], ~(1u << (id % 32)), __ATOMIC_RELAXED);
    }
    (void)Mutex_Unlock(s->mutex);
    return kOk;
}

uint32_t VntOption_SetInt(VntOption* store, uint32_t id, int32_t value) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionInts) {
        return kErrInvalidArg;
    }
    __atomic_store_n(&s->ints[id], value, __ATOMIC_RELAXED);
    return kOk;
}

uint32_t VntOption_SetStringA(VntOption* store, uint32_t id, const char* text) { return SetText(store, id, text); }
uint32_t VntOption_SetStringW(VntOption* store, uint32_t id, const wchar_t* text) { return SetText(store, id, text); }

uint32_t VntOption_SetCallback(VntOption* store, uint32_t key, void* function) {
    VntOption* s = Resolve(store);
    if (s == nullptr || key != 0) {
        return kErrInvalidArg;
    }
    __atomic_store_n(&s->callback, function, __ATOMIC_RELAXED);
    return kOk;
}

uint32_t VntOption_SetPointer(VntOption* store, uint32_t id, void* value) {
    VntOption* s = Resolve(store);
    // kOptionAllPointers writes value into all eight slots in one call; VntOption_GetPointer
    // accepts only a single slot.
    if (s == nullptr || (id >= kOptionPointers && id != kOptionAllPointers)) {
        return kErrInvalidArg;
    }
    for (uint32_t i = 0; i < kOptionPointers; ++i) {
        if (id == kOptionAllPointers || id == i) {
            __atomic_store_n(&s->pointers[i], value, __ATOMIC_RELAXED);
        }
    }
    return kOk;
}

uint32_t VntOption_GetBit(VntOption* store, uint32_t id, uint32_t* out) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionFlags || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = (__atomic_load_n(&s->flags[id / 32], __ATOMIC_RELAXED) >> (id % 32)) & 1u;
    return kOk;
}

uint32_t VntOption_GetInt(VntOption* store, uint32_t id, int32_t* out) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionInts || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = __atomic_load_n(&s->ints[id], __ATOMIC_RELAXED);
    return kOk;
}

uint32_t VntOption_GetCallback(VntOption* store, uint32_t key, void** out) {
    VntOption* s = Resolve(store);
    if (s == nullptr || key != 0 || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = __atomic_load_n(&s->callback, __ATOMIC_RELAXED);
    return kOk;
}

uint32_t VntOption_GetPointer(VntOption* store, uint32_t id, void** out) {
    VntOption* s = Resolve(store);
    if (s == nullptr || id >= kOptionPointers || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = __atomic_load_n(&s->pointers[id], __ATOMIC_RELAXED);
    return kOk;
}

uint32_t VntOption_GetStringA(VntOption* store, uint32_t id, char* buffer, uint32_t capacity, uint32_t* length) {
    return GetText(store, id, buffer, capacity, length);
}

uint32_t VntOption_GetStringW(VntOption* store, uint32_t id, wchar_t* buffer, uint32_t capacity, uint32_t* length) {
    return GetText(store, id, buffer, capacity, length);
}

uint32_t VntOption_SetTempPathA(VntOption* store, const char* path) {
    constexpr size_t kSmall = 4096;
    constexpr size_t kLarge = 8192;
    if (path == nullptr) {
        return kErrInvalidArg;
    }
    // A path starting with '/' is stored unchanged; any other path is joined to the current
    // directory first.
    if (path[0] == '/') {
        return VntOption_SetStringA(store, OPTION_STRING_TEMP_PATH, path);
    }
    char small[kSmall];
    char* large = nullptr;
    // The directory is tried in a 4096-byte stack buffer, then once in an 8192-byte heap buffer;
    // if both fail, the call returns kErrFailed.
    const char* cwd = ::getcwd(small, sizeof small);
    if (cwd == nullptr) {
        large = static_cast<char*>(Mem_Alloc(kLarge));
        if (large == nullptr) {
            return kErrNoMemory;
        }
        cwd = ::getcwd(large, kLarge);
        if (cwd == nullptr) {
            Mem_Free(large);
            return kErrFailed;
        }
    }
    // Two bytes beyond the two lengths: a cwd of "/tmp" and a path of "x" give a 7-byte buffer for
    // Path_Join.
    const int size = Str_Length(cwd) + Str_Length(path) + 2;
    auto* joined = static_cast<char*>(Mem_Alloc(size));
    uint32_t rc = kErrNoMemory;
    if (joined != nullptr) {
        (void)Path_Join(joined, size, cwd, path);
        rc = VntOption_SetStringA(store, OPTION_STRING_TEMP_PATH, joined);
        Mem_Free(joined);
    }
    Mem_FreeIfSet(large);
    return rc;
}

// Wide temp paths are refused with kErrPlatform and a logged error; the store is not touched.
uint32_t VntOption_SetTempPathW(VntOption*, const wchar_t*) {
    Log_Print(kLogLevelError, "VntOption_SetTempPathW is not supported in this platform\n");
    return kErrPlatform;
}

uint32_t VntScope_GetBit(int kind, uint32_t id, uint32_t* out) {
    // Each reader passes its arguments unchanged to the store of the chain's first scope.
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetBit(s, id, out); });
}
uint32_t VntScope_GetInt(int kind, uint32_t id, int32_t* out) {
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetInt(s, id, out); });
}
uint32_t VntScope_GetStringA(int kind, uint32_t id, char* buffer, uint32_t capacity, uint32_t* length) {
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetStringA(s, id, buffer, capacity, length); });
}
uint32_t VntScope_GetStringW(int kind, uint32_t id, wchar_t* buffer, uint32_t capacity, uint32_t* length) {
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetStringW(s, id, buffer, capacity, length); });
}
uint32_t VntScope_GetCallback(int kind, uint32_t key, void** out) {
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetCallback(s, key, out); });
}
uint32_t VntScope_GetPointer(int kind, uint32_t id, void** out) {
    return ThroughChain(kind, [&](VntOption* s) { return VntOption_GetPointer(s, id, out); });
}

}  // namespace oxa
