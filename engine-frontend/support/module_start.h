#pragma once
// The entry through which an engine module is told that it starts, stops, or
// that a thread begins or ends: it sets up the option machinery, reads the
// module's configuration files and chooses the logger's streams.

#include <cstdint>
#include <cstdio>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/support/prop.h"

namespace oxa {

enum : uint32_t {
    MODULE_MAIN_REASON_MODULE_START = 200,
    MODULE_MAIN_REASON_MODULE_STOP = 201,
    MODULE_MAIN_REASON_THREAD_START = 205,
    MODULE_MAIN_REASON_THREAD_STOP = 206,
};

// Entries with an id below 0x10000 name configuration files; the first with an
// id in 0x10000..0x1FFFF and a path names the network module.
inline constexpr uint32_t kModuleFileConfigLimit = 0x10000;
inline constexpr uint32_t kModuleFileNetworkLimit = 0x20000;

struct STModuleFileEntry {
    uint32_t id;
    const char* path;
};

struct STModuleFileList {
    int32_t count;
    const STModuleFileEntry* entries;
};

// The wide twin of the text record (id 2201).
struct STOptionWideTextRecord {
    uint32_t id;
    const wchar_t* text;
};

uint32_t ModuleMain(void* module, uint32_t reason, const STModuleFileList* files, STOptionRecord** records);
uint32_t ModuleOptions_Start(const STModuleFileList* files, STOptionRecord** records);
uint32_t ModuleOptions_Stop();
uint32_t ModuleOptions_ThreadStart();
uint32_t ModuleOptions_ThreadStop();
uint32_t Options_SetDefaults();
uint32_t Options_ReadSection(const PropFile* pf, const char* section);
uint32_t OptionKey_ReadInt(const PropFile* pf, const char* section, uint32_t id, const char* key);
uint32_t OptionKey_ReadFlag(const PropFile* pf, const char* section, uint32_t id, const char* key);
uint32_t OptionKey_ReadText(const PropFile* pf, const char* section, uint32_t id, const char* key);
FILE* LogStream_Open(uint32_t textId, FILE* other);

}  // namespace oxa
