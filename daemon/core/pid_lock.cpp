#include "daemon/core/pid_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "common/process.h"
#include "common/trusted_file.h"

namespace {

// Opens and locks once more when the lock file was replaced between the open
// and the lock (an administrator removed it).
constexpr int LOCK_TRIES = 3;
// Room for any pid and a line end.
constexpr size_t PID_TEXT_MAX = 16;
constexpr std::string_view PID_SUFFIX = ".pid";
constexpr std::string_view LOCK_SUFFIX = ".lock";

// The pid a pid file names, 0 when it names none.
pid_t PidInFile(const std::string& strPath) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return 0;
    char szText[PID_TEXT_MAX] = {};
    const ssize_t n = ::pread(fd.get(), szText, sizeof szText - 1, 0);
    if (n <= 0) return 0;
    const long nPid = std::strtol(szText, nullptr, 10);
    return nPid > 0 && nPid < 0x7fffffff ? static_cast<pid_t>(nPid) : 0;
}

}  // namespace

bool RunsThisProgram(pid_t pid) {
    if (pid <= 0) return false;
    // The files themselves, not their names: a program replaced by an update
    // runs on as its old, removed file, and a program merely named alike is
    // another one.
    struct stat stOther {}, stOwn {};
    const std::string strExe = "/proc/" + std::to_string(pid) + "/exe";
    if (::stat(strExe.c_str(), &stOther) != 0 || ::stat("/proc/self/exe", &stOwn) != 0) return false;
    if (stOther.st_dev != stOwn.st_dev || stOther.st_ino != stOwn.st_ino) return false;
    // Anyone may run the program: one run by another user is not the daemon.
    return q8::AllUidsAre(pid, ::geteuid());
}

int CPidLock::Fail(EFailure failure, int nErrno, std::string strWhy) {
    m_failure = failure;
    m_nErrno = nErrno;
    m_strWhy = std::move(strWhy);
    return PID_LOCK_FAILED;
}

q8::UniqueFd CPidLock::OpenLockFolder(const std::string& strParent) {
    const std::string strFolder = (strParent == "/" ? "" : strParent) + "/" + LOCK_FOLDER;
    q8::UniqueFd parent(::open(strParent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        (void)Fail(EFailure::FOLDER, errno);
        return {};
    }
    if (::mkdirat(parent.get(), LOCK_FOLDER, LOCK_FOLDER_MODE) != 0 && errno != EEXIST) {
        (void)Fail(EFailure::FOLDER, errno);
        return {};
    }
    // Made by whoever could write the parent before this process came: what
    // is there is used only when it is a folder nobody else may change.
    q8::UniqueFd folder(::openat(parent.get(), LOCK_FOLDER, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder) {
        const int nErr = errno;
        if (nErr == ENOTDIR || nErr == ELOOP) {
            (void)Fail(EFailure::UNTRUSTED, nErr, strFolder + " is not a folder");
        } else {
            (void)Fail(EFailure::FOLDER, nErr);
        }
        return {};
    }
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) {
        (void)Fail(EFailure::FOLDER, errno);
        return {};
    }
    if (const std::string strWhy = q8::UntrustedReason(st); !strWhy.empty()) {
        (void)Fail(EFailure::UNTRUSTED, EPERM, strFolder + " is " + strWhy);
        return {};
    }
    return folder;
}

int CPidLock::Lock(const std::string& strPidPath, mode_t nPidMode) {
    m_failure = EFailure::NONE;
    m_nErrno = 0;
    m_strWhy.clear();
    m_nHolderPid = 0;
    if (m_fd) return Fail(EFailure::LOCK, EBUSY);
    m_strPath = strPidPath;
    m_nMode = nPidMode;
    m_bWritten = false;

    const size_t nSlash = strPidPath.rfind('/');
    const std::string strParent = nSlash == std::string::npos ? "." : nSlash == 0 ? "/" : strPidPath.substr(0, nSlash);
    std::string strName = nSlash == std::string::npos ? strPidPath : strPidPath.substr(nSlash + 1);
    if (strName.size() > PID_SUFFIX.size() && strName.ends_with(PID_SUFFIX)) {
        strName.resize(strName.size() - PID_SUFFIX.size());
    }
    strName += LOCK_SUFFIX;
    m_strLockPath = (strParent == "/" ? "" : strParent) + "/" + LOCK_FOLDER + "/" + strName;

    q8::UniqueFd folder = OpenLockFolder(strParent);
    if (!folder) return PID_LOCK_FAILED;
    for (int nTry = 0; nTry < LOCK_TRIES; ++nTry) {
        q8::UniqueFd fd(::openat(folder.get(), strName.c_str(),
                                 O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, LOCK_FILE_MODE));
        struct stat st {};
        if (!fd) {
            const int nErr = errno;
            if (::fstatat(folder.get(), strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
                return Fail(EFailure::UNTRUSTED, nErr, m_strLockPath + " is not a regular file");
            }
            return Fail(EFailure::OPEN, nErr);
        }
        if (::fstat(fd.get(), &st) != 0) return Fail(EFailure::STAT, errno);
        if (!S_ISREG(st.st_mode)) return Fail(EFailure::UNTRUSTED, EINVAL, m_strLockPath + " is not a regular file");
        // A lock file that others may open could be locked by them.
        std::string strWhy = q8::UntrustedReason(st);
        if (strWhy.empty() && (st.st_mode & 077) != 0) {
            char szWhy[64];
            std::snprintf(szWhy, sizeof szWhy, "open to group or others (mode %04o)",
                          static_cast<unsigned>(st.st_mode & 07777));
            strWhy = szWhy;
        }
        if (!strWhy.empty()) return Fail(EFailure::UNTRUSTED, EPERM, m_strLockPath + " is " + strWhy);
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) return Fail(EFailure::LOCK, errno);
            // Only the process's own user can hold it: a daemon runs, or is
            // starting and has not written its pid yet (the file may still
            // name a process of an earlier run, or anything else).
            const pid_t pid = PidInFile(m_strPath);
            m_nHolderPid = RunsThisProgram(pid) ? pid : 0;
            return PID_LOCK_HELD;
        }
        // The file may have been removed (and another made) after the open: a
        // lock on a name that is gone would keep nobody out.
        struct stat now {};
        if (::fstatat(folder.get(), strName.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
            now.st_ino != st.st_ino) {
            continue;
        }
        m_fd = std::move(fd);
        return PID_LOCK_OK;
    }
    return Fail(EFailure::REPLACED, 0);
}

int CPidLock::Write(std::string_view strText) {
    if (!m_fd) {
        (void)Fail(EFailure::WRITE, EBADF);
        errno = EBADF;
        return -1;
    }
    // Not truncated on open: the path may hold something that is not a
    // file, which is left as it is. O_NOFOLLOW: a link planted at the path is
    // never written through.
    q8::UniqueFd fd(::open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, m_nMode));
    struct stat st {};
    if (!fd) {
        const int nErr = errno;
        const bool bOther = ::lstat(m_strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
        (void)Fail(bOther ? EFailure::NOT_REGULAR : EFailure::OPEN, nErr);
        errno = nErr;
        return -1;
    }
    if (::fstat(fd.get(), &st) != 0) {
        (void)Fail(EFailure::STAT, errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        (void)Fail(EFailure::NOT_REGULAR, EINVAL);
        errno = EINVAL;
        return -1;
    }
    m_bWritten = true;  // ours from here on, also when the write fails
    // The mode is set again: a file created under the process's umask, or
    // left by an older run, gets the one asked for.
    if (::ftruncate(fd.get(), 0) != 0 || ::fchmod(fd.get(), m_nMode) != 0 ||
        q8::WriteAll(fd.get(), strText.data(), strText.size()) != 0) {
        const int nErr = errno;
        (void)Fail(EFailure::WRITE, nErr);
        errno = nErr;
        return -1;
    }
    return 0;
}

void CPidLock::Remove() {
    if (m_fd && m_bWritten) (void)::unlink(m_strPath.c_str());  // nothing to do about a file that is already gone
    m_bWritten = false;
    m_fd.reset();
}
