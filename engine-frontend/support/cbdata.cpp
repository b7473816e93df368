/*
 * A tagged callback-data object that holds a header (id plus two opaque pointers), five integers,
 * one owned heap block and an append-only list of entries. Each entry record, its payload copy and
 * its text copy are carved from an arena created on first use, so destroying that arena drops the
 * whole list at once. Entries are read in insertion order through a cursor that Rewind restores to
 * the head. Clear empties the block, values and list while keeping the header. Path-info and
 * integer records are separate heap objects made with Mem_Alloc.
 */
#include "engine-frontend/support/cbdata.h"

#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/options.h"
#include "engine-frontend/support/text.h"

namespace oxa {

// One list node; it lives in the object's arena next to its payload and text copies.
struct CbEntry {
    CbEntry* next;
    uint32_t length;
    void* data;
    int32_t a;
    int32_t b;
    char* text;
};

namespace {

// Initial size requested for the lazily created arena.
constexpr int kArenaStart = 512;

bool Valid(const STCbDataObject* o) { return o != nullptr && o->tag == kCbDataTag; }

// Creates the arena only on first use; later calls reuse it.
uint32_t EnsureArena(STCbDataObject* o) {
    if (o->arena == nullptr && Arena_Create(kArenaStart, 0, &o->arena) != kOk) {
        return kErrNoMemory;
    }
    return kOk;
}

}  // namespace

uint32_t CbData_Create(STCbDataObject** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    auto* o = static_cast<STCbDataObject*>(Mem_Alloc(sizeof(STCbDataObject)));
    if (o == nullptr) {
        return kErrNoMemory;
    }
    // Zeroing leaves arena, block and the list pointers null, which the rest of the code treats as
    // empty.
    std::memset(o, 0, sizeof *o);
    o->tag = kCbDataTag;
    *out = o;
    return kOk;
}

// Destroying the arena also releases every entry, since entries live only there.
uint32_t CbData_Free(STCbDataObject* obj) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    Mem_FreeIfSet(obj->block);
    if (obj->arena != nullptr) {
        (void)Arena_Destroy(obj->arena);
    }
    obj->tag = 0;
    Mem_Free(obj);
    return kOk;
}

// Zeroes the whole object before writing the header, so values, block, arena and list all read as
// empty afterwards.
uint32_t CbData_Reset(STCbDataObject* obj, uint32_t dataId, void* first, void* second) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    std::memset(obj, 0, sizeof *obj);
    obj->tag = kCbDataTag;
    obj->dataId = dataId;
    obj->first = first;
    obj->second = second;
    return kOk;
}

uint32_t CbData_GetHeader(STCbDataObject* obj, uint32_t* dataId, void** first, void** second) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    if (dataId != nullptr) {
        *dataId = obj->dataId;
    }
    if (first != nullptr) {
        *first = obj->first;
    }
    if (second != nullptr) {
        *second = obj->second;
    }
    return kOk;
}

uint32_t CbData_Get5(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2, int32_t* v3, int32_t* v4) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    // A null output pointer skips that value.
    int32_t* outs[5] = {v0, v1, v2, v3, v4};
    for (int i = 0; i < 5; ++i) {
        if (outs[i] != nullptr) {
            *outs[i] = obj->values[i];
        }
    }
    return kOk;
}

uint32_t CbData_Get3(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2) {
    return CbData_Get5(obj, v0, v1, v2, nullptr, nullptr);
}

uint32_t CbData_Get4(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2, int32_t* v3) {
    return CbData_Get5(obj, v0, v1, v2, v3, nullptr);
}

uint32_t CbData_Set5(STCbDataObject* obj, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    obj->values[0] = a;
    obj->values[1] = b;
    obj->values[2] = c;
    obj->values[3] = d;
    obj->values[4] = e;
    return kOk;
}

uint32_t CbData_Set3(STCbDataObject* obj, int32_t a, int32_t b, int32_t c) {
    // The fourth value is the top byte of c and the fifth is 7. Example: c = 0x12345678 stores
    // 0x12 and 7.
    return CbData_Set5(obj, a, b, c, static_cast<int32_t>(static_cast<uint32_t>(c) >> 24), 7);
}

uint32_t CbData_Set4(STCbDataObject* obj, int32_t a, int32_t b, int32_t c, int32_t d) {
    return CbData_Set5(obj, a, b, c, d, 7);
}

uint32_t CbData_SetBlock(STCbDataObject* obj, uint64_t value, void* block) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    // The object owns the block. Passing the same pointer again keeps it; a different pointer
    // frees the previous one.
    if (obj->block != block) {
        Mem_FreeIfSet(obj->block);
    }
    obj->blockValue = value;
    obj->block = block;
    return kOk;
}

uint32_t CbData_GetBlock(STCbDataObject* obj, uint64_t* value, void** block) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    if (value != nullptr) {
        *value = obj->blockValue;
    }
    if (block != nullptr) {
        *block = obj->block;
    }
    return kOk;
}

// Through Set3(0,0,0), values end as 0,0,0,0,7. dataId, first and second are kept.
uint32_t CbData_Clear(STCbDataObject* obj) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    (void)CbData_SetBlock(obj, 0, nullptr);
    (void)CbData_Set3(obj, 0, 0, 0);
    if (obj->arena != nullptr) {
        const uint32_t rc = Arena_Destroy(obj->arena);
        if (rc != kOk) {
            return rc;
        }
        // The list pointers are nulled next because their nodes were freed with the arena.
        obj->arena = nullptr;
    }
    obj->head = obj->tail = obj->cursor = nullptr;
    return kOk;
}

// The memory stays valid until Clear or Free destroys the arena.
void* CbData_ArenaAlloc(STCbDataObject* obj, int size) {
    if (!Valid(obj) || EnsureArena(obj) != kOk) {
        return nullptr;
    }
    return Arena_Alloc(obj->arena, size);
}

uint32_t CbData_AddEntry(STCbDataObject* obj, int32_t a, int32_t b, const void* data, uint32_t length,
                         const char* text) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    // A null payload is stored as an empty one.
    if (data == nullptr) {
        length = 0;
    }
    // The cap keeps the later cast of length to int non-negative.
    if (length > 0x7FFFFFF0u || EnsureArena(obj) != kOk) {
        return kErrNoMemory;
    }
    const char* t = text != nullptr ? text : "";
    const int textLen = Str_Length(t);
    auto* e = static_cast<CbEntry*>(Arena_Alloc(obj->arena, sizeof(CbEntry)));
    // The three allocations run in order, each only if the previous one succeeded. A zero-length
    // Arena_Alloc still returns a non-null address, so copy is null only on failure.
    void* copy = e != nullptr ? Arena_Alloc(obj->arena, static_cast<int>(length)) : nullptr;
    char* textCopy = copy != nullptr ? static_cast<char*>(Arena_Alloc(obj->arena, textLen + 1)) : nullptr;
    if (textCopy == nullptr) {
        // Rolling back to e also discards the payload copy if it was made.
        if (e != nullptr) {
            (void)Arena_FreeTo(obj->arena, e);  // the list stays as it was
        }
        return kErrNoMemory;
    }
    if (length > 0) {
        std::memcpy(copy, data, length);
    }
    std::memcpy(textCopy, t, static_cast<size_t>(textLen) + 1);
    *e = CbEntry{nullptr, length, copy, a, b, textCopy};
    // Only the first entry sets the cursor. If reading has already run past the end, later entries
    // are reached only after Rewind.
    if (obj->tail != nullptr) {
        obj->tail->next = e;
    } else {
        obj->head = e;
        obj->cursor = e;
    }
    obj->tail = e;
    return kOk;
}

uint32_t CbData_NextEntry(STCbDataObject* obj, int32_t* a, int32_t* b, const void** data, uint32_t* length,
                          const char** text) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    CbEntry* e = obj->cursor;
    if (e == nullptr) {
        // The end of the list is reported as kErrShortBuffer, and the cursor stays null.
        return kErrShortBuffer;
    }
    obj->cursor = e->next;
    if (a != nullptr) {
        *a = e->a;
    }
    if (b != nullptr) {
        *b = e->b;
    }
    if (data != nullptr) {
        *data = e->data;
    }
    if (length != nullptr) {
        *length = e->length;
    }
    if (text != nullptr) {
        *text = e->text;
    }
    return kOk;
}

uint32_t CbData_Rewind(STCbDataObject* obj) {
    if (!Valid(obj)) {
        return kErrBadObject;
    }
    obj->cursor = obj->head;
    return kOk;
}

// Accepts only records whose dataId is one of the two path-info ids.
uint32_t CbPathInfo_Free(STCbPathInfo* record) {
    if (record == nullptr || (record->dataId != VTCBDATA_PATH_INFO_A && record->dataId != VTCBDATA_PATH_INFO_W)) {
        return kErrInvalidArg;
    }
    if (record->ownsTexts) {
        Mem_FreeIfSet(record->name);
        Mem_FreeIfSet(record->objectPath);
        Mem_FreeIfSet(record->topPath);
    }
    Mem_Free(record);
    return kOk;
}

// Texts are duplicated as wide strings when the callback-unicode option bit is set, otherwise as
// narrow copies. Null inputs stay null.
uint32_t CbPathInfo_Create(const char* name, const char* objectPath, const char* topPath, STCbPathInfo** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    auto* r = static_cast<STCbPathInfo*>(Mem_Alloc(sizeof(STCbPathInfo)));
    if (r == nullptr) {
        return kErrNoMemory;
    }
    std::memset(r, 0, sizeof *r);
    r->ownsTexts = 1;
    uint32_t wide = 0;
    uint32_t rc = VntScope_GetBit(kChainCurrentOrGlobal, OPTION_BIT_CALLBACK_UNICODE, &wide);
    if (rc != kOk) {
        Mem_Free(r);
        return rc;
    }
    const char* texts[3] = {name, objectPath, topPath};
    void** slots[3] = {&r->name, &r->objectPath, &r->topPath};
    r->dataId = wide ? VTCBDATA_PATH_INFO_W : VTCBDATA_PATH_INFO_A;
    // Stops at the first failed copy; the remaining slots stay null.
    for (int i = 0; i < 3 && rc == kOk; ++i) {
        if (texts[i] == nullptr) {
            continue;
        }
        if (wide) {
            *slots[i] = Locale_ToWideDup(texts[i]);
            rc = *slots[i] != nullptr ? kOk : kErrConversion;
        } else {
            *slots[i] = Str_Duplicate(texts[i]);
            rc = *slots[i] != nullptr ? kOk : kErrNoMemory;
        }
    }
    if (rc != kOk) {
        (void)CbPathInfo_Free(r);
        return rc;
    }
    // Example: both paths null gives 0, only one null gives 1, and two different strings give 1.
    const bool differ = (objectPath == nullptr) != (topPath == nullptr) ||
                        (objectPath != nullptr && Str_Compare(objectPath, topPath) != 0);
    r->nested = differ ? 1 : 0;
    *out = r;
    return kOk;
}

// Fills a heap record with id kCbIntRecordId and the three values as given.
uint32_t CbIntRecord_Create(uint32_t a, uint32_t b, uint32_t c, STCbIntRecord** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    auto* r = static_cast<STCbIntRecord*>(Mem_Alloc(sizeof(STCbIntRecord)));
    if (r == nullptr) {
        return kErrNoMemory;
    }
    *r = STCbIntRecord{kCbIntRecordId, a, b, c};
    *out = r;
    return kOk;
}

}  // namespace oxa
