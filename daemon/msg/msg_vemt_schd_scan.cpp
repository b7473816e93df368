/*
 * Turns a policy manager request into a stored scheduled full scan. Run calls Store, which parses
 * the fixed-layout body and copies the local scan options with automatic cure forced on. Store
 * then writes a new scan option row, a reserve row and its "/" directory row inside one
 * transaction. Store returns at the first failing step without closing that transaction, and Run
 * then rolls it back. The reply carries 0 or -1.
 */
#include "daemon/msg/msg_vemt_schd_scan.h"

#include <cstdio>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_text.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"

namespace {

// Body layout: a 1024-byte name, an int32 cycle at 1024, an int32 weekday at 1028, then the view
// time text at 1032.
constexpr size_t NAME_OFFSET = 0;
constexpr size_t NAME_WIDTH = 1024;
constexpr size_t CYCLE_OFFSET = 1024;
constexpr size_t WEEKDAY_OFFSET = 1028;
constexpr size_t VIEW_TIME_OFFSET = 1032;
constexpr size_t VIEW_TIME_WIDTH = RESERVE_TIME_SIZE;  // 30 characters and the terminator

constexpr int SCAN_OPTION_ROW = 1;
constexpr int RESERVE_TYPE_KOL = 2;
constexpr int RESERVE_STATUS_WAITING = 0;
constexpr const char* FULL_SCAN_PATH = "/";
constexpr int32_t SCHD_OK = 0;
constexpr int32_t SCHD_FAILED = -1;

}  // namespace

// Request 406: the policy manager adds a scheduled scan of "/" with the local
// scan options and automatic cure on, stored as a console schedule.
int CMsgVemtSchdScan::Run(_packet* pReq, _packet* pRep) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");
    // Store returns at its first failed step, leaving any transaction it began open.
    const int32_t nResult = Store(pReq);
    // After a failure nothing of the schedule stays (also when no transaction
    // was open, which is harmless).
    if (nResult != SCHD_OK) (void)DBAccess()->Transaction(TRANSACTION_ROLLBACK);
    MsgReplyInt(pReq, pRep, nResult);
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", "");
    return 0;
}

int32_t CMsgVemtSchdScan::Store(const _packet* pReq) {
    std::string strName, strView;
    // Both texts are read before either is checked, so all four values are logged even for a
    // rejected request.
    const bool bNameFits = MsgFieldWhole(pReq, NAME_OFFSET, NAME_WIDTH, strName);
    const int32_t nCycle = PacketGetInt(pReq, CYCLE_OFFSET);
    const int32_t nWeekday = PacketGetInt(pReq, WEEKDAY_OFFSET);
    const bool bViewFits = MsgFieldWhole(pReq, VIEW_TIME_OFFSET, VIEW_TIME_WIDTH, strView);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] szReserveName : %s", strName.c_str());
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] nCycle : %d", nCycle);
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] szViewTime : %s", strView.c_str());
    Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] nDayOfWeek : %d", nWeekday);
    // A name cut to its field would be another schedule's.
    if (!bNameFits || !bViewFits) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] a text does not fit its field");
        return SCHD_FAILED;
    }

    CDBAccess* pDB = DBAccess();
    SCAN_OPTION stOption{};
    stOption.no = SCAN_OPTION_ROW;
    // The options are read from row 1 and inserted later as a new row for this schedule; row 1
    // itself is not rewritten.
    if (pDB->select_SCAN_OPTION(SCAN_OPTION_ROW, &stOption) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "select_SCAN_OPTION fail");
        return SCHD_FAILED;
    }
    // Automatic cure is forced on only in this copy.
    stOption.auto_cure = 1;

    ScheduleTimes stTimes;
    // A bad cycle, weekday or view time is refused before any transaction begins.
    if (!ComposeScheduleTimes(nCycle, nWeekday, strView, OnceNextRun::ViewWhileAhead, stTimes)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] invalid view time [%s] cycle [%d] weekday [%d]",
                     strView.c_str(), nCycle, nWeekday);
        return SCHD_FAILED;
    }
    // For a one-off schedule this only logs how now compares with the view time; the times used
    // are already in stTimes.
    if (nCycle == CYCLE_ONCE) {
        if (stTimes.bNowBeforeView) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] less : '%s' <=> '%s'", stTimes.szNow, stTimes.szView);
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "[CMsgVemtSchdScan::Run] equal/greater : '%s' <=> '%s'", stTimes.szNow,
                         stTimes.szView);
        }
    }
    RESERVE stReserve{};
    (void)std::snprintf(stReserve.name, sizeof(stReserve.name), "%s", strName.c_str());
    stReserve.cycle = nCycle;
    (void)std::snprintf(stReserve.view_time, sizeof(stReserve.view_time), "%s", stTimes.szView);
    (void)std::snprintf(stReserve.cure_time, sizeof(stReserve.cure_time), "%s", stTimes.szCure);
    stReserve.status = RESERVE_STATUS_WAITING;
    stReserve.type = RESERVE_TYPE_KOL;

    // From here on, each failure returns with the transaction still open, and Run's rollback
    // discards the rows already inserted.
    if (pDB->Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] DB Transaction COMMIT Error");
        return SCHD_FAILED;
    }
    if (pDB->insert_SCAN_OPTION(&stOption) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] insert_SCAN_OPTION Error");
        return SCHD_FAILED;
    }
    // The new option row's number is taken as the table's highest number after the insert.
    unsigned nOptionNo = 0;
    if (pDB->select_SCAN_OPTION_maxno(nOptionNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] select_SCAN_OPTION_maxno (%d) Error",
                     static_cast<int>(nOptionNo));
        return SCHD_FAILED;
    }
    stReserve.scan_option_no = static_cast<int32_t>(nOptionNo);
    // The reserve row points at the option row inserted just above.
    if (pDB->insert_RESERVE(&stReserve) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] insert_RESERVE Error");
        return SCHD_FAILED;
    }
    // The reserve's number is found the same way, as the highest after its insert, and the "/"
    // directory row is linked to it.
    int nNo = 0;
    if (pDB->select_RESERVE_max_no(nNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] select_RESERVE_max_no (%d) Error", nNo);
        return SCHD_FAILED;
    }
    if (pDB->insert_DIR_reserve_no(nNo, FULL_SCAN_PATH) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] insert_DIR_reserve_no  : %s (%d) Error", FULL_SCAN_PATH,
                     nNo);
        return SCHD_FAILED;
    }
    // Only this commit makes the three inserted rows persist.
    if (pDB->Transaction(TRANSACTION_COMMIT) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CMsgVemtSchdScan::Run] DB Transaction COMMIT Error");
        return SCHD_FAILED;
    }
    return SCHD_OK;
}
