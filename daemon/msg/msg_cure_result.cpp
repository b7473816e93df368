#include "daemon/msg/msg_cure_result.h"

// Request 21: answers with its 4-byte reply body.
int CMsgCureResult::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
