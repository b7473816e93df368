#include "daemon/msg/msg_vemt_advance.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 402: the closed-network setting of the policy manager; cloud
// scanning is off while the network is closed and on otherwise. Any other
// value changes nothing. The reply is 0 in every case.
int CMsgVemtAdvance::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    const int32_t nClosed = PacketGetInt(pReq, 0);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtAdvance::Run] nClosedNetworkUse : %d", nClosed);
    if (nClosed == 0 || nClosed == 1) {
        if (DBAccess()->replace_SCAN_OPTION_ADV("closed_network_use", nClosed == 1 ? "1" : "0") != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "replace_SCAN_OPTION_ADV for 'closed_network_use' fail");
        if (DBAccess()->replace_SCAN_OPTION_ADV("cloud_scan_use", nClosed == 1 ? "0" : "1") != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "replace_SCAN_OPTION_ADV for 'cloud_scan_use' fail");
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "unsupported type to replace_SCAN_OPTION_ADV for 'cloud_scan_use' (%d)", nClosed);
    }
    MsgReplyInt(pReq, pRep, 0);
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    return 0;
}
