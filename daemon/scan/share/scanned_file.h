#pragma once
// Acting as root on the file the engine scanned, and on nothing else: reading
// it again for a quarantine copy, and removing it (one that carries the
// immutable inode flag too: a failed removal clears the flag and tries once
// more). The engine names the file by its path and by its device and inode.
// The path is walked from "/" without following any link root does not vouch
// for (common/safe_path_walk.h), and the name found in the folder reached must
// still be that device and inode: a folder above the file swapped for a link,
// or the file replaced, makes the action fail and leaves everything as it is.
// A removal moves the name into a folder of root's beside it first and looks
// at it there, so a file swapped in at the last moment is put back, never
// removed.
// q8mdd, q8scan and q8fbmond all act through here; each step is reported so
// that a daemon can log it and q8scan print it.

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "daemon/scan/share/oxa_api.h"

// What the engine says of the top-level file it read.
struct SScannedFile {
    bool bKnown = false;  // false: the engine gave no identity
    dev_t nDev = 0;
    ino_t nIno = 0;
};

// The identity the engine hands with a callback event; unknown when the event
// carries none (an engine without the record, or a file it did not open).
SScannedFile ScannedFileOf(const SOxaApi& api, TCallbackData pData);

// Opens the file at szPath for reading (O_NOFOLLOW, a FIFO never blocks), as
// the walk above reaches it: a regular file, and when file is known, that very
// file. 0 with fdOut set, or -1 with the reason in strWhy.
int OpenScannedFile(const char* szPath, const SScannedFile& file, q8::UniqueFd& fdOut, std::string& strWhy);

// A scanned file that a peer process holds open: its descriptor nFd in
// the process nHolderFd (a pidfd) is; nHolder is its pid, for logs only. The
// way to a file no name leads to any more.
struct SHeldFile {
    pid_t nHolder = 0;
    int nHolderFd = -1;
    int nFd = -1;
};

// Opens the file held for reading: the holder's descriptor is taken from
// that very process (never from whatever process has its pid by now), and
// nothing is opened unless it holds a regular file, the very file scanned,
// whose identity must be known (a holder's descriptor may be another file
// by now, or a device or FIFO, which an open would act on). szRecorded is
// the name the file is to be recorded (and given back) under: no name leads
// to the file to vouch for it, so its folder must be one the file's owner
// could have made that name in (a restore puts her file there), reached
// without a user's link. 0 with fdOut set (a description of its own, read
// from the start), or -1 with the reason in strWhy.
int OpenHeldFile(const SHeldFile& held, const SScannedFile& file, const char* szRecorded, q8::UniqueFd& fdOut,
                 std::string& strWhy);

enum class ERemoveStep {
    kRemoved,         // the first removal worked
    kRemoveFailed,    // the first removal failed (or the name is gone); the flag is looked at
    kOpenFailed,      // the file could not be opened to read its flags
    kGetFlagsOk,
    kGetFlagsFailed,
    kSetFlagsOk,
    kSetFlagsFailed,
    kSecondRemoved,
    kSecondRemoveFailed,
    kRefused,         // not the file scanned, or not reached safely: nothing removed (why given)
};

// strWhy is set for kRefused (and for kOpenFailed when known), empty otherwise.
using RemoveReport = std::function<void(ERemoveStep, const std::string& strWhy)>;

// True when the scanned file is gone from szPath. A file whose identity is
// unknown is never removed (kRefused). A name that no longer exists reports
// kRemoveFailed then kOpenFailed, as a file removed by someone else does.
bool RemoveScannedFile(const char* szPath, const SScannedFile& file, const RemoveReport& fnReport);
