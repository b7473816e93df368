#include "daemon/msg/msg_filemon_get_quarantine.h"

// Request 144: answers with its 1-byte reply body.
int CMsgFileMonGetQuarantine::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 1);
    return 0;
}
