#include "daemon/msg/msg_rux_set_hw_info.h"

#include <algorithm>
#include <cstring>

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr int32_t RESULT_DB_FAILED = 16;

}  // namespace

// Request 216: stores the hardware record in the rux_info rows the start-up
// patch made (only OsPlatform, OsName, HostName and AgentHwHash unless the
// platform is Linux). Bytes past the received size read as zero; each field
// ends at its first zero byte or its width.
int CMsgRuxSetHwInfo::Run(_packet* pReq, _packet* pRep) {
    stRuxSetHwInfoReq st{};
    std::memcpy(&st, pReq->body, std::min(MsgBodySize(pReq), sizeof(st)));
    int32_t nResult = 0;
    if (DBAccess() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "db is not ready");
        nResult = RESULT_DB_FAILED;
    } else if (DBAccess()->update_RUX_INFO(&st) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "update_RUX_INFO failed");
        nResult = RESULT_DB_FAILED;
    }
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
