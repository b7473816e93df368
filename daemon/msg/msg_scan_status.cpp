#include "daemon/msg/msg_scan_status.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

// Request 11: the job kind and the scan state.
int CMsgScanStatus::Run(_packet* pReq, _packet* pRep) {
    CScan* pScan = Scan();
    MsgReplyList(pReq, pRep, {pScan->GetScanType(), pScan->GetStatus()}, {});
    return 0;
}
