#include "daemon/msg/msg_vemt_get_engine_version.h"

// Request 408: answers with its 16-byte reply body.
int CMsgVemtGetEngineVersion::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 16);
    return 0;
}
