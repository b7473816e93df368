#include "daemon/msg/msg_config_update_proxy_set.h"

#include <string>

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t OFF_USE = 0;
constexpr size_t OFF_PORT = 4;
constexpr size_t OFF_SERVER = 8;
constexpr size_t SERVER_FIELD_CHARS = 511;  // a 512-byte field

}  // namespace

// Request 130: the update proxy (UpdateProxyON, UpdateProxyServer and
// UpdateProxyPort of the daemon configuration). CConfig checks the values
// (with use 1: server length and port 1 to 65534) and refuses a value that is
// not one line; its result is the reply.
int CMsgConfigUpdateProxySet::Run(_packet* pReq, _packet* pRep) {
    const int32_t nUse = PacketGetInt(pReq, OFF_USE);
    const int32_t nPort = PacketGetInt(pReq, OFF_PORT);
    const std::string strServer = MsgBodyText(pReq, OFF_SERVER, SERVER_FIELD_CHARS);
    if (Config() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "failed to get instance for Config");
        MsgReplyInt(pReq, pRep, CONF_ERR_NO_CONFIG);
        return 0;
    }
    MsgReplyInt(pReq, pRep, Config()->SetProxyUse(nUse, strServer.c_str(), nPort));
    return 0;
}
