#include "daemon/msg/msg_kol_cloud_scan_set.h"

// Request 124: answers with its 4-byte reply body.
int CMsgKolCloudScanSet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
