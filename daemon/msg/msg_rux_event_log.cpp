#include "daemon/msg/msg_rux_event_log.h"

// Request 206: answers with its 4-byte reply body.
int CMsgRuxEventLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
