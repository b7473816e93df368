#include "daemon/core/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/io.h"

namespace {

// Opens and locks once more when the file was replaced between the open and
// the lock (a daemon that was ending removed it).
constexpr int LOCK_TRIES = 3;
// Room for any pid and a line end.
constexpr size_t PID_TEXT_MAX = 16;

pid_t PidInFile(int nFd) {
    char szText[PID_TEXT_MAX] = {};
    const ssize_t n = ::pread(nFd, szText, sizeof szText - 1, 0);
    if (n <= 0) return 0;
    const long nPid = std::strtol(szText, nullptr, 10);
    return nPid > 0 && nPid < 0x7fffffff ? static_cast<pid_t>(nPid) : 0;
}

}  // namespace

int CPidLock::Fail(EFailure failure, int nErrno) {
    m_failure = failure;
    m_nErrno = nErrno;
    return PID_LOCK_FAILED;
}

int CPidLock::Lock(const std::string& strPath, mode_t nMode) {
    m_failure = EFailure::NONE;
    m_nErrno = 0;
    m_nHolderPid = 0;
    if (m_fd) return Fail(EFailure::LOCK, EBUSY);
    m_strPath = strPath;
    m_nMode = nMode;
    for (int nTry = 0; nTry < LOCK_TRIES; ++nTry) {
        // Not truncated on open: the file may be a running daemon's.
        // O_NOFOLLOW: a link planted at the path is never written through.
        q8::UniqueFd fd(::open(strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, nMode));
        struct stat st {};
        if (!fd) {
            const int nErr = errno;
            if (::lstat(strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return Fail(EFailure::NOT_REGULAR, nErr);
            return Fail(EFailure::OPEN, nErr);
        }
        if (::fstat(fd.get(), &st) != 0) return Fail(EFailure::STAT, errno);
        if (!S_ISREG(st.st_mode)) return Fail(EFailure::NOT_REGULAR, EINVAL);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return Fail(EFailure::LOCK, errno);
            m_nHolderPid = PidInFile(fd.get());
            return PID_LOCK_HELD;
        }
        // The file may have been removed (and another made) after the open: a
        // lock on a name that is gone would keep nobody out.
        struct stat now {};
        if (::lstat(strPath.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        m_fd = std::move(fd);
        return PID_LOCK_OK;
    }
    return Fail(EFailure::REPLACED, 0);
}

int CPidLock::Write(std::string_view strText) {
    if (!m_fd) {
        errno = EBADF;
        return -1;
    }
    if (::ftruncate(m_fd.get(), 0) != 0 || ::fchmod(m_fd.get(), m_nMode) != 0) return -1;
    if (::lseek(m_fd.get(), 0, SEEK_SET) != 0) return -1;
    return q8::WriteAll(m_fd.get(), strText.data(), strText.size());
}

void CPidLock::Remove() {
    if (m_fd) (void)::unlink(m_strPath.c_str());  // nothing to do about a file that is already gone
    m_fd.reset();
}
