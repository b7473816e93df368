#pragma once
// Whether a process may take code or settings from a file: the engine's module
// manager, its property and data files, the engine library the programs are
// linked with. Whoever may change such a file, or the folder that holds it
// (and so put another file in its place), decides what the process runs, and
// the daemons run as root. A file or folder is trusted when neither group nor
// others may write it and its owner is root or, in a process that is not
// root, the process's own user.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace q8 {

// Why a file or folder with status st may not be trusted by a process whose
// effective user is nEuid, e.g. "owned by uid 65534, not root" or "writable by
// group or others (mode 0664)"; empty when it may.
std::string UntrustedReason(const struct stat& st, uid_t nEuid);
// The same for this process.
std::string UntrustedReason(const struct stat& st);

enum class ETrustedOpen {
    kOk,
    kMissing,  // the folder or the file does not exist
    kRefused,  // a link, not a regular file, or an untrusted file or folder
    kFailed,   // it could not be opened or examined
};

// Opens strName in the folder strDir: the folder first (links on its path are
// followed), checked through its descriptor, then the file in it with nFlags
// (O_RDONLY, O_PATH, ...; O_NOFOLLOW, O_CLOEXEC and O_NOCTTY are added, and
// O_NONBLOCK unless O_PATH), a regular file checked through its own
// descriptor. What is read or loaded through fdFile afterwards is therefore
// the file that was checked. fdDir keeps the folder open and st holds the
// file's status. Anything but kOk says why in strWhy: the reason for the file,
// or "its folder <path> is " and the reason for the folder.
ETrustedOpen OpenTrustedFile(const std::string& strDir, const std::string& strName, int nFlags, UniqueFd& fdDir,
                             UniqueFd& fdFile, struct stat& st, std::string& strWhy);
// The same for a path: its folder is what comes before its last '/' ("/" for
// a name at the root, the working folder when there is no '/').
ETrustedOpen OpenTrustedFile(const std::string& strPath, int nFlags, UniqueFd& fdFile, struct stat& st,
                             std::string& strWhy);

// The name that opens the very file of the process's descriptor fd
// ("/proc/self/fd/N"), wherever its path leads meanwhile: what the dynamic
// loader is given in place of a checked library's path.
std::string FdPath(int fd);

// Gives back the descriptor a shared library was loaded by (dlopen of
// FdPath(fd)) once the library has been unloaded (dlclose). The loader knows
// a library by the name it was loaded by: while it still keeps this one
// (loaded elsewhere too, or one that cannot be unloaded), the descriptor stays
// open for good, so that the name never comes to mean another file.
void CloseLibraryFd(int fd);

}  // namespace q8
