#include "daemon/msg/msg_scan_pause.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

// Request 5: 0, or the scan state that refused the change.
int CMsgScanPause::Run(_packet* pReq, _packet* pRep) {
    MsgReplyInt(pReq, pRep, Scan()->ScanPause());
    return 0;
}
