#include "daemon/msg/msg_rux_set_agent_uid.h"

#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

// Request 208 gives back at most this many characters; a longer identifier
// would come back cut, so it is not stored.
constexpr size_t UID_MAX = 252;
constexpr int32_t RESULT_DB_FAILED = 16;

}  // namespace

// Request 210: stores the endpoint platform's agent identifier (an empty text
// too): 0, or 16 when it is not stored.
int CMsgRuxSetAgentUid::Run(_packet* pReq, _packet* pRep) {
    const std::string strUid = MsgBodyText(pReq, 0);
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgRuxSetAgentUid] set agent uid : %s", strUid.c_str());
    int32_t nResult = 0;
    if (DBAccess() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetAgentUid] db is not ready");
        nResult = RESULT_DB_FAILED;
    } else if (strUid.size() > UID_MAX) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetAgentUid] agent uid longer than %zu", UID_MAX);
        nResult = RESULT_DB_FAILED;
    } else if (DBAccess()->replace_RUX_INFO("AgentUid", strUid.c_str()) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetAgentUid] update_AGENTUID fail : %s", strUid.c_str());
        nResult = RESULT_DB_FAILED;
    }
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
