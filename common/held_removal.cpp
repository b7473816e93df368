#include "common/held_removal.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace q8 {

namespace {

constexpr unsigned kHoldFolderTries = 8;

// A random name: the prefix and 16 hex digits; false with errno when the
// kernel gave no random bytes.
bool RandomName(const char* szPrefix, std::string& strName) {
    uint64_t nRandom = 0;
    if (::getrandom(&nRandom, sizeof nRandom, 0) != static_cast<ssize_t>(sizeof nRandom)) return false;
    char sz[24];
    std::snprintf(sz, sizeof sz, "%016llx", static_cast<unsigned long long>(nRandom));
    strName = std::string(szPrefix) + sz;
    return true;
}

// The name the folder open as nFd has now in its parent, as the kernel tells
// its path; false for one removed or not told.
bool CurrentName(int nFd, std::string& strName) {
    char szPath[PATH_MAX];
    const std::string strSelf = "/proc/self/fd/" + std::to_string(nFd);
    const ssize_t nLen = ::readlink(strSelf.c_str(), szPath, sizeof szPath);
    if (nLen <= 0 || static_cast<size_t>(nLen) >= sizeof szPath) return false;
    const std::string_view path(szPath, static_cast<size_t>(nLen));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() >= kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) return false;
    const size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash + 1 == path.size()) return false;
    strName.assign(path.substr(slash + 1));
    return true;
}

// Whether the folder open as nFd has no entries.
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

// Whether an extended attribute is absent (or the file system keeps none).
bool NoAttribute(int nFd, const char* szName) {
    return ::fgetxattr(nFd, szName, nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
}

// Removes root's hold folder (empty) from the folder it was made in, under
// whatever name the user may have given it there meanwhile (she can rename
// it within her folder, not move it out: it is not hers to write). One she
// keeps renaming is left to her: made the folder's owner's, so that it
// counts as what she makes in her own folder, and she can remove it; one
// that holds a name root moved in (not put back) only when bNeverUsed.
void DropFolder(int nDirFd, const UniqueFd& holdFd, const std::string& strHold, bool bNeverUsed) {
    struct stat held {};
    if (::fstat(holdFd.get(), &held) != 0) return;
    std::string strName = strHold;
    for (unsigned nTry = 0; nTry < kHoldFolderTries; ++nTry) {
        struct stat named {};
        if (::fstatat(nDirFd, strName.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
            if (::unlinkat(nDirFd, strName.c_str(), AT_REMOVEDIR) == 0) return;
            if (errno != ENOENT) break;  // not empty (a name that could not be put back), or kept
        }
        if (!CurrentName(holdFd.get(), strName)) return;  // removed (by her: it was empty)
    }
    struct stat dir {};
    if (held.st_uid == 0 && ::fstat(nDirFd, &dir) == 0 && dir.st_uid != 0 && (bNeverUsed || EmptyFolder(holdFd.get())))
        (void)::fchown(holdFd.get(), dir.st_uid, dir.st_gid);  // else left behind, root's
}

// Makes a folder as the owner of the folder it is made in would (this
// thread's file-system ids, for the one call): one the user takes away
// before it is opened is then a folder of hers, in her folder, counted as
// hers and hers to remove. Where her folder refuses its own owner (no write
// right for her, her quota full), as root's. nMadeAs: whose it was made.
int MakeFolderAsItsOwner(int nDirFd, const char* szName, uid_t& nMadeAs) {
    nMadeAs = 0;
    struct stat dir {};
    if (::geteuid() == 0 && ::fstat(nDirFd, &dir) == 0 && dir.st_uid != 0) {
        const int nOldGid = ::setfsgid(dir.st_gid);
        const int nOldUid = ::setfsuid(dir.st_uid);
        // (setfsuid answers the ids held before; an id it cannot take, -1,
        // tells the one held now.)
        const bool bAs = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(dir.st_uid);
        const int nMade = bAs ? ::mkdirat(nDirFd, szName, 0700) : -1;
        const int nErr = errno;
        (void)::setfsuid(static_cast<uid_t>(nOldUid));
        (void)::setfsgid(static_cast<gid_t>(nOldGid));
        // A thread left acting on files as her could not go on.
        if (::setfsuid(static_cast<uid_t>(-1)) != nOldUid || ::setfsgid(static_cast<gid_t>(-1)) != nOldGid)
            std::abort();
        if (nMade == 0) {
            nMadeAs = dir.st_uid;
            return 0;
        }
        if (bAs && nErr == EEXIST) {
            errno = EEXIST;
            return -1;
        }
    }
    return ::mkdirat(nDirFd, szName, 0700);
}

}  // namespace

bool MoveNoReplace(int nFromDir, const char* szFrom, int nToDir, const char* szTo) {
    if (::renameat2(nFromDir, szFrom, nToDir, szTo, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL || ::linkat(nFromDir, szFrom, nToDir, szTo, 0) != 0) return false;
    (void)::unlinkat(nFromDir, szFrom, 0);  // left with both names when it fails: nothing lost
    return true;
}

// What the user's folder hands down to a folder made in it (a default ACL,
// its group and set-group-id bit; a umask plays no part, root's being
// fixed), and whatever she did to it while it was hers, is undone through the
// folder's own descriptor, and the result read back from it (root's alone,
// and empty); a folder that does not come out so is removed again, or left
// to her.
bool CHoldFolder::Make(int nDirFd, std::string& strWhy) {
    Drop();
    for (unsigned nTry = 0; nTry < kHoldFolderTries; ++nTry) {
        std::string strName;
        if (!RandomName(".q8-removing-", strName)) {
            const int nErr = errno;
            strWhy = std::string("no random name: ") + std::strerror(nErr);
            errno = nErr;
            return false;
        }
        uid_t nMadeAs = 0;
        if (MakeFolderAsItsOwner(nDirFd, strName.c_str(), nMadeAs) != 0) {
            if (errno == EEXIST) continue;
            strWhy = std::strerror(errno);
            return false;
        }
        UniqueFd fd(::openat(nDirFd, strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Not the folder just made: the user renamed it in her folder.
            strWhy = "the folder made was taken away";
            errno = EPERM;
            return false;
        }
        auto refuse = [&](const char* szWhat, bool bNeverUsed) {
            const int nErr = errno != 0 ? errno : EPERM;
            strWhy = std::string(szWhat) + ": " + std::strerror(nErr);
            DropFolder(nDirFd, fd, strName, bNeverUsed);
            errno = nErr;
            return false;
        };
        if (st.st_uid != ::geteuid() && st.st_uid != nMadeAs) {
            // One the user put at the name, or one of a file system that
            // keeps no owner: nothing is changed on it, and it is removed
            // again while empty (nothing of anybody's is in it).
            errno = EPERM;
            return refuse("the folder made there is not this program's", false);
        }
        errno = 0;
        if ((::fremovexattr(fd.get(), "system.posix_acl_access") != 0 && errno != ENODATA && errno != ENOTSUP) ||
            (::fremovexattr(fd.get(), "system.posix_acl_default") != 0 && errno != ENODATA && errno != ENOTSUP))
            return refuse("the ACL its folder gave it could not be taken off", true);
        if (::fchown(fd.get(), ::geteuid(), ::getegid()) != 0 || ::fchmod(fd.get(), 0700) != 0)
            return refuse("it could not be made root's alone", true);
        errno = 0;
        if (::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 ||
            !NoAttribute(fd.get(), "system.posix_acl_access"))
            return refuse("it did not come out root's alone", true);
        // (Made as hers, it could be written until now.)
        errno = ENOTEMPTY;
        if (!EmptyFolder(fd.get())) return refuse("it is not empty", true);
        m_nDirFd = nDirFd;
        m_fd = std::move(fd);
        m_strName = strName;
        return true;
    }
    strWhy = "every name tried was taken";
    errno = EEXIST;
    return false;
}

bool CHoldFolder::MoveIn(const std::string& strName) const {
    return MoveNoReplace(m_nDirFd, strName.c_str(), m_fd.get(), Held());
}

void CHoldFolder::PutBack(const std::string& strName) const {
    if (MoveNoReplace(m_fd.get(), Held(), m_nDirFd, strName.c_str())) return;
    for (int nTry = 0; nTry < 16; ++nTry) {
        std::string strOther;
        if (!RandomName((strName.substr(0, 200) + ".q8-kept-").c_str(), strOther)) return;
        if (MoveNoReplace(m_fd.get(), Held(), m_nDirFd, strOther.c_str()) || errno != EEXIST) return;
    }
}

void CHoldFolder::Drop() {
    if (!m_fd) return;
    const int nErr = errno;
    DropFolder(m_nDirFd, m_fd, m_strName, false);
    m_fd.reset();
    errno = nErr;
}

EHeldRemoval RemoveEntryHeld(int nDirFd, const std::string& strName, const IsEntryMeant& fnIsIt) {
    struct stat st {};
    if (::fstatat(nDirFd, strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    if (!fnIsIt(nDirFd, strName.c_str(), st)) return EHeldRemoval::kOther;
    CHoldFolder hold;
    std::string strWhy;
    if (!hold.Make(nDirFd, strWhy)) return EHeldRemoval::kNoHold;
    EHeldRemoval e = EHeldRemoval::kRemoved;
    if (!hold.MoveIn(strName)) {
        e = errno == ENOENT ? EHeldRemoval::kGone : EHeldRemoval::kFailed;
    } else if (::fstatat(hold.Fd(), CHoldFolder::Held(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
               !fnIsIt(hold.Fd(), CHoldFolder::Held(), st)) {
        hold.PutBack(strName);
        e = EHeldRemoval::kOther;
    } else if (::unlinkat(hold.Fd(), CHoldFolder::Held(), 0) != 0) {
        const int nErr = errno;
        hold.PutBack(strName);
        errno = nErr;
        e = EHeldRemoval::kFailed;
    }
    hold.Drop();
    return e;
}

}  // namespace q8
