#include "daemon/msg/msg_quarantine_restore.h"

// Request 81: answers with its 4-byte reply body.
int CMsgQuarantineRestore::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
