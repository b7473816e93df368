#include "daemon/msg/msg_config_get_eula.h"

// Request 134: answers with its 1-byte reply body.
int CMsgConfigGetEula::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 1);
    return 0;
}
