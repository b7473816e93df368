#include "daemon/msg/msg_scan_restart.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

// Request 7: 0, or the scan state that refused the change.
int CMsgScanReStart::Run(_packet* pReq, _packet* pRep) {
    MsgReplyInt(pReq, pRep, Scan()->ScanReStart());
    return 0;
}
