/*
 * The binding between liboxa_main and the engine module manager (oxa_mmgr).
 *
 * liboxa_main loads the module manager, looks up the eight MM* entry points
 * by name and hands MMInitialize its import table: an array of STImportEntry
 * closed by an all-zero entry. For every entry the module manager stores the
 * address of its implementation in *slot (optional entries may stay NULL;
 * a required one left empty must make MMInitialize fail). The table's address
 * is also the library's identity in MMFinalize, MMInitThread and MMFiniThread.
 */
#ifndef OXA_IMPORT_H
#define OXA_IMPORT_H

#include <stdint.h>

#include "oxa.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A slot holds any engine function; it is cast to the entry's own type (below) before use
   (void (*)(void) is the generic function-pointer type compilers accept for that). */
typedef void (*OxaImportFn)(void);

typedef struct STImportEntry {
    uint64_t id;
    OxaImportFn* slot;
    uint64_t optional;
    const char* name;
} STImportEntry;

#define OXA_IMPORT_COUNT 58

/*
 * The table in slot order: X(index, id, name without "Oxa_", optional, parameter list).
 * Names are the entries' texts with the "Oxa_" prefix removed; the type of entry N
 * is Oxa_<name>_Fn.
 */
#define OXA_IMPORT_TABLE(X) \
    X(0, 20000, CreateEngine, 0, (uint32_t reserved, TEngineHandle* out)) \
    X(1, 20001, DestroyEngine, 0, (TEngineHandle engine)) \
    X(2, 20002, ScanA, 0, (TEngineHandle engine, const char* target, STScanParam* param)) \
    X(3, 20003, ScanW, 0, (TEngineHandle engine, const wchar_t* target, STScanParam* param)) \
    X(4, 20004, CbGetCallbackData, 0, (TCallbackData data, uint32_t dataId, void** out)) \
    X(5, 20005, CbGetDetectedName, 0, (TCallbackHandle cb, char* buffer, uint32_t size)) \
    X(6, 20006, CbGetDetectedCodeNum, 0, (TCallbackHandle cb, uint32_t* code)) \
    X(7, 20008, CbGetDetectedType, 0, (TCallbackHandle cb, uint32_t* type)) \
    X(8, 20009, CbGetFileFormat, 0, (TCallbackHandle cb, uint32_t* format)) \
    X(9, 20013, CbHowToClean, 0, (TCallbackHandle cb, uint32_t* method)) \
    X(10, 20039, CbGetCleanAttributes, 0, (TCallbackHandle cb, uint32_t* attributes)) \
    X(11, 20055, CbGetCleanStatus, 0, (TCallbackHandle cb, uint32_t* attributes, uint32_t* method)) \
    X(12, 20007, GetDetectedNameWithCodeNum, 0, (TCallbackHandle cb, uint32_t code, char* buffer, uint32_t size)) \
    X(13, 20010, IsFileToScan, 0, (void* p1, void* p2, void* p3)) \
    X(14, 20011, IsBufferToScan, 0, (void* p1, const void* buffer, uint32_t length, void* p4)) \
    X(15, 20014, CleanMethodToString, 0, (TCallbackHandle cb, uint32_t method, char* buffer, uint32_t size)) \
    X(16, 20015, CreateOption, 0, (TOptionHandle* out)) \
    X(17, 20016, DestroyOption, 0, (TOptionHandle option)) \
    X(18, 20017, AssignOption, 0, (TOptionHandle option, TEngineHandle engine)) \
    X(19, 20032, SetEngineUserData, 0, (TEngineHandle engine, uint32_t key, void* data)) \
    X(20, 20033, GetEngineUserData, 0, (TEngineHandle engine, uint32_t key, void** out)) \
    X(21, 20034, SetEngineCallback, 0, (TEngineHandle engine, uint32_t key, TEngineCallback fn)) \
    X(22, 20035, GetEngineCallback, 0, (TEngineHandle engine, uint32_t key, void** out)) \
    X(23, 20018, SetOptionBit, 0, (TOptionHandle option, uint32_t id, uint32_t value)) \
    X(24, 20019, SetOptionInt, 0, (TOptionHandle option, uint32_t id, uint32_t value)) \
    X(25, 20020, SetOptionStringA, 0, (TOptionHandle option, uint32_t id, const char* text)) \
    X(26, 20021, SetOptionStringW, 0, (TOptionHandle option, uint32_t id, const wchar_t* text)) \
    X(27, 20022, SetOptionPointer, 0, (TOptionHandle option, uint32_t id, void* pointer)) \
    X(28, 20023, SetOptionCallback, 0, (TOptionHandle option, uint32_t id, void* function)) \
    X(29, 20024, GetOptionBit, 0, (TOptionHandle option, uint32_t id, uint32_t* value)) \
    X(30, 20025, GetOptionInt, 0, (TOptionHandle option, uint32_t id, uint32_t* value)) \
    X(31, 20026, GetOptionStringA, 0, (TOptionHandle option, uint32_t id, char* buffer, uint32_t size, uint32_t* needed)) \
    X(32, 20027, GetOptionStringW, 0, (TOptionHandle option, uint32_t id, wchar_t* buffer, uint32_t size, uint32_t* needed)) \
    X(33, 20028, GetOptionPointer, 0, (TOptionHandle option, uint32_t id, void** out)) \
    X(34, 20029, GetOptionCallback, 0, (TOptionHandle option, uint32_t id, void** out)) \
    X(35, 20030, SetOptionTempPathA, 0, (TOptionHandle option, const char* path)) \
    X(36, 20031, SetOptionTempPathW, 0, (TOptionHandle option, const wchar_t* path)) \
    X(37, 20040, GetRiskLevelWithCodeNum, 0, (TCallbackHandle cb, uint32_t code, void* out)) \
    X(38, 40039, GFSFs_Initialize, 0, (void* p1, void* p2)) \
    X(39, 40040, GFSFs_Finalize, 0, (void* p1)) \
    X(40, 40041, GFSDir_Initialize, 0, (void* p1, void* p2)) \
    X(41, 40042, GFSDir_Finalize, 0, (void* p1)) \
    X(42, 40043, GFSFile_Initialize, 0, (void* p1, void* p2, void* p3)) \
    X(43, 40044, GFSFile_Finalize, 0, (void* p1)) \
    X(44, 40059, GFSSetExternalIO, 0, (void* ioTable)) \
    X(45, 20041, CreateTraverse, 0, (const void* state, uint32_t stateSize, TTraverseHandle* out)) \
    X(46, 20042, DestroyTraverse, 0, (TTraverseHandle traverse)) \
    X(47, 20043, AddTraversePathA, 0, (TTraverseHandle traverse, const char* path)) \
    X(48, 20044, AddTraversePathW, 0, (TTraverseHandle traverse, const wchar_t* path)) \
    X(49, 20045, GetTraverseState, 0, (TTraverseHandle traverse, void** state, int* size)) \
    X(50, 20047, AddTraversePathMaxDepthA, 1, (TTraverseHandle traverse, const char* path, uint32_t depth)) \
    X(51, 20048, AddTraversePathMaxDepthW, 1, (TTraverseHandle traverse, const wchar_t* path, uint32_t depth)) \
    X(52, 20049, GetTraverseEntryA, 1, (TTraverseHandle traverse, void* out)) \
    X(53, 20050, GetTraverseEntryW, 1, (TTraverseHandle traverse, void* out)) \
    X(54, 20051, SetTraverseMaxDepth, 1, (TTraverseHandle traverse, uint32_t depth)) \
    X(55, 20052, LockTraverse, 1, (TTraverseHandle traverse)) \
    X(56, 20053, UnLockTraverse, 1, (TTraverseHandle traverse)) \
    X(57, 20054, SkipTraverseCurrentDir, 1, (TTraverseHandle traverse, uint32_t flag))

#define OXA_IMPORT_TYPEDEF_(index, id, name, optional, params) typedef TResult(*Oxa_##name##_Fn) params;
OXA_IMPORT_TABLE(OXA_IMPORT_TYPEDEF_)
#undef OXA_IMPORT_TYPEDEF_

/* Slot indexes, OXA_SLOT_<name>. */
enum {
#define OXA_IMPORT_INDEX_(index, id, name, optional, params) OXA_SLOT_##name = index,
    OXA_IMPORT_TABLE(OXA_IMPORT_INDEX_)
#undef OXA_IMPORT_INDEX_
    OXA_SLOT_COUNT_ = OXA_IMPORT_COUNT
};

/* The module manager's entry points, looked up by these names. */
typedef TResult (*MMInitialize_Fn)(const char* engineDir, const char* propertyName, uint32_t flags,
                                   STOptionRecord** records, const STImportEntry* importTable);
typedef TResult (*MMFinalize_Fn)(const STImportEntry* importTable);
typedef TResult (*MMGetVersion_Fn)(void* reserved, STEngineVersion* out);
typedef TResult (*MMGetDate_Fn)(void* reserved, STEngineDate* out);
typedef TResult (*MMInitThread_Fn)(const STImportEntry* importTable);
typedef TResult (*MMFiniThread_Fn)(const STImportEntry* importTable);
typedef TResult (*MMUpdateModules_Fn)(uint32_t a, void* reserved, void* b);
typedef TResult (*MMApplyUpdate_Fn)(void);

/* The property-file name liboxa_main hands to MMInitialize. */
#define OXA_MM_PROPERTY_NAME "moduler.scd"

#ifdef __cplusplus
}
#endif

#endif /* OXA_IMPORT_H */
