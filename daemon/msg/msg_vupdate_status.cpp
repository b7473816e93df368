#include "daemon/msg/msg_vupdate_status.h"

// Request 35: answers with its 12-byte reply body.
int CMsgVUpdateStatus::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 12);
    return 0;
}
