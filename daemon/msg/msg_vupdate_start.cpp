#include "daemon/msg/msg_vupdate_start.h"

#include "daemon/scan/vupdate.h"

namespace {
constexpr int32_t VUPDATE_START_REFUSED_NOT_IDLE = -3;
}

// Request 31: the local user interface asks for an update. The reply is -3
// while an update is requested, running or being cancelled, else the first
// non-zero result of the preparation and the start, else 0.
int CMsgVUpdateStart::Run(_packet* pReq, _packet* pRep) {
    const VUpdateRequest request = CVUpdate::GetInstance()->PrepareAndStart(VUPDATE_KIND_LOCAL);
    int32_t nReply = VUPDATE_START_REFUSED_NOT_IDLE;
    if (request.bIdle) nReply = request.nInit != 0 ? request.nInit : request.nStart;
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, nReply);
    return 0;
}
