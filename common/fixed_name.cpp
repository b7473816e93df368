#include "common/fixed_name.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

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

// "<name>.<type>-<local time>-<6 hex digits>": the time tells when it was
// found, the random part keeps a name others cannot take first.
std::string AsideName(const std::string& strName, mode_t type) {
    char szTime[16] = "0";
    const std::time_t now = std::time(nullptr);
    std::tm tmNow{};
    if (::localtime_r(&now, &tmNow) != nullptr) (void)std::strftime(szTime, sizeof szTime, "%Y%m%d%H%M%S", &tmNow);
    unsigned char random[3] = {};
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof random)) {
        // Without the kernel's randomness a clash is only a retry: the rename
        // never replaces what it finds.
        timespec ts{};
        (void)::clock_gettime(CLOCK_REALTIME, &ts);
        const unsigned long n = static_cast<unsigned long>(ts.tv_nsec) ^ static_cast<unsigned long>(::getpid());
        random[0] = static_cast<unsigned char>(n);
        random[1] = static_cast<unsigned char>(n >> 8);
        random[2] = static_cast<unsigned char>(n >> 16);
    }
    char szRandom[8];
    std::snprintf(szRandom, sizeof szRandom, "%02x%02x%02x", random[0], random[1], random[2]);
    return strName + "." + TypeOf(type).szTag + "-" + szTime + "-" + szRandom;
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

}  // namespace

SFreedName FreeFixedName(const std::string& strPath, SOwnEntry own) {
    SFreedName r;
    auto failed = [&r](int nErr) {
        r.eResult = EFreeName::kFailed;
        r.nErrno = nErr;
        return r;
    };
    const size_t nSlash = strPath.rfind('/');
    const std::string strDir = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPath.substr(0, nSlash);
    const std::string strName = nSlash == std::string::npos ? strPath : strPath.substr(nSlash + 1);
    if (strName.empty() || strName == "." || strName == "..") return failed(EINVAL);

    UniqueFd fdDir(::open(strDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) return failed(errno);
    struct stat st {};
    if (::fstatat(fdDir.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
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
        if (::unlinkat(fdDir.get(), strName.c_str(), 0) != 0 && errno != ENOENT) return failed(errno);
        r.eResult = EFreeName::kStaleRemoved;
        return r;
    }
    if (r.type == S_IFDIR) {
        // Never a recursive removal: what a user keeps in it stays theirs.
        if (::unlinkat(fdDir.get(), strName.c_str(), AT_REMOVEDIR) == 0) {
            r.eResult = EFreeName::kRemoved;
            return r;
        }
        if (errno == ENOENT) return SFreedName{};
        // Not empty, or no longer a folder: it is moved instead.
    }
    const std::string strPrefix = nSlash == std::string::npos ? "" : strPath.substr(0, nSlash + 1);
    for (int i = 0; i < kFixedNameAttempts; ++i) {
        const std::string strAside = AsideName(strName, r.type);
        if (RenameNoReplace(fdDir.get(), strName, strAside) == 0) {
            r.eResult = EFreeName::kMovedAside;
            r.strMovedTo = strPrefix + strAside;
            return r;
        }
        if (errno == ENOENT) return SFreedName{};
        if (errno != EEXIST) return failed(errno);
    }
    return failed(EEXIST);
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
