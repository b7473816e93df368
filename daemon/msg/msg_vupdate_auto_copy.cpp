#include "daemon/msg/msg_vupdate_auto_copy.h"

// Request 39: answers with its 4-byte reply body.
int CMsgVUpdateAutoCopy::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
