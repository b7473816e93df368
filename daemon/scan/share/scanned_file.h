#pragma once
// Removing a file the engine asked to delete, including one that carries the
// immutable inode flag: a failed removal clears the flag and tries once more.
// Each step is reported so that the daemon can log it and q8scan print it.

#include <functional>

enum class ERemoveStep {
    kRemoved,         // the first removal worked
    kRemoveFailed,    // the first removal failed; the flag is looked at
    kOpenFailed,      // the file could not be opened to read its flags
    kGetFlagsOk,
    kGetFlagsFailed,
    kSetFlagsOk,
    kSetFlagsFailed,
    kSecondRemoved,
    kSecondRemoveFailed,
};

using RemoveReport = std::function<void(ERemoveStep)>;

// True when the file is gone. Symbolic links are never followed: a link is
// removed itself, and the flag is only read through a descriptor opened with
// O_NOFOLLOW on a regular file (opening does not block on a FIFO).
bool RemoveFileClearingImmutable(const char* szPath, const RemoveReport& fnReport);
