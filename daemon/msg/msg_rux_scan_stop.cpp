#include "daemon/msg/msg_rux_scan_stop.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"

// Request 212: the endpoint platform stops a running or paused scan (state 18,
// stopped by the server); the reply is the scan state after the call.
int CMsgRuxScanStop::Run(_packet* pReq, _packet* pRep) {
    (void)CScanCount::GetInstance()->ScanCountStop();  // idle when nothing is counted
    MsgReplyInt(pReq, pRep, Scan()->ScanStopServer());
    return 0;
}
