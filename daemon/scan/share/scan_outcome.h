#pragma once
// What a scan-result code says about the object: detected, scanned and clean,
// or not scanned at all. The engine reports an object it could not scan (one
// it cannot read, or one a limit stopped) as a scan result carrying an error
// code; such an object is neither clean nor infected, and the daemon and
// q8scan report it as not scanned.

#include <cstdint>
#include <string>

#include "engine-frontend/include/oxa.h"

enum class EScanOutcome {
    kClean,       // 0, or another result of the engine's result family
    kDetected,    // OXA_RESULT_DETECTED
    kNotScanned,  // an error code: the object was not (wholly) scanned
};

EScanOutcome ScanOutcome(uint32_t nResult);

// Why an object was not scanned, for a report line: "cannot be read", ...,
// followed by the code as ", ErrCode=[%08X]".
std::string NotScannedReason(uint32_t nResult);

// Whether a file system type (statfs's f_type, as the engine's walk reports it
// for what it opened) is one whose files are made as they are read (/proc,
// /sys, debugfs, cgroups and the like): no file's data, and reading some of
// them has effects. Such folders and files are passed over as virtual file
// systems wherever they are mounted. 0 (not known) is none.
bool IsVirtualFileSystem(uint64_t nFsType);

// Reasons for objects passed over on purpose.
constexpr const char* NOT_SCANNED_VIRTUAL_FS = "virtual file system";
constexpr const char* NOT_SCANNED_SPECIAL_FILE = "not a regular file or folder";
