#include "daemon/msg/msg_kol_realtime_option_set.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t OFF_REALTIME_ON = 0;
constexpr size_t OFF_AUTO_RESTART = 4;
constexpr size_t OFF_CURE_OPTION = 8;
constexpr size_t OFF_RUNNING_PROCESS_CURE = 12;
constexpr size_t OFF_MOVE_QUARANTINE = 16;

}  // namespace

// Request 118: five real-time columns of the realtime row; the other nine keep
// their values. The monitor reads the row again at its next reload.
int CMsgKolRealTimeOptionSet::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();

    bool bAvailable = false;
    (void)DBAccess()->select_scan_available(bAvailable);  // a failed read leaves it false
    if (!bAvailable) {
        Q8_LOG_EVENT(LOGLV_ERROR, "RealTime SCAN NOT AVAILABLE(need update)");
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    REALTIME_CONFIG st{};
    if (DBAccess()->select_REALTIME(&st) != 0) {
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    st.realtime_on = PacketGetInt(pReq, OFF_REALTIME_ON);
    st.realtime_auto_restart = PacketGetInt(pReq, OFF_AUTO_RESTART);
    st.realtime_cure_option = PacketGetInt(pReq, OFF_CURE_OPTION);
    st.realtime_runningprocess_cure_option = PacketGetInt(pReq, OFF_RUNNING_PROCESS_CURE);
    st.realtime_move_quarantine = PacketGetInt(pReq, OFF_MOVE_QUARANTINE);
    Q8_LOG_EVENT(LOGLV_NORMAL, "realtime on : %d", st.realtime_on);
    Q8_LOG_EVENT(LOGLV_NORMAL, "realtime auto restart : %d", st.realtime_auto_restart);

    MsgReplyInt(pReq, pRep, DBAccess()->update_REALTIME(&st));
    return 0;
}
