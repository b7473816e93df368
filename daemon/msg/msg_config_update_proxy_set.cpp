#include "daemon/msg/msg_config_update_proxy_set.h"

// Request 130: answers with its 4-byte reply body.
int CMsgConfigUpdateProxySet::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
