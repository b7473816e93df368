#include "daemon/msg/msg_kol_server_info.h"

// Request 112: answers with its 164-byte reply body.
int CMsgKolServerInfo::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 164);
    return 0;
}
