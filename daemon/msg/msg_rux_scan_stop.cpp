#include "daemon/msg/msg_rux_scan_stop.h"

// Request 212: answers with its 4-byte reply body.
int CMsgRuxScanStop::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
