#pragma once
// Acting as root on the file the engine scanned, and on nothing else: reading
// it again for a quarantine copy, and removing it. The engine names the file
// by its path and by its device and inode. The path is walked from "/"
// without following any link root does not vouch for
// (common/safe_path_walk.h), and the name found in the folder reached must
// still be that device and inode: a folder above the file swapped for a link,
// or the file replaced, makes the action fail and leaves everything as it is.
// A removal moves the name into a folder of root's beside it first and looks
// at it there, so a file swapped in at the last moment is put back, never
// removed; where no such folder can be made (the file system's inodes used
// up, say), the name is checked through its folder's descriptor and removed,
// and what was removed is told after by the file's own count of names.
// A file that carries the immutable or append-only inode flag has them
// cleared for a second try, and put back when that fails too. A file removed
// under one name but kept by another (a hard link) is not gone: the removal
// says so and fails. With a fence (common/write_fence.h) held on the file
// since its quarantine copy was read, the file is removed only while the
// fence still holds: a file opened for writing meanwhile is put back.
// q8mdd, q8scan and q8fbmond all act through here; each step is reported so
// that a daemon can log it and q8scan print it.

#include <sys/types.h>

#include <functional>
#include <string>

#include "common/unique_fd.h"
#include "common/write_fence.h"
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
// without a user's link, and judged by the owner's own rights: the folder is
// hers and she may write it, or its group is one she belongs to and it may
// write it, or anybody may (the file's own group tells nothing of her: a
// set-group-id folder hands its group to every file made in it). 0 with fdOut
// set (a description of its own, read from the start), or -1 with the reason
// in strWhy.
int OpenHeldFile(const SHeldFile& held, const SScannedFile& file, const char* szRecorded, q8::UniqueFd& fdOut,
                 std::string& strWhy);

enum class ERemoveStep {
    kRemoved,         // the first removal worked
    kRemoveFailed,    // the first removal failed (or the name is gone); the flag is looked at
    kOpenFailed,      // the file could not be opened to read its flags
    kGetFlagsOk,
    kGetFlagsFailed,
    kSetFlagsOk,      // its immutable and append-only flags were cleared
    kSetFlagsFailed,
    kSecondRemoved,
    kSecondRemoveFailed,
    kRefused,         // not the file scanned, not reached safely, or written since its copy: nothing removed (why given)
    kFlagsPutBack,    // the flags cleared are back on the file (the removal failed, or a name keeps it)
    kFlagsNotPutBack, // they could not be put back (why given)
    kNoHoldFolder,    // no folder of root's could be made beside it: removed through its folder alone (why given)
    kNamesLeft,       // the name is gone, but the file keeps others (how many: why)
    kFailed,          // no removal could be tried at all (why given)
};

// strWhy is set for kRefused, kFlagsNotPutBack, kNoHoldFolder, kNamesLeft and
// kFailed (and for kOpenFailed when known), empty otherwise.
using RemoveReport = std::function<void(ERemoveStep, const std::string& strWhy)>;

// True when the scanned file is gone: its name at szPath removed and no other
// name left to it. A file whose identity is unknown is never removed
// (kRefused). A name that no longer exists reports kRemoveFailed then
// kOpenFailed, as a file removed by someone else does. With pFence, the fence
// must be held on the scanned file and still hold when the name goes.
bool RemoveScannedFile(const char* szPath, const SScannedFile& file, const RemoveReport& fnReport,
                       q8::CWriteFence* pFence = nullptr);

// A removal the engine makes itself once the front-end agreed to it (a clean
// "delete notified"): the file is held from the agreement on, by a
// descriptor that opens nothing, so that its count of names tells after
// whether another name keeps it (and the clean is then no cure).
class CNotifiedRemoval {
public:
    // Holds the scanned file at szPath; nothing when it is not reached
    // safely or is not that file.
    void Begin(const char* szPath, const SScannedFile& file);
    // The names the file held keeps now; 0 when none, or nothing was held.
    unsigned long NamesLeft() const;
    void End() { m_fd.reset(); }

private:
    q8::UniqueFd m_fd;
};
