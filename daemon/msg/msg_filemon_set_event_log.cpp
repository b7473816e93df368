#include "daemon/msg/msg_filemon_set_event_log.h"

#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 146: one event row of the daemon's event table, stamped with the
// current time. An index outside the table writes nothing and answers -1;
// otherwise the answer is 0 whatever the database did (its failures are logged
// there).
int CMsgFileMonSetEventLog::Run(_packet* pReq, _packet* pRep) {
    const int32_t nIndex = PacketGetInt(pReq, 0);
    stLogEvent stEvent{};
    if (!CLog::GetEvent(nIndex, 0, stEvent)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Event index out of range : %d", nIndex);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    CLog* pLog = m_pLog != nullptr ? m_pLog : CLog::GetInstance();
    (void)pLog->Event(nIndex, {});
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
