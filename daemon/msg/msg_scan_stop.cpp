#include "daemon/msg/msg_scan_stop.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"

// Request 3: 0, or the scan state that refused the change.
int CMsgScanStop::Run(_packet* pReq, _packet* pRep) {
    const int nResult = Scan()->ScanStop();
    (void)CScanCount::GetInstance()->ScanCountStop();
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
