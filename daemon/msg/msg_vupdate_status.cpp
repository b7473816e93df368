#include "daemon/msg/msg_vupdate_status.h"

#include "daemon/scan/vupdate.h"

// Request 35: update state, last result and unchanged flag.
int CMsgVUpdateStatus::Run(_packet* pReq, _packet* pRep) {
    CVUpdate* pVUpdate = CVUpdate::GetInstance();
    (void)pVUpdate->CheckHeld();  // never ready while the install holds part of an update
    PacketSetReply(pRep, pReq->type, 12);
    PacketPutInt(pRep, 0, pVUpdate->GetState());
    PacketPutInt(pRep, 4, pVUpdate->GetResult());
    PacketPutInt(pRep, 8, pVUpdate->GetUnchanged());
    return 0;
}
