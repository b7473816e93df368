#include "daemon/msg/msg_event_log.h"

// Request 61: answers with its 4-byte reply body.
int CMsgEventLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
