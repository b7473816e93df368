#include "daemon/msg/msg_filemon_get_realtime_config.h"

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"

namespace {

constexpr int32_t REALTIME_CONFIG_BODY = 56;  // the 14 int32 columns of realtime row 1

}  // namespace

// Request 140: row 1 of realtime in column order. The reply has no status
// field, and 56 zero bytes would read as a row that switches everything off:
// when the row cannot be read (no database, a lock that outlasted the busy
// handler) the reply has no body at all, which the monitor takes as a failed
// read and keeps the settings it holds.
int CMsgFileMonGetRealTimeConfig::Run(_packet* pReq, _packet* pRep) {
    REALTIME_CONFIG st{};
    if (m_pDBAccess == nullptr || m_pDBAccess->select_REALTIME(&st) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgFileMonGetRealTimeConfig::Run] Failed to select_REALTIME");
        PacketSetReply(pRep, pReq->type, 0);
        return 0;
    }
    PacketSetReply(pRep, pReq->type, REALTIME_CONFIG_BODY);
    const int32_t values[] = {st.realtime_on,
                              st.realtime_auto_restart,
                              st.realtime_on_check_interval,
                              st.realtime_target,
                              st.realtime_cure_option,
                              st.realtime_runningprocess_cure_option,
                              st.realtime_auto_cure,
                              st.realtime_move_quarantine,
                              st.realtime_compress_use,
                              st.decoy_on,
                              st.decoy_cure_option,
                              st.decoy_runningprocess_cure_option,
                              st.decoy_auto_cure,
                              st.decoy_move_quarantine};
    static_assert(sizeof(values) == REALTIME_CONFIG_BODY);
    size_t nOffset = 0;
    for (int32_t n : values) {
        PacketPutInt(pRep, nOffset, n);
        nOffset += sizeof(int32_t);
    }
    return 0;
}
