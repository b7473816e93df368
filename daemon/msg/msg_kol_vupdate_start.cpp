#include "daemon/msg/msg_kol_vupdate_start.h"

// Request 104: answers with its 4-byte reply body.
int CMsgKolVUpdateStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
