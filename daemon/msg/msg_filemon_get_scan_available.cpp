#include "daemon/msg/msg_filemon_get_scan_available.h"

// Request 158: answers with its 4096-byte reply body.
int CMsgFileMonGetScanAvailable::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4096);
    return 0;
}
