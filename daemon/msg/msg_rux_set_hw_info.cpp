#include "daemon/msg/msg_rux_set_hw_info.h"

// Request 216: answers with its 4-byte reply body.
int CMsgRuxSetHwInfo::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
