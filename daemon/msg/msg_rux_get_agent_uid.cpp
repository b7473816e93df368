#include "daemon/msg/msg_rux_get_agent_uid.h"

#include <cstring>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t OFF_UID = 4;
constexpr int32_t REPLY_SIZE = 4 + 255;
constexpr int UID_BUFFER = 254;  // the value keeps at most 252 characters
constexpr int32_t RESULT_DB_FAILED = 16;

}  // namespace

// Request 208: the endpoint platform's agent identifier: 0 and the text, or 16
// and an empty text when the database cannot give it.
int CMsgRuxGetAgentUid::Run(_packet* pReq, _packet* pRep) {
    int32_t nResult = RESULT_DB_FAILED;
    char szUid[UID_BUFFER] = {};
    if (DBAccess() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxGetAgentUid] db is not ready");
    } else if (DBAccess()->select_RUX_INFO("AgentUid", szUid, sizeof(szUid)) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxGetAgentUid] Failed to get agent uid");
        szUid[0] = '\0';
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgRuxGetAgentUid] get agent uid : %s", szUid);
        nResult = 0;
    }
    PacketSetReply(pRep, pReq->type, REPLY_SIZE);
    PacketPutInt(pRep, 0, nResult);
    std::memcpy(pRep->body + OFF_UID, szUid, sizeof(szUid));
    return 0;
}
