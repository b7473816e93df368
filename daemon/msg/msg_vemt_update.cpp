#include "daemon/msg/msg_vemt_update.h"

#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/msg/msg_text.h"

namespace {

constexpr size_t OFF_AUTO_UPDATE = 0;
constexpr size_t OFF_PERIOD = 4;
constexpr size_t OFF_TYPE = 8;
constexpr size_t OFF_URL = 12;
constexpr int32_t TYPE_INTERNET = 0;
constexpr int32_t TYPE_URL = 1;
constexpr int HOW2UPDATE_USER_URL = 2;
constexpr int HOW2UPDATE_INTERNET = 3;
// The update client reads the address into a buffer of this size.
constexpr size_t URL_MAX = VUPDATE_URL_SIZE - 1;

}  // namespace

// Request 404: automatic update, its period in hours and its source (the
// internet, or a URL). The scheduler uses them from its next check.
//
// The URL ends at the received size. One that holds a control character (a
// line break would reach the downloader's settings as a line of its own) or
// is longer than the update client reads is refused with -1 and nothing is
// written; otherwise the reply is 0, also after a failed write.
int CMsgVemtUpdate::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    const int32_t nAuto = PacketGetInt(pReq, OFF_AUTO_UPDATE);
    const int32_t nPeriod = PacketGetInt(pReq, OFF_PERIOD);
    const int32_t nType = PacketGetInt(pReq, OFF_TYPE);
    const std::string strUrl = MsgBodyText(pReq, OFF_URL);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtUpdate::Run] nAutoUpdateUse : %d", nAuto);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtUpdate::Run] nUpdatePeriod : %d", nPeriod);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtUpdate::Run] nUpdateType : %d", nType);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtUpdate::Run] szUpdateURL : %s", strUrl.c_str());

    int nResult = 0;
    if (nType == TYPE_URL) {
        if (MsgHasControlChar(strUrl) || strUrl.size() > URL_MAX) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtUpdate::Run] refused update URL (control character or over %zu)",
                         URL_MAX);
            nResult = -1;
        } else if (DBAccess()->update_VUPDATE(nAuto, nPeriod, HOW2UPDATE_USER_URL, strUrl) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "update_VUPDATE fail");
        }
    } else if (nType == TYPE_INTERNET) {
        if (DBAccess()->update_VUPDATE(nAuto, nPeriod, HOW2UPDATE_INTERNET) != 0)
            Q8_LOG_EVENT(LOGLV_ERROR, "update_VUPDATE fail");
    }
    MsgReplyInt(pReq, pRep, nResult);
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");  // the method tag alone
    return 0;
}
