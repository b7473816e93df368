#include "daemon/msg/msg_cure_start.h"

// Request 17: answers with its 4-byte reply body.
int CMsgCureStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
