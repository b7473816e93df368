#include "daemon/msg/msg_filemon_set_realtime_state.h"

// Request 154: answers with its 4-byte reply body.
int CMsgFileMonSetRealTimeState::Run(_packet* pReq, _packet* pRep) {
    PacketSetReply(pRep, pReq->type, 4);
    return 0;
}
