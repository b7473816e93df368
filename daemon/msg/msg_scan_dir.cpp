#include "daemon/msg/msg_scan_dir.h"

// Request 9: answers with its 12-byte reply body.
int CMsgScanDir::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 12);
    return 0;
}
