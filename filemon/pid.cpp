#include "filemon/pid.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/io.h"
#include "filemon/logger.h"

namespace fbmon {
namespace {

// Opens and locks once more when the file was replaced between the open and
// the lock (a monitor that was ending removed it).
constexpr int kLockTries = 3;

pid_t PidInFile(int nFd) {
    char szText[12] = {};
    const ssize_t n = pread(nFd, szText, sizeof szText - 1, 0);
    if (n <= 0) return 0;
    const long nPid = std::strtol(szText, nullptr, 10);
    return nPid > 0 && nPid < 0x7fffffff ? static_cast<pid_t>(nPid) : 0;
}

}  // namespace

CPid* CPid::GetInstance() {
    static CPid pid;
    return &pid;
}

CPid::CPid() : m_nPid(getpid()) { std::snprintf(m_szPid, sizeof m_szPid, "%d\n", static_cast<int>(m_nPid)); }

CPid::~CPid() {
    m_nPid = -1;
    m_bCreated = false;
}

int CPid::CreatePidFile(const char* szName) {
    if (m_bCreated) {
        FB_LOG(3, "[CPid::CreatePidFile] Already Created : %s", m_strPath.c_str());
        return -1;
    }
    m_strPath = m_strFolder + szName + ".pid";
    for (int nTry = 0; nTry < kLockTries; ++nTry) {
        // Not truncated on open: the file may be a running monitor's. O_NOFOLLOW:
        // a link planted at the path is never written through.
        q8::UniqueFd fd(open(m_strPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        struct stat st {};
        if (!fd) {
            const int nErr = errno;
            if (lstat(m_strPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
                FB_LOG(3, "[MakePid]  pid-file exists and isn't regular file");
            } else {
                FB_LOG(3, "[CPid::CreatePidFile] opening file failed (%d)", nErr);
            }
            return -1;
        }
        if (fstat(fd.get(), &st) != 0) {
            FB_LOG(3, "[CPid::CreatePidFile] stating existing pid-file failed (%d)", errno);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            FB_LOG(3, "[MakePid]  pid-file exists and isn't regular file");
            return -1;
        }
        if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK) {
                FB_LOG(3, "[CPid::CreatePidFile] lock failed (%d)", errno);
                return -1;
            }
            m_nRunningPid = PidInFile(fd.get());
            FB_LOG(3, "[CPid::CreatePidFile] %s is locked by a running process (pid %d)", m_strPath.c_str(),
                   static_cast<int>(m_nRunningPid));
            return PID_ALREADY_RUNNING;
        }
        struct stat now {};
        if (lstat(m_strPath.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) continue;
        const size_t nLength = std::strlen(m_szPid);
        if (ftruncate(fd.get(), 0) != 0 || q8::WriteAll(fd.get(), m_szPid, nLength) != 0) {
            FB_LOG(3, "[CPid::CreatePidFile] write unfinished");
            return -1;
        }
        FB_LOG(5, "[CPid::CreatePidFile] Pid Write Success : %s", m_szPid);
        m_lockFd = std::move(fd);
        m_bCreated = true;
        return 0;
    }
    FB_LOG(3, "[CPid::CreatePidFile] %s keeps being replaced", m_strPath.c_str());
    return -1;
}

void CPid::DeletePidFile() {
    // Removed while still locked, so no other monitor takes over a file that
    // is about to go.
    if (!m_strPath.empty() && m_bCreated && unlink(m_strPath.c_str()) != 0)
        FB_LOG(3, "[CPid::DeletePidFile] unlink failed (%d)", errno);
    m_lockFd.reset();
    m_bCreated = false;
    m_strPath.clear();
}

}  // namespace fbmon
