#include "daemon/msg/msg_scan_stop.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

// Request 3: 0, or the scan state that refused the change.
int CMsgScanStop::Run(_packet* pReq, _packet* pRep) {
    MsgReplyInt(pReq, pRep, Scan()->ScanStop());
    return 0;
}
