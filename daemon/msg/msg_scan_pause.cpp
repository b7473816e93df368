#include "daemon/msg/msg_scan_pause.h"

// Request 5: answers with its 4-byte reply body.
int CMsgScanPause::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
