#pragma once
// Taking files as root from a folder other users can change: /tmp, a user's
// folder, a folder a user could rename or fill. Anything there may be a link
// to a root-only file, a second (hard-link) name of one, a FIFO, a folder
// swapped for a link while it is read, or a small file with a huge hole that
// would fill the disk once read out as zeros. So from such a folder only
// root's own regular files with a single name are taken, each opened without
// following a link and checked on the descriptor it is then read from; every
// other entry is left out and named by the caller.
//
// A folder that is root's alone (owned by root, writable by neither group nor
// others, and on a path where nobody else could rename or replace a folder)
// holds only what root put there; its regular files are taken whoever owns
// them.
//
// "Root" here is the process's effective user, as for the other folder checks
// (common/safe_path_walk.h): the suite's tools run as root.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace q8 {

enum class ETakeEntry {
    kTaken,    // fdOut reads the entry; st is its status
    kMissing,  // no such entry (gone meanwhile)
    kRefused,  // not a file root may take from this folder; strWhy says what it is
    kFailed,   // it could not be opened or examined (errno in strWhy)
};

// What an entry is, for a log line: "a folder of uid 1000", "a symbolic link
// of uid 1000", "a regular file of uid 0 with 2 names".
std::string DescribeSharedEntry(const struct stat& st);

class CSharedFolder {
public:
    // Opens the folder strPath names, refusing a link on the way that root
    // does not vouch for (a user's link, the last name included). 0, or an
    // errno value (ENOENT, ELOOP for a user's link, ...) with strWhy set.
    int Open(const std::string& strPath, std::string& strWhy);

    // Whether the opened folder is root's alone (see above).
    bool IsRootsAlone() const { return m_bRootsAlone; }
    int Fd() const { return m_fd.get(); }
    const std::string& Path() const { return m_strPath; }

    // The names in the folder that szPattern (shell wildcards; a leading '.'
    // is matched only by a '.') matches, in byte order. False (errno set) when
    // the folder cannot be read.
    bool List(const char* szPattern, std::vector<std::string>& vecNames) const;

    // Opens the entry strName for reading: a regular file, never through a
    // link, never a folder, FIFO or device; and from a folder that is not
    // root's alone only a file of root's with one name. What fdOut reads is
    // the very file that was checked.
    ETakeEntry OpenEntry(const std::string& strName, UniqueFd& fdOut, struct stat& st, std::string& strWhy) const;

private:
    UniqueFd m_fd;
    std::string m_strPath;
    bool m_bRootsAlone = false;
};

// Whether the folder strPath is root's alone; strWhy names the first folder
// on its path that is not (or why it cannot be reached).
bool IsRootsAloneFolder(const std::string& strPath, std::string& strWhy);

// Copies a taken file (fdSrc, its status st) into a new file strName of the
// folder fdDestDir (created exclusively, never through a link, with st's
// permission bits and times). Only the source's data is written; its holes
// stay holes, so the copy takes no more room than the source. The copy is
// bounded by the source's allocated size (plus a small margin) and by the
// free space of the destination (less a reserve for ordinary users): a file
// that gains data meanwhile, or that does not fit, is not copied (EFBIG,
// ENOSPC) and no partial copy is left. 0 or an errno value; nBytes gets the
// data bytes copied.
int CopyTakenFile(int fdSrc, const struct stat& st, int fdDestDir, const std::string& strName, uint64_t& nBytes);

}  // namespace q8
