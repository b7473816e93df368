#pragma once
// The files of the trees an update moves between (the mirror, the work
// folder, the install folder), walked as root without following a link
// anywhere below the folder a walk starts from. Every folder entered and
// every file listed or opened must be one root vouches for (the rule of
// common/trusted_file: root's, writable by neither group nor others), checked
// on its own descriptor: a file that a user could change never becomes root's
// by passing through an update.

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace dovrin {

// Names that are never files of an update: the downloader's test switches
// (of the mirror's top folder) and temporary files begin so.
inline constexpr const char* kSwitchPrefix = ".dovrin-";
inline constexpr const char* kSwitchNames[] = {"fail", "selfupdate", "slow", "stop"};
// Bounds of a walk: an install tree is a few folders deep and holds some
// dozens of files.
inline constexpr size_t kTreeDepthMax = 32;
inline constexpr size_t kTreeFilesMax = 65536;

// Where a walk stopped, relative to the top of the tree ("" for the top
// itself), and why. bUntrusted: a folder or file root does not vouch for
// (else it could not be read).
struct STreeProblem {
    std::string strPath;
    std::string strWhy;
    bool bUntrusted = false;

    // "<path> is <why>", or the reason alone for the top.
    std::string Text() const;
};

enum class ETreeOpen { kOk, kMissing, kRefused };

// Opens the top folder of a tree by its path (links on the path are followed:
// an administrator may point one at a share) and checks it on its descriptor.
ETreeOpen OpenTree(const std::string& strPath, q8::UniqueFd& fdTop, STreeProblem& problem);

// An entry of a tree that a walk passed over: its path relative to the top
// (as it is: it may hold any byte but '/' and NUL), and why.
struct SPassedOver {
    std::string strPath;
    const char* szWhy = "";
};

// The regular files below the tree, relative and sorted. Symbolic links, other
// kinds of files, names of the downloader's own form (kSwitchPrefix) and names
// holding control characters are passed over (each but the switch files of
// the top folder named in *pPassed when given). False at the
// first folder or file root does not vouch for, or that cannot be read, and
// past the bounds.
bool ListTree(int fdTop, std::vector<std::string>& files, STreeProblem& problem,
              std::vector<SPassedOver>* pPassed = nullptr);

// Opens the file strRel below the tree for reading, each folder on the way
// entered with O_NOFOLLOW and checked on its descriptor, the file too.
q8::UniqueFd OpenInTree(int fdTop, const std::string& strRel, struct stat& st, STreeProblem& problem);

// Whether the open file fd holds the same bytes as the regular file strPath
// (a link at strPath is no file of the same bytes).
bool SameContent(int fd, const std::string& strPath);

enum class ECopyAs {
    kInstalled,  // root's, with the source's permission bits less group and other write
    kKept,       // the source's owner and permission bits, as they were (a backup and its restore)
};

// Copies the open regular file fdIn (st: its status) from its start into a
// fresh file beside strTo (".dovrin-tmp-XXXXXX" in strTo's folder, synced:
// a name of the same length whatever strTo's, so any name the file system
// takes can be its target, and made through the folder's descriptor, so any
// path the system takes can be), then renames it into place; missing folders
// on the way are made. False with errno set.
bool CopyInto(int fdIn, const struct stat& st, const std::string& strTo, ECopyAs eAs);

// Puts a second link to the regular file strFrom at strTo, on the same file
// system: linked under a temporary name beside strTo (as CopyInto names its
// own), then renamed into place, so strTo is the old entry or the new one,
// never missing. fnLinked, when given, is called between the link and the
// rename (where a test stops). False with errno set (EXDEV across file systems).
bool LinkInto(const std::string& strFrom, const std::string& strTo, const std::function<void()>& fnLinked = {});

// LinkInto from the file strRel below the open folder fdTop. False with
// errno set (EXDEV across file systems).
bool LinkIntoFrom(int fdTop, const std::string& strRel, const std::string& strTo);

// Puts the regular file strFrom beside strTo under a temporary name (strTmp,
// as LinkInto names its own) on strTo's file system, ready for a rename that
// needs no room: a second link, or across file systems a synced copy with
// strFrom's owner and permission bits. False with errno set (ENOSPC for a
// copy the file system has no room for) and nothing left.
bool StageBeside(const std::string& strFrom, const std::string& strTo, std::string& strTmp);
// StageBeside from the file strRel below the open folder fdTop.
bool StageBesideFrom(int fdTop, const std::string& strRel, const std::string& strTo, std::string& strTmp);
// Puts the file StageBeside left at strTmp in place at strTo, and removes one
// that is not wanted: through their folder, as StageBeside made it (strTmp's
// path may be longer than the system takes where strTo's name is shorter than
// a temporary's). False with errno set.
bool RenameBeside(const std::string& strTmp, const std::string& strTo);
void RemoveBeside(const std::string& strTmp);

// Removes the temporary files a CopyInto, LinkInto or StageBeside that was
// killed left in strTo's folder (regular files of this process's user, root,
// named ".dovrin-tmp-" and six letters or digits: a form no file of an update
// has); the number removed. Only for a caller that holds the work folder's
// lock and has staged nothing in that folder yet: a temporary file names no
// target.
int RemoveTempCopies(const std::string& strTo);

// Removes what a write of the downloader's own file strPath (in its own
// folders: the work folder, the copy marks' folder) cut short left beside it:
// "<name>.dovrin-" and six letters or digits (or "<name>.dovrin-tmp-" and
// six, as an earlier build wrote them), regular files of this process's user;
// the number removed. Only under the work folder's lock.
int RemoveWriteLeftovers(const std::string& strPath);

// Removes the temporary files that a CopyInto or LinkInto killed between its
// link and its rename left anywhere below the install tree strTop (named as
// RemoveTempCopies says, of the same owner), passing over the folders skip
// names (relative to strTop: the machine's own) and never following a link
// below strTop (strTop itself is reached through root's links in root's
// folders only); at most kTreeDepthMax folders deep. The number removed. Only
// for a caller that holds the work folder's lock: nothing else puts such
// names there.
int RemoveTempCopiesBelow(const std::string& strTop, const std::vector<std::string>& skip);

// Makes the missing folders of the path strDir, each moded 0755 whatever the
// umask (the install's folders' mode). False with errno set.
bool MakeFolders(const std::string& strDir);

// The work folder's own trees (the stage, the backup, a download's folder)
// are reached through descriptors, a name at a time: a file whose install
// path fits the system's path limit has a longer one below the work folder.

// Opens the folder strRel below the open folder fdTop ("" for fdTop itself),
// each folder on the way entered with O_NOFOLLOW; with bMake the missing ones
// are made (mode 0755 whatever the umask). False with errno set.
bool OpenFolderIn(int fdTop, const std::string& strRel, bool bMake, q8::UniqueFd& fdOut);

// A file below an open folder as a call that takes a path reaches it,
// whatever the length of its path there: its own folder held open (entered a
// name at a time from fdTop, never through a link; with bMake the missing
// ones made as OpenFolderIn makes them), its name, and the path through that
// folder's descriptor ("/proc/self/fd/<folder>/<name>"), never longer than a
// name and a few bytes. The path holds while the object lives.
struct SPathIn {
    q8::UniqueFd fdDir;
    std::string strName;
    std::string strPath;
};
// False with errno (the name empty, or a folder on the way that cannot be
// entered).
bool PathIn(int fdTop, const std::string& strRel, bool bMake, SPathIn& out);

// Writes to disk the folder strRel below the open folder fdTop and each
// folder above it up to fdTop itself (whose entries a step below it changed),
// each reached from the one above it, whatever the path's length. False with
// errno.
bool SyncFoldersIn(int fdTop, const std::string& strRel);

// CopyInto for the file strRel below the open folder fdTop: its folders made
// as OpenFolderIn makes them, its temporary file and rename relative to its
// folder's descriptor. False with errno set.
bool CopyIntoAt(int fdIn, const struct stat& st, int fdTop, const std::string& strRel, ECopyAs eAs);

// Removes the tree strPath (a folder and all below it, or a file), never
// following a link, at any depth and path length; absent is removed. False
// with errno when something of it stays.
bool RemoveTree(const std::string& strPath);

// Writes the folder's entries to disk (fsync of the folder), so that a file
// created, renamed or removed in it stays so after a power cut. False with
// errno set.
bool SyncFolder(const std::string& strDir);

}  // namespace dovrin
