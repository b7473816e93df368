// The exports that pass their arguments to the engine through the import
// table. Each refuses the call until the library is initialised and names its
// own source line in the warning, so the init log shows which call came early.

#include "engine-frontend/frontend.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

using namespace oxa;

// Prefix of every forwarder body. Before initialisation, or after OxaFinalize, it logs
// kWarnNotInit and returns ERR_OXA_NOT_INITIALIZED without touching g_slots. __LINE__ expands to
// the line of the forwarder that uses the macro. It is a bare if block, so it must open the body
// and be followed by the return of the call.
#define OXA_FRAME_()                              \
    if (!IsInitialised()) {                       \
        Log_Warning(__LINE__, kWarnNotInit);      \
        return ERR_OXA_NOT_INITIALIZED;           \
    }

// Required slots are called without a NULL test: the module manager fills
// every one of them or fails its initialisation.
#define OXA_SLOT_CALL_(slot) reinterpret_cast<Oxa_##slot##_Fn>(g_slots[OXA_SLOT_##slot])

extern "C" {

// OXA_SLOT_CALL_(name) indexes g_slots by OXA_SLOT_name and casts the slot to Oxa_name_Fn, so the
// arguments are type-checked against the import table's parameter list. The engine's result comes
// back unchanged.
TResult OxaCreateEngine(uint32_t reserved, TEngineHandle* out) { OXA_FRAME_() return OXA_SLOT_CALL_(CreateEngine)(reserved, out); }
TResult OxaDestroyEngine(TEngineHandle engine) { OXA_FRAME_() return OXA_SLOT_CALL_(DestroyEngine)(engine); }
// target and param, including param->traverse, reach the engine as given; a NULL target or param
// is not caught here.
TResult OxaScanA(TEngineHandle engine, const char* target, STScanParam* param) { OXA_FRAME_() return OXA_SLOT_CALL_(ScanA)(engine, target, param); }
// Unlike OxaScanA, this has no OXA_API declaration in oxa.h; frontend.h lists it among the entries
// that are compiled in but not exported.
TResult OxaScanW(TEngineHandle engine, const wchar_t* target, STScanParam* param) { OXA_FRAME_() return OXA_SLOT_CALL_(ScanW)(engine, target, param); }
// The callback accessors from here through OxaCbGetCleanStatus take the handle or data the engine
// passed to a TEngineCallback, and oxa.h limits them to use inside that callback.
TResult OxaCbGetCallbackData(TCallbackData data, uint32_t dataId, void** out) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetCallbackData)(data, dataId, out); }
TResult OxaCbGetDetectedName(TCallbackHandle cb, char* buffer, uint32_t size) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetDetectedName)(cb, buffer, size); }
TResult OxaCbGetDetectedCodeNum(TCallbackHandle cb, uint32_t* code) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetDetectedCodeNum)(cb, code); }
// Slot index and engine id differ here: this reads g_slots[7], the entry with id 20008, because id
// 20007 sits at index 12.
TResult OxaCbGetDetectedType(TCallbackHandle cb, uint32_t* type) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetDetectedType)(cb, type); }
TResult OxaCbGetFileFormat(TCallbackHandle cb, uint32_t* format) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetFileFormat)(cb, format); }
TResult OxaCbHowToClean(TCallbackHandle cb, uint32_t* method) { OXA_FRAME_() return OXA_SLOT_CALL_(CbHowToClean)(cb, method); }
TResult OxaCbGetCleanAttributes(TCallbackHandle cb, uint32_t* attributes) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetCleanAttributes)(cb, attributes); }
TResult OxaCbGetCleanStatus(TCallbackHandle cb, uint32_t* attributes, uint32_t* method) { OXA_FRAME_() return OXA_SLOT_CALL_(CbGetCleanStatus)(cb, attributes, method); }
TResult OxaGetDetectedNameWithCodeNum(TCallbackHandle cb, uint32_t code, char* buffer, uint32_t size) { OXA_FRAME_() return OXA_SLOT_CALL_(GetDetectedNameWithCodeNum)(cb, code, buffer, size); }
// IsFileToScan and IsBufferToScan pass untyped pointers straight through; how they are laid out is
// left to the engine.
TResult OxaIsFileToScan(void* p1, void* p2, void* p3) { OXA_FRAME_() return OXA_SLOT_CALL_(IsFileToScan)(p1, p2, p3); }
TResult OxaIsBufferToScan(void* p1, const void* buffer, uint32_t length, void* p4) { OXA_FRAME_() return OXA_SLOT_CALL_(IsBufferToScan)(p1, buffer, length, p4); }
TResult OxaCleanMethodToString(TCallbackHandle cb, uint32_t method, char* buffer, uint32_t size) { OXA_FRAME_() return OXA_SLOT_CALL_(CleanMethodToString)(cb, method, buffer, size); }
// Option handles pass through untouched, NULL included, so only the engine decides what a given
// handle means.
TResult OxaCreateOption(TOptionHandle* out) { OXA_FRAME_() return OXA_SLOT_CALL_(CreateOption)(out); }
TResult OxaDestroyOption(TOptionHandle option) { OXA_FRAME_() return OXA_SLOT_CALL_(DestroyOption)(option); }
TResult OxaAssignOption(TOptionHandle option, TEngineHandle engine) { OXA_FRAME_() return OXA_SLOT_CALL_(AssignOption)(option, engine); }
TResult OxaSetEngineUserData(TEngineHandle engine, uint32_t key, void* data) { OXA_FRAME_() return OXA_SLOT_CALL_(SetEngineUserData)(engine, key, data); }
TResult OxaGetEngineUserData(TEngineHandle engine, uint32_t key, void** out) { OXA_FRAME_() return OXA_SLOT_CALL_(GetEngineUserData)(engine, key, out); }
TResult OxaSetEngineCallback(TEngineHandle engine, uint32_t key, TEngineCallback fn) { OXA_FRAME_() return OXA_SLOT_CALL_(SetEngineCallback)(engine, key, fn); }
TResult OxaGetEngineCallback(TEngineHandle engine, uint32_t key, void** out) { OXA_FRAME_() return OXA_SLOT_CALL_(GetEngineCallback)(engine, key, out); }
// SetOptionBit and SetOptionInt share one signature; the id selects from the OPTION_BIT_* or
// OPTION_INT_* ids and is not range-checked here.
TResult OxaSetOptionBit(TOptionHandle option, uint32_t id, uint32_t value) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionBit)(option, id, value); }
TResult OxaSetOptionInt(TOptionHandle option, uint32_t id, uint32_t value) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionInt)(option, id, value); }
// The text is handed over as a pointer; the forwarder neither copies nor measures it.
TResult OxaSetOptionStringA(TOptionHandle option, uint32_t id, const char* text) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionStringA)(option, id, text); }
TResult OxaSetOptionStringW(TOptionHandle option, uint32_t id, const wchar_t* text) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionStringW)(option, id, text); }
TResult OxaSetOptionPointer(TOptionHandle option, uint32_t id, void* pointer) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionPointer)(option, id, pointer); }
TResult OxaSetOptionCallback(TOptionHandle option, uint32_t id, void* function) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionCallback)(option, id, function); }
TResult OxaGetOptionBit(TOptionHandle option, uint32_t id, uint32_t* value) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionBit)(option, id, value); }
TResult OxaGetOptionInt(TOptionHandle option, uint32_t id, uint32_t* value) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionInt)(option, id, value); }
// buffer, size and the needed out pointer all pass through unchanged, so any buffer-size
// negotiation happens in the engine.
TResult OxaGetOptionStringA(TOptionHandle option, uint32_t id, char* buffer, uint32_t size, uint32_t* needed) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionStringA)(option, id, buffer, size, needed); }
TResult OxaGetOptionStringW(TOptionHandle option, uint32_t id, wchar_t* buffer, uint32_t size, uint32_t* needed) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionStringW)(option, id, buffer, size, needed); }
TResult OxaGetOptionPointer(TOptionHandle option, uint32_t id, void** out) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionPointer)(option, id, out); }
TResult OxaGetOptionCallback(TOptionHandle option, uint32_t id, void** out) { OXA_FRAME_() return OXA_SLOT_CALL_(GetOptionCallback)(option, id, out); }
TResult OxaSetOptionTempPathA(TOptionHandle option, const char* path) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionTempPathA)(option, path); }
TResult OxaSetOptionTempPathW(TOptionHandle option, const wchar_t* path) { OXA_FRAME_() return OXA_SLOT_CALL_(SetOptionTempPathW)(option, path); }
// Not exported according to frontend.h, yet still guarded and forwarded like the rest.
TResult OxaGetRiskLevelWithCodeNum(TCallbackHandle cb, uint32_t code, void* out) { OXA_FRAME_() return OXA_SLOT_CALL_(GetRiskLevelWithCodeNum)(cb, code, out); }
// Export names and slot names differ from here on: OxaGfsFsInitialize calls the GFSFs_Initialize
// slot, index 38, id 40039. Renaming an import-table entry means changing the token given to
// OXA_SLOT_CALL_.
TResult OxaGfsFsInitialize(void* p1, void* p2) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSFs_Initialize)(p1, p2); }
TResult OxaGfsFsFinalize(void* p1) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSFs_Finalize)(p1); }
TResult OxaGfsDirInitialize(void* p1, void* p2) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSDir_Initialize)(p1, p2); }
TResult OxaGfsDirFinalize(void* p1) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSDir_Finalize)(p1); }
TResult OxaGfsFileInitialize(void* p1, void* p2, void* p3) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSFile_Initialize)(p1, p2, p3); }
TResult OxaGfsFileFinalize(void* p1) { OXA_FRAME_() return OXA_SLOT_CALL_(GFSFile_Finalize)(p1); }
// state and stateSize go to the engine as given, NULL and 0 included; no size check is made here.
TResult OxaCreateTraverse(const void* state, uint32_t stateSize, TTraverseHandle* out) { OXA_FRAME_() return OXA_SLOT_CALL_(CreateTraverse)(state, stateSize, out); }
TResult OxaDestroyTraverse(TTraverseHandle traverse) { OXA_FRAME_() return OXA_SLOT_CALL_(DestroyTraverse)(traverse); }
TResult OxaAddTraversePathA(TTraverseHandle traverse, const char* path) { OXA_FRAME_() return OXA_SLOT_CALL_(AddTraversePathA)(traverse, path); }
TResult OxaAddTraversePathW(TTraverseHandle traverse, const wchar_t* path) { OXA_FRAME_() return OXA_SLOT_CALL_(AddTraversePathW)(traverse, path); }
TResult OxaGetTraverseState(TTraverseHandle traverse, void** state, int* size) { OXA_FRAME_() return OXA_SLOT_CALL_(GetTraverseState)(traverse, state, size); }

// Optional entries: the module manager may leave their slots empty.
#define OXA_OPTIONAL_(slot)                            \
    OXA_FRAME_()                                       \
    if (g_slots[OXA_SLOT_##slot] == nullptr) {         \
        return ERR_OXA_NOT_SUPPORTED;                  \
    }

// Entries marked optional (1) in the import table, indexes 50 to 57, may stay NULL after
// MMInitialize. OXA_OPTIONAL_ runs the initialisation check first, so before initialisation a
// caller gets ERR_OXA_NOT_INITIALIZED. After initialisation, an empty slot gives
// ERR_OXA_NOT_SUPPORTED rather than a call through NULL.
TResult OxaAddTraversePathMaxDepthA(TTraverseHandle traverse, const char* path, uint32_t depth) { OXA_OPTIONAL_(AddTraversePathMaxDepthA) return OXA_SLOT_CALL_(AddTraversePathMaxDepthA)(traverse, path, depth); }
TResult OxaAddTraversePathMaxDepthW(TTraverseHandle traverse, const wchar_t* path, uint32_t depth) { OXA_OPTIONAL_(AddTraversePathMaxDepthW) return OXA_SLOT_CALL_(AddTraversePathMaxDepthW)(traverse, path, depth); }
TResult OxaGetTraverseEntryA(TTraverseHandle traverse, void* out) { OXA_OPTIONAL_(GetTraverseEntryA) return OXA_SLOT_CALL_(GetTraverseEntryA)(traverse, out); }
TResult OxaGetTraverseEntryW(TTraverseHandle traverse, void* out) { OXA_OPTIONAL_(GetTraverseEntryW) return OXA_SLOT_CALL_(GetTraverseEntryW)(traverse, out); }
TResult OxaSetTraverseMaxDepth(TTraverseHandle traverse, uint32_t depth) { OXA_OPTIONAL_(SetTraverseMaxDepth) return OXA_SLOT_CALL_(SetTraverseMaxDepth)(traverse, depth); }
// Lock and unlock each test their own slot, so a module manager that fills only one of them makes
// the other return ERR_OXA_NOT_SUPPORTED.
TResult OxaLockTraverse(TTraverseHandle traverse) { OXA_OPTIONAL_(LockTraverse) return OXA_SLOT_CALL_(LockTraverse)(traverse); }
TResult OxaUnLockTraverse(TTraverseHandle traverse) { OXA_OPTIONAL_(UnLockTraverse) return OXA_SLOT_CALL_(UnLockTraverse)(traverse); }
TResult OxaSkipTraverseCurrentDir(TTraverseHandle traverse, uint32_t flag) { OXA_OPTIONAL_(SkipTraverseCurrentDir) return OXA_SLOT_CALL_(SkipTraverseCurrentDir)(traverse, flag); }

// The option set is marked for external I/O (OPTION_BIT_USE_EIO) before the
// table is handed over; a set that cannot be marked gets no table.
TResult OxaGfsSetExternalIO(TOptionHandle option, void* ioTable) {
    // The same initialisation gate as the plain forwarders; nothing is set on the option before it
    // passes.
    OXA_FRAME_()
    const TResult rc = OXA_SLOT_CALL_(SetOptionBit)(option, OPTION_BIT_USE_EIO, 1);
    // Any nonzero result from setting the bit is returned unchanged, and GFSSetExternalIO is not
    // called.
    if (rc != 0) {
        return rc;
    }
    // GFSSetExternalIO takes only the table, not the option; if it fails, OPTION_BIT_USE_EIO stays
    // set on the option.
    return OXA_SLOT_CALL_(GFSSetExternalIO)(ioTable);
}

}  // extern "C"
