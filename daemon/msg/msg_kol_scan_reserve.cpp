#include "daemon/msg/msg_kol_scan_reserve.h"

// Request 102: answers with its 4-byte reply body.
int CMsgKolScanReserve::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
