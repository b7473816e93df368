#include "daemon/msg/msg_filemon_get_dmz.h"

// Request 142: answers with its 12-byte reply body.
int CMsgFileMonGetDMZ::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 12);
    return 0;
}
