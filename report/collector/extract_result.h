#pragma once
// What an extract leaves in its target folder, judged on disk before it is kept. The
// folder is walked after tar without following any link and without opening anything
// but folders: every entry must be one that was there before tar ran or a node of the
// checked listing made as listed (a folder, or a regular file of the listed size
// whose names are exactly its listed ones, root's, its mode within the listed one).
// Anything else fails the extract, and the undo removes every entry that was not
// there before, found by the walk rather than taken from the listing, so a refused or
// failed extract leaves the folder as it was.

#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <functional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "report/collector/archive_check.h"

// Extracts run one at a time, whatever their target folders (one may lie inside
// another's): each holds an exclusive flock on XEL_EXTRACT_LOCK_NAME in the folder
// XEL_EXTRACT_LOCK_FOLDER, root's alone, so no other user can open the lock, let alone
// hold it. A run waits for another at most XEL_EXTRACT_LOCK_WAIT seconds.
inline constexpr const char* XEL_EXTRACT_LOCK_FOLDER = "/run/q8md";
inline constexpr const char* XEL_EXTRACT_LOCK_NAME = "tvnrpt-extract.lock";
inline constexpr int XEL_EXTRACT_LOCK_WAIT = 600;

// Takes the extract lock in folder (made mode 0700 when missing; a folder or lock file
// that is a link, not this user's, or that group or others may write is refused; the
// lock file is made mode 0600 and refused when group or others may open it), waiting
// up to waitSeconds. 0 with lock holding it; EWOULDBLOCK when another still holds it;
// another errno value with why saying what is wrong.
int XelLockExtracts(const std::string& folder, int waitSeconds, q8::UniqueFd& lock, std::string& why);

// Opens rel (a path below dirFd; dirFd itself when empty) with flags, without following
// any symbolic link and without leaving the folder; a descriptor, or -1 with errno.
int XelOpenBeneath(int dirFd, const std::string& rel, uint64_t flags);

// A folder the record or the walk reads: reached from its parent's descriptor by its
// name, and taken only while it is still the folder of inode ino.
struct XelTargetFolder {
    int32_t parent = -1;  // its index in the same list; -1: the target folder
    std::string name;
    ino_t ino = 0;
};

// A file or folder by its device and inode.
struct XelFileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const XelFileId& o) const { return dev == o.dev && ino == o.ino; }
};
struct XelFileIdHash {
    size_t operator()(const XelFileId& id) const { return std::hash<uint64_t>()(id.ino * 31 + id.dev); }
};

// What the target folder held before tar ran: the folder itself and every folder of
// the listing already in it, each with its entries and its times.
struct XelTargetBefore {
    struct Folder {
        int32_t node = -1;  // -1: the target folder
        std::string rel;    // its path below the target folder
        ino_t ino = 0;
        struct timespec atime {}, mtime {};
        std::unordered_map<std::string, ino_t> entries;  // name and inode
    };
    std::vector<Folder> folders;       // each after the folder that holds it
    std::vector<XelTargetFolder> way;  // per folder (but the target's, the first), how it is reached
    std::vector<bool> existed;  // per node, from XelCheckTargetNames
    // Every entry of those folders, and the folders: none of them is ever removed,
    // whatever name it has by then (a log rotated meanwhile keeps its file).
    std::unordered_set<XelFileId, XelFileIdHash> present;
};

// Why the folder open at fd is one whose names a lookup matches without regard to
// case (a file system that folds case, such as vfat, exfat, NTFS, HFS+ or SMB, or a
// folder with the casefold flag): the walk compares names byte for byte, so "Etc" found
// for a listed "etc" would be neither judged nor undone. Empty when it is not, or
// what could not be told (fail safe).
std::string XelCaseInsensitiveFolder(int fd);
// The same from the folder's file system type (statfs), its flags (FS_IOC_GETFLAGS) and
// the errno of reading them (0: read). FUSE is taken as folding: what it does with a
// name is its server's to say.
std::string XelCaseFoldingOf(unsigned long fsType, unsigned flags, int flagsErrno);

// Records what dirFd (the target folder, open) holds, given which of the listing's
// nodes are already there. False with at and why when a folder cannot be read or
// ignores case in names.
bool XelRecordTarget(int dirFd, const XelArchiveCheck& tree, const std::vector<bool>& existed, XelTargetBefore& before,
                     std::string& at, std::string& why);

// An entry the walk found that was not there before.
struct XelTargetNew {
    int32_t folder = -1;  // where, an index in XelTargetFound::folders; -1: the target folder
    std::string name;
    ino_t ino = 0;
    bool isFolder = false;
};

struct XelTargetFound {
    bool ok = true;       // everything found was there before or made as listed
    std::string at, why;  // the first entry that was not
    std::vector<XelTargetFolder> folders;  // every folder the walk read, but the target
    std::vector<XelTargetNew> made;  // every entry not there before, each folder before what it holds

    // The path below the target folder of name in folder.
    std::string PathOf(int32_t folder, const std::string& name) const;
};

// Walks the target folder after tar ran: each folder opened from its parent's
// descriptor, so the cost follows the entries, not the entries times their depth.
// Folders deeper than any listed name are not read.
void XelWalkTarget(int dirFd, const XelArchiveCheck& tree, const XelTargetBefore& before, XelTargetFound& found);

// Removes every entry of found.made, what a folder holds before the folder, each only
// while its name still holds the entry found, and puts back the times of the folders
// that were there. What could not be removed goes into left.
void XelUndoTarget(int dirFd, const XelTargetBefore& before, const XelTargetFound& found, std::vector<std::string>& left);
