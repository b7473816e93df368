#include "daemon/msg/msg_kol_dmz_mal_list_clean.h"

// Request 314: answers with its 4-byte reply body.
int CMsgKolDmzMalListClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
