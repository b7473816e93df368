#include "daemon/msg/msg_vemt_update.h"

// Request 404: answers with its 4-byte reply body.
int CMsgVemtUpdate::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
