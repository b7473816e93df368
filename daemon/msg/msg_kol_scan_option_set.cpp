#include "daemon/msg/msg_kol_scan_option_set.h"

// Request 116: answers with its 4-byte reply body.
int CMsgKolScanOptionSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
