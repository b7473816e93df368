/*
 * Decides whether a file or folder may be trusted from its owner and write bits, and opens files
 * so that the checked descriptor is the one used afterwards. The path form splits the path and
 * calls the folder-and-name form. That form opens and checks the folder first, opens the file
 * relative to that folder's descriptor, then checks the file through its own descriptor.
 * CloseLibraryFd closes a descriptor named by FdPath only once the loader no longer holds a
 * library by that name.
 */
#include "common/trusted_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace q8 {

std::string UntrustedReason(const struct stat& st, uid_t nEuid) {
    char szWhy[96];
    // The owner is tested before the mode, so a foreign owner is the reason given even when the
    // mode is also too open.
    if (st.st_uid != 0 && st.st_uid != nEuid) {
        if (nEuid == 0) {
            std::snprintf(szWhy, sizeof szWhy, "owned by uid %u, not root", static_cast<unsigned>(st.st_uid));
        } else {
            std::snprintf(szWhy, sizeof szWhy, "owned by uid %u, neither root nor uid %u",
                          static_cast<unsigned>(st.st_uid), static_cast<unsigned>(nEuid));
        }
        return szWhy;
    }
    // Only the group and other write bits count: 0755 passes, while 0775 gives "writable by group
    // or others (mode 0775)".
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        std::snprintf(szWhy, sizeof szWhy, "writable by group or others (mode %04o)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return szWhy;
    }
    return {};
}

std::string UntrustedReason(const struct stat& st) { return UntrustedReason(st, ::geteuid()); }

ETrustedOpen OpenTrustedFile(const std::string& strDir, const std::string& strName, int nFlags, UniqueFd& fdDir,
                             UniqueFd& fdFile, struct stat& st, std::string& strWhy) {
    fdFile.reset();
    strWhy.clear();
    auto failed = [&](const std::string& strWhere) {
        // errno is saved before any string is built; ENOENT or ENOTDIR become kMissing, so an
        // absent file is told apart from a failure.
        const int nErr = errno;
        strWhy = strWhere + std::strerror(nErr);
        return nErr == ENOENT || nErr == ENOTDIR ? ETrustedOpen::kMissing : ETrustedOpen::kFailed;
    };
    fdDir.reset(::open(strDir.empty() ? "." : strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) return failed("its folder " + strDir + ": ");
    struct stat stDir {};
    if (::fstat(fdDir.get(), &stDir) != 0) return failed("its folder " + strDir + ": ");
    if (std::string strFolder = UntrustedReason(stDir); !strFolder.empty()) {
        strWhy = "its folder " + strDir + " is " + strFolder;
        return ETrustedOpen::kRefused;
    }
    const bool bPath = (nFlags & O_PATH) != 0;
    // O_NOFOLLOW turns a final-name link into ELOOP, reported below; O_NONBLOCK keeps a FIFO or
    // device open from blocking before its type is checked.
    const int nOpen = nFlags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | (bPath ? 0 : O_NONBLOCK);
    fdFile.reset(::openat(fdDir.get(), strName.c_str(), nOpen));
    if (!fdFile) {
        if (errno == ELOOP) {
            strWhy = "a symbolic link";
            return ETrustedOpen::kRefused;
        }
        return failed("");
    }
    if (::fstat(fdFile.get(), &st) != 0) {
        const ETrustedOpen eResult = failed("");
        fdFile.reset();
        return eResult;
    }
    if (!S_ISREG(st.st_mode)) {
        // With O_PATH and O_NOFOLLOW, a link opens as the link itself rather than failing, so it
        // is caught here.
        strWhy = S_ISLNK(st.st_mode) ? "a symbolic link" : "not a regular file";
    } else {
        strWhy = UntrustedReason(st);
    }
    if (!strWhy.empty()) {
        // A refused file is closed, so the caller is never left holding it.
        fdFile.reset();
        return ETrustedOpen::kRefused;
    }
    return ETrustedOpen::kOk;
}

ETrustedOpen OpenTrustedFile(const std::string& strPath, int nFlags, UniqueFd& fdFile, struct stat& st,
                             std::string& strWhy) {
    const size_t nSlash = strPath.rfind('/');
    // "/etc/x" gives "/etc" and "x", "/x" gives "/" and "x", and "x" gives "." and "x".
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    UniqueFd fdDir;
    return OpenTrustedFile(strDir, strName, nFlags, fdDir, fdFile, st, strWhy);
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void CloseLibraryFd(int fd) {
    if (fd < 0) return;
    // RTLD_NOLOAD yields a handle only for a library still loaded, adding one reference, which
    // dlclose drops at once; the descriptor then stays open.
    if (void* pStill = ::dlopen(FdPath(fd).c_str(), RTLD_LAZY | RTLD_NOLOAD); pStill != nullptr) {
        (void)::dlclose(pStill);  // only the reference just taken
        return;
    }
    (void)::dlerror();  // the answer "not loaded" is no error of the caller's
    (void)::close(fd);  // read-only: nothing to lose
}

}  // namespace q8
