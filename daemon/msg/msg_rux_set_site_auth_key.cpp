#include "daemon/msg/msg_rux_set_site_auth_key.h"

#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

// Request 202 gives back at most this many characters; a longer key would
// come back cut, so it is not stored.
constexpr size_t KEY_MAX = 1023;

}  // namespace

// Request 204: stores the endpoint platform's site authentication key. The key
// never reaches a log in clear, at any level.
int CMsgRuxSetSiteAuthKey::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    const std::string strKey = MsgBodyText(pReq, 0);
    int nResult = -1;
    if (strKey.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetSiteAuthKey::Run] empty site_auth_key");
    } else if (strKey.size() > KEY_MAX) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetSiteAuthKey::Run] site_auth_key longer than %zu", KEY_MAX);
    } else if (DBAccess() != nullptr && DBAccess()->replace_KEYINFO("site_auth_key", strKey.c_str()) == 0) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgRuxSetSiteAuthKey::Run] site_auth_key [%s]", LogMaskSecret(strKey.c_str()));
        nResult = 0;
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgRuxSetSiteAuthKey::Run] Failed to store site_auth_key");
    }
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
