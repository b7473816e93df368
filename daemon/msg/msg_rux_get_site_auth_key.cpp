#include "daemon/msg/msg_rux_get_site_auth_key.h"

// Request 202: answers with its 1029-byte reply body.
int CMsgRuxGetSiteAuthKey::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 1029);
    return 0;
}
