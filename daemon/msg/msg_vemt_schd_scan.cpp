#include "daemon/msg/msg_vemt_schd_scan.h"

// Request 406: answers with its 4-byte reply body.
int CMsgVemtSchdScan::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
