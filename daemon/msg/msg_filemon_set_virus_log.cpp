#include "daemon/msg/msg_filemon_set_virus_log.h"

// Request 148: answers with its 4-byte reply body.
int CMsgFileMonSetVirusLog::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
