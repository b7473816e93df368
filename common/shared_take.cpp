#include "common/shared_take.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/file_extents.h"
#include "common/safe_path_walk.h"

namespace q8 {

namespace {

const char* TypeText(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFDIR: return "a folder";
        case S_IFLNK: return "a symbolic link";
        case S_IFIFO: return "a FIFO";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
    }
    return "an entry of unknown type";
}

std::string ErrnoText(const char* szWhat, int nErr) { return std::string(szWhat) + ": " + std::strerror(nErr); }

}  // namespace

std::string DescribeSharedEntry(const struct stat& st) {
    std::string s = std::string(TypeText(st.st_mode)) + " of uid " + std::to_string(st.st_uid);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) s += " with " + std::to_string(st.st_nlink) + " names";
    return s;
}

int CSharedFolder::Open(const std::string& strPath, std::string& strWhy) {
    m_fd.reset();
    m_bRootsAlone = false;
    m_strPath = strPath;
    SPathWalkStop stop;
    // Root's alone first; a folder that is not is opened again as a shared one,
    // by a walk of its own, so each descriptor is what its own checks saw.
    if (strPath.size() > 0 && strPath[0] == '/' && OpenPrivateFolder(strPath, m_fd, &stop) == EPathWalk::kOk) {
        m_bRootsAlone = true;
        return 0;
    }
    const EPathWalk e = OpenFolderRefusingUserLinks(strPath, m_fd, &stop);
    if (e == EPathWalk::kOk) return 0;
    strWhy = stop.Text();
    switch (e) {
        case EPathWalk::kMissing: return ENOENT;
        case EPathWalk::kNotFolder: return ENOTDIR;
        case EPathWalk::kUserLink:
        case EPathWalk::kTooManyLinks: return ELOOP;
        case EPathWalk::kBadPath: return EINVAL;
        default: return stop.nErrno != 0 ? stop.nErrno : EIO;
    }
}

bool CSharedFolder::List(const char* szPattern, std::vector<std::string>& vecNames) const {
    vecNames.clear();
    // A descriptor of its own for the listing: closedir closes it, and the
    // folder's offset is not shared with m_fd.
    const int fdList = ::openat(m_fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fdList < 0) return false;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fdList), ::closedir);
    if (!dir) {
        const int nErr = errno;
        (void)::close(fdList);  // fdopendir failed: the descriptor is still ours
        errno = nErr;
        return false;
    }
    errno = 0;
    while (const struct dirent* pEnt = ::readdir(dir.get())) {
        const std::string strName = pEnt->d_name;
        if (strName != "." && strName != ".." && ::fnmatch(szPattern, strName.c_str(), FNM_PERIOD) == 0) {
            vecNames.push_back(strName);
        }
        errno = 0;
    }
    if (errno != 0) return false;
    std::sort(vecNames.begin(), vecNames.end());
    return true;
}

ETakeEntry CSharedFolder::OpenEntry(const std::string& strName, UniqueFd& fdOut, struct stat& st,
                                    std::string& strWhy) const {
    fdOut.reset();
    if (strName.empty() || strName == "." || strName == ".." || strName.find('/') != std::string::npos) {
        strWhy = "not a name in the folder";
        return ETakeEntry::kRefused;
    }
    // A first look keeps a FIFO or a device from being opened at all (an open
    // can have effects of its own); the decision is made on the descriptor.
    if (::fstatat(m_fd.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return ETakeEntry::kMissing;
        strWhy = ErrnoText("cannot be examined", errno);
        return ETakeEntry::kFailed;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = DescribeSharedEntry(st);
        return ETakeEntry::kRefused;
    }
    UniqueFd fd(::openat(m_fd.get(), strName.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int nErr = errno;
        if (nErr == ENOENT) return ETakeEntry::kMissing;
        // Swapped for a link since the first look.
        if (nErr == ELOOP && ::fstatat(m_fd.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            strWhy = DescribeSharedEntry(st);
            return ETakeEntry::kRefused;
        }
        strWhy = ErrnoText("cannot be opened", nErr);
        return ETakeEntry::kFailed;
    }
    if (::fstat(fd.get(), &st) != 0) {
        strWhy = ErrnoText("cannot be examined", errno);
        return ETakeEntry::kFailed;
    }
    const bool bFile = S_ISREG(st.st_mode);
    if (!bFile || (!m_bRootsAlone && (st.st_uid != ::geteuid() || st.st_nlink != 1))) {
        strWhy = DescribeSharedEntry(st);
        return ETakeEntry::kRefused;
    }
    fdOut = std::move(fd);
    return ETakeEntry::kTaken;
}

bool IsRootsAloneFolder(const std::string& strPath, std::string& strWhy) {
    UniqueFd fd;
    SPathWalkStop stop;
    if (OpenPrivateFolder(strPath, fd, &stop) == EPathWalk::kOk) return true;
    strWhy = stop.Text();
    return false;
}

int CopyTakenFile(int fdSrc, const struct stat& st, int fdDestDir, const std::string& strName, uint64_t& nBytes) {
    nBytes = 0;
    if (!S_ISREG(st.st_mode) || st.st_size < 0) return EINVAL;
    const uint64_t nSize = static_cast<uint64_t>(st.st_size);
    SWriteRoom room;
    if (!WriteRoomFor(st, fdDestDir, room)) return errno;
    uint64_t nData = 0, nStretches = 0;
    if (!DataInRange(fdSrc, 0, nSize, nData, nStretches)) return errno != 0 ? errno : EIO;
    if (nData > room.limit) return nData > room.allocated + kWriteGrowthMargin ? EFBIG : ENOSPC;

    UniqueFd fdDest(::openat(fdDestDir, strName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fdDest) return errno;
    int nErr = 0;
    // The copy stops where the source's data would pass its limit: a file that
    // gained data since it was measured is not copied on without end.
    const bool bCopied = ForEachData(fdSrc, 0, nSize, [&](uint64_t begin, uint64_t end) {
        if (nBytes + (end - begin) > room.limit) {
            nErr = EFBIG;
            return false;
        }
        if (!CopyBytes(fdSrc, begin, fdDest.get(), begin, end - begin, false)) {
            nErr = errno != 0 ? errno : EIO;
            return false;
        }
        nBytes += end - begin;
        return true;
    });
    if (!bCopied && nErr == 0) nErr = errno != 0 ? errno : EIO;
    // The size as measured: a hole at the end is kept as one.
    if (nErr == 0 && ::ftruncate(fdDest.get(), static_cast<off_t>(nSize)) != 0) nErr = errno;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (nErr == 0 && ::fchmod(fdDest.get(), st.st_mode & 0777) != 0) nErr = errno;
    if (nErr == 0) (void)::futimens(fdDest.get(), times);  // times are only a courtesy to the reader
    if (nErr != 0) {
        fdDest.reset();
        (void)::unlinkat(fdDestDir, strName.c_str(), 0);  // the copy is ours: no partial copy stays
        nBytes = 0;
        return nErr;
    }
    return 0;
}

}  // namespace q8
