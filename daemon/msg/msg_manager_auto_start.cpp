#include "daemon/msg/msg_manager_auto_start.h"

// Request 41: acknowledged; nothing else happens.
int CMsgManagerAutoStart::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    PacketPutInt(pRep, 0, 0);
    return 0;
}
