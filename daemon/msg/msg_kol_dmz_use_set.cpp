/*
 * Stores the console's on/off switch for exclusions in the info row's dmz_use, and answers -1 only
 * when that update fails.
 */
#include "daemon/msg/msg_kol_dmz_use_set.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

// Request 300: whether exclusions apply (info dmz_use). An invalid value is
// only logged and answered 0.
int CMsgKolDmzUseSet::Run(_packet* pReq, _packet* pRep) {
    const int32_t nUse = PacketGetInt(pReq, 0);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolDmzUseSet::Run] Requested DMZ Use: %d", nUse);
    // Only 0 and 1 are written; any other value, such as 2 or -1, leaves the stored switch as it
    // was and still answers 0.
    if (nUse != 0 && nUse != 1) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzUseSet::Run] Invalid DMZ Use: %d", nUse);
        MsgReplyInt(pReq, pRep, 0);
        return 0;
    }
    const int rc = DBAccess()->update_INFO_dmz_use(static_cast<unsigned>(nUse));
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzUseSet::Run] update_INFO_dmz_use : %d (%d)", nUse, rc);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgKolDmzUseSet::Run] DMZ Use Set: %d", nUse);
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
