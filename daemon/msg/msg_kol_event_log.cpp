#include "daemon/msg/msg_kol_event_log.h"

// Request 108: answers with its 4-byte reply body.
int CMsgKolEventLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
