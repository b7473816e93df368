#include "daemon/msg/msg_vupdate_start.h"

// Request 31: answers with its 4-byte reply body.
int CMsgVUpdateStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
