#include "daemon/msg/msg_rux_get_hw_info.h"

// Request 214: answers with its 751-byte reply body.
int CMsgRuxGetHwInfo::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 751);
    return 0;
}
