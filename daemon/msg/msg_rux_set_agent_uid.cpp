#include "daemon/msg/msg_rux_set_agent_uid.h"

// Request 210: answers with its 4-byte reply body.
int CMsgRuxSetAgentUid::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
