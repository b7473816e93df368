#include "daemon/msg/msg_filemon_set_realtime_state.h"

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 154: the monitor's new realtime_on value written into row 1 of
// realtime. The answer is 0 once the row was read, whatever the write gave;
// the read's own result when it failed; -1 without a database.
int CMsgFileMonSetRealTimeState::Run(_packet* pReq, _packet* pRep) {
    const int32_t nValue = PacketGetInt(pReq, 0);
    if (m_pDBAccess == nullptr) {
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    REALTIME_CONFIG st{};
    const int nRead = m_pDBAccess->select_REALTIME(&st);
    if (nRead != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to select_REALTIME");
        MsgReplyInt(pReq, pRep, nRead);
        return 0;
    }
    st.realtime_on = nValue;
    if (m_pDBAccess->update_REALTIME(&st) != 0) Q8_LOG_EVENT(LOGLV_ERROR, "Failed to update_REALTIME");
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
