#include "daemon/msg/msg_filemon_set_quarantine.h"

// Request 150: answers with its 4-byte reply body.
int CMsgFileMonSetQuarantine::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
