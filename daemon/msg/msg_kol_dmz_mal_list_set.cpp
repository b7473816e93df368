#include "daemon/msg/msg_kol_dmz_mal_list_set.h"

// Request 316: answers with its 4-byte reply body.
int CMsgKolDmzMalListSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
