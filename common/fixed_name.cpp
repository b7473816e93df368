#include "common/fixed_name.h"

#include "common/unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace q8 {

namespace {

struct TypeName {
    mode_t type;
    const char* szTag;   // in the new name
    const char* szText;  // in the log line
};
constexpr TypeName kTypes[] = {
    {S_IFDIR, "dir", "a folder"},          {S_IFREG, "file", "a regular file"},
    {S_IFLNK, "link", "a symbolic link"},  {S_IFIFO, "fifo", "a FIFO"},
    {S_IFSOCK, "sock", "a socket"},        {S_IFCHR, "chr", "a character device"},
    {S_IFBLK, "blk", "a block device"},
};

const TypeName& TypeOf(mode_t type) {
    static constexpr TypeName kOther{0, "other", "an entry"};
    for (const TypeName& t : kTypes) {
        if (t.type == type) return t;
    }
    return kOther;
}

// Hex digits of nBytes random bytes. Without the kernel's randomness the
// clock and pid stand in: a clash is only a retry, since the names made from
// them are created exclusively or renamed to without replacing anything.
std::string RandomHex(size_t nBytes) {
    unsigned char random[8] = {};
    if (nBytes > sizeof random) nBytes = sizeof random;
    if (::getrandom(random, nBytes, GRND_NONBLOCK) != static_cast<ssize_t>(nBytes)) {
        timespec ts{};
        (void)::clock_gettime(CLOCK_REALTIME, &ts);
        unsigned long long n = static_cast<unsigned long long>(ts.tv_nsec) ^
                               (static_cast<unsigned long long>(ts.tv_sec) << 30) ^
                               (static_cast<unsigned long long>(::getpid()) << 12);
        for (size_t i = 0; i < nBytes; ++i, n >>= 8) random[i] = static_cast<unsigned char>(n);
    }
    std::string out;
    char sz[3];
    for (size_t i = 0; i < nBytes; ++i) {
        std::snprintf(sz, sizeof sz, "%02x", random[i]);
        out += sz;
    }
    return out;
}

// "<name>.<type>-<local time>-<6 hex digits>": the time tells when it was
// found, the random part keeps a name others cannot take first.
std::string AsideName(const std::string& strName, mode_t type) {
    char szTime[16] = "0";
    const std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    if (::localtime_r(&now, &tmNow) != nullptr) (void)std::strftime(szTime, sizeof szTime, "%Y%m%d%H%M%S", &tmNow);
    return strName + "." + TypeOf(type).szTag + "-" + szTime + "-" + RandomHex(3);
}

// renameat2 without replacing anything at the new name; a file system that
// cannot promise that gets a check of the new name first, which is enough for
// a name no one can guess.
int RenameNoReplace(int fdDir, const std::string& strFrom, const std::string& strTo) {
    if (::renameat2(fdDir, strFrom.c_str(), fdDir, strTo.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    struct stat st {};
    if (::fstatat(fdDir, strTo.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    if (errno != ENOENT) return -1;
    return ::renameat(fdDir, strFrom.c_str(), fdDir, strTo.c_str());
}

// A fixed path's folder, last name and the prefix that names entries beside
// it; false for a path whose last name cannot be an entry.
struct SPathParts {
    std::string strDir;
    std::string strName;
    std::string strPrefix;  // strDir with its '/', "" for a bare name
};

bool SplitFixedPath(const std::string& strPath, SPathParts& parts) {
    const size_t nSlash = strPath.rfind('/');
    parts.strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    parts.strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    parts.strPrefix = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash + 1);
    return !parts.strName.empty() && parts.strName != "." && parts.strName != "..";
}

// Frees strEntry of the folder fdDir: what FreeFixedName does to its name,
// with the new name of what is moved aside made from strBase (the fixed name
// the entry stood at) and shown with strPrefix.
SFreedName FreeEntry(int fdDir, const std::string& strEntry, const std::string& strBase, const std::string& strPrefix,
                     SOwnEntry own) {
    SFreedName r;
    auto failed = [&r](int nErr) {
        r.eResult = EFreeName::kFailed;
        r.nErrno = nErr;
        return r;
    };
    struct stat st {};
    if (::fstatat(fdDir, strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? r : failed(errno);
    }
    r.type = st.st_mode & S_IFMT;
    r.uid = st.st_uid;

    // Only the process's own user can have made its own entry; in a sticky
    // folder no one else can take it away or replace it.
    if (r.type == own.type && st.st_uid == ::geteuid()) {
        if (own.bKeep) {
            r.eResult = EFreeName::kKept;
            return r;
        }
        if (::unlinkat(fdDir, strEntry.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
        r.eResult = EFreeName::kStaleRemoved;
        return r;
    }
    if (r.type == S_IFDIR) {
        // Never a recursive removal: what a user keeps in it stays theirs.
        if (::unlinkat(fdDir, strEntry.c_str(), AT_REMOVEDIR) == 0) {
            r.eResult = EFreeName::kRemoved;
            return r;
        }
        if (errno == ENOENT) return SFreedName{};
        // Not empty, or no longer a folder: it is moved instead.
    }
    for (int i = 0; i < kFixedNameAttempts; ++i) {
        const std::string strAside = AsideName(strBase, r.type);
        if (RenameNoReplace(fdDir, strEntry, strAside) == 0) {
            r.eResult = EFreeName::kMovedAside;
            r.strMovedTo = strPrefix + strAside;
            return r;
        }
        if (errno == ENOENT) return SFreedName{};
        if (errno != EEXIST) return failed(errno);
    }
    return failed(EEXIST);
}

}  // namespace

SFreedName FreeFixedName(const std::string& strPath, SOwnEntry own) {
    SPathParts parts;
    SFreedName r;
    if (!SplitFixedPath(strPath, parts)) {
        r.eResult = EFreeName::kFailed;
        r.nErrno = EINVAL;
        return r;
    }
    UniqueFd fdDir(::open(parts.strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) {
        r.eResult = EFreeName::kFailed;
        r.nErrno = errno;
        return r;
    }
    return FreeEntry(fdDir.get(), parts.strName, parts.strName, parts.strPrefix, own);
}

constexpr const char* kFreshTag = ".new-";
constexpr size_t kFreshHexDigits = 12;

std::string FreshNameBeside(const std::string& strPath) { return strPath + kFreshTag + RandomHex(kFreshHexDigits / 2); }

std::vector<std::string> RemoveStaleFreshNames(const std::string& strPath, SOwnEntry own) {
    std::vector<std::string> vecRemoved;
    SPathParts parts;
    if (!SplitFixedPath(strPath, parts)) return vecRemoved;
    UniqueFd fdDir(::open(parts.strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const int nDup = fdDir ? ::fcntl(fdDir.get(), F_DUPFD_CLOEXEC, 0) : -1;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(nDup >= 0 ? ::fdopendir(nDup) : nullptr, ::closedir);
    if (!dir) {
        if (nDup >= 0) (void)::close(nDup);  // fdopendir failed: the descriptor is still ours
        return vecRemoved;
    }
    const std::string strPrefix = parts.strName + kFreshTag;
    while (const struct dirent* pEntry = ::readdir(dir.get())) {
        const std::string strEntry = pEntry->d_name;
        if (strEntry.size() != strPrefix.size() + kFreshHexDigits ||
            strEntry.compare(0, strPrefix.size(), strPrefix) != 0 ||
            strEntry.find_first_not_of("0123456789abcdef", strPrefix.size()) != std::string::npos) {
            continue;
        }
        // In a sticky folder no one else can rename or replace an entry of
        // ours between this look and the removal.
        struct stat st {};
        if (::fstatat(fdDir.get(), strEntry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            (st.st_mode & S_IFMT) != own.type || st.st_uid != ::geteuid()) {
            continue;
        }
        if (::unlinkat(fdDir.get(), strEntry.c_str(), 0) == 0) vecRemoved.push_back(parts.strPrefix + strEntry);
    }
    return vecRemoved;
}

STakenName TakeFixedName(const std::string& strPath, const std::string& strFresh, SOwnEntry own,
                         std::chrono::milliseconds within) {
    STakenName r;
    SPathParts to, from;
    if (!SplitFixedPath(strPath, to) || !SplitFixedPath(strFresh, from) || to.strDir != from.strDir ||
        to.strName == from.strName) {
        r.nErrno = EINVAL;
        return r;
    }
    UniqueFd fdDir(::open(to.strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) {
        r.nErrno = errno;
        return r;
    }
    const int fd = fdDir.get();
    const char* szFrom = from.strName.c_str();
    const char* szTo = to.strName.c_str();
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (::renameat2(fd, szFrom, fd, szTo, RENAME_NOREPLACE) == 0) {
            r.bTaken = true;
            return r;
        }
        int nErr = errno;
        // Set when the file system cannot exchange or refuse to replace: what
        // stands there is then freed first and the name taken after, as
        // FreeFixedName's callers do, until the time is up.
        bool bFreeFirst = false;
        if (nErr == EEXIST) {
            if (::renameat2(fd, szFrom, fd, szTo, RENAME_EXCHANGE) == 0) {
                r.bTaken = true;
                // What stood at the name stands at strFresh now; its owner may
                // still take it away (kFree then: nothing is left of it).
                SFreedName displaced = FreeEntry(fd, from.strName, to.strName, to.strPrefix, own);
                if (displaced.eResult == EFreeName::kFailed && displaced.type != 0) {
                    displaced.eResult = EFreeName::kMovedAside;
                    displaced.strMovedTo = strFresh;
                }
                if (displaced.eResult != EFreeName::kFree) r.vecDisplaced.push_back(displaced);
                return r;
            }
            nErr = errno;
            // ENOENT: the name went between the two renames (or strFresh did,
            // which the next round tells): another round.
            if (nErr == EINVAL || nErr == ENOSYS) {
                bFreeFirst = true;
            } else if (nErr != ENOENT) {
                r.nErrno = nErr;
                return r;
            }
        } else if (nErr == EINVAL || nErr == ENOSYS) {
            // A link is made only where nothing stands: the same promise as
            // RENAME_NOREPLACE on file systems without it.
            if (::linkat(fd, szFrom, fd, szTo, 0) == 0) {
                r.bTaken = true;
                // Should it fail, the entry only keeps a second name no one
                // knows; the fixed name is taken either way.
                (void)::unlinkat(fd, szFrom, 0);
                return r;
            }
            nErr = errno;
            if (nErr != EEXIST) {
                r.nErrno = nErr;
                return r;
            }
            bFreeFirst = true;
        } else {
            r.nErrno = nErr;
            return r;
        }
        if (bFreeFirst) {
            SFreedName freed = FreeEntry(fd, to.strName, to.strName, to.strPrefix, own);
            if (freed.eResult != EFreeName::kFree) r.vecDisplaced.push_back(freed);
            if (freed.eResult == EFreeName::kFailed || freed.eResult == EFreeName::kKept) {
                r.nErrno = freed.eResult == EFreeName::kKept ? EEXIST : freed.nErrno;
                return r;
            }
            // Every entry freed is reported, so their number is bounded too.
            if (r.vecDisplaced.size() >= kFixedNameDisplacedMax) {
                r.nErrno = EEXIST;
                return r;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            r.nErrno = EEXIST;
            return r;
        }
    }
}

std::string DescribeFreedName(const std::string& strPath, const SFreedName& freed) {
    char szWhat[64];
    std::snprintf(szWhat, sizeof szWhat, "%s of uid %u", TypeOf(freed.type).szText, static_cast<unsigned>(freed.uid));
    switch (freed.eResult) {
        case EFreeName::kRemoved:
            return strPath + ": an empty folder of uid " + std::to_string(freed.uid) + " was in the way; removed";
        case EFreeName::kMovedAside:
            return strPath + ": " + szWhat + " was in the way; moved aside to " + freed.strMovedTo;
        case EFreeName::kFailed:
            if (freed.type == 0) return strPath + ": cannot be examined: " + std::strerror(freed.nErrno);
            return strPath + ": " + szWhat + " is in the way and cannot be moved aside: " +
                   std::strerror(freed.nErrno);
        default:
            return {};
    }
}

}  // namespace q8
