/*
 * Keeps a stack of entries that own a value and an optional context, each with its own release
 * callback, and an index that maps path prefixes to root ids and files path records in chains
 * under a numeric tag. A path key is made by finding the longest registered prefix that ends on a
 * component boundary, then hashing what follows it. Lookup takes the chain under the tag computed
 * from the path and compares all four key fields. Stack and index carry a tag word that each call
 * checks and that destroy clears. Inserted records belong to the index and are freed when it is
 * destroyed.
 */
#include "engine-frontend/support/index.h"

#include <cstdarg>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/digest.h"
#include "engine-frontend/support/text.h"

namespace oxa {

// One stack frame; next is the entry beneath it, and both release callbacks run when the frame is
// popped.
struct HandlerEntry {
    HandlerEntry* next;
    void* value;
    void* context;
    ReleaseFn releaseContext;
    ReleaseFn releaseValue;
};

namespace {

// Bucket counts handed to StrTable_Create for the two tables of an index.
constexpr uint32_t kRootBuckets = 100;
constexpr uint32_t kRecordBuckets = 300;

// The tag check turns away null pointers and objects whose tag word destroy has cleared.
bool Valid(const STHandlerStack* s) { return s != nullptr && s->tag == kHandlerStackTag; }
bool Valid(const STPrefixIndex* i) { return i != nullptr && i->tag == kPrefixIndexTag; }

// A length of -1 means no root has matched yet; id holds the value stored with the best prefix so
// far.
struct BestRoot {
    const char* path;
    int length = -1;
    uintptr_t id = 0;
};

// Case-blind prefix test; a leading '?' of the prefix matches any first byte.
int MatchLength(const char* prefix, const char* path) {
    // Returns the number of prefix bytes matched or -1; e.g. "?:/" against "c:/x" gives 3, and
    // "/Data" against "/data/x" gives 5.
    int n = 0;
    if (prefix[0] == '?' && path[0] != '\0') {
        n = 1;
    }
    for (; prefix[n] != '\0'; ++n) {
        if (path[n] == '\0' || Char_Fold(static_cast<unsigned char>(prefix[n])) != Char_Fold(static_cast<unsigned char>(path[n]))) {
            return -1;
        }
    }
    return n;
}

uint32_t VisitRoot(uint64_t, const char* prefix, void* value, void* user) {
    auto* best = static_cast<BestRoot*>(user);
    const int n = MatchLength(prefix, best->path);
    // Only a whole path component counts: "/data" does not own "/datax".
    if (n > best->length && n > 0 && (best->path[n] == '/' || best->path[n - 1] == '/')) {
        // Only a strictly longer match replaces the best, so among equal lengths the first one the
        // table visits stays; roots "/data" and "/data/" on "/data/x" give 5, then 6, and "/data/"
        // wins.
        best->length = n;
        best->id = reinterpret_cast<uintptr_t>(value);
    }
    return 0;
}

struct ChainVisit {
    PrefixVisit fn;
    void* user;
};

// Turns one table entry into a visit of every record in its chain; a nonzero return from the
// visitor stops the walk and is passed back.
uint32_t VisitChain(uint64_t tag, const char*, void* value, void* user) {
    const auto* v = static_cast<const ChainVisit*>(user);
    for (auto* r = static_cast<STPathKey*>(value); r != nullptr;) {
        STPathKey* next = r->next;  // the visitor may free the record
        const uint32_t rc = v->fn(static_cast<uint32_t>(tag), nullptr, r, v->user);
        if (rc != 0) {
            return rc;
        }
        r = next;
    }
    return 0;
}

// Frees every record of one chain; used only when the whole index goes.
uint32_t FreeChain(uint64_t, const char*, void* value, void*) {
    for (auto* r = static_cast<STPathKey*>(value); r != nullptr;) {
        STPathKey* next = r->next;
        Mem_Free(r);
        r = next;
    }
    return 0;
}

}  // namespace

uint32_t HandlerStack_Create(STHandlerStack** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // On allocation failure the caller still gets a null pointer in out.
    auto* s = static_cast<STHandlerStack*>(Mem_Alloc(sizeof(STHandlerStack)));
    *out = s;
    if (s == nullptr) {
        return kErrNoMemory;
    }
    s->tag = kHandlerStackTag;
    s->top = nullptr;
    return kOk;
}

uint32_t HandlerStack_Push(STHandlerStack* stack, void* value, ReleaseFn releaseValue) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    auto* e = static_cast<HandlerEntry*>(Mem_Alloc(sizeof(HandlerEntry)));
    if (e == nullptr) {
        return kErrNoMemory;
    }
    *e = HandlerEntry{stack->top, value, nullptr, nullptr, releaseValue};
    stack->top = e;
    return kOk;
}

uint32_t HandlerStack_SetContext(STHandlerStack* stack, void* context, ReleaseFn releaseContext) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    HandlerEntry* e = stack->top;
    if (e == nullptr) {
        return kErrStackEmpty;
    }
    // A context already on the entry is released before the new one replaces it.
    if (e->context != nullptr && e->releaseContext != nullptr) {
        e->releaseContext(e->context);
    }
    e->context = context;
    e->releaseContext = releaseContext;
    return kOk;
}

uint32_t HandlerStack_GetContext(STHandlerStack* stack, void** out) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    if (stack->top == nullptr) {
        return kErrStackEmpty;
    }
    *out = stack->top->context;
    return kOk;
}

uint32_t HandlerStack_GetValue(STHandlerStack* stack, void** out) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    if (stack->top == nullptr) {
        return kErrStackEmpty;
    }
    *out = stack->top->value;
    return kOk;
}

uint32_t HandlerStack_Pop(STHandlerStack* stack) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    HandlerEntry* e = stack->top;
    if (e == nullptr) {
        return kErrStackEmpty;
    }
    // The entry is unlinked before its callbacks run; unlike SetContext, the context release is
    // called even when the context is null.
    stack->top = e->next;
    if (e->releaseContext != nullptr) {
        e->releaseContext(e->context);
    }
    if (e->releaseValue != nullptr) {
        e->releaseValue(e->value);
    }
    Mem_Free(e);
    return kOk;
}

uint32_t HandlerStack_Clear(STHandlerStack* stack) {
    if (!Valid(stack)) {
        return kErrBadObject;
    }
    while (stack->top != nullptr) {
        (void)HandlerStack_Pop(stack);
    }
    return kOk;
}

uint32_t HandlerStack_Destroy(STHandlerStack* stack) {
    // Clear does the tag check, so an invalid stack is neither touched nor freed.
    const uint32_t rc = HandlerStack_Clear(stack);
    if (rc != kOk) {
        return rc;
    }
    stack->tag = 0;
    Mem_Free(stack);
    return kOk;
}

uint32_t PathKey_Create(STPathKey** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    auto* r = static_cast<STPathKey*>(Mem_Alloc(sizeof(STPathKey)));
    if (r == nullptr) {
        return kErrNoMemory;
    }
    // The record starts zeroed with size set to the struct's 40 bytes, so next and both owner
    // fields begin empty.
    std::memset(r, 0, sizeof *r);
    r->size = sizeof(STPathKey);
    *out = r;
    return kOk;
}

uint32_t PathKey_Free(STPathKey* record) {
    if (record == nullptr) {
        return kErrInvalidArg;
    }
    Mem_Free(record);
    return kOk;
}

// Drops at most one leading slash and returns the remaining length: "/a/b" gives rest "a/b" and 3;
// null text gives 0 and a null rest.
int Path_SkipSlash(const char* text, const char** rest) {
    if (text == nullptr) {
        if (rest != nullptr) {
            *rest = nullptr;
        }
        return 0;
    }
    if (*text == '/') {
        ++text;
    }
    if (rest != nullptr) {
        *rest = text;
    }
    return Str_Length(text);
}

uint32_t PrefixIndex_Create(STPrefixIndex** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    auto* index = static_cast<STPrefixIndex*>(Mem_Alloc(sizeof(STPrefixIndex)));
    if (index == nullptr) {
        return kErrNoMemory;
    }
    // Zeroing first lets the failure path tell whether roots was made; if roots fails, records is
    // never created.
    std::memset(index, 0, sizeof *index);
    if (StrTable_Create(kRootBuckets, &index->roots) != kOk || StrTable_Create(kRecordBuckets, &index->records) != kOk) {
        if (index->roots != nullptr) {
            (void)StrTable_Destroy(index->roots);
        }
        Mem_Free(index);
        return kErrNoMemory;
    }
    index->tag = kPrefixIndexTag;
    *out = index;
    return kOk;
}

uint32_t PrefixIndex_Destroy(STPrefixIndex* index) {
    if (!Valid(index)) {
        return kErrInvalidArg;
    }
    (void)StrTable_ForEach(index->records, FreeChain, nullptr);
    (void)StrTable_Destroy(index->records);
    (void)StrTable_Destroy(index->roots);
    index->tag = 0;
    Mem_Free(index);
    return kOk;
}

uint32_t PrefixIndex_AddRoot(STPrefixIndex* index, uintptr_t rootId, const char* prefix) {
    if (!Valid(index) || prefix == nullptr) {
        return kErrInvalidArg;
    }
    return StrTable_Set(index->roots, prefix, reinterpret_cast<void*>(rootId));
}

uint32_t PrefixIndex_MakeKey(STPrefixIndex* index, const char* path, uintptr_t* rootId, STPathKey** out) {
    if (!Valid(index) || out == nullptr || path == nullptr) {
        return kErrInvalidArg;
    }
    // E.g. root "/data" with id 7 and path "/data/x/y": best length 5, rest "x/y" of length 3, key
    // rootId 7.
    BestRoot best;
    best.path = path;
    (void)StrTable_ForEach(index->roots, VisitRoot, &best);
    // No registered prefix fits the path, so no key is made.
    if (best.length < 0) {
        return kErrShortBuffer;
    }
    const char* rest = nullptr;
    const int restLength = Path_SkipSlash(path + best.length, &rest);
    STPathKey* key = nullptr;
    const uint32_t rc = PathKey_Create(&key);
    if (rc != kOk) {
        return rc;
    }
    // The id is kept in 16 bits, so keys hold only its low 16 bits.
    key->rootId = static_cast<uint16_t>(best.id);
    key->restLength = static_cast<uint16_t>(restLength);
    key->restHash = Path_Hash(rest, restLength);
    key->nameTag = Path_LastComponentTag(rest, restLength);
    if (rootId != nullptr) {
        *rootId = best.id;
    }
    *out = key;
    return kOk;
}

// Pushes the record onto the front of the chain for tag; equal keys may be filed more than once,
// and on failure the record stays with the caller, unlinked.
uint32_t PrefixIndex_Insert(STPrefixIndex* index, uint32_t tag, STPathKey* record) {
    if (!Valid(index) || record == nullptr) {
        return kErrInvalidArg;
    }
    void* head = nullptr;
    (void)StrTable_GetNum(index->records, tag, &head);
    record->next = static_cast<STPathKey*>(head);
    const uint32_t rc = StrTable_SetNum(index->records, tag, record);
    if (rc != kOk) {
        record->next = nullptr;
    }
    return rc;
}

uint32_t PrefixIndex_Lookup(STPrefixIndex* index, const char* path, STPathKey** out) {
    if (!Valid(index) || path == nullptr) {
        return kErrInvalidArg;
    }
    void* head = nullptr;
    // An error here, such as an absent tag, is returned as is before any key is made.
    uint32_t rc = StrTable_GetNum(index->records, Path_LastComponentTag(path, 0), &head);
    if (rc != kOk) {
        return rc;
    }
    STPathKey* key = nullptr;
    rc = PrefixIndex_MakeKey(index, path, nullptr, &key);
    if (rc != kOk) {
        return rc;
    }
    // Stays kErrShortBuffer unless some record matches; the first match in chain order is taken.
    rc = kErrShortBuffer;
    for (auto* r = static_cast<STPathKey*>(head); r != nullptr; r = r->next) {
        if (r->rootId == key->rootId && r->restLength == key->restLength && r->restHash == key->restHash &&
            r->nameTag == key->nameTag) {
            if (out != nullptr) {
                *out = r;
            }
            rc = kOk;
            break;
        }
    }
    (void)PathKey_Free(key);
    return rc;
}

uint32_t PrefixIndex_ForEach(STPrefixIndex* index, PrefixVisit fn, void* user) {
    if (!Valid(index) || fn == nullptr) {
        return kErrInvalidArg;
    }
    ChainVisit v{fn, user};
    return StrTable_ForEach(index->records, VisitChain, &v);
}

void** PtrArray_Build(int count, ...) {
    if (count < 0) {
        return nullptr;
    }
    // count + 1 zeroed slots, so the array ends with a null even when fewer arguments come before
    // a null one.
    auto** array = static_cast<void**>(Mem_Alloc((count + 1) * static_cast<int>(sizeof(void*))));
    if (array == nullptr) {
        return nullptr;
    }
    std::memset(array, 0, static_cast<size_t>(count + 1) * sizeof(void*));
    va_list args;
    va_start(args, count);
    // Reads up to count + 1 arguments; e.g. count 2 with a, b, NULL gives {a, b, NULL}.
    for (int i = 0; i <= count; ++i) {
        void* p = va_arg(args, void*);
        array[i] = p;
        if (p == nullptr) {
            break;
        }
    }
    va_end(args);
    return array;
}

// First counts separators plus one, then splits a copy in place, skipping blanks before each item;
// "a,,b" gives "a", "", "b", and "a, b," gives only "a" and "b" because the cleared last separator
// ends the loop.
uint32_t Str_Split(const char* text, char separator, char*** block, int* count) {
    if (text == nullptr) {
        return kErrInvalidArg;
    }
    const int len = Str_Length(text);
    int items = 0;
    if (len > 0) {
        items = 1;
        for (int i = 0; i < len; ++i) {
            items += text[i] == separator ? 1 : 0;
        }
    }
    if (count != nullptr) {
        *count = items;
    }
    if (block == nullptr) {
        return kOk;
    }
    // Pointer slots and text copy share one allocation whose size must fit an int.
    const int64_t bytes = static_cast<int64_t>(items + 1) * static_cast<int64_t>(sizeof(char*)) + len + 1;
    if (bytes > 0x7FFFFFFF) {
        return kErrNoMemory;
    }
    auto** pointers = static_cast<char**>(Mem_Alloc(static_cast<int>(bytes)));
    if (pointers == nullptr) {
        return kErrNoMemory;
    }
    // The copy sits right after the pointer slots, so freeing the block frees the items too.
    char* copy = reinterpret_cast<char*>(pointers + items + 1);
    Mem_Copy(copy, text, len + 1);
    int n = 0;
    char* p = copy;
    while (n < items) {
        while (*p == ' ') {
            ++p;
        }
        if (*p == '\0' && n > 0 && p[-1] != separator) {
            break;  // only blanks were left after the last item
        }
        pointers[n++] = p;
        char* sep = Str_FindChar(p, separator);
        if (sep == nullptr) {
            break;
        }
        *sep = '\0';
        p = sep + 1;
    }
    pointers[n] = nullptr;
    // Blanks after the last separator make no item: the count given back with
    // the block is the number of pointers in it, which callers index by.
    if (count != nullptr) {
        *count = n;
    }
    *block = pointers;
    return kOk;
}

}  // namespace oxa
