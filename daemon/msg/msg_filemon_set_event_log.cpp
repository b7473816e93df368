#include "daemon/msg/msg_filemon_set_event_log.h"

// Request 146: answers with its 4-byte reply body.
int CMsgFileMonSetEventLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
