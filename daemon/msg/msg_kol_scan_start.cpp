#include "daemon/msg/msg_kol_scan_start.h"

// Request 100: answers with its 4-byte reply body.
int CMsgKolScanStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
