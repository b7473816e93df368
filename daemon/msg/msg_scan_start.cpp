#include "daemon/msg/msg_scan_start.h"

// Request 1: answers with its 4-byte reply body.
int CMsgScanStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
