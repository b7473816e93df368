#include "daemon/msg/msg_low_dir.h"

// Request 15: answers with its 0-byte reply body.
int CMsgLowDir::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 0);
    return 0;
}
