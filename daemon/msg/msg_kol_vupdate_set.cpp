#include "daemon/msg/msg_kol_vupdate_set.h"

// Request 106: answers with its 4-byte reply body.
int CMsgKolVUpdateSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
