/*
 * Runs one scan or cure job at a time on a scan thread, and answers the requests, exclusion checks
 * and result queries made while it runs. A request moves the shared atomic state with MoveState,
 * and pushes items onto m_queue with PushCommand. Run takes those items one by one and hands each
 * to an Act handler, which drives the engine over one path or one detection. Detections are
 * numbered across the whole job: the newest stay in memory in m_results, and once more than
 * SCAN_RESULTS_IN_MEMORY are held, the older half goes to the store. m_jobMutex guards the queue,
 * lists, options and results, and m_countMutex guards the scan count alone.
 */
#include "daemon/scan/scan.h"

#include <strings.h>

#include <charconv>
#include <cstring>

#include "common/path_text.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/string_util.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/cpu_usage.h"
#include "daemon/scan/scan_daemon.h"

namespace {

// Gives the log line for items that carry no path, or nullptr for the rest, so that RunOne logs
// path items with their path and logs nothing for unknown codes; a cure index is logged here
// without its number.
const char* ItemLogText(unsigned char nCode) {
    switch (nCode) {
        case ITEM_SCAN_START: return "POP SCAN_START";
        case ITEM_SCAN_END: return "POP SCAN_END";
        case ITEM_CURE_START: return "POP CURE_START";
        case ITEM_CURE_INDEX: return "POP CURE_INDEX";
        case ITEM_CURE_STOP: return "POP CURE_STOP";
        case ITEM_RESV_SCAN_START: return "POP RESV_SCAN_START";
        case ITEM_RESERVE_END: return "POP RESERVE_END";
        case ITEM_SCAN_RESUME_PATH: return "POP SCAN_RESUME_PATH";
        default: return nullptr;
    }
}

}  // namespace

// ---- queue items ----

SCAN_QUEUE_ITEM MakeScanItem(unsigned char nCode) { return SCAN_QUEUE_ITEM(1, static_cast<char>(nCode)); }

// Builds the item as its code byte, an int32 length in host byte order, the text and a closing
// NUL. For example, "/a" gives the code, four bytes holding 2, then '/', 'a' and '\0': 8 bytes in
// all.
SCAN_QUEUE_ITEM MakeScanItem(unsigned char nCode, std::string_view strText) {
    SCAN_QUEUE_ITEM item(1, static_cast<char>(nCode));
    const int32_t nLen = static_cast<int32_t>(strText.size());
    item.append(reinterpret_cast<const char*>(&nLen), sizeof(nLen));
    item.append(strText);
    item.push_back('\0');
    return item;
}

// Returns false when the item is shorter than its header, or when its length is negative or runs
// past the item's bytes. The closing NUL is not counted in the length, so the length may be at
// most the bytes after the header.
bool ScanItemText(const SCAN_QUEUE_ITEM& item, std::string& strOut) {
    strOut.clear();
    if (item.size() < SCAN_ITEM_HEADER_SIZE) return false;
    int32_t nLen = 0;
    std::memcpy(&nLen, item.data() + 1, sizeof(nLen));
    if (nLen < 0 || static_cast<size_t>(nLen) > item.size() - SCAN_ITEM_HEADER_SIZE) return false;
    // The text ends at its first NUL, as the engine will read it.
    std::string_view text(item.data() + SCAN_ITEM_HEADER_SIZE, static_cast<size_t>(nLen));
    // When the text has no NUL, find gives npos and substr keeps the whole length.
    strOut.assign(text.substr(0, text.find('\0')));
    return true;
}

// ---- construction and run control ----

CScan* CScan::GetInstance() {
    // Built on the first call, with the daemon's engine, store, queue pool and CPU monitor; a
    // function-local static is initialised once even when threads race to it.
    static CScan instance(DaemonScanEngine(), DaemonScanStore(), *CQueuePool::GetInstance(), CCpuUsage::GetInstance());
    return &instance;
}

CScan::CScan(IScanEngine& engine, IScanStore& store, CQueuePool& queuePool, CCpuUsage* pCpu)
    : m_engine(engine), m_store(store), m_queuePool(queuePool), m_pCpu(pCpu) {}

// Ends a period thread that is still running when the instance goes away.
CScan::~CScan() { PeriodScanFinalize(); }

void CScan::StopRun() {
    m_bRun.store(false);
    {
        // Taken so that a scan thread between its look at the flag and its
        // wait cannot miss the wake-up.
        std::lock_guard<std::mutex> lock(m_jobMutex);
    }
    m_queueCond.notify_all();
    {
        // The flag is set under the period mutex, so that the period thread cannot check it and
        // then wait through the notify below.
        std::lock_guard<std::mutex> lock(m_periodMutex);
        m_bPeriodShutdown = true;
    }
    m_periodCond.notify_all();
    // The path being scanned is finished without holds, and the monitor ends
    // now rather than with an end item that will not be taken.
    if (m_pCpu != nullptr) (void)m_pCpu->Stop();
}

// Removes the spilled detections of an earlier process, then takes items until StopRun clears
// m_bRun. It waits at most nIdleSleepMs between empty passes.
void CScan::Run(unsigned nIdleSleepMs) {
    // The detections kept out of memory by an earlier process are no job's now.
    (void)m_store.DeleteScanResults();
    if (!m_engine.Start(*this)) {
        // Without an engine no item is ever taken; scan_vailable tells the rest.
        m_engine.Stop();
        return;
    }
    // Each pass handles one item; once the queue is empty, the loop sleeps until PushCommand or
    // StopRun notifies it, or the timeout passes.
    while (m_bRun.load()) {
        if (RunOne()) continue;
        // Woken by the next item rather than looking once a second: a request
        // starts its scan at once.
        std::unique_lock<std::mutex> lock(m_jobMutex);
        // The predicate is checked under m_jobMutex, the lock PushCommand holds while it appends,
        // so an item pushed just before the wait is still seen.
        m_queueCond.wait_for(lock, std::chrono::milliseconds(nIdleSleepMs),
                             [&] { return !m_queue.empty() || !m_bRun.load(); });
    }
    // The job's end item may never come now: its period thread ends here.
    PeriodScanFinalize();
    // The end item of a job cut short by SIGTERM never runs: its monitor ends here.
    EndCpuLimit();
    m_engine.Stop();
}

// Returns false only when the queue is empty. An empty item counts as handled, so Run goes on to
// the next one without waiting.
bool CScan::RunOne() {
    SCAN_QUEUE_ITEM item;
    if (!PopCommand(item)) return false;
    if (item.empty()) return true;
    const unsigned char nCode = static_cast<unsigned char>(item[0]);
    if (nCode == ITEM_SCAN_PATH || nCode == ITEM_RESV_SCAN_PATH) {
        std::string strPath;
        (void)ScanItemText(item, strPath);
        Q8_LOG_EVENT(LOGLV_NORMAL, "POP SCAN_PATH [%s]", strPath.c_str());
    } else if (const char* szText = ItemLogText(nCode)) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "%s", szText);
    }
    switch (nCode) {
        case ITEM_SCAN_START:
        case ITEM_RESV_SCAN_START: ActScanStart(nCode); break;
        case ITEM_SCAN_PATH:
        case ITEM_RESV_SCAN_PATH: ActScanPath(item); break;
        case ITEM_SCAN_RESUME_PATH:
            // Runs the engine with no path of its own, and only while the job is scanning; in any
            // other state the item is dropped.
            if (m_nState.load() == SCAN_ING) RunEngine(SCAN_ING, nullptr);
            break;
        case ITEM_SCAN_END:
        case ITEM_RESERVE_END: ActScanEnd(nCode); break;
        case ITEM_CURE_START: ActCureStart(); break;
        case ITEM_CURE_INDEX: ActCureIndex(item); break;
        case ITEM_CURE_STOP: ActCureStop(); break;
        default: break;  // unknown items are dropped
    }
    return true;
}

void CScan::ActScanStart(unsigned char nCode) {
    SetScanCount(0);
    m_nNotScanned.store(0);
    StartCpuLimit();
    // A state loaded at set-up is inside the traverse already; the file goes
    // so that it cannot be loaded twice. Its failure is logged there.
    (void)DeleteScanState();
    // The state goes to scanning only from the set-up's state 2: a job that
    // was stopped before the scan thread reached it stays stopped.
    int nMet = 0;
    // The period thread starts only for a reserved start with period use 1, and only when this
    // move actually put the job into scanning.
    if (MoveState(SCAN_START, SCAN_START, SCAN_ING, nMet) && nCode == ITEM_RESV_SCAN_START && GetPeriodUse() == 1) {
        PeriodScanInitialize();
    }
}

void CScan::ActScanPath(const SCAN_QUEUE_ITEM& item) {
    const int nState = m_nState.load();
    std::string strPath;
    if (nState != SCAN_ING) {
        // A job cut by its time limit keeps the paths it did not reach in the
        // saved traverse, so that its next run covers them too.
        if (m_bResume.load() && (nState == SCAN_STOP || nState == SCAN_STOP_SERVER) && ScanItemText(item, strPath)) {
            (void)m_engine.AddTraversePath(strPath.c_str());  // the engine logs a refusal
        }
        return;
    }
    // A path item whose text cannot be read is dropped.
    if (!ScanItemText(item, strPath)) return;
    RunEngine(SCAN_ING, strPath.c_str());
}

// m_nRunning holds the kind for as long as the engine runs, so that GetRunKind still reports the
// work in progress after a stop or a pause has moved m_nState.
void CScan::RunEngine(int nKind, const char* szPath) {
    m_nRunning.store(nKind);
    (void)m_engine.Run(szPath);
    m_nRunning.store(0);
}

// Returns the kind the engine is running, or the state when the engine is idle.
int CScan::GetRunKind() {
    const int nRunning = m_nRunning.load();
    return nRunning != 0 ? nRunning : m_nState.load();
}

void CScan::ActScanEnd(unsigned char nCode) {
    EndCpuLimit();
    const int nState = m_nState.load();
    if (nState == SCAN_STOP) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "scan stop by user");
    } else if (nState == SCAN_STOP_SERVER) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "scan stop by server");
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG, "Finish Scan");
    }
    // Each such object is named in the virus log; the count tells that the
    // scanned count does not cover everything the job was given.
    Q8_LOG_EVENT(LOGLV_NORMAL, "Scan objects not scanned : %d", GetNotScannedCount());
    const bool bResume = m_bResume.load();
    const std::string strScanned = std::to_string(GetScanCount());
    const std::string strInfected = std::to_string(GetInfectedCount());
    const std::string strRepaired = std::to_string(GetRepairedCount());
    // Chooses the event index. For a scan end it is 26, or 20 when the user stopped the job; with
    // resume it is 32 for a manual kind, 34 for a manager kind and 26 otherwise. For a reserve end
    // it is 6, or 8 when stopped (33 with resume), or 36 when the server stopped it.
    if (nCode == ITEM_SCAN_END) {
        int nIndex = 26;
        if (nState == SCAN_STOP) {
            nIndex = 20;
            if (bResume) {
                const int nKind = m_nKind.load();
                nIndex = nKind == SCAN_KIND_MANUAL ? 32 : nKind == SCAN_KIND_MANAGER ? 34 : 26;
            }
        }
        m_store.Event(nIndex, {strScanned, strInfected, strRepaired});
    } else {
        int nIndex = 6;
        if (nState == SCAN_STOP) nIndex = bResume ? 33 : 8;
        if (nState == SCAN_STOP_SERVER) nIndex = 36;
        m_store.Event(nIndex, {m_store.RunningReserveName(), strScanned, strInfected, strRepaired});
        (void)m_store.ResetReserveStatus();
    }
    // No partial state may survive a failed save.
    if (bResume && SaveScanState() != RESUME_OK) (void)DeleteScanState();
    // The job is back at standby before its period thread ends and its traverse goes. GetProgress
    // latches 100 from here on.
    m_nState.store(SCAN_STANDBY);
    if (nCode == ITEM_RESERVE_END) PeriodScanFinalize();
    (void)m_engine.DestroyTraverse();
    (void)m_store.UpdateLastScanDate();
    SetProgress100();
}

// Resets the scan count and sets up the CPU monitor for the cure before any index item is taken.
void CScan::ActCureStart() {
    SetScanCount(0);
    RunCpuForCure();
    // The request has moved the state already; a cure stopped before this
    // item was taken stays stopped, so its indexes are passed over.
    int nMet = 0;
    (void)MoveState(SCAN_STANDBY, CURE_ING, CURE_ING, nMet);
}

// The index text must be a whole non-negative decimal: "12" is taken, while "12a", "-1" and "" are
// dropped. The path is copied under the lock, and the engine runs without it.
void CScan::ActCureIndex(const SCAN_QUEUE_ITEM& item) {
    if (m_nState.load() != CURE_ING) return;
    std::string strText;
    if (!ScanItemText(item, strText)) return;
    int nIndex = -1;
    const char* pEnd = strText.data() + strText.size();
    const auto r = std::from_chars(strText.data(), pEnd, nIndex);
    if (r.ec != std::errc() || r.ptr != pEnd || nIndex < 0) return;
    std::string strPath;
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        stScanResult st{};
        if (!ReadResult(static_cast<size_t>(nIndex), st)) return;
        // The last byte of the fixed path field is forced to NUL, so the copy ends inside the
        // field.
        st.path[sizeof(st.path) - 1] = '\0';
        strPath = st.path;
    }
    m_nCureIndex.store(nIndex);
    Q8_LOG_EVENT(LOGLV_DEBUG, "==> Cure Index [%d]", nIndex);
    RunEngine(CURE_ING, strPath.c_str());
    // The record is read again after the run, because SetCureOutcome may have written its code
    // while the engine ran; only its status is then set to 3.
    std::lock_guard<std::mutex> lock(m_jobMutex);
    stScanResult st{};
    if (ReadResult(static_cast<size_t>(nIndex), st)) {
        st.status = 3;
        (void)WriteResult(static_cast<size_t>(nIndex), st);
    }
}

// Ends a cure: the job returns to standby and the event carries the scan count and the repaired
// count.
void CScan::ActCureStop() {
    m_nState.store(SCAN_STANDBY);
    (void)m_store.UpdateLastScanDate();
    (void)m_engine.DestroyTraverse();
    m_store.Event(27, {std::to_string(GetScanCount()), std::to_string(GetRepairedCount())});
}

// ---- states ----

bool CScan::MoveState(int nFrom1, int nFrom2, int nTo, int& nMet) {
    // Compare-exchange loop. On a failure, even a spurious one, nCur is reloaded, and the loop
    // tries again while the state is still nFrom1 or nFrom2. nMet gets the state that was replaced
    // on success, or the state that blocked the move. For example, ScanPause while the job is
    // SCAN_STOP returns SCAN_STOP.
    int nCur = m_nState.load();
    while (nCur == nFrom1 || nCur == nFrom2) {
        if (m_nState.compare_exchange_weak(nCur, nTo)) {
            nMet = nCur;
            return true;
        }
    }
    nMet = nCur;
    return false;
}

// Each request below returns 0 when it made its move, and otherwise the state that blocked it;
// ScanStopServer returns the state it leaves behind instead.
int CScan::ScanStart() {
    int nMet = 0;
    if (!MoveState(SCAN_STANDBY, SCAN_STANDBY, SCAN_START, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_START]");
    return 0;
}

int CScan::ScanStop() {
    const int nCur = m_nState.load();
    // The first check keeps SetProgress100 from latching 100 when no scan is running. The
    // MoveState after it can still fail if the state changed between the two.
    if (nCur != SCAN_ING && nCur != SCAN_PAUSE) return nCur;
    SetProgress100();
    int nMet = 0;
    if (!MoveState(SCAN_ING, SCAN_PAUSE, SCAN_STOP, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_STOP]");
    return 0;
}

int CScan::ScanStopServer() {
    const int nCur = m_nState.load();
    if (nCur != SCAN_ING && nCur != SCAN_PAUSE) return nCur;
    SetProgress100();
    int nMet = 0;
    if (MoveState(SCAN_ING, SCAN_PAUSE, SCAN_STOP_SERVER, nMet)) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_STOP_SERVER]");
    }
    // Returns the state as now read: SCAN_STOP_SERVER after a successful move, unless another
    // thread has moved it since.
    return m_nState.load();
}

int CScan::ScanPause() {
    int nMet = 0;
    if (!MoveState(SCAN_ING, SCAN_ING, SCAN_PAUSE, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_PAUSE]");
    return 0;
}

int CScan::ScanReStart() {
    int nMet = 0;
    if (!MoveState(SCAN_PAUSE, SCAN_PAUSE, SCAN_ING, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_ING]");
    return 0;
}

int CScan::CureStart() {
    int nMet = 0;
    if (!MoveState(SCAN_STANDBY, SCAN_STANDBY, CURE_ING, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [CURE_ING]");
    return 0;
}

int CScan::CureStop() {
    int nMet = 0;
    // A cure stopped here is left at SCAN_STOP. ActCureStart's move does not take that state, and
    // ActCureIndex skips every index until ActCureStop puts the job back to standby.
    if (!MoveState(CURE_ING, CURE_ING, SCAN_STOP, nMet)) return nMet;
    Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [CURE_STOP]");
    return 0;
}

// Puts a job that set up but never reached the scan thread back to standby. It does nothing once
// ActScanStart has moved it to scanning.
void CScan::AbandonSetUp() {
    int nMet = 0;
    if (MoveState(SCAN_START, SCAN_START, SCAN_STANDBY, nMet)) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "SCAN STATUS CHAGNE [SCAN_STANDBY]");
    }
}

// ---- set-up ----

int CScan::Init(int nKind, int& nResume) {
    m_nDirDone.store(0);
    m_nInfected.store(0);
    m_nRepaired.store(0);
    m_nScanDirBusy.store(0);
    m_nPendingQuarantineNo.store(0);
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        m_nDirTotal = 0;
        ClearResults();
        m_recent.clear();
        m_nRecentCount = 0;
        m_bFinished = false;
    }
    m_nKind.store(nKind);
    m_bResume.store(false);
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        m_nReserveNo = 0;
    }
    (void)SetResumeFile();  // logs its own failure; the name is then empty
    Q8_LOG_EVENT(LOGLV_NORMAL, "Resume : %d", nResume);
    int nResult = 0;
    if (nResume == 1 && LoadScanState() == RESUME_OK) {
        nResult = 0;
    } else {
        if (nResume == 1) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "Resume Scan is not possible");
            nResume = 0;
            // The run starts over: counters read from the row would make its
            // progress run ahead of the scan.
            m_nDirDone.store(0);
            SetDirCount(0);
        }
        nResult = m_engine.CreateTraverse();
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Resume Result : %d", nResume);
    return nResult;
}

int CScan::InitTraverse() { return m_engine.CreateTraverse(); }

// Rebuilds the exclusion lists from the store, folders (1) then files (3) then extensions (2),
// then the allowed-malware names (4), which come as one "|"-separated string. The options, the CPU
// limit and the engine's options are then set under the job's lock.
int CScan::SetScanOption(const SCAN_OPTION& stOption) {
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        m_vecDmzDir.clear();
        m_vecDmzFile.clear();
        m_vecAllowedMalware.clear();
        m_strDmzExt.clear();
    }
    // The Add methods take m_jobMutex themselves, so the clearing scope above ends first and the
    // store calls run without the lock.
    const auto fnAdd = [this](int nType, const char* szValue) {
        if (nType == 1) AddDmzDir(szValue);
        if (nType == 3) AddDmzFile(szValue);
        if (nType == 2) AddDmzExt(szValue);
    };
    for (int nType : {1, 3, 2}) (void)m_store.SelectDmz(nType, fnAdd);
    int nDmzUse = 0;
    if (m_store.SelectDmzUse(nDmzUse) == 0) m_nDmzUse.store(nDmzUse);

    std::string strAllowed;
    int nCount = 0;
    const int nResult = m_store.SelectDmzList(4, strAllowed, nCount);
    if (nResult != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Get AllowedMalwareLists Error ( 0x%x )", static_cast<unsigned>(nResult));
    } else if (nCount == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Get AllowedMalwareLists : no entry exists");
    } else if (nCount < 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Get AllowedMalwareLists Unexpected Count : %d", nCount);
    } else {
        std::vector<std::string> vecNames;
        SplitString(vecNames, strAllowed, "|");
        for (const std::string& strName : vecNames) {
            Q8_LOG_EVENT(LOGLV_DEBUG, "Get AllowedMalwareLists : %s", strName.c_str());
            if (!AddAllowedMalware(strName.c_str())) {
                Q8_LOG_EVENT(LOGLV_ERROR, "Add AllowedMalwareLists Error : %s (%d)", strName.c_str(), -1);
            }
        }
    }

    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_nCureOption = stOption.cure_option;
    m_nCompressOption = stOption.compress_option;
    m_bAutoCure = stOption.auto_cure != 0;
    m_bMoveQuarantine = stOption.move_quarantine != 0;
    m_nCompressUse = stOption.compress_use;
    m_nFileSizeUse = stOption.filesize_use;
    m_nFileSize = static_cast<uint32_t>(stOption.filesize);
    m_nPeriodUse = stOption.period_use;
    m_nPeriod = stOption.period;
    SetUpCpuLimit(stOption.cpu_usage);

    // m_strDmzExt is read directly because the lock is held here; calling GetDmzExt would lock the
    // same non-recursive mutex again.
    const std::string strExclude = m_nDmzUse.load() == 1 ? m_strDmzExt : std::string(EXCLUDE_EXTS_NONE);
    std::map<std::string, std::string> mapAdv;
    bool bCloud = true;
    // The cloud scan stays on when the advanced options cannot be read. It is off when they are
    // read and the key is missing or is not "1".
    if (m_store.SelectScanOptionAdvAll(mapAdv) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Get select_SCAN_OPTION_ADV_all fail");
    } else {
        const auto it = mapAdv.find("cloud_scan_use");
        bCloud = it != mapAdv.end() && it->second == "1";
        Q8_LOG_EVENT(LOGLV_NORMAL, "Get select_SCAN_OPTION_ADV_all success : %d", bCloud ? 1 : 0);
    }
    // The record's include list is a fixed field: take it only up to its end.
    const std::string strInclude(stOption.extension, strnlen(stOption.extension, sizeof(stOption.extension)));
    (void)m_engine.SetScanOption(stOption.target, stOption.extension_on, stOption.compress_use,
                                 stOption.cure_option, strInclude, strExclude, bCloud);
    return 0;
}

// Appends under the lock and notifies after releasing it. The single thread in Run is the only
// waiter on m_queueCond besides StopRun's notify_all.
void CScan::PushCommand(const SCAN_QUEUE_ITEM& item) {
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        m_queue.push_back(item);
    }
    m_queueCond.notify_one();
}

bool CScan::IsCommandEmpty() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_queue.empty();
}

// Takes the oldest item, first in first out.
bool CScan::PopCommand(SCAN_QUEUE_ITEM& item) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    if (m_queue.empty()) return false;
    item = std::move(m_queue.front());
    m_queue.pop_front();
    return true;
}

// ---- exclusions ----

void CScan::AddDmzDir(const char* szPath) {
    // In the spelling the walk's paths are compared in (rows stored before
    // folders were stored so may hold another one).
    std::string strFolder;
    // A row that does not normalise is logged and left out of the list, rather than kept in a
    // spelling the walk's paths never match.
    if (!q8::NormalFolderPath(szPath != nullptr ? szPath : "", strFolder)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Excluded folder that names no folder for sure, not used : %s",
                     szPath != nullptr ? szPath : "");
        return;
    }
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_vecDmzDir.push_back(std::move(strFolder));
}

void CScan::AddDmzFile(const char* szName) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_vecDmzFile.emplace_back(szName != nullptr ? szName : "");
}

// Joins extensions with "/": "exe" then "dll" gives "exe/dll". A null adds an empty entry after
// the separator.
void CScan::AddDmzExt(const char* szExt) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    if (!m_strDmzExt.empty()) m_strDmzExt += "/";
    m_strDmzExt += szExt != nullptr ? szExt : "";
}

bool CScan::AddAllowedMalware(const char* szName) {
    if (szName == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_vecAllowedMalware.emplace_back(szName);
    return true;
}

std::string CScan::GetDmzExt() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_strDmzExt;
}

// Matches only whole leading components. "/data" excludes "/data" and "/data/x" but not
// "/database", and "/" excludes every path. A path that does not normalise is compared as given.
bool CScan::IsSameDMZDir(const char* szPath) {
    if (m_nDmzUse.load() == 0 || szPath == nullptr) return false;
    // The walk's path in the exclusions' spelling (a job may be given a
    // folder as "/a//b/").
    std::string strNormal;
    if (!q8::NormalFolderPath(szPath, strNormal)) strNormal = szPath;
    const std::string_view path(strNormal);
    std::lock_guard<std::mutex> lock(m_jobMutex);
    for (const std::string& strDir : m_vecDmzDir) {
        if (strDir == "/") return true;
        if (strDir.empty() || path.size() < strDir.size()) continue;
        if (path.compare(0, strDir.size(), strDir) != 0) continue;
        if (path.size() == strDir.size() || path[strDir.size()] == '/') return true;
    }
    return false;
}

// Compares only the last component, exactly and case-sensitively: "/a/b.txt" is checked as
// "b.txt".
bool CScan::IsSameDMZFile(const char* szPath) {
    if (m_nDmzUse.load() == 0 || szPath == nullptr) return false;
    std::string_view name(szPath);
    const size_t nSlash = name.rfind('/');
    if (nSlash != std::string_view::npos) name.remove_prefix(nSlash + 1);
    std::lock_guard<std::mutex> lock(m_jobMutex);
    for (const std::string& strFile : m_vecDmzFile) {
        if (strFile.size() == name.size() && name == strFile) {
            Q8_LOG(LOGCAT_VIRUS, LOGLV_DEBUG, "DMZ FILE - FNAME : [%s]", strFile.c_str());
            return true;
        }
    }
    return false;
}

// Matches the whole name without regard to case.
bool CScan::IsAllowedMalware(const char* szName) {
    if (m_nDmzUse.load() == 0 || szName == nullptr) return false;
    std::lock_guard<std::mutex> lock(m_jobMutex);
    for (const std::string& strName : m_vecAllowedMalware) {
        if (strcasecmp(strName.c_str(), szName) == 0) return true;
    }
    return false;
}

// ---- detections and counters ----

bool CScan::ReadResult(size_t nIndex, stScanResult& stOut) {
    // Indexes are the job's: those below m_nSpilled are in the store, and the rest are in memory
    // at index minus m_nSpilled. With 1000 spilled, index 1005 is m_results[5]. Every caller in
    // this file holds m_jobMutex.
    if (nIndex >= ResultCount()) return false;
    if (nIndex >= m_nSpilled) {
        stOut = m_results[nIndex - m_nSpilled];
        return true;
    }
    return m_store.SelectScanResult(nIndex, stOut) == 0;
}

bool CScan::WriteResult(size_t nIndex, const stScanResult& st) {
    if (nIndex >= ResultCount()) return false;
    if (nIndex >= m_nSpilled) {
        m_results[nIndex - m_nSpilled] = st;
        return true;
    }
    // A spilled record gets back only its code and status.
    return m_store.UpdateScanResult(nIndex, st.code, st.status) == 0;
}

void CScan::SpillResults() {
    // Runs when more than SCAN_RESULTS_IN_MEMORY are held. After one failed insert nothing more is
    // spilled until ClearResults, so the job keeps every later detection in memory.
    if (m_results.size() <= SCAN_RESULTS_IN_MEMORY || m_bSpillFailed) return;
    // The older half, in one transaction: what a cure by index or a listing
    // needs of them is read back one by one.
    const size_t nMove = m_results.size() / 2;
    const std::vector<stScanResult> vecMove(m_results.begin(), m_results.begin() + static_cast<long>(nMove));
    // The rows are inserted from index m_nSpilled, so stored and in-memory indexes stay one
    // unbroken run.
    if (m_store.InsertScanResults(m_nSpilled, vecMove) != 0) {
        m_bSpillFailed = true;
        Q8_LOG_EVENT(LOGLV_ERROR, "Scan results could not be kept in the database : the job keeps them in memory");
        return;
    }
    m_results.erase(m_results.begin(), m_results.begin() + static_cast<long>(nMove));
    m_nSpilled += nMove;
}

void CScan::ClearResults() {
    std::deque<stScanResult>().swap(m_results);  // the memory goes back, not only the entries
    // Stored rows are deleted only when some were spilled or an insert failed.
    if (m_nSpilled != 0 || m_bSpillFailed) (void)m_store.DeleteScanResults();
    m_nSpilled = 0;
    m_bSpillFailed = false;
}

// Stamps the job's kind on the record and keeps it with quarantine number 0. The logged copy takes
// the pending quarantine number, which is reset to 0 so it is used once. It is logged only while
// the engine runs a scan, and that early return skips the wait below too.
void CScan::ScanResultPush(stScanResult& stResult) {
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        stResult.scan_type = m_nKind.load();
        stResult.quarantine_no = 0;
        Q8_LOG_EVENT(LOGLV_DEBUG, "Scan Result Count [%zu]", ResultCount());
        m_results.push_back(stResult);
        SpillResults();
        if (GetRunKind() != SCAN_ING) return;
        stScanResult stLog = stResult;
        stLog.quarantine_no = m_nPendingQuarantineNo.exchange(0);
        m_queuePool.PushVirusLog(stLog);
    }
    // A job that finds faster than the rows are written waits for them here
    // (on the scan thread, outside the job's lock), so that they do not pile
    // up in memory.
    if (!m_queuePool.WaitForVirusLogRoom(SCAN_VIRUS_LOG_BACKLOG, SCAN_VIRUS_LOG_STALL_MS)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Virus-log rows are not written : %zu wait in memory",
                     m_queuePool.VirusLogQueue().Size());
    }
}

int CScan::GetScanResultCount() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return static_cast<int>(ResultCount());
}

// Copies only the code, status, name and path; the other fields of stOut are left as they were.
bool CScan::GetScanResult(unsigned nIndex, stScanResult& stOut) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    stScanResult r{};
    if (!ReadResult(nIndex, r)) return false;
    stOut.code = r.code;
    stOut.status = r.status;
    std::memcpy(stOut.name, r.name, sizeof(stOut.name));
    std::memcpy(stOut.path, r.path, sizeof(stOut.path));
    return true;
}

// In a cure, writes nCode to the record at m_nCureIndex. In a scan, writes it to the newest record
// and, when bNewestStatus is set, sets its status to 2. In any other state nothing is written or
// logged. The logged copy takes the pending quarantine number outside the lock.
void CScan::SetCureOutcome(int nCode, const char* szCureText, const char* szScanText, bool bNewestStatus) {
    // By what the scan thread runs: a stop or a pause asked for while a
    // detection is cured does not undo the cure, which is recorded.
    const int nState = GetRunKind();
    stScanResult stCopy{};
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        if (nState == CURE_ING) {
            const int nIndex = m_nCureIndex.load();
            if (nIndex < 0 || !ReadResult(static_cast<size_t>(nIndex), stCopy)) return;
            stCopy.code = nCode;
            (void)WriteResult(static_cast<size_t>(nIndex), stCopy);
            Q8_LOG_EVENT(LOGLV_DEBUG, szCureText, nIndex);
        } else if (nState == SCAN_ING) {
            if (m_results.empty()) return;  // the newest is always in memory
            stScanResult& r = m_results.back();
            if (bNewestStatus) r.status = 2;
            r.code = nCode;
            if (szScanText != nullptr) Q8_LOG_EVENT(LOGLV_DEBUG, szScanText, static_cast<long>(ResultCount() - 1));
            stCopy = r;
        } else {
            return;
        }
    }
    stCopy.quarantine_no = m_nPendingQuarantineNo.exchange(0);
    m_queuePool.PushVirusLog(stCopy);
}

void CScan::SetCureSuccess() { SetCureOutcome(3, "Cure Success [%d]", nullptr, true); }

// In a cure this is the same as SetCureSuccess. During a scan it writes code 3 to the
// second-newest record, leaving its status: with 10 detections, index 8.
void CScan::SetCureSuccess_Archive() {
    const int nState = GetRunKind();
    if (nState != SCAN_ING) {
        SetCureOutcome(3, "Cure Success [%d]", nullptr, true);
        return;
    }
    // During a scan the archive's own record is the one before the newest.
    stScanResult stCopy{};
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        if (ResultCount() < 2 || !ReadResult(ResultCount() - 2, stCopy)) return;
        stCopy.code = 3;
        (void)WriteResult(ResultCount() - 2, stCopy);
    }
    stCopy.quarantine_no = m_nPendingQuarantineNo.exchange(0);
    m_queuePool.PushVirusLog(stCopy);
}

// Records code 5 for the failed cure, then calls DecRepaired.
void CScan::SetCureFail() {
    SetCureOutcome(5, "Cure Failed [%d]", "Scan Cure Failed [%ld]", true);
    DecRepaired();
}

void CScan::SetCureNothing() { SetCureOutcome(4, "Cure Nothing [%d]", "Scan Cure Nothing [%ld]", true); }

void CScan::SetCureSelf() { SetCureOutcome(9, "Cure Self [%d]", "Scan Cure Self [%ld]", true); }

// The scan count has its own mutex, apart from m_jobMutex.
int CScan::GetScanCount() {
    std::lock_guard<std::mutex> lock(m_countMutex);
    return m_nScanCount;
}

void CScan::SetScanCount(int nCount) {
    std::lock_guard<std::mutex> lock(m_countMutex);
    m_nScanCount = nCount;
}

void CScan::IncScanCount() {
    std::lock_guard<std::mutex> lock(m_countMutex);
    ++m_nScanCount;
}

// Set under m_jobMutex, the lock GetProgress holds while it reads the total.
void CScan::SetDirCount(int nCount) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_nDirTotal = nCount;
}

void CScan::NotifyDetectTime() {
    // The buffer starts zeroed, so a failed GetCurrentTime still pushes a string that ends inside
    // it.
    char szTime[DB_TIME_SIZE] = {};
    (void)CTimeUtil::GetInstance()->GetCurrentTime(szTime);
    m_queuePool.PushStatistics(std::string(szTime));
}

// ---- settings ----

bool CScan::GetAutoCure() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_bAutoCure;
}
bool CScan::GetMoveQuarantine() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_bMoveQuarantine;
}
int CScan::GetCureOption() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nCureOption;
}
int CScan::GetCompressOption() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nCompressOption;
}
int CScan::GetCompressUse() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nCompressUse;
}
// Each read is logged at debug level.
int CScan::GetFileSizeUse() {
    int n;
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        n = m_nFileSizeUse;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "FILE SIZE USE:%d", n);
    return n;
}
unsigned CScan::GetFileSize() {
    uint32_t n;
    {
        std::lock_guard<std::mutex> lock(m_jobMutex);
        n = m_nFileSize;
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "FILE SIZE:%d", static_cast<int>(n));
    return n;
}
int CScan::GetPeriod() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nPeriod;
}
int CScan::GetPeriodUse() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nPeriodUse;
}

// ---- recently scanned paths ----

void CScan::PushScanDir(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    if (m_nRecentCount >= RECENT_PATH_LIMIT) {
        m_recent.pop_front();
    } else {
        ++m_nRecentCount;
    }
    m_recent.push_back(strPath);
}

// Gives the oldest kept path first and keeps m_nRecentCount in step with the list.
bool CScan::PopScanDir(std::string& strOut) {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    if (m_recent.empty()) return false;
    strOut = std::move(m_recent.front());
    m_recent.pop_front();
    --m_nRecentCount;
    return true;
}

bool CScan::IsScanDirEmpty() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_recent.empty();
}

void CScan::ClearScanDir() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_recent.clear();
    m_nRecentCount = 0;
}

// ---- progress ----

int CScan::GetProgress() {
    // Read before the lock is taken; the count is atomic and is not under m_jobMutex.
    const int nDone = m_nDirDone.load();
    std::lock_guard<std::mutex> lock(m_jobMutex);
    Q8_LOG_EVENT(LOGLV_DEBUG, "SCAN Count !!!!!!!!!!!!!!!!!!!!!!! [%d]/[%d]", nDone, m_nDirTotal);
    if (m_bFinished) return 100;
    if (m_nDirTotal <= 0) return 1;
    const int p = static_cast<int>(static_cast<float>(nDone) / static_cast<float>(m_nDirTotal) * 100.0f);
    if (p < 100) return p < 1 ? 1 : p;
    const int nState = m_nState.load();
    if (nState == SCAN_ING) return 99;
    if (nState == SCAN_STANDBY) {
        // Latched, so later calls return 100 until Init clears it for the next job.
        m_bFinished = true;
        return 100;
    }
    return p;
}

int CScan::GetDirTotal() {
    std::lock_guard<std::mutex> lock(m_jobMutex);
    return m_nDirTotal;
}

// Latches 100 for GetProgress until Init clears it.
void CScan::SetProgress100() {
    Q8_LOG_EVENT(LOGLV_DEBUG, "SetProgress 100");
    std::lock_guard<std::mutex> lock(m_jobMutex);
    m_bFinished = true;
}

// Thread entry point: runs the instance's loop with Run's default idle wait until StopRun.
void* thread_scan(void*) {
    CScan::GetInstance()->Run();
    return nullptr;
}
