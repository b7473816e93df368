#include "daemon/msg/msg_kol_vupdate_set.h"

#include <cstdio>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/log_mask.h"
#include "daemon/msg/msg_text.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"
#include "daemon/scan/vupdate.h"

namespace {

// stKolVUpdateSetReq (4170 bytes, packed).
constexpr size_t AUTO_CHECK_OFFSET = 0;
constexpr size_t AUTO_TERM_OFFSET = 4;
constexpr size_t RESERVE_CHECK_OFFSET = 8;
constexpr size_t RESERVE_CYCLE_OFFSET = 12;
constexpr size_t VIEW_TIME_OFFSET = 16, VIEW_TIME_WIDTH = 30;
constexpr size_t WEEKDAY_OFFSET = 46;
constexpr size_t ADV_INFO_OFFSET = 50;
constexpr size_t ADV_INTEGRITY_OFFSET = 54;
constexpr size_t ENGINE_TYPE_OFFSET = 58;
constexpr size_t URL_USE_OFFSET = 62;
constexpr size_t USER_URL_OFFSET = 66, USER_URL_WIDTH = 4096;
constexpr size_t ADV_PATCH_OFFSET = 4166;

constexpr int32_t URL_USE_USER_URL = 1;
constexpr int32_t URL_USE_INTERNET = 0;
constexpr int32_t RESERVE_CHECK_ON = 1;
constexpr int32_t VUPDATE_SET_REFUSED = -1;

}  // namespace

// Request 106: the console sets the automatic and scheduled update and the
// update source. The reply is 0, also when the write failed (only the log
// shows it), and -1 for a request refused with nothing written: an address
// carrying control characters, or a scheduled update whose view time is no
// date-time.
int CMsgKolVUpdateSet::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    MsgReplyInt(pReq, pRep, 0);
    VUPDATE stV{};
    stV.auto_check = PacketGetInt(pReq, AUTO_CHECK_OFFSET);
    stV.auto_term = PacketGetInt(pReq, AUTO_TERM_OFFSET);
    stV.reserve_check = PacketGetInt(pReq, RESERVE_CHECK_OFFSET);
    stV.reserve_cycle = PacketGetInt(pReq, RESERVE_CYCLE_OFFSET);
    stV.adv_info = PacketGetInt(pReq, ADV_INFO_OFFSET);
    stV.adv_integrity = PacketGetInt(pReq, ADV_INTEGRITY_OFFSET);
    stV.engine_type = PacketGetInt(pReq, ENGINE_TYPE_OFFSET);
    stV.adv_patch = PacketGetInt(pReq, ADV_PATCH_OFFSET);
    const int32_t nUrlUse = PacketGetInt(pReq, URL_USE_OFFSET);
    const int32_t nWeekday = PacketGetInt(pReq, WEEKDAY_OFFSET);

    std::string strView;
    const bool bViewFits = MsgFieldWhole(pReq, VIEW_TIME_OFFSET, VIEW_TIME_WIDTH, strView);
    ScheduleTimes stTimes;
    if (bViewFits && ComposeScheduleTimes(stV.reserve_cycle, nWeekday, strView, OnceNextRun::AlwaysView, stTimes)) {
        (void)std::snprintf(stV.reserve_view_time, sizeof(stV.reserve_view_time), "%s", stTimes.szView);
        (void)std::snprintf(stV.reserve_cure_time, sizeof(stV.reserve_cure_time), "%s", stTimes.szCure);
    } else if (stV.reserve_check == RESERVE_CHECK_ON) {
        // A schedule with a time that is no date-time would read as 1970 and
        // run at once.
        Q8_LOG_EVENT(LOGLV_ERROR, "CMsgKolVUpdateSet::Run : invalid reserve view time [%s] cycle [%d]",
                     strView.c_str(), stV.reserve_cycle);
        MsgReplyInt(pReq, pRep, VUPDATE_SET_REFUSED);
        return 0;
    }
    // Without a schedule an unusable time is stored empty, as no time.

    if (nUrlUse == URL_USE_USER_URL) {
        std::string strUrl;
        // The address reaches the downloader's line-based configuration file: a
        // line break or any other control character in it could add settings.
        if (!MsgFieldWhole(pReq, USER_URL_OFFSET, USER_URL_WIDTH, strUrl) || MsgHasControlChar(strUrl)) {
            Q8_LOG_EVENT(LOGLV_ERROR, "CMsgKolVUpdateSet::Run : user_url refused (too long or control characters)");
            MsgReplyInt(pReq, pRep, VUPDATE_SET_REFUSED);
            return 0;
        }
        stV.how2update = HOW2UPDATE_USER_URL;
        (void)std::snprintf(stV.user_url, sizeof(stV.user_url), "%s", strUrl.c_str());
    } else if (nUrlUse == URL_USE_INTERNET) {
        stV.how2update = HOW2UPDATE_INTERNET;
    } else {
        Q8_LOG_EVENT(LOGLV_ERROR, "CMsgKolVUpdateSet::Run : Unknown pstKVSQ->nManualUpdateUrlUse(%d)", nUrlUse);
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "CMsgKolVUpdateSet::Run : how2update [%d] user_url [%s] reserve [%s] [%s]",
                 stV.how2update, LogMaskUrl(stV.user_url).c_str(), stV.reserve_view_time, stV.reserve_cure_time);
    if (DBAccess()->update_VUPDATE(&stV) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "CMsgKolVUpdateSet::Run : m_pDBAccess->update_VUPDATE(&stV) != RET_TRUE");
    }
    return 0;
}
