/*
 * Handles the console's request to create or replace a named scan schedule for one folder. Run
 * reads and checks the fixed-layout request and composes the view and cure times. It then looks
 * the name up among console schedules: a match goes to UpdateSchedule, and a new name goes to
 * InsertSchedule, after MakeRoom when the console already holds its limit of schedules. Each write
 * helper opens its own deferred transaction and commits it. On a failed step it returns false with
 * that transaction still open, and Run rolls back. The reply starts at -1 and becomes 0 only after
 * a commit.
 */
#include "daemon/msg/msg_kol_scan_reserve.h"

#include <cstdio>
#include <string>

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_text.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_reply.h"

namespace {

// stKolScanReserveReq (5722 bytes, packed).
constexpr size_t NAME_OFFSET = 0;
constexpr size_t NAME_WIDTH = 512;
constexpr size_t PATH_OFFSET = 512;
constexpr size_t PATH_WIDTH = 4096;
constexpr size_t CYCLE_OFFSET = 4608;
constexpr size_t VIEW_TIME_OFFSET = 4612;
constexpr size_t VIEW_TIME_WIDTH = 30;
constexpr size_t WEEKDAY_OFFSET = 4642;
// The option block fills the remaining 1076 bytes of the request (5722 - 4646) and is parsed by
// ReadKolScanOptionBlock, the same reader the scan option request uses.
constexpr size_t OPTION_BLOCK_OFFSET = 4646;

// Compared with nCount only when the name is new: with 10 console schedules already stored,
// MakeRoom deletes one first, so the insert brings the total back to 10; a replacement by name
// never needs room.
constexpr int KOL_SCHEDULE_LIMIT = 10;
constexpr int RESERVE_TYPE_KOL = 2;
constexpr int RESERVE_STATUS_WAITING = 0;
constexpr int32_t SCHEDULE_NOT_STORED = -1;

}  // namespace

// Keeps the existing row numbers: the reserve and option numbers come from stFound, so the updates
// overwrite the schedule found by name instead of adding rows, and the folder row is pointed at
// the same reserve number. On the first failed step it returns false with the transaction left
// open for Run to roll back.
bool CMsgKolScanReserve::UpdateSchedule(RESERVE& stReserve, SCAN_OPTION& stOption, const RESERVE& stFound,
                                        const char* szPath) {
    CDBAccess* pDB = DBAccess();
    stReserve.no = stFound.no;
    stReserve.scan_option_no = stFound.scan_option_no;
    stOption.no = stFound.scan_option_no;
    if (pDB->Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction for Reserve BEGIN Error");
        return false;
    }
    if (pDB->update_RESERVE(&stReserve) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to update_RESERVE");
        return false;
    }
    if (pDB->update_DIR_reserve_no(stReserve.no, szPath) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to update_DIR_reserve_no");
        return false;
    }
    if (pDB->update_SCAN_OPTION(&stOption) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to update_SCAN_OPTION");
        return false;
    }
    if (pDB->Transaction(TRANSACTION_COMMIT) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction COMMIT Error");
        return false;
    }
    return true;
}

// Deletes the console schedule that runs first, with its rows and its resume
// file. Only console schedules are candidates: a user's own schedule is never
// deleted for the console.
bool CMsgKolScanReserve::MakeRoom() {
    CDBAccess* pDB = DBAccess();
    if (pDB->Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction for Reserve BEGIN Error");
        return false;
    }
    int nNo = 0, nOptionNo = 0;
    // Only nNo is used below; nOptionNo is only written to the log.
    if (pDB->select_RESERVE_old_no_scanoption_no(nNo, nOptionNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "select_RESERVE_old_no_scanoption_no Error");
        return false;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "NO[%d] OPTION NO[%d]", nNo, nOptionNo);
    if (pDB->delete_RESERVE_no(nNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "delete_RESERVE_no (%d) Error", nNo);
        return false;
    }
    if (pDB->Transaction(TRANSACTION_COMMIT) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction for Reserve COMMIT Error");
        return false;
    }
    // Runs only after the commit, so a failed deletion keeps the resume file of a schedule that
    // still exists; without a configuration the install path passed is null.
    RemoveScheduleResumeFile(Config() != nullptr ? Config()->GetInstallPath() : nullptr, nNo, UnlinkText::Tryint,
                             __PRETTY_FUNCTION__);
    return true;
}

// The order is required: the option row must exist before the reserve row can refer to its number,
// and the reserve row before the folder row. Each new number is read back as the table's highest
// number inside the same open transaction.
bool CMsgKolScanReserve::InsertSchedule(RESERVE& stReserve, const SCAN_OPTION& stOption, const char* szPath) {
    CDBAccess* pDB = DBAccess();
    if (pDB->Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction for Reserve BEGIN Error");
        return false;
    }
    if (pDB->insert_SCAN_OPTION(&stOption) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "insert_SCAN_OPTION Error");
        return false;
    }
    unsigned nOptionNo = 0;
    if (pDB->select_SCAN_OPTION_maxno(nOptionNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "select_SCAN_OPTION_maxno (%d) Error", static_cast<int>(nOptionNo));
        return false;
    }
    stReserve.scan_option_no = static_cast<int32_t>(nOptionNo);
    if (pDB->insert_RESERVE(&stReserve) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "insert_RESERVE Error");
        return false;
    }
    int nNo = 0;
    if (pDB->select_RESERVE_max_no(nNo) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "select_RESERVE_max_no (%d) Error", nNo);
        return false;
    }
    if (pDB->insert_DIR_reserve_no(nNo, szPath) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "insert_DIR_reserve_no  : %s (%d) Error", szPath, nNo);
        return false;
    }
    if (pDB->Transaction(TRANSACTION_COMMIT) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "DB Transaction COMMIT Error");
        return false;
    }
    return true;
}

// Request 102: the console creates a named schedule of one folder, or replaces
// the one of that name. The reply is 0 once the schedule is committed and -1
// for a request refused or not stored; failures are logged and a failed
// transaction is rolled back.
int CMsgKolScanReserve::Run(_packet* pReq, _packet* pRep) {
    Log()->UpdateKolUseTime();
    // Set first so every early return below answers -1; only the last step replaces it with 0.
    MsgReplyInt(pReq, pRep, SCHEDULE_NOT_STORED);
    CDBAccess* pDB = DBAccess();
    int nCount = 0;
    if (pDB->select_RESERVE_type_kol_count(nCount) != 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "select_RESERVE_type_kol_count error");
        return 0;
    }

    std::string strName, strPath, strView;
    // The path is read before the combined check so it can be logged even when the request is
    // refused.
    const bool bPathFits = MsgFieldWhole(pReq, PATH_OFFSET, PATH_WIDTH, strPath);
    Q8_LOG_EVENT(LOGLV_DEBUG, "Reserve Scan Path : %s", strPath.c_str());
    // A text that does not fit its field is refused: cut, it would name
    // another schedule or another folder.
    if (!MsgFieldWhole(pReq, NAME_OFFSET, NAME_WIDTH, strName) || !bPathFits ||
        !MsgFieldWhole(pReq, VIEW_TIME_OFFSET, VIEW_TIME_WIDTH, strView)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Reserve request refused: a text does not fit its field");
        return 0;
    }
    const int32_t nCycle = PacketGetInt(pReq, CYCLE_OFFSET);
    const int32_t nWeekday = PacketGetInt(pReq, WEEKDAY_OFFSET);
    ScheduleTimes stTimes;
    if (!ComposeScheduleTimes(nCycle, nWeekday, strView, OnceNextRun::ViewWhileAhead, stTimes)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Reserve request refused: invalid view time [%s] cycle [%d] weekday [%d]",
                     strView.c_str(), nCycle, nWeekday);
        return 0;
    }

    RESERVE stReserve{};
    (void)std::snprintf(stReserve.name, sizeof(stReserve.name), "%s", strName.c_str());
    stReserve.cycle = nCycle;
    (void)std::snprintf(stReserve.view_time, sizeof(stReserve.view_time), "%s", stTimes.szView);
    (void)std::snprintf(stReserve.cure_time, sizeof(stReserve.cure_time), "%s", stTimes.szCure);
    stReserve.status = RESERVE_STATUS_WAITING;
    stReserve.type = RESERVE_TYPE_KOL;
    SCAN_OPTION stOption{};
    if (!ReadKolScanOptionBlock(pReq, OPTION_BLOCK_OFFSET, stOption)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Reserve request refused: the extension list does not fit its field");
        return 0;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "szName : %s", stReserve.name);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nCycle : %d", stReserve.cycle);
    Q8_LOG_EVENT(LOGLV_DEBUG, "szViewTime : %s", stReserve.view_time);
    Q8_LOG_EVENT(LOGLV_DEBUG, "szCureTime : %s", stReserve.cure_time);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nTarget : %d", stOption.target);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nExtensionOn : %d", stOption.extension_on);
    Q8_LOG_EVENT(LOGLV_DEBUG, "szExtension : %s", stOption.extension);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nCureOption : %d", stOption.cure_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nCompressOption : %d", stOption.compress_option);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nCompressUse : %d", stOption.compress_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nAutoCure : %d", stOption.auto_cure);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nMoveQuarantine : %d", stOption.move_quarantine);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nCpuUsage : %d", stOption.cpu_usage);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nPeriodUse : %d", stOption.period_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nPeriod : %d", stOption.period);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nResumeUse : %d", stOption.resume_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nFileSizeUse : %d", stOption.filesize_use);
    Q8_LOG_EVENT(LOGLV_DEBUG, "nFileSize : %d", stOption.filesize);

    RESERVE stFound{};
    if (pDB->select_RESERVE_by_name(stReserve.name, RESERVE_TYPE_KOL, &stFound) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to get reserve no");
        return 0;
    }
    bool bDone = false;
    // A nonzero number means a console schedule of this name exists, and it is replaced in place.
    if (stFound.no != 0) {
        bDone = UpdateSchedule(stReserve, stOption, stFound, strPath.c_str());
    } else {
        // Short-circuit: below the limit MakeRoom is skipped, and when MakeRoom fails nothing is
        // inserted. MakeRoom commits on its own, so a later failed insert does not bring the
        // deleted schedule back.
        bDone = (nCount < KOL_SCHEDULE_LIMIT || MakeRoom()) && InsertSchedule(stReserve, stOption, strPath.c_str());
    }
    // Also when no transaction is open: harmless, and no half-written schedule
    // can stay behind whichever step failed.
    if (!bDone) {
        (void)pDB->Transaction(TRANSACTION_ROLLBACK);
        return 0;
    }
    // Reached only after the chosen helper committed.
    MsgReplyInt(pReq, pRep, 0);
    return 0;
}
