#include "common/download_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <thread>

namespace q8 {

namespace {

constexpr std::chrono::milliseconds kPollEvery{50};

std::string LockPath(const std::string& strWork, const char* szName = kDownloadLockName) {
    return strWork + "/" + szName;
}

// The lock file szName of the work folder, opened (made when missing unless
// bOpenOnly); none, errno set, when it is not a regular file of this
// process's user.
UniqueFd OpenLockFile(const std::string& strWork, const char* szName = kDownloadLockName, bool bOpenOnly = false) {
    UniqueFd fd(::open(LockPath(strWork, szName).c_str(),
                       O_RDONLY | (bOpenOnly ? 0 : O_CREAT) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
    struct stat st {};
    if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())) {
        fd.reset();
        errno = EPERM;
    }
    return fd;
}

}  // namespace

EDownloadLock TakeDownloadLock(const std::string& strWork, std::chrono::milliseconds within, UniqueFd& fdOut) {
    fdOut.reset();
    UniqueFd fd = OpenLockFile(strWork);
    if (!fd) return EDownloadLock::kFailed;
    const auto tEnd = std::chrono::steady_clock::now() + within;
    for (;;) {
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
            fdOut = std::move(fd);
            return EDownloadLock::kTaken;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) return EDownloadLock::kFailed;
        if (std::chrono::steady_clock::now() >= tEnd) return EDownloadLock::kBusy;
        std::this_thread::sleep_for(kPollEvery);
    }
}

EDownloadLock TakeFollowLock(const std::string& strWork, UniqueFd& fdOut) {
    fdOut.reset();
    UniqueFd fd = OpenLockFile(strWork, kDownloadFollowName);
    if (!fd) return EDownloadLock::kFailed;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK ? EDownloadLock::kBusy : EDownloadLock::kFailed;
    }
    fdOut = std::move(fd);
    return EDownloadLock::kTaken;
}

bool DownloadFollowed(const std::string& strWork) {
    UniqueFd fd = OpenLockFile(strWork, kDownloadFollowName, true);
    // Taken for a moment and let go with the descriptor: free, nobody follows.
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

EDownloadLock AdoptDownloadLock(const std::string& strWork, UniqueFd& fdOut) {
    fdOut.reset();
    const char* szFd = ::getenv(kDownloadLockFdEnv);
    if (szFd == nullptr) return EDownloadLock::kBusy;
    const std::string strFd(szFd);
    (void)::unsetenv(kDownloadLockFdEnv);
    int nFd = -1;
    const auto [pEnd, ec] = std::from_chars(strFd.data(), strFd.data() + strFd.size(), nFd);
    if (ec != std::errc() || pEnd != strFd.data() + strFd.size() || nFd <= STDERR_FILENO) return EDownloadLock::kBusy;
    struct stat stHeld {};
    struct stat stFile {};
    if (::fstat(nFd, &stHeld) != 0 || ::lstat(LockPath(strWork).c_str(), &stFile) != 0 || !S_ISREG(stHeld.st_mode) ||
        stHeld.st_dev != stFile.st_dev || stHeld.st_ino != stFile.st_ino) {
        return EDownloadLock::kBusy;
    }
    // The open file that holds the lock takes it again at once; another
    // holder's lock would refuse it.
    if (::flock(nFd, LOCK_EX | LOCK_NB) != 0) return EDownloadLock::kBusy;
    (void)::fcntl(nFd, F_SETFD, FD_CLOEXEC);  // nothing this process starts may hold it
    fdOut.reset(nFd);
    return EDownloadLock::kTaken;
}

}  // namespace q8
