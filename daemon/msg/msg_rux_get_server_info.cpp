#include "daemon/msg/msg_rux_get_server_info.h"

// Request 200: answers with its 217-byte reply body.
int CMsgRuxGetServerInfo::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 217);
    return 0;
}
