#include "daemon/msg/msg_scan_result.h"

// Request 13: answers with its 12-byte reply body.
int CMsgScanResult::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 12);
    return 0;
}
