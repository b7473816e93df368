#include "daemon/msg/msg_vemt_realtime.h"

// Request 400: answers with its 4-byte reply body.
int CMsgVemtRealTime::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
