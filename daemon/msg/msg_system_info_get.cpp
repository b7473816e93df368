#include "daemon/msg/msg_system_info_get.h"

// Request 180: answers with its 132-byte reply body.
int CMsgSystemInfoGet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 132);
    return 0;
}
