#include "daemon/msg/msg_config_set_eula.h"

// Request 132: answers with its 4-byte reply body.
int CMsgConfigSetEula::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
