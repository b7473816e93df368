#include "daemon/msg/msg_vemt_realtime.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 400: the policy manager switches real-time monitoring on or off
// (realtime_on of the realtime row; the monitor reads it at its next poll).
// The value is stored as sent and the reply is 0 even when the write failed.
int CMsgVemtRealTime::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    const int32_t nUse = PacketGetInt(pReq, 0);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtRealTime::Run] nRealTimeUse : %d", nUse);
    if (DBAccess()->update_REALTIME_ON(nUse) != 0) Q8_LOG_EVENT(LOGLV_ERROR, "update_REALTIME_ON fail");
    MsgReplyInt(pReq, pRep, 0);
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    return 0;
}
