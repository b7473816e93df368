#include "daemon/msg/msg_kol_dmz_ext_list_set.h"

// Request 308: answers with its 4-byte reply body.
int CMsgKolDmzExtListSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
