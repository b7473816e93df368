#include "daemon/msg/msg_vupdate_stop.h"

#include "daemon/scan/vupdate.h"

// Request 33: cancels a running update (0), or -1 when none runs. The
// downloader is signalled; its end is not waited for.
int CMsgVUpdateStop::Run(_packet* pReq, _packet* pRep) {
    const int32_t nReply = CVUpdate::GetInstance()->Stop();
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, nReply);
    return 0;
}
