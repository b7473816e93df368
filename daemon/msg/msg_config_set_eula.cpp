#include "daemon/msg/msg_config_set_eula.h"

#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 132: records whether the licence agreement was accepted ("EULA=Yes"
// or "EULA=No" at the end of the daemon configuration); 1 when the value read
// back is the one requested, else 0.
int CMsgConfigSetEula::Run(_packet* pReq, _packet* pRep) {
    const int32_t nAccepted = PacketGetInt(pReq, 0);
    const int nResult = Config() != nullptr ? Config()->SetEula(nAccepted != 0) : 0;
    Q8_LOG_EVENT(LOGLV_NORMAL, "EULA: %d -> %d", nAccepted, nResult);
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
