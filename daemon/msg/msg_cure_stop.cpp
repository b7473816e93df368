#include "daemon/msg/msg_cure_stop.h"

#include "daemon/msg/msg_reply.h"
#include "daemon/scan/scan.h"

// Request 19: 0, or the scan state that refused the stop.
int CMsgCureStop::Run(_packet* pReq, _packet* pRep) {
    const int nResult = Scan()->CureStop();
    MsgReplyInt(pReq, pRep, nResult);
    return nResult;
}
