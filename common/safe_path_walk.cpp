#include "common/safe_path_walk.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <vector>

namespace q8 {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names of a path in order; empty names and "." are dropped.
void PushNamesFront(const std::string& strPath, std::deque<std::string>& names) {
    std::vector<std::string> parts;
    size_t nStart = 0;
    while (nStart <= strPath.size()) {
        size_t nEnd = strPath.find('/', nStart);
        if (nEnd == std::string::npos) nEnd = strPath.size();
        std::string part = strPath.substr(nStart, nEnd - nStart);
        if (!part.empty() && part != ".") parts.push_back(std::move(part));
        nStart = nEnd + 1;
    }
    names.insert(names.begin(), parts.begin(), parts.end());
}

EPathWalk Stop(SPathWalkStop* pStop, EPathWalk e, int nErrno, const std::string& strAt,
               const struct stat* pEntry = nullptr) {
    if (pStop != nullptr) {
        pStop->eResult = e;
        pStop->nErrno = nErrno;
        pStop->strAt = strAt;
        pStop->bHasEntry = pEntry != nullptr;
        pStop->stEntry = {};
        if (pEntry != nullptr) pStop->stEntry = *pEntry;
    }
    return e;
}

}  // namespace

const char* PathWalkText(EPathWalk e) {
    switch (e) {
        case EPathWalk::kOk: return "reached";
        case EPathWalk::kBadPath: return "not a usable path";
        case EPathWalk::kMissing: return "no such file or folder";
        case EPathWalk::kNotFolder: return "not a folder";
        case EPathWalk::kUserLink: return "reached through a link root does not own";
        case EPathWalk::kTooManyLinks: return "too many links";
        case EPathWalk::kFailed: return "cannot be opened";
        case EPathWalk::kNotPrivate: return "not root's, or open to other users";
    }
    return "unknown";
}

std::string SPathWalkStop::Text() const {
    std::string s = PathWalkText(eResult);
    if (eResult == EPathWalk::kFailed && nErrno != 0) s += std::string(" (") + std::strerror(nErrno) + ")";
    if (!strAt.empty()) s += ": " + strAt;
    return s;
}

bool IsRootOnlyFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool IsPrivateFolder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

namespace {

// A descriptor of this process's own in /proc/self/fd: what the kernel's link
// leads to is the open object itself, not a path. Links of other processes
// (another one's descriptors, cwd or root, perhaps in another mount namespace)
// are not such.
bool IsOwnDescriptorLink(int nDirFd, const struct stat& link) {
    struct statfs fs {};
    struct stat dir {}, own {};
    if (::fstatfs(nDirFd, &fs) != 0 || fs.f_type != PROC_SUPER_MAGIC || ::fstat(nDirFd, &dir) != 0) return false;
    if (::stat("/proc/self/fd", &own) != 0 || own.st_dev != dir.st_dev || own.st_ino != dir.st_ino) return false;
    const uid_t nMe = ::geteuid();
    return link.st_uid == 0 || link.st_uid == nMe;
}

}  // namespace

bool IsLinkTrusted(int nDirFd, const char* szName) {
    struct stat link {}, dir {};
    if (::fstatat(nDirFd, szName, &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode)) return false;
    if (::fstat(nDirFd, &dir) != 0) return false;
    return link.st_uid == 0 && IsRootOnlyFolder(dir);
}

namespace {

// The target of the link strName (its status st) of the folder nDirFd, the
// nLinks-th link of a walk, when root vouches for it; strAt names it in pStop.
EPathWalk ReadTrustedLink(int nDirFd, const std::string& strName, const struct stat& st, const std::string& strAt,
                          int nLinks, std::string& strTarget, SPathWalkStop* pStop) {
    if (!IsLinkTrusted(nDirFd, strName.c_str())) return Stop(pStop, EPathWalk::kUserLink, 0, strAt, &st);
    if (nLinks > SAFE_WALK_MAX_LINKS) return Stop(pStop, EPathWalk::kTooManyLinks, ELOOP, strAt);
    // Only root can change a link in such a folder, so the text read now is
    // the link that was checked.
    char szTarget[PATH_MAX];
    const ssize_t n = ::readlinkat(nDirFd, strName.c_str(), szTarget, sizeof(szTarget));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(szTarget))
        return Stop(pStop, EPathWalk::kFailed, n < 0 ? errno : ENAMETOOLONG, strAt);
    strTarget.assign(szTarget, static_cast<size_t>(n));
    return EPathWalk::kOk;
}

// Sees each folder the walk enters, through the descriptor the walk goes on
// from, so what was looked at is what the walk entered; false ends the walk
// there (kNotPrivate).
// strAt: the path of the folder as walked so far.
using FolderCheck = std::function<bool(const struct stat&, const std::string& strAt)>;

// nStartFd: the folder a relative path starts from (AT_FDCWD: the working folder).
EPathWalk Walk(const std::string& strPath, UniqueFd& fdOut, SPathWalkStop* pStop, const FolderCheck& fnEntered,
               size_t nPathMax = SAFE_WALK_PATH_MAX, int nStartFd = AT_FDCWD) {
    fdOut.reset();
    if (strPath.empty() || strPath.size() > nPathMax) return Stop(pStop, EPathWalk::kBadPath, EINVAL, strPath);
    // A relative path starts at the working folder (or the one given) as it
    // is, not at its name.
    const bool bAbsolute = strPath[0] == '/';
    UniqueFd cur(bAbsolute ? ::open("/", kFolderFlags) : ::openat(nStartFd, ".", kFolderFlags));
    if (!cur) return Stop(pStop, EPathWalk::kFailed, errno, bAbsolute ? "/" : ".");
    const auto Enter = [&](int nFd, const std::string& strAt) {
        if (!fnEntered) return EPathWalk::kOk;
        struct stat st {};
        if (::fstat(nFd, &st) != 0) return Stop(pStop, EPathWalk::kFailed, errno, strAt);
        return fnEntered(st, strAt) ? EPathWalk::kOk : Stop(pStop, EPathWalk::kNotPrivate, 0, strAt, &st);
    };
    EPathWalk e = Enter(cur.get(), bAbsolute ? "/" : ".");
    if (e != EPathWalk::kOk) return e;
    std::deque<std::string> names;
    PushNamesFront(strPath, names);
    // The path as walked so far, for the log: links show as their names.
    std::string strAt = bAbsolute ? "" : ".";
    int nLinks = 0;
    while (!names.empty()) {
        const std::string strName = std::move(names.front());
        names.pop_front();
        const std::string strHere = strAt + "/" + strName;
        UniqueFd next(::openat(cur.get(), strName.c_str(), kFolderFlags));
        if (next) {
            if ((e = Enter(next.get(), strHere)) != EPathWalk::kOk) return e;
            cur = std::move(next);
            strAt = strHere;
            continue;
        }
        const int nErr = errno;
        if (nErr == ENOENT) return Stop(pStop, EPathWalk::kMissing, nErr, strHere);
        struct stat st {};
        if (::fstatat(cur.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Stop(pStop, errno == ENOENT ? EPathWalk::kMissing : EPathWalk::kFailed, errno, strHere);
        if (!S_ISLNK(st.st_mode)) {
            // Not a folder, or it became one after the open failed: either way
            // the walk does not guess.
            return Stop(pStop, S_ISDIR(st.st_mode) ? EPathWalk::kFailed : EPathWalk::kNotFolder, nErr, strHere);
        }
        if (IsOwnDescriptorLink(cur.get(), st)) {
            if (++nLinks > SAFE_WALK_MAX_LINKS) return Stop(pStop, EPathWalk::kTooManyLinks, ELOOP, strHere);
            // Followed as the kernel follows it, to the object itself and not
            // along the text it shows, so "/proc/self/fd/N" leads into the
            // folder open as N whatever its path has become meanwhile.
            UniqueFd object(::openat(cur.get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!object) {
                return Stop(pStop, errno == ENOTDIR ? EPathWalk::kNotFolder : EPathWalk::kFailed, errno, strHere);
            }
            if ((e = Enter(object.get(), strHere)) != EPathWalk::kOk) return e;
            cur = std::move(object);
            strAt = strHere;
            continue;
        }
        std::string strTarget;
        if ((e = ReadTrustedLink(cur.get(), strName, st, strHere, ++nLinks, strTarget, pStop)) != EPathWalk::kOk)
            return e;
        if (strTarget[0] == '/') {
            UniqueFd root(::open("/", kFolderFlags));
            if (!root) return Stop(pStop, EPathWalk::kFailed, errno, strHere);
            if ((e = Enter(root.get(), "/")) != EPathWalk::kOk) return e;
            cur = std::move(root);
            strAt.clear();
        }
        // A relative target goes on from the folder that holds the link.
        PushNamesFront(strTarget, names);
    }
    fdOut = std::move(cur);
    return Stop(pStop, EPathWalk::kOk, 0, {});
}

}  // namespace

bool KeepsEntriesFor(uid_t uid, const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != uid)) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

EPathWalk OpenFolderNotingKeeper(uid_t uid, const std::string& strPath, UniqueFd& fdOut, bool& bKept,
                                 SPathWalkStop* pStop, SPathWalkStop* pNotKept) {
    bKept = true;
    const EPathWalk e = Walk(strPath, fdOut, pStop, [&](const struct stat& st, const std::string& strAt) {
        if (bKept && !KeepsEntriesFor(uid, st)) {
            bKept = false;
            if (pNotKept != nullptr) Stop(pNotKept, EPathWalk::kNotPrivate, 0, strAt.empty() ? "/" : strAt, &st);
        }
        return true;
    });
    if (e != EPathWalk::kOk) bKept = false;
    return e;
}

bool KeepsEntriesForRoot(const struct stat& st) {
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != ::geteuid())) return false;
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

EPathWalk OpenFolderRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, SPathWalkStop* pStop,
                                      bool* pRootOnly, size_t nPathMax) {
    if (pRootOnly != nullptr) *pRootOnly = false;
    bool bRootOnly = true;
    FolderCheck fnNote;
    if (pRootOnly != nullptr) {
        fnNote = [&bRootOnly](const struct stat& st, const std::string&) {
            bRootOnly = bRootOnly && IsRootOnlyFolder(st);
            return true;
        };
    }
    const EPathWalk e = Walk(strPath, fdOut, pStop, fnNote, nPathMax);
    if (e == EPathWalk::kOk && pRootOnly != nullptr) *pRootOnly = bRootOnly;
    return e;
}

EPathWalk OpenPrivateFolder(const std::string& strPath, UniqueFd& fdOut, SPathWalkStop* pStop) {
    fdOut.reset();
    if (strPath.empty() || strPath[0] != '/') return Stop(pStop, EPathWalk::kBadPath, EINVAL, strPath);
    UniqueFd fd;
    const EPathWalk e =
        Walk(strPath, fd, pStop, [](const struct stat& st, const std::string&) { return KeepsEntriesForRoot(st); });
    if (e != EPathWalk::kOk) return e;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Stop(pStop, EPathWalk::kFailed, errno, strPath);
    if (!IsPrivateFolder(st)) return Stop(pStop, EPathWalk::kNotPrivate, 0, strPath);
    fdOut = std::move(fd);
    return e;
}

EPathWalk OpenParentRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, std::string& strName,
                                      SPathWalkStop* pStop, bool* pRootOnly, size_t nPathMax) {
    fdOut.reset();
    strName.clear();
    if (pRootOnly != nullptr) *pRootOnly = false;
    const size_t nSlash = strPath.rfind('/');
    std::string strLast = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    if (strLast.empty() || strLast == "." || strLast == "..") return Stop(pStop, EPathWalk::kBadPath, EINVAL, strPath);
    std::string strFolder = ".";
    if (nSlash == 0) {
        strFolder = "/";
    } else if (nSlash != std::string::npos) {
        strFolder = strPath.substr(0, nSlash);
    }
    const EPathWalk e = OpenFolderRefusingUserLinks(strFolder, fdOut, pStop, pRootOnly, nPathMax);
    if (e == EPathWalk::kOk) strName = std::move(strLast);
    return e;
}

EPathWalk ResolveEntryRefusingUserLinks(const std::string& strPath, UniqueFd& fdOut, std::string& strName,
                                       SPathWalkStop* pStop, size_t nPathMax) {
    fdOut.reset();
    strName.clear();
    std::string strAt = strPath;
    UniqueFd base;  // the folder of the last link followed: its relative target starts there
    for (int nLinks = 0;;) {
        const size_t nSlash = strAt.rfind('/');
        std::string strLast = nSlash == std::string::npos ? strAt : strAt.substr(nSlash + 1);
        if (strLast.empty() || strLast == "." || strLast == "..") return Stop(pStop, EPathWalk::kBadPath, EINVAL, strAt);
        const std::string strFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strAt.substr(0, nSlash);
        UniqueFd folder;
        const EPathWalk e = Walk(strFolder, folder, pStop, {}, nPathMax, base ? base.get() : AT_FDCWD);
        if (e != EPathWalk::kOk) return e;
        struct stat st {};
        if (::fstatat(folder.get(), strLast.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return Stop(pStop, errno == ENOENT ? EPathWalk::kMissing : EPathWalk::kFailed, errno, strAt);
        if (!S_ISLNK(st.st_mode)) {
            fdOut = std::move(folder);
            strName = std::move(strLast);
            return Stop(pStop, EPathWalk::kOk, 0, {});
        }
        std::string strTarget;
        const EPathWalk eLink = ReadTrustedLink(folder.get(), strLast, st, strAt, ++nLinks, strTarget, pStop);
        if (eLink != EPathWalk::kOk) return eLink;
        strAt = std::move(strTarget);
        base = std::move(folder);
    }
}

EPathWalk OpenOutputParent(const std::string& strPath, UniqueFd& fdOut, std::string& strName, SPathWalkStop* pStop) {
    fdOut.reset();
    strName.clear();
    UniqueFd fd;
    std::string strLast;
    const EPathWalk e = OpenParentRefusingUserLinks(strPath, fd, strLast, pStop);
    if (e != EPathWalk::kOk) return e;
    struct stat st {};
    const size_t nSlash = strPath.rfind('/');
    const std::string strFolder = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    if (::fstat(fd.get(), &st) != 0) return Stop(pStop, EPathWalk::kFailed, errno, strFolder);
    if (!KeepsEntriesForRoot(st)) return Stop(pStop, EPathWalk::kNotPrivate, 0, strFolder, &st);
    fdOut = std::move(fd);
    strName = std::move(strLast);
    return e;
}

}  // namespace q8
