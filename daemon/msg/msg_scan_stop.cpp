#include "daemon/msg/msg_scan_stop.h"

// Request 3: answers with its 4-byte reply body.
int CMsgScanStop::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
