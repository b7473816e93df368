#include "agentd/msg.h"

#include "agentd/agent_log.h"
#include "daemon/core/command_id.h"
#include "daemon/core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace agent {

std::atomic<int> g_nRun{0};

IMsg::IMsg() : m_pConfig(CConfig::GetInstance()), m_pLog(CLog::GetInstance()) {}

IMsg* CMsgFactory::Create(int nType) {
    switch (nType) {
        case 45: return new CMsgVupdateStartDovrinDown();
        case 47: return new CMsgVupdateStartDovrinCopy();
        default: return nullptr;
    }
}

std::string DownloaderProgram(const std::string& strDownloaderDir) {
    return strDownloaderDir + "/bin/dovrin";
}

std::string DownloaderConfig(const std::string& strDownloaderDir) {
    return strDownloaderDir + "/conf/q8md_update.conf";
}

std::string DownloaderWork(const std::string& strDownloaderDir) { return strDownloaderDir + "/tmp"; }

int HoldDownloaderWork(const std::string& strWork, int nWaitSeconds) {
    const int nFd = ::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (nFd < 0) return -1;
    // Polled, not a blocking flock: a holder that never lets go costs a
    // bounded wait.
    int nErr = EWOULDBLOCK;
    for (int nTry = 0; nTry <= nWaitSeconds * 10; ++nTry) {
        if (::flock(nFd, LOCK_EX | LOCK_NB) == 0) return nFd;
        nErr = errno == EINTR ? EWOULDBLOCK : errno;
        if (nErr != EWOULDBLOCK) break;
        ::usleep(100 * 1000);
    }
    (void)::close(nFd);
    errno = nErr;
    return -1;
}

int g_nCopyLock = -1;

void ReleaseCopy() {
    if (g_nCopyLock >= 0) (void)::close(g_nCopyLock);  // the lock goes with its last descriptor
    g_nCopyLock = -1;
}

bool MarkHandOver(std::string& strWhy) {
    if (g_nCopyLock < 0) {
        strWhy = "no copy step is taken";
        return false;
    }
    // Below the locked folder's own descriptor: the folder the lock is on.
    const int nFd = ::openat(g_nCopyLock, DOVRIN_COPY_REQUESTED_NAME, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (nFd >= 0 && ::close(nFd) == 0 && ::fsync(g_nCopyLock) == 0) return true;
    strWhy = std::string("the mark ") + DOVRIN_COPY_REQUESTED_NAME + " cannot be written into the downloader's work folder (" +
             std::strerror(errno) + ")";
    // None left behind: a mark says a copy step was handed over.
    if (::unlinkat(g_nCopyLock, DOVRIN_COPY_REQUESTED_NAME, 0) == 0) (void)::fsync(g_nCopyLock);
    return false;
}

int TakeCopy(const std::string& strDir, std::string& strWhy) {
    ReleaseCopy();
    // What the hand-over runs: a copy step that could not start after the
    // service was stopped would leave it stopped with nothing installed.
    const std::string strProgram = DownloaderProgram(strDir);
    struct stat st {};
    if (::stat(strProgram.c_str(), &st) != 0) {
        strWhy = "the downloader " + strProgram + " cannot be run (" + std::strerror(errno) + ")";
        return -1;
    }
    if (!S_ISREG(st.st_mode) || ::access(strProgram.c_str(), X_OK) != 0) {
        strWhy = "the downloader " + strProgram + " is no program that can be run";
        return -1;
    }
    const std::string strConfig = DownloaderConfig(strDir);
    if (::stat(strConfig.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        strWhy = "the downloader's settings " + strConfig + " are missing";
        return -1;
    }
    const std::string strWork = DownloaderWork(strDir);
    const int nFd = HoldDownloaderWork(strWork, kCopyLockWaitSeconds);
    if (nFd < 0) {
        strWhy = errno == EWOULDBLOCK
                     ? "the downloader's work folder " + strWork + " stayed locked for " +
                           std::to_string(kCopyLockWaitSeconds) + " s (a download, a start or another copy step holds it)"
                     : "the downloader's work folder " + strWork + " cannot be locked (" + std::strerror(errno) + ")";
        return -1;
    }
    g_nCopyLock = nFd;
    return 0;
}

}  // namespace agent
