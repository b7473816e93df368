/*
 * Declares the callback-data object, whose functions return status codes and reject pointers
 * without the live tag, plus the two heap records created and freed with it.
 */
#pragma once
// Callback-data objects (what an engine callback receives as TCallbackData)
// and the records that travel in them.

#include <cstdint>
#include <cwchar>

#include "engine-frontend/support/containers.h"

namespace oxa {

// Present in tag only while the object is live; freeing it writes 0 there.
inline constexpr uint32_t kCbDataTag = 108;
inline constexpr uint32_t VTCBDATA_PATH_INFO_A = 4;
inline constexpr uint32_t VTCBDATA_PATH_INFO_W = 5;
// Written into STCbIntRecord::id.
inline constexpr uint32_t kCbIntRecordId = 16;

// Defined only in cbdata.cpp, so callers reach entries through the functions.
struct CbEntry;
struct STCbDataObject {
    uint32_t tag;
    // Set by CbData_Reset and read back by CbData_GetHeader.
    uint32_t dataId;
    void* first;
    void* second;
    // CbData_Set3 and CbData_Set4 also fill the trailing slots.
    int32_t values[5];
    uint64_t blockValue;
    void* block;  // owned
    Arena* arena;  // owned, created on first use
    // Nodes live in the arena. head and tail bound the list, and cursor is the next entry
    // CbData_NextEntry returns.
    CbEntry* head;
    CbEntry* tail;
    CbEntry* cursor;
};

uint32_t CbData_Create(STCbDataObject** out);
uint32_t CbData_Free(STCbDataObject* obj);
uint32_t CbData_Reset(STCbDataObject* obj, uint32_t dataId, void* first, void* second);
uint32_t CbData_GetHeader(STCbDataObject* obj, uint32_t* dataId, void** first, void** second);
uint32_t CbData_Get3(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2);
uint32_t CbData_Get4(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2, int32_t* v3);
uint32_t CbData_Get5(STCbDataObject* obj, int32_t* v0, int32_t* v1, int32_t* v2, int32_t* v3, int32_t* v4);
uint32_t CbData_Set3(STCbDataObject* obj, int32_t a, int32_t b, int32_t c);
uint32_t CbData_Set4(STCbDataObject* obj, int32_t a, int32_t b, int32_t c, int32_t d);
uint32_t CbData_Set5(STCbDataObject* obj, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e);
uint32_t CbData_SetBlock(STCbDataObject* obj, uint64_t value, void* block);
uint32_t CbData_GetBlock(STCbDataObject* obj, uint64_t* value, void** block);
uint32_t CbData_Clear(STCbDataObject* obj);
void* CbData_ArenaAlloc(STCbDataObject* obj, int size);
uint32_t CbData_AddEntry(STCbDataObject* obj, int32_t a, int32_t b, const void* data, uint32_t length,
                         const char* text);
uint32_t CbData_NextEntry(STCbDataObject* obj, int32_t* a, int32_t* b, const void** data, uint32_t* length,
                          const char** text);
uint32_t CbData_Rewind(STCbDataObject* obj);

struct STCbPathInfo {
    uint32_t dataId;     // 4 narrow, 5 wide
    uint32_t ownsTexts;  // 1: the record frees its texts
    // void* because each text is either a char or a wchar_t string, depending on dataId.
    void* name;
    void* objectPath;
    void* topPath;
    uint32_t nested;  // 1 when the object lies inside another object
};

uint32_t CbPathInfo_Create(const char* name, const char* objectPath, const char* topPath, STCbPathInfo** out);
uint32_t CbPathInfo_Free(STCbPathInfo* record);

struct STCbIntRecord {
    uint32_t id;  // 16
    // Stored exactly as passed to CbIntRecord_Create.
    uint32_t a, b, c;
};

uint32_t CbIntRecord_Create(uint32_t a, uint32_t b, uint32_t c, STCbIntRecord** out);

}  // namespace oxa
