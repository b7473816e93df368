#include "daemon/msg/msg_vupdate_auto_copy.h"

#include "daemon/scan/vupdate.h"

// Request 39: the copy step of a finished download. After a copy step that
// started, the daemon's socket server is closed and this reply is never sent;
// otherwise it carries -1 and the daemon goes on serving.
int CMsgVUpdateAutoCopy::Run(_packet* pReq, _packet* pRep) {
    const int32_t nReply = CVUpdate::GetInstance()->VUpdateAutoCopy();
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, nReply);
    return 0;
}
