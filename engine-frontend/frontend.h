#pragma once
// Process-wide state of liboxa_main shared by the forwarders and the lifecycle
// exports, and the entry points that are compiled in but not exported.

#include <atomic>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/include/oxa_import.h"

namespace oxa {

// The slots the module manager fills, in import-table order; NULL at load.
extern OxaImportFn g_slots[OXA_IMPORT_COUNT];
// The import table: OXA_IMPORT_COUNT entries and an all-zero terminator.
extern const STImportEntry g_importTable[OXA_IMPORT_COUNT + 1];

// 1 between a successful OxaInitializeA and OxaFinalize. Atomic because the
// real-time monitor re-initialises while workers of the old engine may still
// be returning through the forwarders.
extern std::atomic<int> g_initialised;

inline bool IsInitialised() { return g_initialised.load(std::memory_order_acquire) != 0; }

// Writes the banner of a lifecycle export with the engine date and version.
void Log_SessionHeader(const char* text);

}  // namespace oxa

// Compiled in, not exported: no program can call them.
extern "C" {
TResult OxaScanW(TEngineHandle engine, const wchar_t* target, STScanParam* param);
TResult OxaGetRiskLevelWithCodeNum(TCallbackHandle cb, uint32_t code, void* out);
TResult OxaSetOptionStringW(TOptionHandle option, uint32_t id, const wchar_t* text);
TResult OxaGetOptionStringW(TOptionHandle option, uint32_t id, wchar_t* buffer, uint32_t size, uint32_t* needed);
TResult OxaSetOptionTempPathW(TOptionHandle option, const wchar_t* path);
TResult OxaAddTraversePathMaxDepthA(TTraverseHandle traverse, const char* path, uint32_t depth);
TResult OxaAddTraversePathMaxDepthW(TTraverseHandle traverse, const wchar_t* path, uint32_t depth);
TResult OxaGetTraverseEntryA(TTraverseHandle traverse, void* out);
TResult OxaGetTraverseEntryW(TTraverseHandle traverse, void* out);
TResult OxaSetTraverseMaxDepth(TTraverseHandle traverse, uint32_t depth);
TResult OxaLockTraverse(TTraverseHandle traverse);
TResult OxaUnLockTraverse(TTraverseHandle traverse);
TResult OxaSkipTraverseCurrentDir(TTraverseHandle traverse, uint32_t flag);
TResult OxaInitializeW(const wchar_t* engineDir, uint32_t flags, STOptionRecord** records);
}
