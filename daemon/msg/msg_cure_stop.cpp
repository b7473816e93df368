#include "daemon/msg/msg_cure_stop.h"

// Request 19: answers with its 4-byte reply body.
int CMsgCureStop::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
