#include "daemon/msg/msg_manager_change_server_info.h"

// Request 43: answers with its 4-byte reply body.
int CMsgManagerChangeServerInfo::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
