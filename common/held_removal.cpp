#include "common/held_removal.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/unique_fd.h"

namespace q8 {

namespace {

constexpr const char* kHeldName = "e";

// Whether the folder open as nFd holds nothing.
bool EmptyFolder(int nFd) {
    UniqueFd self(::openat(nFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    alignas(8) char buf[256];
    if (!self) return false;
    for (;;) {
        const long n = ::syscall(SYS_getdents64, self.get(), buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) return false;
        for (long at = 0; at < n;) {
            unsigned short nRecLen = 0;
            std::memcpy(&nRecLen, buf + at + 16, sizeof nRecLen);
            const char* szName = buf + at + 19;
            if (std::strcmp(szName, ".") != 0 && std::strcmp(szName, "..") != 0) return false;
            at += nRecLen;
        }
    }
}

// The hold folder goes once empty, if its name still leads to it.
void DropHoldFolder(int nDirFd, const UniqueFd& holdFd, const std::string& strHold) {
    struct stat held {}, named {};
    if (::fstat(holdFd.get(), &held) == 0 && ::fstatat(nDirFd, strHold.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        (void)::unlinkat(nDirFd, strHold.c_str(), AT_REMOVEDIR);  // left when it fails: root's
}

// A folder of root's beside the entry (so on its mount) that nobody else can
// enter; false with errno when none could be made. What the folder it is
// made in hands down (a default ACL, its group and set-group-id bit) is
// undone through the new folder's own descriptor and the result read back;
// one that does not come out root's alone and empty is removed again.
bool MakeHoldFolder(int nDirFd, UniqueFd& holdFd, std::string& strHold) {
    for (int nTry = 0; nTry < 8; ++nTry) {
        uint64_t nRandom = 0;
        if (::getrandom(&nRandom, sizeof nRandom, 0) != static_cast<ssize_t>(sizeof nRandom)) return false;
        char sz[40];
        std::snprintf(sz, sizeof sz, ".q8-removing-%016llx", static_cast<unsigned long long>(nRandom));
        if (::mkdirat(nDirFd, sz, 0700) != 0) {
            if (errno == EEXIST) continue;
            return false;
        }
        holdFd.reset(::openat(nDirFd, sz, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        // Still the folder just made (the folder's owner may have swapped it:
        // hers is left alone).
        if (!holdFd || ::fstat(holdFd.get(), &st) != 0 || st.st_uid != ::geteuid()) {
            holdFd.reset();
            errno = EPERM;
            return false;
        }
        errno = 0;
        const bool bSet =
            (::fremovexattr(holdFd.get(), "system.posix_acl_access") == 0 || errno == ENODATA || errno == ENOTSUP) &&
            (::fremovexattr(holdFd.get(), "system.posix_acl_default") == 0 || errno == ENODATA ||
             errno == ENOTSUP) &&
            ::fchown(holdFd.get(), ::geteuid(), ::getegid()) == 0 && ::fchmod(holdFd.get(), 0700) == 0;
        // (A default ACL may have let others write in it until now.)
        if (!bSet || ::fstat(holdFd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 ||
            (::fgetxattr(holdFd.get(), "system.posix_acl_access", nullptr, 0) >= 0 ||
             (errno != ENODATA && errno != ENOTSUP)) ||
            !EmptyFolder(holdFd.get())) {
            DropHoldFolder(nDirFd, holdFd, sz);
            holdFd.reset();
            errno = EPERM;
            return false;
        }
        strHold = sz;
        return true;
    }
    errno = EEXIST;
    return false;
}

// Back under its own name when that is free, else beside it under a new one.
void PutBack(int nDirFd, int nHoldFd, const std::string& strName) {
    if (::renameat2(nHoldFd, kHeldName, nDirFd, strName.c_str(), RENAME_NOREPLACE) == 0) return;
    for (int n = 1; n <= 64; ++n) {
        const std::string strOther = strName.substr(0, 200) + ".q8-kept-" + std::to_string(n);
        if (::renameat2(nHoldFd, kHeldName, nDirFd, strOther.c_str(), RENAME_NOREPLACE) == 0) return;
    }
}

}  // namespace

EHeldRemoval RemoveEntryHeld(int nDirFd, const std::string& strName, const IsEntryMeant& fnIsIt) {
    struct stat st {};
    if (::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    if (!fnIsIt(nDirFd, strName.c_str(), st)) return EHeldRemoval::kOther;
    UniqueFd holdFd;
    std::string strHold;
    if (!MakeHoldFolder(nDirFd, holdFd, strHold)) return EHeldRemoval::kNoHold;
    EHeldRemoval e = EHeldRemoval::kRemoved;
    if (::renameat(nDirFd, strName.c_str(), holdFd.get(), kHeldName) != 0) {
        e = errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    } else if (::fstatat(holdFd.get(), kHeldName, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !fnIsIt(holdFd.get(), kHeldName, st)) {
        PutBack(nDirFd, holdFd.get(), strName);
        e = EHeldRemoval::kOther;
    } else if (::unlinkat(holdFd.get(), kHeldName, 0) != 0) {
        const int nErr = errno;
        PutBack(nDirFd, holdFd.get(), strName);
        errno = nErr;
        e = EHeldRemoval::kFailed;
    }
    const int nErr = errno;
    DropHoldFolder(nDirFd, holdFd, strHold);
    errno = nErr;
    return e;
}

}  // namespace q8
