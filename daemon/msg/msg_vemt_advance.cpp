#include "daemon/msg/msg_vemt_advance.h"

// Request 402: answers with its 4-byte reply body.
int CMsgVemtAdvance::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
