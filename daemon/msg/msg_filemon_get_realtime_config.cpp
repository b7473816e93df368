#include "daemon/msg/msg_filemon_get_realtime_config.h"

// Request 140: answers with its 56-byte reply body.
int CMsgFileMonGetRealTimeConfig::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 56);
    return 0;
}
