#include "daemon/msg/msg_rux_rearrange_reserve_scan.h"

// Request 224: answers with its 4-byte reply body.
int CMsgRuxRearrangeReserveScan::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
