#include "daemon/msg/msg_rux_get_site_auth_key.h"

#include <cstring>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr size_t OFF_KEY = 4;
constexpr int KEY_FIELD = 1025;  // the value keeps at most 1023 characters
constexpr int32_t REPLY_SIZE = 4 + KEY_FIELD;

}  // namespace

// Request 202: the endpoint platform's site authentication key. The reply is
// 0 and the key, or 0 and an empty text when it cannot be read.
int CMsgRuxGetSiteAuthKey::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    char szKey[KEY_FIELD] = {};
    if (DBAccess() == nullptr || DBAccess()->select_KEYINFO("site_auth_key", szKey, sizeof(szKey)) != 0) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[CMsgRuxGetSiteAuthKey::Run] Failed to get site_auth_key");
        szKey[0] = '\0';
    }
    PacketSetReply(pRep, pReq->type, REPLY_SIZE);
    PacketPutInt(pRep, 0, 0);
    std::memcpy(pRep->body + OFF_KEY, szKey, sizeof(szKey));
    return 0;
}
