#include "daemon/msg/msg_rux_set_site_auth_key.h"

// Request 204: answers with its 4-byte reply body.
int CMsgRuxSetSiteAuthKey::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
