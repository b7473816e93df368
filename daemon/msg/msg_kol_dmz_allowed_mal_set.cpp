#include "daemon/msg/msg_kol_dmz_allowed_mal_set.h"

// Request 122: answers with its 4-byte reply body.
int CMsgKolDmzAllowedMalSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
