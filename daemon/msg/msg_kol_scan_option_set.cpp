#include "daemon/msg/msg_kol_scan_option_set.h"

#include <cstring>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr int SCAN_OPTION_ROW = 1;
constexpr int SCAN_OPTION_SET_REFUSED = -1;

}  // namespace

// Request 116: the console's options of manual and console scans (scan_option row 1).
int CMsgKolScanOptionSet::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();

    SCAN_OPTION st{};
    st.no = SCAN_OPTION_ROW;
    // The same reader as the console schedule's block, so both store a block
    // alike: an extension list without its terminator is refused, never cut
    // into another list.
    if (!ReadKolScanOptionBlock(pReq, 0, st)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Scan option request refused: the extension list does not fit its field");
        MsgReplyInt(pReq, pRep, SCAN_OPTION_SET_REFUSED);
        return 0;
    }

    Q8_LOG_EVENT(LOGLV_DEBUG, "target : %d", st.target);
    Q8_LOG_EVENT(LOGLV_DEBUG, "extension_on : %d", st.extension_on);
    Q8_LOG_EVENT(LOGLV_DEBUG, "extension : %s", std::string(st.extension, strnlen(st.extension, sizeof st.extension)).c_str());
    Q8_LOG_EVENT(LOGLV_DEBUG, "cure_option : %d", st.cure_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "compress_option : %d", st.compress_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "compress_use : %d", st.compress_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "auto_cure : %d", st.auto_cure);
    Q8_LOG_EVENT(LOGLV_DEBUG, "move_quarantine : %d", st.move_quarantine);
    Q8_LOG_EVENT(LOGLV_DEBUG, "cpu_usage : %d", st.cpu_usage);
    Q8_LOG_EVENT(LOGLV_DEBUG, "period_use : %d", st.period_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "period : %d", st.period);
    Q8_LOG_EVENT(LOGLV_DEBUG, "resume_use : %d", st.resume_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "filesize_use : %d", st.filesize_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "filesize : %d", st.filesize);

    const int nResult = DBAccess()->update_SCAN_OPTION(&st);
    if (nResult != 0) Q8_LOG_EVENT(LOGLV_ERROR, "update_SCAN_OPTION Error");
    MsgReplyInt(pReq, pRep, nResult);
    return 0;
}
