#include "daemon/msg/msg_vupdate_stop.h"

// Request 33: answers with its 4-byte reply body.
int CMsgVUpdateStop::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
