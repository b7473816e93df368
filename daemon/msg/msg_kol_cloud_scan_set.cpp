/*
 * Turns the console's closed-network and cloud-scan switches into two scan_option_adv values.
 * Request 124 writes only these, and the wider settings handler calls KolWriteCloudSwitches too.
 */
#include "daemon/msg/msg_kol_cloud_scan_set.h"

#include <map>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t OFF_CLOSED_NETWORK_USE = 0;
constexpr size_t OFF_CLOUD_SCAN_USE = 4;

}  // namespace

int KolWriteCloudSwitches(CDBAccess* pDB, int32_t nClosedNetworkUse, int32_t nCloudScanUse) {
    const bool bClosed = nClosedNetworkUse == 1;
    // A closed network forces cloud scanning off: (1, 1) stores "1" and "0", (0, 1) stores "0" and
    // "1", and a value such as 2 counts as off.
    const bool bCloud = !bClosed && nCloudScanUse == 1;
    const std::map<std::string, std::string> values = {
        {"closed_network_use", bClosed ? "1" : "0"},
        {"cloud_scan_use", bCloud ? "1" : "0"},
    };
    return pDB->replace_SCAN_OPTION_ADV_all(values);
}

// Request 124: the console's closed-network and cloud-scan switches. The
// console is told 0 whatever the write answered.
int CMsgKolCloudScanSet::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_DEBUG, "%s", "");  // the method tag alone
    (void)KolWriteCloudSwitches(DBAccess(), PacketGetInt(pReq, OFF_CLOSED_NETWORK_USE),
                                PacketGetInt(pReq, OFF_CLOUD_SCAN_USE));
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
