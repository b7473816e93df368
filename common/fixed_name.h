#pragma once
// Fixed names in folders every user may write (the daemons' sockets, the
// update's pid and progress files and the init log in /tmp). Anyone can put
// something at such a name while the program that uses it is not running: a
// folder, a FIFO, a link, a socket or a file of their own. None of that may
// keep a root daemon or an update from running, so the name is freed: the
// program's own stale entry of an earlier run is removed, an empty folder is
// removed, and anything else is renamed beside it, in the same folder, to a
// new name that says what it was (its contents are never looked at or
// removed). A user who puts it back between the freeing and the use only
// makes the caller free it again; callers of FreeFixedName try
// kFixedNameAttempts times.
//
// A name a server binds is taken without that gap instead (TakeFixedName): the
// server's entry is made under a new name beside it and put in place in one
// rename, which either finds the name free or exchanges it with what stands
// there, so the name is never free for anyone to take in between.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace q8 {

// How often a caller frees a name and tries to take it before it gives up.
inline constexpr int kFixedNameAttempts = 8;
// How long TakeFixedName goes on when the name comes and goes under it. A
// time, not a count of rounds: a user's loop goes through any count of rounds
// in microseconds, but it must win every round within this time.
inline constexpr std::chrono::milliseconds kFixedNameTakeTime{5000};
// On a file system that can neither exchange nor refuse to replace, the name
// is freed before each round, as FreeFixedName's callers do; this many entries
// freed that way (each reported) and the take gives up.
inline constexpr size_t kFixedNameDisplacedMax = 64;

enum class EFreeName {
    kFree,          // nothing stood at the name
    kStaleRemoved,  // the caller's own entry of an earlier run, removed
    kKept,          // the caller's own entry, left for the caller to use
    kRemoved,       // an empty folder, removed
    kMovedAside,    // renamed to strMovedTo
    kFailed,        // it still stands there (nErrno says why)
};

// What is the caller's own: an entry of this file type (S_IFSOCK, S_IFREG,
// ...) owned by the process's effective user; and whether it is removed (a
// stale socket or pid file) or kept (a log that is appended to).
struct SOwnEntry {
    mode_t type;
    bool bKeep = false;
};

struct SFreedName {
    EFreeName eResult = EFreeName::kFree;
    mode_t type = 0;  // file type (S_IFMT bits) of what stood there
    uid_t uid = 0;    // its owner
    std::string strMovedTo;
    int nErrno = 0;
};

// Frees strPath, an absolute path or one relative to the working folder. The
// folder on the path is followed as it is; the entry itself never is (a link
// is moved, not what it names), and every step acts on it relative to the
// opened folder.
SFreedName FreeFixedName(const std::string& strPath, SOwnEntry own);

// A name in the folder of strPath that no one can guess, for the entry that is
// to take strPath ("<strPath>.new-<12 hex digits>"); the caller creates it
// exclusively (bind does) and asks again when it is taken.
std::string FreshNameBeside(const std::string& strPath);

struct STakenName {
    bool bTaken = false;
    int nErrno = 0;  // why not, when not taken
    // What stood at the name and what became of it, each logged as
    // DescribeFreedName says (kFree entries say nothing). A displaced entry
    // that cannot be moved on from strFresh stays there (kMovedAside to it).
    std::vector<SFreedName> vecDisplaced;
};

// Puts the entry at strFresh, which the caller made (a socket it bound
// there), at strPath in the same folder, in one rename: with RENAME_NOREPLACE
// when nothing stands there, with RENAME_EXCHANGE when something does, which
// then lands at strFresh and is dealt with as FreeFixedName deals with it (own
// stale entry and empty folder removed, anything else moved aside). The
// entry keeps its inode: a socket bound under strFresh is reached at strPath.
// Only a name that vanishes between the two renames (its owner removed it)
// makes another round, for at most within. Not taken: strFresh is left to
// the caller.
STakenName TakeFixedName(const std::string& strPath, const std::string& strFresh, SOwnEntry own,
                         std::chrono::milliseconds within = kFixedNameTakeTime);

// Removes what a process killed between making its entry at a
// FreshNameBeside name of strPath and TakeFixedName left there: entries
// "<strPath>.new-<12 hex digits>" of type own.type owned by the process's
// effective user; what anyone else has at such names stays. Only for a
// caller that no other take of strPath can run beside (a daemon under its
// start-up lock, before it takes its name). The paths removed; an entry that
// cannot be removed is left for the next start.
std::vector<std::string> RemoveStaleFreshNames(const std::string& strPath, SOwnEntry own);

// One log line on what was found at strPath and done with it, naming its type
// and owner (e.g. "/tmp/.q8mdd.sock: a folder of uid 65534 was in the way;
// moved aside to /tmp/.q8mdd.sock.dir-20260102030405-1a2b3c"); empty when
// there is nothing to say (kFree, kStaleRemoved, kKept).
std::string DescribeFreedName(const std::string& strPath, const SFreedName& freed);

}  // namespace q8
