#include "daemon/msg/msg_kol_misc_set.h"

// Request 126: answers with its 4-byte reply body.
int CMsgKolMiscSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
