#include "daemon/msg/msg_kol_dmz_use_set.h"

// Request 300: answers with its 4-byte reply body.
int CMsgKolDmzUseSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
