#include "daemon/msg/msg_kol_dmz_allowed_mal_clean.h"

// Request 120: answers with its 4-byte reply body.
int CMsgKolDmzAllowedMalClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
