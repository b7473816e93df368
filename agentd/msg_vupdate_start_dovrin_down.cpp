#include "agentd/agent_log.h"
#include "agentd/msg.h"
#include "common/process.h"
#include "daemon/core/config.h"

#include <pthread.h>

#include <string>
#include <vector>

namespace agent {

namespace {

// Runs the downloader and reaps it; the agent does not wait for this thread.
void* RunDownload(void* pArg) {
    auto* pArgv = static_cast<std::vector<std::string>*>(pArg);
    (void)q8::RunProcess(*pArgv);  // the resident daemon follows the progress file
    delete pArgv;
    return nullptr;
}

}  // namespace

int CMsgVupdateStartDovrinDown::Run(_packet* /*pReq*/, _packet* pRep) {
    AGENT_LOG(5, "Dovrin start (Down mode)");
    const std::string strDir = m_pConfig->GetDovrinPath();
    auto* pArgv = new std::vector<std::string>{DownloaderProgram(strDir), "-cf",
                                               DownloaderConfig(strDir), "down"};
    int nResult = 0;
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, RunDownload, pArgv);
    if (rc != 0) {
        AGENT_LOG(3, "Failed to create thread : %d", rc);
        delete pArgv;
        nResult = -1;
    } else {
        (void)pthread_detach(tid);
    }
    PacketSetReply(pRep, 45, 4);
    PacketPutInt(pRep, 0, nResult);
    return nResult;
}

int CMsgVupdateStartDovrinCopy::Run(_packet* /*pReq*/, _packet* pRep) {
    AGENT_LOG(5, "Dovrin start (Copy mode)");
    g_nRun.store(0);
    PacketSetReply(pRep, 47, 4);
    PacketPutInt(pRep, 0, 0);
    return 0;
}

}  // namespace agent
