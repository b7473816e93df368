#include "daemon/msg/msg_manager_change_server_info.h"

#include "common/unique_fd.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/port_check.h"
#include "daemon/core/proc_util.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

constexpr const char* RESTART_TOOL = "/tools/restart";
constexpr int32_t CHANGE_PORT_FAILED = -1;
constexpr int32_t CHANGE_PORT_RESTRICTED = -2;

// 0 when nothing holds nPort on any IPv4 address, else CHANGE_PORT_FAILED.
int32_t TestBind(int nPort) {
    q8::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "Socket Failed [%d]", errno);
        return CHANGE_PORT_FAILED;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(nPort));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "Bind Failed [%d]", nPort);
        return CHANGE_PORT_FAILED;
    }
    return 0;
}

int32_t Reply(_packet* pReq, _packet* pRep, int32_t nResult) {
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, nResult);
    return nResult;
}

}  // namespace

// Request 43: checks a new service port and hands the change to the restart
// tool, which runs on its own; the daemon does not wait for it.
int CMsgManagerChangeServerInfo::Run(_packet* pReq, _packet* pRep) {
    const int32_t nWebSecurity = PacketGetInt(pReq, 0);
    const int32_t nPort = PacketGetInt(pReq, 4);
    CConfig* pConfig = Config();
    const std::string strInstall = pConfig != nullptr ? pConfig->GetInstallPath() : "";
    const std::string strTool = strInstall + RESTART_TOOL;
    Q8_LOG_EVENT(LOGLV_DEBUG, "Start Restart [%s]", strTool.c_str());
    Q8_LOG_EVENT(LOGLV_DEBUG, "nWebSecurity [%d]", nWebSecurity);

    std::string strPort = "0";  // 0 or less keeps the port
    if (nPort > 0) {
        if (CheckServerPort(nPort) != PORT_OK) {
            Q8_LOG_EVENT(LOGLV_DEBUG, "It is a restricted port [%d]", nPort);
            return Reply(pReq, pRep, CHANGE_PORT_RESTRICTED);
        }
        if (TestBind(nPort) != 0) return Reply(pReq, pRep, CHANGE_PORT_FAILED);
        Q8_LOG_EVENT(LOGLV_NORMAL, "Change Port [%d]", nPort);
        strPort = std::to_string(nPort);
    }
    // No shell between the settings and the tool; the child is reaped by a
    // thread of its own.
    const std::vector<std::string> argv{strTool, strInstall, std::to_string(nWebSecurity), strPort, "0"};
    const int nError = strInstall.empty() ? ENOENT : spawn_shell(argv);
    if (nError != 0) {
        // A tool that never ran changes nothing: the client must not read success.
        Q8_LOG_EVENT(LOGLV_ERROR, "Restart [%s] could not be started (%d)", strTool.c_str(), nError);
        return Reply(pReq, pRep, CHANGE_PORT_FAILED);
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "Restart [%s]", strTool.c_str());
    return Reply(pReq, pRep, 0);
}
