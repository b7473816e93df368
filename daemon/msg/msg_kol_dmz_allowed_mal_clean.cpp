/*
 * Request 120 deletes only the console's allowed-malware rows, with no mask, and answers -1 when
 * the delete fails.
 */
#include "daemon/msg/msg_kol_dmz_allowed_mal_clean.h"

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_kol_dmz.h"
#include "daemon/msg/msg_reply.h"

// Request 120: removes the allowed-malware names the console set; the local
// ones stay.
int CMsgKolDmzAllowedMalClean::Run(_packet* pReq, _packet* pRep) {
    const int rc = DBAccess()->delete_DMZ(DMZ_TYPE_ALLOWED_MALWARE, DMZ_WHOSET_CONSOLE);
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgKolDmzAllowedMalClean::Run] Cleaning Allowed Malware Lists Error (%d)", rc);
        MsgReplyInt(pReq, pRep, -1);
        return 0;
    }
    // Success is logged at debug level, while the mask-based clean handlers log through
    // KolDmzClean at normal level.
    Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgKolDmzAllowedMalClean::Run] Allowed Malware Lists Cleaned");
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
