#pragma once
// Internal operations of the library lifecycle: the front-end option file,
// the property file that names the module manager, and loading it.

#include <cstdint>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/support/dl.h"

namespace oxa {

inline constexpr int kPathBufferSize = 2048;
inline constexpr uint32_t kMergedTag = 0x3EAB;
inline constexpr char kOptionFileName[] = "optionx.scd";
inline constexpr char kManagerBaseName[] = "oxa_mmgr";

uint32_t OptionFile_Read(const char* engineDir, STOptionRecord** callerRecords, STOptionRecord*** out);
uint32_t OptionRecords_Free(STOptionRecord** merged);
uint32_t ModuleManager_Load(const char* engineDir, uint32_t flags, STOptionRecord** records);
uint32_t ModuleProperty_Read(const char* engineDir, const char* managerPropertyName, const char** managerPath);
uint32_t ModulePath_Build(const char* engineDir, const char* baseName, const char* managerPath, bool addSuffix,
                          char** out);
uint32_t UpdatePath_Set(const char* text);

// The property file in use and the values kept from it.
const char* ModuleState_PropertyPath();
const char* ModuleState_UpdateDir();
// Puts the kept manager path and update directory back to their values at
// load; only tests need this, to run loads independently of each other.
void ModuleState_Reset();

}  // namespace oxa
