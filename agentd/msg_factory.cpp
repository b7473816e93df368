#include "agentd/msg.h"

#include "agentd/agent_log.h"
#include "daemon/core/config.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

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
    // bounded wait, after which the copy step waits for it on its own.
    for (int nTry = 0; nTry <= nWaitSeconds * 10; ++nTry) {
        if (::flock(nFd, LOCK_EX | LOCK_NB) == 0) return nFd;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        ::usleep(100 * 1000);
    }
    (void)::close(nFd);
    return -1;
}

}  // namespace agent
