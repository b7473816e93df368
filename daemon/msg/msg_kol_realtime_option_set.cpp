#include "daemon/msg/msg_kol_realtime_option_set.h"

// Request 118: answers with its 4-byte reply body.
int CMsgKolRealTimeOptionSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
