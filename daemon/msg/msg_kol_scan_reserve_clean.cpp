#include "daemon/msg/msg_kol_scan_reserve_clean.h"

// Request 114: answers with its 4-byte reply body.
int CMsgKolScanReserveClean::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
