#include "agentd/agent_log.h"
#include "agentd/msg.h"
#include "common/download_lock.h"
#include "common/process.h"
#include "daemon/core/command_id.h"
#include "daemon/core/config.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace agent {

namespace {

// A download's request: the downloader's command and the download lock taken
// for it (none when it could not be made: the downloader then takes it itself).
struct SDownload {
    std::vector<std::string> argv;
    q8::UniqueFd lock;
};

// A preparation of the resident daemon holds the download lock for a moment
// while it clears the last run's files: it is waited for this long.
constexpr std::chrono::milliseconds kDownloadLockWait{2000};

// Runs the downloader, handing it the download lock, and reaps it; the agent
// does not wait for this thread.
void* RunDownload(void* pArg) {
    auto* pDownload = static_cast<SDownload*>(pArg);
    pid_t pid = -1;
    if (pDownload->lock) {
        pid = q8::SpawnProcessHanding(pDownload->argv, pDownload->lock.get(), q8::kDownloadLockHandedFd,
                                      std::string(q8::kDownloadLockFdEnv) + "=" +
                                          std::to_string(q8::kDownloadLockHandedFd));
    } else {
        pid = q8::SpawnProcess(pDownload->argv);
    }
    // The downloader holds the lock from here on, for as long as it runs.
    pDownload->lock.reset();
    if (pid < 0) {
        AGENT_LOG(3, "the downloader cannot be started (%d)", errno);
    } else {
        (void)q8::WaitProcess(pid);  // the resident daemon follows the progress file
    }
    delete pDownload;
    return nullptr;
}

}  // namespace

int CMsgVupdateStartDovrinDown::Run(_packet* /*pReq*/, _packet* pRep) {
    AGENT_LOG(5, "Dovrin start (Down mode)");
    const std::string strDir = m_pConfig->GetDovrinPath();
    auto* pDownload = new SDownload{{DownloaderProgram(strDir), "-cf", DownloaderConfig(strDir), "down"}, {}};
    int nResult = 0;
    // One download at a time: taken here, before the downloader starts, so
    // that no download run by hand meanwhile becomes the one the resident
    // daemon follows.
    switch (q8::TakeDownloadLock(DownloaderWork(strDir), kDownloadLockWait, pDownload->lock)) {
        case q8::EDownloadLock::kTaken: break;
        case q8::EDownloadLock::kBusy:
            AGENT_LOG(3, "a download runs already (it holds %s/%s): no downloader is started",
                      DownloaderWork(strDir).c_str(), q8::kDownloadLockName);
            nResult = q8::kDownloadRunsReply;
            break;
        case q8::EDownloadLock::kFailed:
            AGENT_LOG(3, "the download lock %s/%s cannot be taken (%d): the downloader takes it itself",
                      DownloaderWork(strDir).c_str(), q8::kDownloadLockName, errno);
            break;
    }
    pthread_t tid;
    if (nResult != 0) {
        delete pDownload;
    } else if (const int rc = pthread_create(&tid, nullptr, RunDownload, pDownload); rc != 0) {
        AGENT_LOG(3, "Failed to create thread : %d", rc);
        delete pDownload;
        nResult = -1;
    } else {
        (void)pthread_detach(tid);
    }
    PacketSetReply(pRep, 45, 4);
    PacketPutInt(pRep, 0, nResult);
    return nResult;
}

int CMsgVupdateStartDovrinCopy::Run(_packet* pReq, _packet* pRep) {
    // A go with no copy step taken on its connection (or any other body) is
    // no request for one: it is refused, and nothing is taken.
    std::string strWhy;
    int nResult = -1;
    if (pReq->size != 0) {
        strWhy = "a request 47 with a body is no request for a copy step";
    } else {
        AGENT_LOG(5, "Dovrin start (Copy mode)");
        nResult = TakeCopy(m_pConfig->GetDovrinPath(), strWhy);
    }
    if (nResult == 0) {
        AGENT_LOG(5, "the copy step is taken (the downloader's work folder is locked for it): waiting for q8mdd's go");
    } else {
        AGENT_LOG(3, "the copy step is not taken: %s", strWhy.c_str());
    }
    // The why follows the result, ended by a NUL, for the resident daemon's log.
    const size_t nWhy = std::min(strWhy.size(), AGENT_COPY_WHY_MAX - 1);
    PacketSetReply(pRep, 47, static_cast<int32_t>(4 + (nWhy > 0 ? nWhy + 1 : 0)));
    PacketPutInt(pRep, 0, nResult);
    if (nWhy > 0) std::memcpy(pRep->body + 4, strWhy.data(), nWhy);
    return nResult;
}

}  // namespace agent
