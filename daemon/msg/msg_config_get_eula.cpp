#include "daemon/msg/msg_config_get_eula.h"

#include "daemon/core/config.h"
#include "daemon/msg/msg_reply.h"

// Request 134: one byte, 1 when the licence agreement is accepted (also when
// the configuration has no EULA line), 0 when it is not.
int CMsgConfigGetEula::Run(_packet* pReq, _packet* pRep) {
    const bool bAccepted = Config() == nullptr || Config()->GetEula() == 1;
    PacketSetReply(pRep, pReq->type, 1);
    pRep->body[0] = bAccepted ? 1 : 0;
    return 0;
}
