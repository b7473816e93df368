#pragma once
// Opening a folder by its path as root without letting another user steer
// where the path leads. The path is resolved one name at a time from "/" (a
// relative path from the working folder), each folder opened with O_NOFOLLOW
// below the folder before it. A
// symbolic link on the way is followed only when root vouches for it: the link
// is owned by root and sits in a folder owned by root that neither group nor
// others may write. So a link such as /home -> /data/home, made by the
// administrator, works, while a link a user planted (in /tmp, in a home
// folder, or in place of a folder the user owns) stops the walk.
//
// Real folders are entered whatever their owner: a user may rename their own
// folders, but without a link no path can lead out of what the user could
// reach anyway. What is done with the descriptor afterwards (*at calls on it)
// stays in the folder that was opened, whatever the path does meanwhile.

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include <string>

#include "common/unique_fd.h"

namespace q8 {

enum class EPathWalk {
    kOk,
    kBadPath,       // an empty or overlong path (for a parent: one that names no file)
    kMissing,       // a name on the way does not exist
    kNotFolder,     // a name on the way is neither a folder nor a link
    kUserLink,      // a link on the way that root does not vouch for
    kTooManyLinks,  // more links than one path may follow
    kFailed,        // the walk could not go on (errno kept)
    kNotPrivate,    // a folder others could change (OpenPrivateFolder)
};

// What stopped a walk, for a log line.
struct SPathWalkStop {
    EPathWalk eResult = EPathWalk::kOk;
    int nErrno = 0;
    std::string strAt;  // the path up to the name the walk stopped at
    // The status of what the walk stopped at, for naming its owner: the link
    // (kUserLink) or the folder (kNotPrivate); bHasEntry tells it was taken.
    struct stat stEntry {};
    bool bHasEntry = false;

    // "<reason>: <path>", as log lines show it.
    std::string Text() const;
};

// Links followed in one walk at most, as the kernel allows.
inline constexpr int SAFE_WALK_MAX_LINKS = 40;
// The longest path a walk takes by default: what a system call takes whole.
// A walk goes one name at a time and needs no such bound; a caller that has
// a longer path from the kernel (a program's mapping) passes its own.
inline constexpr size_t SAFE_WALK_PATH_MAX = PATH_MAX - 1;

// Opens the folder strPath names (O_RDONLY|O_DIRECTORY). kOk with fdOut set,
// or the reason in pStop. With pRootOnly, a walk that reached its folder also
// tells whether every folder it opened ("/" first; the working folder first
// for a relative path) is root-only (IsRootOnlyFolder): nobody but root could
// have renamed or replaced anything on the way. A path longer than nPathMax
// is kBadPath.
EPathWalk OpenFolderRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, SPathWalkStop* pStop = nullptr,
                                      bool* pRootOnly = nullptr, size_t nPathMax = SAFE_WALK_PATH_MAX);

// Opens the folder that holds the last name of strPath, the same way, and
// gives that name (never empty, ".", ".." or holding '/'). A file path ending
// in '/' is refused (kBadPath).
EPathWalk OpenParentRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, std::string& strName,
                                      SPathWalkStop* pStop = nullptr, bool* pRootOnly = nullptr,
                                      size_t nPathMax = SAFE_WALK_PATH_MAX);

// The entry strPath leads to, as OpenParentRefusingUserLinks reaches it, and
// further where that entry is a link root vouches for (IsLinkTrusted): the
// folder that holds what the path leads to (fdOut) and its name there, which
// is no link. A link that root does not vouch for, at the end of the path as
// on the way, is kUserLink; so the caller opens (or looks at) strName below
// fdOut with O_NOFOLLOW and reaches nothing a user could redirect.
EPathWalk ResolveEntryRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, std::string& strName,
                                       SPathWalkStop* pStop = nullptr, size_t nPathMax = SAFE_WALK_PATH_MAX);

// Opens the folder that holds the last name of strPath for root to create,
// replace or remove an entry of that name in, as OpenParentRefusingUserLinks
// does, and only when nobody but root (this program's user) can rename or
// replace an entry of root's in it: the folder is root's or this user's and
// either writable by neither group nor others, or sticky (/tmp, where others
// may only add names of their own). A folder of another user's, or one others
// may change, is kNotPrivate with its status in pStop. The folders on the way
// need no such rule: without a link a user controls no path leads out of
// what she could reach anyway, and what is done afterwards goes through the
// descriptor of the folder opened.
EPathWalk OpenOutputParent(const std::string& strPath, UniqueFd& fdOut, std::string& strName,
                           SPathWalkStop* pStop = nullptr);

// A folder in which nobody but root (this program's user) can rename or
// replace an entry of root's: see OpenOutputParent.
bool KeepsEntriesForRoot(const struct stat& st);

// A folder in which nobody but root and uid can rename or replace an entry
// of uid's: owned by root or uid, and either writable by neither group nor
// others, or sticky (others may then only add names of their own).
bool KeepsEntriesFor(uid_t uid, const struct stat& st);

// Opens the folder strPath names as OpenFolderRefusingUserLinks does, and
// tells in bKept whether every folder it opened ("/" first, those a link of
// root's leads to included) keeps entries for uid (KeepsEntriesFor); when
// not, pNotKept names the first that does not, with its status. Root
// putting a file of uid's there acts only on what root or uid owns: in a
// folder on the way that another user owns or may change, she could move or
// swap what root put there.
EPathWalk OpenFolderNotingKeeper(uid_t uid, const std::string& strPath, UniqueFd& fdOut, bool& bKept,
                                 SPathWalkStop* pStop = nullptr, SPathWalkStop* pNotKept = nullptr);

// A folder only root can change: owned by root and writable by neither group
// nor others (a sticky world-writable folder such as /tmp is not).
bool IsRootOnlyFolder(const struct stat& st);

// A folder root keeps its own files in (quarantine copies, a restore's or a
// clean's records, which say what is written where at the next start): owned
// by this program's user (root) and writable by neither group nor others.
bool IsPrivateFolder(const struct stat& st);

// Opens the absolute path strPath as OpenFolderRefusingUserLinks does, and
// only when nobody but root (this program's user) could have changed what it
// leads to: the folder is private (IsPrivateFolder), and every folder on the
// way ("/" first) is root's or this user's and either writable by neither
// group nor others, or sticky. In a sticky folder such as /tmp others may add
// names but can neither rename nor remove an entry of root's, so root's
// folder there stays where it is; the folder itself gets no such allowance,
// since what others put in it would be taken for root's. kNotPrivate names
// the first folder that fails in pStop; a relative path is kBadPath.
EPathWalk OpenPrivateFolder(const std::string& strPath, UniqueFd& fdOut, SPathWalkStop* pStop = nullptr);

// True when root vouches for the link szName of the opened folder nDirFd:
// the link is owned by root and the folder is root-only.
bool IsLinkTrusted(int nDirFd, const char* szName);

const char* PathWalkText(EPathWalk e);

}  // namespace q8
