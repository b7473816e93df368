#include "daemon/msg/msg_kol_virus_log.h"

// Request 110: answers with its 4-byte reply body.
int CMsgKolVirusLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
