#include "common/safe_output.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/escape.h"
#include "common/safe_path_walk.h"

namespace q8 {

namespace {

// The temporary's name keeps this much of the target's so that it still fits
// NAME_MAX with its prefix and random tail.
constexpr size_t kTempNameKept = 200;
constexpr size_t kTempRandomBytes = 6;
constexpr int kTempAttempts = 16;
// getpwuid_r's buffer when sysconf gives no size.
constexpr size_t kPasswdBuffer = 16384;

std::string UserName(uid_t uid) {
    long n = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(n > 0 ? static_cast<size_t>(n) : kPasswdBuffer);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
    return found->pw_name != nullptr ? std::string(found->pw_name) : std::string();
}

const char* TypeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a file";
        case S_IFDIR: return "a folder";
        case S_IFLNK: return "a link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        default: return "an entry of unknown type";
    }
}

std::string RandomHex(size_t nBytes) {
    unsigned char bytes[kTempRandomBytes] = {};
    if (nBytes > sizeof bytes) nBytes = sizeof bytes;
    if (::getrandom(bytes, nBytes, GRND_NONBLOCK) != static_cast<ssize_t>(nBytes)) {
        // Without the kernel's randomness the exclusive create still keeps the
        // name ours; this only makes it harder to guess.
        struct timespec ts {};
        (void)::clock_gettime(CLOCK_MONOTONIC, &ts);
        unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(::getpid()) << 32) ^
                               reinterpret_cast<unsigned long long>(&ts);
        for (size_t i = 0; i < nBytes; ++i, v >>= 8) bytes[i] = static_cast<unsigned char>(v);
    }
    std::string out;
    char sz[3];
    for (size_t i = 0; i < nBytes; ++i) {
        std::snprintf(sz, sizeof sz, "%02x", bytes[i]);
        out += sz;
    }
    return out;
}

bool SplitPath(const std::string& strPath, std::string& strDir, std::string& strName) {
    const size_t slash = strPath.rfind('/');
    if (slash == std::string::npos) {
        strDir = ".";
        strName = strPath;
    } else {
        strDir = slash == 0 ? "/" : strPath.substr(0, slash);
        strName = strPath.substr(slash + 1);
    }
    return !strName.empty() && strName != "." && strName != "..";
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The process's umask, read without changing it (umask(2) sets it for every
// thread meanwhile); the narrowest one when it cannot be read.
mode_t CurrentUmask() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return 077;
    char szLine[256];
    mode_t nMask = 077;
    while (std::fgets(szLine, sizeof szLine, f) != nullptr) {
        unsigned int n = 0;
        if (std::sscanf(szLine, "Umask: %o", &n) == 1) {
            nMask = static_cast<mode_t>(n & 0777);
            break;
        }
    }
    std::fclose(f);
    return nMask;
}

// Why the folder of an output or of a removal is not used, from the walk's
// stop: the entry on the way and its owner, as for an entry at the name.
std::string WalkRefusal(const SPathWalkStop& stop) {
    const std::string strEntry = stop.bHasEntry ? DescribeEntry(stop.stEntry) : std::string("an entry");
    if (stop.eResult == EPathWalk::kUserLink) {
        return strEntry + " is on the way at " + EscapeName(stop.strAt) +
               "; only links of root's in folders of root's alone are followed";
    }
    return strEntry + " that other users can change is on the way at " + EscapeName(stop.strAt) +
           "; only folders of root's, or sticky ones such as /tmp, are written into";
}

bool RefusedWalk(EPathWalk e) { return e == EPathWalk::kUserLink || e == EPathWalk::kNotPrivate; }

// The errno a failed walk stands for.
int WalkErrno(const SPathWalkStop& stop) {
    switch (stop.eResult) {
        case EPathWalk::kMissing: return ENOENT;
        case EPathWalk::kNotFolder: return ENOTDIR;
        case EPathWalk::kTooManyLinks: return ELOOP;
        case EPathWalk::kBadPath: return EINVAL;
        default: return stop.nErrno != 0 ? stop.nErrno : EIO;
    }
}

}  // namespace

std::string DescribeEntry(const struct stat& st) {
    const std::string strUser = UserName(st.st_uid);
    std::string out = TypeName(st.st_mode);
    out += " of ";
    const std::string strUid = "uid " + std::to_string(st.st_uid);
    out += strUser.empty() ? strUid : EscapeName(strUser) + " (" + strUid + ")";
    return out;
}

std::string NotOwnFileReason(const struct stat& st, uid_t nEuid) {
    if (!S_ISREG(st.st_mode) || st.st_uid != nEuid) return DescribeEntry(st);
    if (st.st_nlink != 1) return DescribeEntry(st) + " with " + std::to_string(st.st_nlink) + " links";
    return {};
}

CSafeOutput::~CSafeOutput() { Discard(); }

int CSafeOutput::Fail(int nErrno, const std::string& strWhat) {
    m_nErrno = nErrno;
    m_strError = EscapeName(m_strPath) + ": " + strWhat + ": " + std::strerror(nErrno);
    return -1;
}

int CSafeOutput::Refuse(const struct stat& st) {
    m_bRefused = true;
    m_nErrno = EPERM;
    m_strError = EscapeName(m_strPath) + ": refused: " + NotOwnFileReason(st, ::geteuid()) +
                 " is at this name; only a new file or a file of this user's own with one link is written";
    return -1;
}

// What stands at the name, from a descriptor of the entry itself: O_PATH
// opens nothing (a FIFO does not block, a device sees no open) and, with
// O_NOFOLLOW, gives a link as the link.
CSafeOutput::EJudged CSafeOutput::Judge(struct stat& st) {
    UniqueFd fd(::openat(m_fdDir.get(), m_strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return EJudged::kAbsent;
        Fail(errno, "cannot be examined");
        return EJudged::kFailed;
    }
    if (::fstat(fd.get(), &st) != 0) {
        Fail(errno, "cannot be examined");
        return EJudged::kFailed;
    }
    return NotOwnFileReason(st, ::geteuid()).empty() ? EJudged::kOwn : EJudged::kRefused;
}

int CSafeOutput::Open(const std::string& strPath, mode_t nMode, bool bKeepMode) {
    Discard();
    m_strPath = strPath;
    m_strError.clear();
    m_nErrno = 0;
    m_bRefused = false;
    m_nFinalMode = 0;
    std::string strDir;
    if (!SplitPath(strPath, strDir, m_strName)) return Fail(EINVAL, "not a file name");
    // Every folder on the way is walked from "/" without a link a user could
    // have planted, and everything later goes through the folder's descriptor.
    SPathWalkStop stop;
    std::string strName;
    const EPathWalk eWalk = OpenOutputParent(strPath, m_fdDir, strName, &stop);
    if (RefusedWalk(eWalk)) {
        m_bRefused = true;
        m_nErrno = EPERM;
        m_strError = EscapeName(m_strPath) + ": refused: " + WalkRefusal(stop);
        return -1;
    }
    if (eWalk != EPathWalk::kOk) return Fail(WalkErrno(stop), "its folder cannot be opened (" + stop.Text() + ")");
    struct stat st {};
    const EJudged judged = Judge(st);
    if (judged == EJudged::kFailed) return -1;
    if (judged == EJudged::kRefused) return Refuse(st);

    const std::string strStem = "." + m_strName.substr(0, kTempNameKept) + ".new-";
    for (int i = 0; i < kTempAttempts && !m_fdTemp; ++i) {
        const std::string strTemp = strStem + RandomHex(kTempRandomBytes);
        // Readable by its owner alone until it is complete: what it is to hold
        // may be root's alone, whatever mode the file gets in the end.
        m_fdTemp.reset(::openat(m_fdDir.get(), strTemp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                nMode & 0600));
        if (m_fdTemp) {
            m_strTemp = strTemp;
        } else if (errno != EEXIST) {
            return Fail(errno, "no file can be created beside it");
        }
    }
    if (!m_fdTemp) return Fail(EEXIST, "no fresh name for a file beside it");
    m_strTempPath = (strDir == "/" ? "" : strDir) + "/" + m_strTemp;
    m_nFinalMode = bKeepMode && judged == EJudged::kOwn ? (st.st_mode & 0777) : (nMode & 0777 & ~CurrentUmask());
    return 0;
}

void CSafeOutput::Discard() {
    if (m_fdTemp) {
        // Removed only while its name still holds the file created: in a
        // folder of a user's own she could have put an entry of hers there.
        struct stat mine {};
        struct stat named {};
        if (::fstat(m_fdTemp.get(), &mine) == 0 &&
            ::fstatat(m_fdDir.get(), m_strTemp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, named)) {
            (void)::unlinkat(m_fdDir.get(), m_strTemp.c_str(), 0);  // a leftover only costs space
        }
        m_fdTemp.reset();
    }
    m_strTemp.clear();
    m_strTempPath.clear();
}

int CSafeOutput::Commit() {
    if (!m_fdTemp) return Fail(EBADF, "nothing to write");
    // The file is complete: only now may it get a wider mode than its owner's.
    struct stat st {};
    if (::fstat(m_fdTemp.get(), &st) != 0 ||
        ((st.st_mode & 0777) != m_nFinalMode && ::fchmod(m_fdTemp.get(), m_nFinalMode) != 0)) {
        const int nErrno = errno;
        Discard();
        return Fail(nErrno, "its mode cannot be set");
    }
    if (::fsync(m_fdTemp.get()) != 0) {
        const int nErrno = errno;
        Discard();
        return Fail(nErrno, "cannot be written to disk");
    }
    const int rc = PutInPlace();
    if (rc != 0) {
        Discard();
        return rc;
    }
    m_fdTemp.reset();
    m_strTemp.clear();
    m_strTempPath.clear();
    if (::fsync(m_fdDir.get()) != 0 && errno != EINVAL) return Fail(errno, "its folder cannot be written to disk");
    return 0;
}

// One rename per round, each of which checks the name as it acts: into a free
// name without replacing (a name taken meanwhile makes another round), over
// the caller's own file by exchange, undone when what came out is not the
// file judged.
int CSafeOutput::PutInPlace() {
    const int nDir = m_fdDir.get();
    for (int i = 0; i < kSafeOutputAttempts; ++i) {
        struct stat st {};
        const EJudged judged = Judge(st);
        if (judged == EJudged::kFailed) return -1;
        if (judged == EJudged::kRefused) return Refuse(st);
        const unsigned flags = judged == EJudged::kAbsent ? RENAME_NOREPLACE : RENAME_EXCHANGE;
        if (::renameat2(nDir, m_strTemp.c_str(), nDir, m_strName.c_str(), flags) != 0) {
            if (errno == EEXIST || errno == ENOENT) continue;  // the name came or went
            if (errno != EINVAL && errno != ENOSYS) return Fail(errno, "cannot be put in place");
            // A file system that can neither refuse to replace nor exchange:
            // the name was judged just now, and a rename only ever moves names.
            if (::renameat(nDir, m_strTemp.c_str(), nDir, m_strName.c_str()) != 0) {
                return Fail(errno, "cannot be put in place");
            }
            return 0;
        }
        if (judged == EJudged::kAbsent) return 0;
        struct stat out {};
        if (::fstatat(nDir, m_strTemp.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(out, st) &&
            NotOwnFileReason(out, ::geteuid()).empty()) {
            if (::unlinkat(nDir, m_strTemp.c_str(), 0) != 0) {
                // The new file is in place; the old one stays under the temporary name.
                return Fail(errno, "the replaced file cannot be removed");
            }
            return 0;
        }
        // Someone put another entry at the name between the judgement and the
        // exchange: it goes back where it was, untouched.
        if (::renameat2(nDir, m_strTemp.c_str(), nDir, m_strName.c_str(), RENAME_EXCHANGE) != 0) {
            const int nErrno = errno;
            // What stands under the temporary name now is not ours to remove.
            const std::string strLeft = m_strTempPath;
            m_fdTemp.reset();
            m_strTemp.clear();
            m_strTempPath.clear();
            return Fail(nErrno, "an entry put at the name meanwhile cannot be put back from " + strLeft);
        }
        if (::fstatat(nDir, m_strName.c_str(), &out, AT_SYMLINK_NOFOLLOW) == 0 &&
            !NotOwnFileReason(out, ::geteuid()).empty()) {
            return Refuse(out);
        }
        // The name changed once more meanwhile; no other round, since the
        // temporary's name may no longer hold the file written.
        return Fail(EAGAIN, "the name changed while it was written");
    }
    return Fail(EAGAIN, "the name kept changing while it was written");
}

namespace {

// Opens strPath for reading when bOwnOnly's rule or a regular file's holds for
// what stands at the name (judged on O_PATH|O_NOFOLLOW: a link is the link, a
// FIFO or a device is never opened).
int OpenInput(const std::string& strPath, UniqueFd& fd, std::string& strWhy, bool bOwnOnly) {
    fd.reset();
    UniqueFd fdPath(::open(strPath.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fdPath || ::fstat(fdPath.get(), &st) != 0) {
        strWhy = EscapeName(strPath) + ": " + std::strerror(errno);
        return -1;
    }
    if (bOwnOnly) {
        if (const std::string strReason = NotOwnFileReason(st, ::geteuid()); !strReason.empty()) {
            strWhy = EscapeName(strPath) + ": refused: " + strReason +
                     " is at this name; only a file of this user's own with one link is read";
            errno = EPERM;
            return -1;
        }
    } else if (!S_ISREG(st.st_mode)) {
        strWhy = EscapeName(strPath) + ": refused: " + DescribeEntry(st) +
                 " is at this name; only a regular file is read, and no link is followed";
        errno = EPERM;
        return -1;
    }
    // Reopened through the descriptor judged, so what is read is that file
    // whatever the path names by now; O_NONBLOCK in case it is not.
    const std::string strSelf = "/proc/self/fd/" + std::to_string(fdPath.get());
    UniqueFd fdRead(::open(strSelf.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    struct stat again {};
    if (!fdRead || ::fstat(fdRead.get(), &again) != 0) {
        strWhy = EscapeName(strPath) + ": " + std::strerror(errno);
        return -1;
    }
    if (!SameFile(st, again) || !S_ISREG(again.st_mode)) {
        strWhy = EscapeName(strPath) + ": changed while it was opened";
        errno = EAGAIN;
        return -1;
    }
    const int nFlags = ::fcntl(fdRead.get(), F_GETFL);
    if (nFlags < 0 || ::fcntl(fdRead.get(), F_SETFL, nFlags & ~O_NONBLOCK) != 0) {
        strWhy = EscapeName(strPath) + ": " + std::strerror(errno);
        return -1;
    }
    fd = std::move(fdRead);
    return 0;
}

}  // namespace

int OpenOwnInput(const std::string& strPath, UniqueFd& fd, std::string& strWhy) {
    return OpenInput(strPath, fd, strWhy, true);
}

int OpenRegularInput(const std::string& strPath, UniqueFd& fd, std::string& strWhy) {
    return OpenInput(strPath, fd, strWhy, false);
}

int RemoveOwnFile(const std::string& strPath, std::string& strWhy) {
    std::string strDir, strName;
    if (!SplitPath(strPath, strDir, strName)) {
        strWhy = EscapeName(strPath) + ": not a file name";
        return -1;
    }
    UniqueFd fdDir;
    SPathWalkStop stop;
    const EPathWalk eWalk = OpenOutputParent(strPath, fdDir, strName, &stop);
    if (eWalk == EPathWalk::kMissing) return 0;
    if (eWalk != EPathWalk::kOk) {
        strWhy = EscapeName(strPath) + ": not removed: " + (RefusedWalk(eWalk) ? WalkRefusal(stop) : stop.Text());
        return -1;
    }
    UniqueFd fd(::openat(fdDir.get(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        if (errno == ENOENT) return 0;
        strWhy = EscapeName(strPath) + ": " + std::strerror(errno);
        return -1;
    }
    if (const std::string strReason = NotOwnFileReason(st, ::geteuid()); !strReason.empty()) {
        strWhy = EscapeName(strPath) + ": not removed: " + strReason + " is at this name";
        return -1;
    }
    // In a sticky folder no other user can put anything at a name that holds
    // the caller's file; in a folder of hers the name is hers to change anyway.
    if (::unlinkat(fdDir.get(), strName.c_str(), 0) != 0 && errno != ENOENT) {
        strWhy = EscapeName(strPath) + ": " + std::strerror(errno);
        return -1;
    }
    return 0;
}

}  // namespace q8
