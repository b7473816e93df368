#include "agentd/msg.h"

#include "agentd/agent_log.h"
#include "daemon/core/config.h"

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

}  // namespace agent
