/*
 * Starts automatic and reserved virus updates from the schedule thread. Init stamps auto_cure_time
 * only where it is empty and recomputes the reserved time. Check, only while the scan job is in
 * standby, asks for the automatic update first and then the reserved one. Both go through
 * RequestRun, which turns a refusal into an event row. Each schedule stores its next time after
 * every attempt, whatever the request gave.
 */
#include "daemon/scan/reserve_vupdate.h"

#include "daemon/core/db_access.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/scan_services.h"
#include "daemon/scan/vupdate.h"

namespace {

// Events of the event table written when a scheduled run cannot be requested.
constexpr int EVENT_UPDATE_FAIL = 14;
// Event indexes of the event table; each is written with no arguments.
constexpr int EVENT_SCAN_BUSY = 30;
constexpr int EVENT_UPDATE_BUSY = 31;

// The vupdate columns on the calling thread's own database connection.
class CDBReserveVupdateSettings : public IReserveVupdateSettings {
public:
    // Each method forwards to the database access singleton and returns its 0 or -1.
    int update_VUPDATE_auto_cure_time_ToCurrentTime(bool bOnlyIfEmpty) override {
        return CDBAccess::GetInstance()->update_VUPDATE_auto_cure_time_ToCurrentTime(bOnlyIfEmpty);
    }
    int select_VUPDATE_auto_check(int& nOut) override { return CDBAccess::GetInstance()->select_VUPDATE_auto_check(nOut); }
    int select_VUPDATE_auto_term(int& nOut) override { return CDBAccess::GetInstance()->select_VUPDATE_auto_term(nOut); }
    int select_VUPDATE_autoupdate_available(int nHours, int& nOut) override {
        return CDBAccess::GetInstance()->select_VUPDATE_autoupdate_available(nHours, nOut);
    }
    int select_VUPDATE_reserve_check(int& nOut) override {
        return CDBAccess::GetInstance()->select_VUPDATE_reserve_check(nOut);
    }
    int select_VUPDATE_reserve_info(bool& bCheck, int& nCycle, char* szViewTime, int nSize) override {
        return CDBAccess::GetInstance()->select_VUPDATE_reserve_info(bCheck, nCycle, szViewTime, nSize);
    }
    int select_VUPDATE_resserve_vupdate_available(int& nCycle, char* szViewTime, int nSize) override {
        return CDBAccess::GetInstance()->select_VUPDATE_resserve_vupdate_available(nCycle, szViewTime, nSize);
    }
    int update_VUPDATE_reserve_cure_time(const char* szTime) override {
        return CDBAccess::GetInstance()->update_VUPDATE_reserve_cure_time(szTime);
    }
};

void WriteEvent(int nIndex) { (void)CLog::GetInstance()->Event(nIndex, {}); }

}  // namespace

CReserveVupdate::CReserveVupdate()
    : CReserveVupdate(CVUpdate::GetInstance(), nullptr, [] { return time(nullptr); }) {
    // One static settings object serves every default-built instance; the delegated constructor
    // gets null and the body sets the pointer.
    static CDBReserveVupdateSettings s_settings;
    m_pSettings = &s_settings;
}

CReserveVupdate::CReserveVupdate(CVUpdate* pVUpdate, IReserveVupdateSettings* pSettings,
                                 std::function<time_t()> fnNow)
    : m_pVUpdate(pVUpdate), m_pSettings(pSettings), m_fnNow(std::move(fnNow)) {}

void CReserveVupdate::Init() {
    (void)UpdateAutoTerm();
    (void)InitReserveTime();
}

int CReserveVupdate::UpdateAutoTerm() {
    if (m_pSettings->update_VUPDATE_auto_cure_time_ToCurrentTime(true) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[UpdateAutoTerm] update_VUPDATE_auto_cure_time_ToCurrentTime fail");
        return -1;
    }
    return 0;
}

void CReserveVupdate::NextTime(int nCycle, const char* szViewTime, char* szOut) {
    (void)CTimeUtil::GetInstance()->GetNextTime(nCycle, szViewTime, szOut, m_fnNow ? m_fnNow() : time(nullptr));
}

int CReserveVupdate::InitReserveTime() {
    bool bCheck = false;
    int nCycle = 0;
    char szViewTime[RESERVE_TIME_SIZE] = "";
    // When the read fails, reserve_cure_time is left as it was.
    if (m_pSettings->select_VUPDATE_reserve_info(bCheck, nCycle, szViewTime, sizeof(szViewTime)) != 0) return -1;
    // Recomputed whether or not reserved updates are on, so a time missed
    // while the daemon was down is skipped rather than run late.
    char szNext[TIME_TEXT_SIZE] = "";
    NextTime(nCycle, szViewTime, szNext);
    return m_pSettings->update_VUPDATE_reserve_cure_time(szNext) == 0 ? 0 : -1;
}

void CReserveVupdate::Check() {
    if (IsAutoUpdateOn()) (void)AutoVUpdateStart();
    // Both may run in one check: the automatic request then makes this one
    // find the update busy, and the reserved time still moves on.
    if (IsReserveUpdateOn()) (void)ReserveVUpdateStart();
}

// Any scan state other than standby counts as busy.
bool CReserveVupdate::IsScanBusy() { return m_pVUpdate->GetScanStatus() != SCAN_STATE_STANDBY; }

bool CReserveVupdate::IsAutoUpdateOn() {
    if (IsScanBusy()) return false;
    int nOn = 0;
    // A failed read counts as off.
    return m_pSettings->select_VUPDATE_auto_check(nOn) == 0 && nOn != 0;
}

bool CReserveVupdate::IsReserveUpdateOn() {
    if (IsScanBusy()) return false;
    int nOn = 0;
    return m_pSettings->select_VUPDATE_reserve_check(nOn) == 0 && nOn != 0;
}

int CReserveVupdate::RequestRun() {
    const VUpdateRequest request = m_pVUpdate->PrepareAndStart(VUPDATE_KIND_SCHEDULER);
    // When the update is not idle, nInit and nStart are not looked at, and the caller gets
    // VUPDATE_START_NOT_IDLE.
    if (!request.bIdle) {
        WriteEvent(EVENT_UPDATE_BUSY);
        return VUPDATE_START_NOT_IDLE;
    }
    // A failed preparation returns its own code.
    if (request.nInit != 0) {
        WriteEvent(EVENT_UPDATE_FAIL);
        return request.nInit;
    }
    // nStart is returned as it came, 0 for an accepted run; each refusal code gets its own event
    // and any unknown code counts as a failure.
    switch (request.nStart) {
        case VUPDATE_START_OK:
            break;
        case VUPDATE_START_SCAN_BUSY:
            WriteEvent(EVENT_SCAN_BUSY);
            break;
        case VUPDATE_START_NOT_IDLE:
            WriteEvent(EVENT_UPDATE_BUSY);
            break;
        default:
            WriteEvent(EVENT_UPDATE_FAIL);
            break;
    }
    return request.nStart;
}

int CReserveVupdate::AutoVUpdateStart() {
    int nTerm = 0;
    if (m_pSettings->select_VUPDATE_auto_term(nTerm) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[AutoVUpdateStart] select_VUPDATE_auto_term fail");
        return -1;
    }
    int nAvailable = 0;
    // For example, with a term of 24 and auto_cure_time at 08:00 yesterday, the query reports
    // available from 08:00 today on.
    if (m_pSettings->select_VUPDATE_autoupdate_available(nTerm, nAvailable) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[AutoVUpdateStart] select_VUPDATE_autoupdate_available fail");
        return -1;
    }
    if (nAvailable == 0) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[AutoVUpdateStart] Update is Not Available");
        return -1;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "[AutoVUpdateStart] Update is Available");
    const int nResult = RequestRun();
    // Moved on whatever the request gave: a refused attempt waits a whole term.
    if (m_pSettings->update_VUPDATE_auto_cure_time_ToCurrentTime(false) != 0) {
        Q8_LOG_EVENT(LOGLV_DEBUG, "[ZUTAL] update_VUPDATE_auto_cure_time_ToCurrentTime fail");
        return -1;
    }
    return nResult;
}

int CReserveVupdate::ReserveVUpdateStart() {
    int nCycle = 0;
    char szViewTime[RESERVE_TIME_SIZE] = "";
    // A failure here also means the reserved time has not come, so nothing is requested and the
    // stored time is kept.
    if (m_pSettings->select_VUPDATE_resserve_vupdate_available(nCycle, szViewTime, sizeof(szViewTime)) != 0) {
        return 0;  // not due yet (or unreadable): nothing to do before the next check
    }
    (void)RequestRun();  // a refused reserved time is skipped, not postponed
    char szNext[TIME_TEXT_SIZE] = "";
    // The next time is counted from now, not from the passed one, so runs missed between checks
    // are not made up.
    NextTime(nCycle, szViewTime, szNext);
    return m_pSettings->update_VUPDATE_reserve_cure_time(szNext) == 0 ? 0 : -1;
}
