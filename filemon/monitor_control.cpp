#include "filemon/monitor_control.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "filemon/fanotify_base.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/fanotify_filescanner.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"
#include "filemon/logger.h"
#include "filemon/netdbaccess.h"
#include "filemon/realtime_state.h"
#include "filemon/report_backlog.h"
#include "filemon/systemconfig.h"

namespace fbmon {

const char* const kSuitePrograms[15] = {
    "bin/q8mdd",      "bin/kol-agentd",   "bin/q8md-agentd", "bin/lighttpd",          "bin/php-cgi",
    "bin/encode",     "dovrin/bin/dovrin", "bin/q8agent",    "tools/quarantine_path", "tools/restart",
    "tools/vupdate",  "tools/q8mdreport", "tools/q8scan",    "bin/q8mdreport",        "bin/q8scan",
};

namespace {

constexpr size_t kPathMax = 4095;

// Pairs of equal entries against the sizes: the same set in another order
// counts as unchanged.
bool ListChanged(const std::vector<std::string>& vecStored, const std::vector<std::string>& vecWork) {
    size_t nEqual = 0;
    for (const std::string& w : vecWork)
        for (const std::string& s : vecStored)
            if (w == s) ++nEqual;
    return nEqual != vecWork.size() || vecWork.size() != vecStored.size();
}

}  // namespace

CMonitorControl::CMonitorControl(std::function<time_t()> clock)
    : m_clock(clock ? std::move(clock) : [] { return time(nullptr); }) {}

int CMonitorControl::CheckNotify() {
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    const char* const names[2] = {"support_fanotify", "support_inotify"};
    std::string values[2] = {"unsupport", "unsupport"};
    int nLast = 0;
    bool bUnreachable = false;  // no answer about fanotify at all
    for (int n = 0; n < 2; ++n) {
        for (int nTry = 1; nTry <= 3; ++nTry) {
            std::string strValue;
            nLast = net->select_SYSTEMINFO(names[n], strValue);
            if (nLast == 0) {
                values[n] = strValue;
                FB_LOG(8, "[CheckNotify] select_SYSTEMINFO Success : %s -> %s ", names[n], strValue.c_str());
                break;
            }
            FB_LOG(3, "[CheckNotify] select_SYSTEMINFO Fail : %s (%d th try) ", names[n], nTry);
            if (n == 0 && nTry == 3) bUnreachable = CNetDBAccess::LastRequestUnreachable();
            sleep(1);
        }
    }
    const bool bFanotify = values[0] == "support";
    const bool bInotify = values[1] == "support";
    FB_LOG(5, "[CheckNotify] fanotify status : %d", bFanotify ? 1 : 0);
    FB_LOG(5, "[CheckNotify] inotify status : %d", bInotify ? 1 : 0);
    if (bUnreachable) {
        FB_LOG(3, "[CheckNotify] q8mdd not reachable (%s)", NETDB_SOCKET_PATH);
        return CHECK_NOTIFY_UNREACHABLE;
    }
    if (!bFanotify) {
        FB_LOG(3, "[CheckNotify] fanotify  is disabled");
        return -1;
    }
    return nLast;
}

void CMonitorControl::RealTimeScan_InitExceptionTargets() {
    if (m_bExceptionTargetsLoaded) return;
    CSystemConfig* cfg = CSystemConfig::GetInstance();
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    for (int nType : {EXCEPT_DIR, EXCEPT_FILE, EXCEPT_EXTENSION}) {
        std::vector<std::string> work;
        std::vector<std::string>& stored =
            nType == EXCEPT_DIR ? m_vecStoredDir : nType == EXCEPT_FILE ? m_vecStoredFile : m_vecStoredExt;
        if (cfg->LoadExceptionTargetFromNetDb(nType, work) != 0) continue;
        for (const std::string& e : work) {
            (void)fan->Fan_AddExceptTargetToScan(nType, e.c_str());
            stored.push_back(e);
        }
    }
    std::vector<std::string> allowed;
    if (cfg->LoadAllowedMalwareListsFromNetDb(allowed) == 0) {
        (void)CFanotifyFileScanner::GetInstance()->FS_SetAllowedMalwareToScan(allowed);
        m_vecStoredAllowed = allowed;
    }
    m_bExceptionTargetsLoaded = true;
}

void CMonitorControl::RealTimeScan_SetExceptProcesses() {
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    for (const char* szProgram : kSuitePrograms) {
        std::string strPath = m_strInstallPath + "/" + szProgram;
        if (strPath.size() > kPathMax) strPath.resize(kPathMax);
        (void)fan->Fan_AddExceptProcess(strPath.c_str());
    }
    // The downloader's work folder, root's alone: an update's trial scan
    // opens a sample marked as a detection there, which is no user's file.
    (void)fan->Fan_AddExceptSuiteFolder((m_strInstallPath + "/dovrin/tmp/").c_str());
}

void CMonitorControl::RealTimeScan_SetCureOptions() {
    const CSystemConfig* cfg = CSystemConfig::GetInstance();
    CFanotifyFileScanner::GetInstance()->FS_SetCureOptions(
        cfg->GetRealTimeCureOption(), cfg->GetRealTimeRunningProcessCureOption(), cfg->GetRealTimeMoveQuarantine());
}

void CMonitorControl::DecoyScan_SetCureOptions() {
    const CSystemConfig* cfg = CSystemConfig::GetInstance();
    CFanotifyDecoyScanner::GetInstance()->DS_SetCureOptions(
        cfg->GetDecoyCureOption(), cfg->GetDecoyRunningProcessCureOption(), cfg->GetDecoyMoveQuarantine());
}

bool CMonitorControl::RealTimeScan_IsExceptionTargetChanged(int nType, const std::vector<std::string>& vecStored,
                                                            std::vector<std::string>& vecWork) {
    if (CSystemConfig::GetInstance()->LoadExceptionTargetFromNetDb(nType, vecWork) != 0) return false;
    return ListChanged(vecStored, vecWork);
}

void CMonitorControl::RealTimeScan_SetExceptionTargets() {
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    for (int nType : {EXCEPT_DIR, EXCEPT_FILE, EXCEPT_EXTENSION}) {
        std::vector<std::string>& stored =
            nType == EXCEPT_DIR ? m_vecStoredDir : nType == EXCEPT_FILE ? m_vecStoredFile : m_vecStoredExt;
        std::vector<std::string> work;
        if (RealTimeScan_IsExceptionTargetChanged(nType, stored, work)) {
            (void)fan->Fan_ClearExceptTargetToScan(nType);
            stored.clear();
            for (const std::string& e : work) {
                (void)fan->Fan_AddExceptTargetToScan(nType, e.c_str());
                stored.push_back(e);
            }
        } else if (nType == EXCEPT_FILE) {
            FB_LOG(5, "Excepted File List not updated");
        } else if (nType == EXCEPT_EXTENSION) {
            FB_LOG(5, "Excepted Extension List not updated");
        }
    }
    std::vector<std::string> allowed;
    if (CSystemConfig::GetInstance()->LoadAllowedMalwareListsFromNetDb(allowed) != 0) return;
    bool bChanged = false;
    for (const std::string& a : allowed) {
        const bool bFound = std::any_of(m_vecStoredAllowed.begin(), m_vecStoredAllowed.end(),
                                        [&](const std::string& s) { return strcasecmp(s.c_str(), a.c_str()) == 0; });
        if (!m_vecStoredAllowed.empty() && !bFound) {
            FB_LOG(5, "[RealTimeScan_SetExceptionTargets] AllowedMalwareList Different : %s", a.c_str());
            bChanged = true;
            break;
        }
    }
    if (!bChanged && allowed.size() != m_vecStoredAllowed.size()) {
        FB_LOG(5, "[RealTimeScan_SetExceptionTargets] AllowedMalwareList Lists Different : %lu -> %lu",
               static_cast<unsigned long>(m_vecStoredAllowed.size()), static_cast<unsigned long>(allowed.size()));
        bChanged = true;
    }
    if (bChanged) {
        CFanotifyFileScanner* fs = CFanotifyFileScanner::GetInstance();
        (void)fs->FS_ClearAllowedMalwareToScan();
        (void)fs->FS_SetAllowedMalwareToScan(allowed);
        m_vecStoredAllowed = allowed;
    } else {
        FB_LOG(8, "[RealTimeScan_SetExceptionTargets] AllowedMalwareList Not Updated");
    }
}

// The decoy files are left to the decoy handler; their folders are not
// excluded (anybody may write there, and what they write is scanned).
void CMonitorControl::DecoyScan_SetExceptionTargets() {
    const std::vector<std::string> work = CFanDecoyFileEvtHandler::GetInstance()->DecoyFiles();
    if (!ListChanged(m_vecStoredDecoyFiles, work)) return;
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    fan->Fan_ClearExceptDecoyFiles();
    m_vecStoredDecoyFiles.clear();
    for (const std::string& f : work) {
        (void)fan->Fan_AddExceptDecoyFile(f.c_str());
        m_vecStoredDecoyFiles.push_back(f);
    }
}

// An engine that is not ready is a state of the monitor's, never a setting:
// realtime_on stays as the admin set it, and the next passes ask again, so
// real-time scanning comes on by itself once both engines run.
void CMonitorControl::RealTimeScan_CheckEngineAvailable(bool& bReady) {
    unsigned char cReady = 0;
    bReady = false;
    // An unanswered question (q8mdd unreachable, or unable to read the flag)
    // is no answer: what was known stays and real-time monitoring waits.
    if (CNetDBAccess::GetInstance()->select_INFO_scan_available(cReady) != 0) {
        FB_LOG(3, "[RealTimeScan_CheckEngineAvailable] Engine state could not be read");
        m_strNotReady = "q8mdd does not say whether its scan engine is ready";
        return;
    }
    if (cReady != 1) {
        m_strNotReady = "the scan engine is not ready (q8mdd runs none; log/event.log says why)";
        // q8mdd's engine coming up is news: the monitor's own is tried at once then.
        m_bOwnEngineFailed = false;
    } else if (!RealTimeScan_LoadOwnEngine()) {
        m_strNotReady = "the scan engine is not ready (q8fbmond's own did not load; "
                        "log/q8fbmond_rt_scan.log says why)";
    } else {
        bReady = true;
        m_bEngineAvailable = true;
        m_strNotReady.clear();
        return;
    }
    FB_LOG(3, "[RealTimeScan_CheckEngineAvailable] Engine is not ready");
    m_bEngineAvailable = false;
    if (!m_bEngineNotReadyReported) {
        (void)CNetDBAccess::GetInstance()->insert_EVENT_LOG(EVENT_ENGINE_NOT_READY);
        m_bEngineNotReadyReported = true;
    }
}

// The workers scan with an engine of the monitor's own, loaded from the same
// files as q8mdd's but on its own: q8mdd's being ready does not make it so.
// Loaded here rather than only by the start-up thread, so that a start is made
// only with an engine to scan with (the start-up thread then finds it running).
bool CMonitorControl::RealTimeScan_LoadOwnEngine() {
    const time_t tNow = m_clock();
    if (m_bOwnEngineFailed && tNow - m_tOwnEngineTried < OWN_ENGINE_RETRY_S) return false;
    const std::string strEngine = m_strInstallPath + FS_ENGINE_SUBDIR;
    if (CFanotifyFileScanner::GetInstance()->FS_InitializeEngine(strEngine.c_str()) == 0) {
        m_bOwnEngineFailed = false;
        return true;
    }
    FB_LOG(3, "[RealTimeScan_CheckEngineAvailable] the engine in %s did not load; tried again in %d s",
           strEngine.c_str(), OWN_ENGINE_RETRY_S);
    m_bOwnEngineFailed = true;
    m_tOwnEngineTried = tNow;
    return false;
}

void CMonitorControl::StartRealTime() {
    CFanotifyBase* base = CFanotifyBase::GetInstance();
    // The threads of the previous start have been told to stop; they end
    // within about a second and are waited for before the flags are set again.
    base->JoinRealTimeThreads();
    CFanRealTimeFileEvtHandler::GetInstance()->Fan_StartFileEventsHandler();
    CFanotifyFileScanner::GetInstance()->FS_StartFileEventsHandler();
    (void)base->CreateThreadRealTime();
}

bool CMonitorControl::RealTimeScan_ReportOnWhenMonitoring(bool bSetOn) {
    // "On" goes out only once the marks are in place: a file written after
    // the event is seen.
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    if (!fan->Fan_WaitMonitoring(std::chrono::milliseconds(REALTIME_MARKS_WAIT_MS))) {
        FB_LOG(3, "[RealTimeScan_CheckOnOff] real-time monitoring has no marks in place yet");
        return false;
    }
    (void)CNetDBAccess::GetInstance()->insert_EVENT_LOG(EVENT_REALTIME_ON);
    if (bSetOn) (void)CNetDBAccess::GetInstance()->update_REALTIME(1);
    m_bOnReported = true;
    (void)CRealTimeState::GetInstance()->Publish(ERealTimeState::ON);
    return true;
}

// Switching to follow the row is not written back to it: the row said so
// when this pass read it, and a write made seconds later (the marks are
// waited for) could only undo what the admin set in between.
void CMonitorControl::RealTimeScan_CheckOnOff() {
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    CRealTimeState* state = CRealTimeState::GetInstance();
    if (m_bRealTimeWanted) {
        if (!m_bEngineAvailable) {
            bool bReady = false;
            RealTimeScan_CheckEngineAvailable(bReady);
            if (!bReady) {
                (void)state->Publish(ERealTimeState::WAITING, m_strNotReady);
                return;
            }
        }
        bool bRunning = false;
        fan->Fan_CheckFileEventsHandlerRunning(bRunning);
        if (!bRunning) {
            StartRealTime();
            m_bOnReported = false;
            m_bTurnedOff = false;
            (void)state->Publish(ERealTimeState::STARTING);
        }
        // A start whose marks were not yet in place is reported by a later pass.
        if (!m_bOnReported && !RealTimeScan_ReportOnWhenMonitoring(false))
            (void)state->Publish(ERealTimeState::WAITING, "its file-system marks are not in place yet");
    } else if (m_bTurnedOff) {
        RealTimeScan_TurnOn();
    } else {
        CFanotifyFileScanner::GetInstance()->FS_StopFileEventsHandler();
        fan->Fan_StopFileEventsHandler();
        m_bTurnedOff = true;
        m_bOnReported = false;
        (void)state->Publish(ERealTimeState::OFF);
        (void)CNetDBAccess::GetInstance()->insert_EVENT_LOG(EVENT_REALTIME_OFF);
    }
}

void CMonitorControl::RealTimeScan_ResetRetry() {
    m_nRestartFailures = 0;
    m_tRestartTimerStart = 0;
}

void CMonitorControl::RealTimeScan_TurnOn() {
    if (m_nAutoRestartMinutes == 0) {
        RealTimeScan_ResetRetry();
        return;
    }
    const time_t tNow = m_clock();
    if (m_tRestartTimerStart == 0) m_tRestartTimerStart = tNow;
    const long nLimit = m_nRestartFailures > 2 ? RESTART_LIMIT_AFTER_FAILURES_MIN : m_nAutoRestartMinutes;
    const long nGap = static_cast<long>(tNow - m_tRestartTimerStart);
    const long nElapsed = nGap / 60;
    if (nElapsed < nLimit) return;
    FB_LOG(8, "[RealTimeScan_TurnOn] nRealtime_scan_retry_time set / time  gap / elapsed : %d / %ld /%ld ",
           static_cast<int>(nLimit), nGap, nElapsed);
    if (!m_bEngineAvailable) {
        bool bReady = false;
        RealTimeScan_CheckEngineAvailable(bReady);
        if (!bReady) {
            RealTimeScan_ResetRetry();
            return;
        }
    }
    StartRealTime();
    m_bOnReported = false;
    bool bRunning = false;
    CFanRealTimeFileEvtHandler::GetInstance()->Fan_CheckFileEventsHandlerRunning(bRunning);
    if (bRunning && RealTimeScan_ReportOnWhenMonitoring(true)) {
        RealTimeScan_ResetRetry();
        m_bTurnedOff = false;
    } else {
        FB_LOG(8, "[RealTimeScan_TurnOn] Fan_CheckFileEventsHandlerRunning return not running ");
        ++m_nRestartFailures;
    }
}

void CMonitorControl::DecoyScan_CheckOnOff() {
    CFanDecoyFileEvtHandler* decoy = CFanDecoyFileEvtHandler::GetInstance();
    bool bRunning = false;
    decoy->FanDecoy_CheckFileEventsHandlerRunning(bRunning);
    if (m_bDecoysWanted) {
        if (bRunning) return;
        CFanotifyBase::GetInstance()->JoinDecoyThread();
        decoy->FanDecoy_StartFileEventsHandler();
        (void)CFanotifyBase::GetInstance()->CreateThreadDecoy();
    } else if (bRunning) {
        (void)decoy->FanDecoy_StopFileEventsHandler();
    }
}

void CMonitorControl::SendBacklog() {
    CReportBacklog* backlog = CReportBacklog::GetInstance();
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    // Rescans that left the queue unscanned (real-time scanning stopped) wait
    // for the next time the workers run.
    backlog->ReturnUnscanned([fan](const std::string& strPath) {
        bool bQueued = false;
        (void)fan->Fan_CheckScanTarget(strPath.c_str(), bQueued);
        return bQueued;
    });
    bool bUnreachable = false;
    (void)backlog->SendRows(Q8mddPeer(), &bUnreachable);
    // Files kept for want of a quarantine copy go to the workers again, once
    // q8mdd answers and the workers run.
    if (bUnreachable || backlog->FileCount() == 0) return;
    bool bRunning = false;
    fan->Fan_CheckFileEventsHandlerRunning(bRunning);
    if (!bRunning) return;
    std::vector<std::string> vecLeft;
    for (const std::string& strPath : backlog->TakeFiles()) {
        FB_LOG(5, "[main] scanned again : %s", strPath.c_str());
        if (fan->Fan_QueueScanTarget(strPath.c_str()) != 0) vecLeft.push_back(strPath);
    }
    // A path the queue did not take is not given up: it is kept for the next pass.
    if (!vecLeft.empty())
        backlog->ReturnUnscanned([&vecLeft](const std::string& strPath) {
            return std::find(vecLeft.begin(), vecLeft.end(), strPath) == vecLeft.end();
        });
}

int CMonitorControl::Pass() {
    CSystemConfig* cfg = CSystemConfig::GetInstance();
    const int nLoad = cfg->LoadCfgFromNetDb();
    // q8mdd answers again: what waited for it goes out. A settings row it
    // could not read (a locked database) is an answer too; new rows wait
    // behind the old ones, so these must not wait for the lock to end.
    if (nLoad == 0 || !CNetDBAccess::LastRequestUnreachable()) SendBacklog();
    if (nLoad != 0) {
        FB_LOG(3, "[main] LoadCfgFromNetDb fail");
        // Before the first row that was read, the held values are no setting
        // at all: nothing is switched, and nothing is written back.
        if (!cfg->HasRow()) return m_nCheckInterval > 0 ? m_nCheckInterval : 1;
    }
    const int nInterval = cfg->GetRealTimeOnCheckInterval();
    if (nInterval != m_nCheckInterval) {
        FB_LOG(8, "[main] RealTimeCheckInterval changed from (%d) to (%d)", m_nCheckInterval, nInterval);
        m_nCheckInterval = nInterval;
    }
    m_bRealTimeWanted = cfg->GetRealTimeOn();
    m_nAutoRestartMinutes = cfg->GetRealTimeAutoRestart();
    m_bDecoysWanted = cfg->GetDecoyOn();
    RealTimeScan_SetCureOptions();
    DecoyScan_SetCureOptions();
    RealTimeScan_SetExceptionTargets();
    DecoyScan_SetExceptionTargets();
    RealTimeScan_CheckOnOff();
    DecoyScan_CheckOnOff();
    // A pause of 0 or less would spin: such a row waits one second.
    return m_nCheckInterval > 0 ? m_nCheckInterval : 1;
}

}  // namespace fbmon
