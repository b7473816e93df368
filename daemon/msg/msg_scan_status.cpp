#include "daemon/msg/msg_scan_status.h"

// Request 11: answers with its 8-byte reply body.
int CMsgScanStatus::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 8);
    return 0;
}
