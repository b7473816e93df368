#include "daemon/msg/msg_kol_dmz_ext_list_clean.h"

// Request 306: answers with its 4-byte reply body.
int CMsgKolDmzExtListClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
