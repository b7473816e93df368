#include "daemon/scan/reserve_scan.h"

#include <sys/stat.h>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/time_util.h"

namespace {

constexpr int SCAN_STANDBY_STATE = 1;
constexpr int VUPDATE_IDLE_STATE = 14;
constexpr int RESERVE_STATUS_WAITING = 0;
constexpr int RESERVE_STATUS_RUNNING = 1;

// The name column is read into a fixed buffer; never trust it to be ended.
std::string ReserveName(const RESERVE& st) {
    const std::string_view name(st.name, sizeof(st.name));
    return std::string(name.substr(0, name.find('\0')));
}

}  // namespace

std::mutex CReserveScan::s_listMutex;

CReserveScan::CReserveScan(CDBAccess& db, IReserveScanJob& job, IReserveScanEnv& env)
    : m_db(db), m_job(job), m_env(env) {}

void CReserveScan::AddDir(const char* szPath) {
    if (szPath == nullptr) return;
    std::lock_guard<std::mutex> lock(s_listMutex);
    if (m_vecDirs.size() >= MAX_RESERVE_DIRS) return;
    m_vecDirs.emplace_back(szPath);
}

void CReserveScan::AddReserve(const RESERVE& stReserve) {
    std::lock_guard<std::mutex> lock(s_listMutex);
    m_vecReserves.push_back(stReserve);
}

std::vector<std::string> CReserveScan::GetDirs() {
    std::lock_guard<std::mutex> lock(s_listMutex);
    return m_vecDirs;
}

void CReserveScan::ClearDirs() {
    std::lock_guard<std::mutex> lock(s_listMutex);
    m_vecDirs.clear();
}

std::string CReserveScan::NowText() {
    char szNow[TIME_TEXT_SIZE] = {};
    CTimeUtil::FormatTime(m_env.Now(), szNow);
    return szNow;
}

int CReserveScan::MoveOn(const RESERVE& stReserve) {
    char szNext[TIME_TEXT_SIZE] = {};
    (void)CTimeUtil::GetInstance()->GetNextTime(stReserve.cycle, stReserve.view_time, szNext, m_env.Now());
    if (szNext[0] == '\0') {
        // Written anyway: an empty time is never due, so the row stops
        // blocking the schedules behind it.
        Q8_LOG_EVENT(LOGLV_ERROR, "Unknown reserve cycle : %d (no %d)", stReserve.cycle, stReserve.no);
    }
    return m_db.update_RESERVE_cure_time(stReserve.no, szNext);
}

void CReserveScan::Init() {
    {
        std::lock_guard<std::mutex> lock(s_listMutex);
        m_vecReserves.clear();
    }
    const std::string strNow = NowText();
    if (m_db.select_RESERVE_not_available([this](const RESERVE& st) { AddReserve(st); }, strNow.c_str()) != 0) {
        return;
    }
    std::vector<RESERVE> vecReserves;
    {
        std::lock_guard<std::mutex> lock(s_listMutex);
        vecReserves = m_vecReserves;
    }
    for (const RESERVE& st : vecReserves) {
        if (MoveOn(st) != 0) break;
    }
}

void CReserveScan::Check() {
    // The standby test and the whole set-up run under the job's set-up lock,
    // so a scan request cannot slip in between them.
    auto setUp = m_job.LockSetUp();
    if (CanStartReserveScan() == 1) {
        (void)ReserveScanStart();
    } else {
        (void)ReserveScanTheorem();
    }
}

int CReserveScan::CanStartReserveScan() {
    m_nReserveUse = 0;
    m_nKolCount = 0;

    bool bAvailable = false;
    if (m_db.select_scan_available(bAvailable) != 0 || !bAvailable) return 0;

    RESERVE stReserve{};
    const std::string strNow = NowText();
    if (m_db.select_RESERVE_available(&stReserve, strNow.c_str()) != 0) return 0;
    const std::string strName = ReserveName(stReserve);

    if (m_env.GetUpdateState() != VUPDATE_IDLE_STATE) {
        m_env.Event(EVENT_RESERVE_UPDATE_BUSY, {strName});
        return 0;
    }
    if (m_db.select_INFO_reserve_use(m_nReserveUse) != 0) return 0;
    if (m_db.select_RESERVE_type_kol_count(m_nKolCount) != 0) return 0;
    if (m_nReserveUse == 0 && m_nKolCount == 0) return 0;

    if (m_job.GetStatus() == SCAN_STANDBY_STATE) return 1;
    m_env.Event(EVENT_RESERVE_SCAN_BUSY, {strName});
    return 0;
}

int CReserveScan::ReserveScanTheorem() {
    RESERVE stReserve{};
    const std::string strNow = NowText();
    if (m_db.select_RESERVE_available(&stReserve, strNow.c_str()) != 0) return 0;
    if (MoveOn(stReserve) == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "[ReserveScanTheorem] Update next reserve scan's cure time");
    }
    return 0;
}

int CReserveScan::ReserveScanStart() {
    RESERVE stReserve{};
    const std::string strNow = NowText();
    if (m_nReserveUse == 1) {
        if (m_db.select_RESERVE_available(&stReserve, strNow.c_str()) != 0) return 0;
    } else if (m_nKolCount > 0) {
        if (m_db.select_RESERVE_kol_available(&stReserve, strNow.c_str()) != 0) return 0;
    } else {
        return 0;
    }
    const std::string strName = ReserveName(stReserve);

    ClearDirs();
    (void)m_db.select_DIR_reserve_no(stReserve.no, [this](const char* szPath) { AddDir(szPath); });
    const std::vector<std::string> vecDirs = GetDirs();
    if (vecDirs.empty()) {
        // Left due, such a schedule would come first at every check and hold
        // back every schedule behind it: its run is skipped like one whose
        // folders are all gone.
        if (MoveOn(stReserve) != 0) return 0;
        Q8_LOG_EVENT(LOGLV_ERROR, "Skip reserve scan : No Path");
        m_env.Event(EVENT_RESERVE_NO_PATH, {strName});
        return 0;
    }

    // From here on the run counts as taken.
    if (MoveOn(stReserve) != 0) return 0;

    size_t nMissing = 0;
    for (const std::string& strPath : vecDirs) {
        struct stat st {};
        if (::stat(strPath.c_str(), &st) != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Not Exist path : %s", strPath.c_str());
            ++nMissing;
        }
    }
    if (nMissing == vecDirs.size()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Skip reserve scan : Not Exist Path");
        m_env.Event(EVENT_RESERVE_NO_PATH, {strName});
        ClearDirs();
        return 0;
    }

    SCAN_OPTION stOption{};
    if (m_db.select_SCAN_OPTION(stReserve.scan_option_no, &stOption) != 0) return 0;
    if (m_db.update_RESERVE_status(stReserve.no, RESERVE_STATUS_RUNNING) != 0) return 0;

    int nResume = stOption.resume_use;
    const int nInit = m_job.Init(SCAN_KIND_RESERVE, nResume);
    if (nInit != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to Initialize Scan [%02X]", static_cast<unsigned>(nInit));
        // A row left running would be taken for the next reserved job's
        // schedule when that job's end event looks up its name.
        (void)m_db.update_RESERVE_status(stReserve.no, RESERVE_STATUS_WAITING);
        return 0;
    }

    m_env.Event(EVENT_RESERVE_START, {strName});
    if (m_job.ScanStart() != 0) {
        // Cannot happen under the set-up lock; never leave the row running.
        (void)m_db.update_RESERVE_status(stReserve.no, RESERVE_STATUS_WAITING);
        return 0;
    }
    (void)m_job.SetScanOption(stOption);
    m_job.PushScan(EReserveItem::START);

    if (nResume == 1) {
        // The progress comes from the saved state: nothing is counted.
        m_job.PushScan(EReserveItem::RESUME_PATH);
    } else {
        m_job.PushCount(EReserveItem::START);
        // Every folder is queued, missing ones too: one may be back by the time
        // the scan thread reaches it.
        for (const std::string& strPath : vecDirs) {
            m_job.PushScan(EReserveItem::PATH, strPath);
            m_job.PushCount(EReserveItem::PATH, strPath);
        }
        m_job.PushCount(EReserveItem::END);
    }
    m_job.PushScan(EReserveItem::END);
    return 0;
}
