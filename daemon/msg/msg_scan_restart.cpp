#include "daemon/msg/msg_scan_restart.h"

// Request 7: answers with its 4-byte reply body.
int CMsgScanReStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
