#include "daemon/msg/msg_filemon_set_statistics.h"

// Request 152: answers with its 4-byte reply body.
int CMsgFileMonSetStatistics::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
