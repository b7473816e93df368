#include "daemon/msg/msg_rux_get_agent_uid.h"

// Request 208: answers with its 259-byte reply body.
int CMsgRuxGetAgentUid::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 259);
    return 0;
}
