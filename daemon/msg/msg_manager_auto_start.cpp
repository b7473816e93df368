#include "daemon/msg/msg_manager_auto_start.h"

// Request 41: answers with its 4-byte reply body.
int CMsgManagerAutoStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
