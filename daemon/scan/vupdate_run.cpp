// The update state machine: start and cancel requests, the update thread's run
// from the download request to the end of the download, the event rows, and
// the copy step that hands the daemon over to the downloader's copy mode.

#include "daemon/scan/vupdate.h"

#include "common/download_lock.h"
#include "common/process.h"
#include "daemon/core/config.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/log.h"
#include "daemon/core/log_file.h"
#include "daemon/core/socket.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/scan_services.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Events of the event table written by the update client.
constexpr int EVENT_CONSOLE_START = 9;
constexpr int EVENT_CONSOLE_DONE = 10;
constexpr int EVENT_CONSOLE_FAIL = 11;
constexpr int EVENT_SCHEDULER_START = 12;
constexpr int EVENT_SCHEDULER_DONE = 13;
constexpr int EVENT_SCHEDULER_FAIL = 14;
constexpr int EVENT_NOTHING_TO_UPDATE = 15;

// Lines of the run carry the update thread's signature, also when they come
// from RunOnce.
#define RUN_LOG(lvl, fmt, ...) Q8_LOG_AS("void CVUpdate::Run()", LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

void WriteEvent(int nIndex, const std::vector<std::string>& vecArgs = {}) {
    (void)CLog::GetInstance()->Event(nIndex, vecArgs);  // CLog logs a failed row itself
}

// The event log's files read when a failure record may have been told
// before; one is at most its size limit, which LogSize caps well below this.
constexpr off_t EVENT_LOG_READ_MAX = 1024 * LOG_SIZE_UNIT;

// Whether the event log (its file and the one rotated out) holds a line
// with strText.
bool EventLogHolds(const std::string& strText) {
    const std::string strDir = CLog::GetInstance()->GetLogDir();
    for (const char* szName : {"event.log.2", "event.log"}) {
        q8::UniqueFd fd(::open((strDir + "/" + szName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        struct stat st {};
        if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > EVENT_LOG_READ_MAX) continue;
        std::string data(static_cast<size_t>(st.st_size), '\0');
        const ssize_t n = q8::ReadAll(fd.get(), data.data(), data.size());
        if (n <= 0) continue;
        data.resize(static_cast<size_t>(n));
        bool bFound = false;
        std::string strErr;
        // A record cut short at the end (a line being written) ends the walk: what came before is read.
        (void)log_decode_records(data, [&](std::string_view line) {
            if (!bFound && line.find(strText) != std::string_view::npos) bFound = true;
        }, strErr);
        if (bFound) return true;
    }
    return false;
}

// Ids are the downloader's: digits, '-' and '.'; anything else is no id.
bool IsCopyId(const std::string& strId) {
    return !strId.empty() &&
           std::all_of(strId.begin(), strId.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; });
}

}  // namespace

int CVUpdate::GetScanStatus() const {
    return m_hooks.fnScanStatus ? m_hooks.fnScanStatus() : SCAN_STATE_STANDBY;
}

int CVUpdate::GetResult() const {
    const int nResult = m_nResult.load();
    return nResult == VU_RESULT_SELF_UPDATE ? 0 : nResult;
}

void CVUpdate::Sleep() {
    if (m_hooks.fnSleep) {
        m_hooks.fnSleep();
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
}

int CVUpdate::Start(int nKind) {
    std::lock_guard<std::mutex> lock(m_prepareMutex);
    return StartLocked(nKind);
}

bool CVUpdate::StuckTraceLeft() const {
    CConfig* pConfig = Config();
    const std::string strDir = pConfig != nullptr ? pConfig->GetDovrinPath() : "";
    if (strDir.empty()) return false;
    auto own = [](const std::string& strPath) {
        struct stat st {};
        return ::lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    };
    const std::string strJournal = DownloaderWork() + "/" + DOVRIN_JOURNAL_NAME;
    return own(strDir + "/conf/" + DOVRIN_COPY_STUCK_NAME) || own(strDir + "/conf/" + DOVRIN_COPY_BEGUN_NAME) ||
           own(strJournal) || own(strJournal + ".reported");
}

bool CVUpdate::CheckHeld() {
    if (m_nHeld.load() == 0) {
        // The daemon a copy step started sees that copy step's own mark.
        if (m_bCopyPending.load()) return false;
        CConfig* pConfig = Config();
        const std::string strDir = pConfig != nullptr ? pConfig->GetDovrinPath() : "";
        if (strDir.empty()) return false;
        // A mark of the downloader's (root's, as this daemon is).
        auto own = [](const std::string& strPath) {
            struct stat st {};
            return ::lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        };
        // A begun mark beside its journal is a copy step cut short that the
        // next start or download takes back (code 15): only one that has
        // outlived its journal, or one recorded as such, holds the install.
        const bool bMarked = own(strDir + "/conf/" + DOVRIN_COPY_STUCK_NAME) ||
                             (own(strDir + "/conf/" + DOVRIN_COPY_BEGUN_NAME) &&
                              !own(DownloaderWork() + "/" + DOVRIN_JOURNAL_NAME));
        if (!bMarked || CopyStepRuns()) return false;
        int nNone = 0;
        m_bHeldOnTrace.store(true);
        if (!m_nHeld.compare_exchange_strong(nNone, VU_COPY_NOT_PUT_BACK)) return true;
        m_nResult.store(VU_COPY_NOT_PUT_BACK);
        Q8_LOG_EVENT(LOGLV_ERROR, "The install holds part of an update (its copy mark is in %s/conf while no copy "
                                  "step runs): no update starts and no download is copied in; %s.",
                     strDir.c_str(), VUPDATE_WAY_OUT);
    }
    // A download that waits for its copy step is given up: nothing goes over
    // the install, and 35 never reads it as ready.
    if (m_bCopyReady.exchange(false)) {
        m_nResult.store(m_nHeld.load());
        int nExpected = VUPDATE_RUNNING;
        (void)m_nState.compare_exchange_strong(nExpected, VUPDATE_IDLE);
    }
    m_nUnchanged.store(1);
    return true;
}

int CVUpdate::StartLocked(int nKind) {
    // Refused as while another update runs: nothing may go over the part of
    // an update the install holds, and the last result must stay its failure.
    if (CheckHeld()) {
        if (m_nHeld.load() == VU_COPY_NOT_PUT_BACK && WholeAgain()) {
            // Reinstalled since: what holds is this daemon, which loads the
            // engine only when it starts again.
            Q8_LOG_EVENT(LOGLV_ERROR, "Update refused: this q8mdd runs no engine since the install held part of an "
                                      "update when it started; the install is whole again: restart the service "
                                      "(q8md.sh restart).");
        } else if (m_nHeld.load() == VU_COPY_NOT_PUT_BACK) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Update refused: the install holds part of an earlier update (code 16) and no "
                                      "engine runs on it; %s.", VUPDATE_WAY_OUT);
        } else {
            Q8_LOG_EVENT(LOGLV_ERROR, "Update refused: no engine runs on the install (code %d): %s.", m_nHeld.load(),
                         HeldText().c_str());
        }
        return VUPDATE_START_NOT_IDLE;
    }
    if (GetScanStatus() != SCAN_STATE_STANDBY) return VUPDATE_START_SCAN_BUSY;
    if (m_nState.load() != VUPDATE_IDLE) return VUPDATE_START_NOT_IDLE;
    // Every start is made under m_prepareMutex, so these writes cannot be lost
    // to another starter; the update thread reads them after it sees 15.
    const int nOldResult = m_nResult.exchange(0);
    const int nOldKind = m_nKind.exchange(nKind);
    const bool bOldCopyReady = m_bCopyReady.exchange(false);
    int nExpected = VUPDATE_IDLE;
    if (!m_nState.compare_exchange_strong(nExpected, VUPDATE_REQUESTED)) {
        m_nResult.store(nOldResult);
        m_nKind.store(nOldKind);
        m_bCopyReady.store(bOldCopyReady);
        return VUPDATE_START_NOT_IDLE;
    }
    return VUPDATE_START_OK;
}

VUpdateRequest CVUpdate::PrepareAndStart(int nKind, int nEngineOnly) {
    std::lock_guard<std::mutex> lock(m_prepareMutex);
    VUpdateRequest request;
    if (CheckHeld()) {
        (void)StartLocked(nKind);  // refused, and logged there
        return request;
    }
    if (m_nState.load() != VUPDATE_IDLE) return request;
    request.bIdle = true;
    request.nInit = nEngineOnly < 0 ? InitFromSettingsLocked() : InitLocked(nEngineOnly);
    if (request.nInit != 0) return request;
    request.nStart = StartLocked(nKind);
    // Prepared for a run that does not start: nothing is followed.
    if (request.nStart != VUPDATE_START_OK) UpdateMonitor_EndFollow();
    return request;
}

int CVUpdate::Stop() {
    // State 16 also holds a finished download that waits for its copy step:
    // there is no downloader to cancel then, and 17 would outlast the run
    // with nothing left to bring it back to 14.
    if (!m_bFollowing.load()) return -1;
    int nExpected = VUPDATE_RUNNING;
    if (!m_nState.compare_exchange_strong(nExpected, VUPDATE_CANCELLING)) return -1;
    Q8_LOG_EVENT(LOGLV_NORMAL, "Dovrin Cancel.");
    // Without the pid file the run goes on to the downloader's own end.
    (void)UpdateMonitor_Stop();
    return 0;
}

void CVUpdate::LogCopyFailure(int nErrNo, const std::string& strTag) {
    const char* szTag = strTag.c_str();
    const char* szSep = strTag.empty() ? "" : " ";
    if (nErrNo == VU_COPY_NOT_PUT_BACK) {
        RUN_LOG(LOGLV_ERROR, "Dovrin File Copy Fail: not every file the update replaced could be put back; "
                             "they are tried again at the next start (see the downloader's log); %s.%s%s",
                VUPDATE_WAY_OUT, szSep, szTag);
    } else if (nErrNo == VU_COPY_INTERRUPTED) {
        RUN_LOG(LOGLV_ERROR, "Dovrin File Copy Fail: the copy step was cut short; the files the update replaced "
                             "were put back.%s%s", szSep, szTag);
    } else {
        RUN_LOG(LOGLV_ERROR, "Dovrin File Copy Fail: the files the update replaced were put back.%s%s", szSep, szTag);
    }
}

bool CVUpdate::TakeCopyFailure() {
    std::string strId;
    const int nErrNo = UpdateMonitor_CopyFailure(&strId);
    if (nErrNo == 0) return false;
    // The run ended with 0 in the daemon the copy step stopped; the state of
    // this one is idle already. A stuck install that a reinstall has made
    // whole since is no state of this install's: the report stays (once),
    // the result reads what the install is.
    if (nErrNo != VU_COPY_NOT_PUT_BACK || m_nHeld.load() != 0 || StuckTraceLeft()) m_nResult.store(nErrNo);
    m_nUnchanged.store(1);
    if (!IsCopyId(strId)) {
        LogCopyFailure(nErrNo);
        (void)_DovrinErrorLog(CALLBACK_ERROR_LOG, nErrNo, 0, "Update Fail.");
    } else if (const std::string strTag = VUPDATE_COPY_ID_TAG + strId + "]"; !EventLogHolds(strTag)) {
        LogCopyFailure(nErrNo);
        // One line with the record's id: on disk with the report or not at all.
        Q8_LOG_EVENT(LOGLV_ERROR, "Update Fail. : (errcode=%d) %s", nErrNo, strTag.c_str());
    }
    // Else the line is on disk from a start that did not live to drop the
    // record: it only goes now.
    (void)AckCopyFailure();
    return true;
}

std::string CVUpdate::DownloaderConf(std::string& strProgram) const {
    CConfig* pConfig = Config();
    if (pConfig == nullptr) return "";
    const std::string strDir = pConfig->GetDovrinPath();
    strProgram = strDir + "/bin/dovrin";
    const std::string strConf = strDir + "/conf/" + DOVRIN_CONF_NAME;
    // No update was ever prepared: there is no copy step to look after.
    struct stat st {};
    if (strDir.empty() || ::stat(strConf.c_str(), &st) != 0 || ::access(strProgram.c_str(), X_OK) != 0) return "";
    return strConf;
}

std::string CVUpdate::DownloaderWork() const {
    CConfig* pConfig = Config();
    const std::string strDir = pConfig != nullptr ? pConfig->GetDovrinPath() : "";
    if (strDir.empty()) return "";
    return strDir + "/" + DOVRIN_WORK_NAME;
}

bool CVUpdate::CopyStepRuns() const {
    const std::string strWork = DownloaderWork();
    if (strWork.empty()) return false;
    q8::UniqueFd fd(::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Taken and let go at once: a start that wants it meanwhile waits a moment.
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

void CVUpdate::WatchCopyStep() {
    if (!m_bCopyPending.load() || CopyStepRuns()) return;
    m_bCopyPending.store(false);
    struct stat st {};
    bool bIn = ::lstat((DownloaderWork() + "/" + DOVRIN_JOURNAL_NAME).c_str(), &st) != 0 && errno == ENOENT;
    if (!bIn) {
        // Gone with its journal left: the downloader commits an update whose
        // checks had passed, as the copy step would have.
        std::string strProgram;
        const std::string strConf = DownloaderConf(strProgram);
        bIn = !strConf.empty() && q8::RunProcess({strProgram, "-cf", strConf, "settle"}) == 0;
    }
    if (bIn) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "The update's copy step has ended: the update is in.");
    } else {
        m_nResult.store(VU_COPY_INTERRUPTED);
        Q8_LOG_EVENT(LOGLV_ERROR, "The update's copy step ended before its update was in or taken back: the service "
                                  "runs the update's files unchecked until a start takes them back (q8md.sh start).");
    }
    m_nUnchanged.store(1);
    m_nState.store(VUPDATE_IDLE);  // last: a client that sees it idle reads the result
}

int CVUpdate::AckCopyFailure() {
    std::string strProgram;
    const std::string strConf = DownloaderConf(strProgram);
    if (strConf.empty()) return 0;
    // The line on disk first: the downloader's record goes only once nothing
    // can lose the report any more (a crash in between reports it again).
    if (!CLog::GetInstance()->Sync(LOGCAT_EVENT)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "The event log cannot be written to disk: the copy step's failure is reported "
                                  "again at the next start.");
        return -1;
    }
    const int rc = q8::RunProcess({strProgram, "-cf", strConf, "reported"});
    if (rc != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin could not drop the record of the copy step's failure (%d): it is reported "
                                  "again at the next start (see the downloader's log).", rc);
    }
    return rc;
}

bool CVUpdate::WholeAgain() const { return m_bHeldOnTrace.load() && !StuckTraceLeft(); }

void CVUpdate::Hold(int nCode) {
    m_bHeldOnTrace.store(nCode == VU_COPY_NOT_PUT_BACK && StuckTraceLeft());
    m_nHeld.store(nCode);
    m_nResult.store(nCode);
    m_nUnchanged.store(1);
}

std::string CVUpdate::HeldText() const {
    switch (m_nHeld.load()) {
        case VU_COPY_NOT_PUT_BACK:
            if (WholeAgain()) {
                return "this q8mdd started while the install held part of an update; the install is whole again: "
                       "restart the service (q8md.sh restart)";
            }
            return std::string("an update's copy step was not taken back; the files it replaced are not all in place "
                               "(see the downloader's log); ") + VUPDATE_WAY_OUT;
        case VU_COPY_RUNS:
            return "an update's copy step runs and had not ended within a minute: it starts the service again itself "
                   "once its update is in or taken back";
        case VU_COPY_UNSETTLED:
            return "an update's copy step ended after it started the service on its files, which a daemon of the "
                   "service still runs: nothing is taken back under it, and no engine runs until q8md.sh start "
                   "settles it (the service stopped, the update taken back and reported, the service started again)";
        case VU_COPY_REINSTALL_RUNS:
            return "a reinstall of an update's files runs: no engine runs until the service is started again after it "
                   "(q8md.sh start)";
        case VU_COPY_NOT_FINISHED:
            return "the take-back of an update's copy step did not finish (" + m_strHeldDetail +
                   "): no engine runs until a start finishes it (q8md.sh start)";
        default: return "";
    }
}

int CVUpdate::RecoverCopyStep() {
    std::string strProgram;
    const std::string strConf = DownloaderConf(strProgram);
    if (strConf.empty()) {
        // No update was ever prepared, unless a copy step's journal or mark
        // says otherwise: then nothing can take it back, and no engine may
        // run on what it left.
        CConfig* pConfig = Config();
        const std::string strDir = pConfig != nullptr ? pConfig->GetDovrinPath() : "";
        if (strDir.empty()) return 0;
        auto own = [](const std::string& strPath) {
            struct stat st {};
            return ::lstat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        };
        const std::string strJournal = DownloaderWork() + "/" + DOVRIN_JOURNAL_NAME;
        const std::string strBegun = strDir + "/conf/" + DOVRIN_COPY_BEGUN_NAME;
        const std::string strStuck = strDir + "/conf/" + DOVRIN_COPY_STUCK_NAME;
        std::string strLeft;
        for (const std::string& strPath : {strJournal, strJournal + ".reported", strBegun, strStuck}) {
            if (own(strPath)) {
                strLeft = strPath;
                break;
            }
        }
        if (strLeft.empty()) return 0;
        if (own(strStuck) || (own(strBegun) && !own(strJournal) && !own(strJournal + ".reported"))) {
            // A mark that outlived its journal: a stuck install, as CheckHeld
            // finds it.
            Hold(VU_COPY_NOT_PUT_BACK);
        } else {
            m_strHeldDetail = "an update's copy step did not end (" + strLeft + "), and the downloader or its "
                              "settings (" + strDir + "/conf/" + DOVRIN_CONF_NAME + ") are missing: nothing can take "
                              "it back";
            Hold(VU_COPY_NOT_FINISHED);
        }
        Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin copy step recovery cannot run (code %d): %s.", m_nHeld.load(),
                     HeldText().c_str());
        return -1;
    }
    const char* szToken = std::getenv(DOVRIN_COPY_TOKEN_ENV);
    const bool bCopyStart = szToken != nullptr && szToken[0] != '\0';
    // What the downloader says on its standard error is for an administrator
    // who runs it by hand: the words here are the daemon's.
    q8::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    const pid_t pid = q8::SpawnProcess({strProgram, "-cf", strConf, "report"}, false, null ? null.get() : -1);
    const int rc = pid > 0 ? q8::WaitProcess(pid) : 127;
    // The token of an update's start is its downloader's business alone.
    (void)::unsetenv(DOVRIN_COPY_TOKEN_ENV);
    if (rc != 0) {
        // A copy step not taken back (a file that does not go back, one that
        // runs and is not this daemon's start, one whose service runs its
        // files, a reinstall, or a downloader cut short): no engine may run on
        // those files, and no client may read success or start an update over
        // them. Only the first is a stuck install.
        switch (rc) {
            case DOVRIN_EXIT_NOT_BACK: Hold(VU_COPY_NOT_PUT_BACK); break;
            case DOVRIN_EXIT_COPY_RUNS: Hold(VU_COPY_RUNS); break;
            case DOVRIN_EXIT_UNSETTLED: Hold(VU_COPY_UNSETTLED); break;
            case DOVRIN_EXIT_REINSTALL_RUNS: Hold(VU_COPY_REINSTALL_RUNS); break;
            default:
                m_strHeldDetail = "the downloader ended with " + std::to_string(rc) + "; see the downloader's log";
                Hold(VU_COPY_NOT_FINISHED);
                break;
        }
        Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin copy step recovery ended with %d (code %d): %s.", rc, m_nHeld.load(),
                     HeldText().c_str());
    } else if (const int nErrNo = UpdateMonitor_CopyFailure(nullptr, false);
               nErrNo != 0 && (nErrNo != VU_COPY_NOT_PUT_BACK || StuckTraceLeft())) {
        // Known before any client can ask: request 35 never reads like a
        // good update in the while before the update thread reports it (a
        // stuck install a reinstall has made whole since reads as it is).
        m_nResult.store(nErrNo);
        m_nUnchanged.store(1);
    } else if (bCopyStart && CopyStepRuns()) {
        // Started by the copy step, which checks this service's engine and
        // then commits the update or takes it back: until then the update runs.
        m_nResult.store(0);
        m_nUnchanged.store(1);
        m_nState.store(VUPDATE_RUNNING);
        m_bCopyPending.store(true);
        Q8_LOG_EVENT(LOGLV_NORMAL, "Started by an update's copy step: the update is in progress until it ends.");
    }
    return rc;
}

void CVUpdate::Run() {
    (void)TakeCopyFailure();
    for (;;) {
        WatchHandOver();
        WatchCopyStep();
        if (!RunOnce()) Sleep();
    }
}

bool CVUpdate::RunOnce() {
    if (m_nState.load() != VUPDATE_REQUESTED) return false;
    const int nKind = m_nKind.load();
    int nResult = VU_RESULT_PENDING;
    // A cancel has something to act on from the download request until the
    // monitor has given its result (the self-update restarts included).
    m_bFollowing.store(true);
    for (;;) {
        std::string strWhy;
        const int nRequest = RequestDownload(&strWhy);
        if (nRequest == 0) {
            RUN_LOG(LOGLV_NORMAL, "Dovrin File Down Start");
        } else if (nRequest == q8::kDownloadRunsReply) {
            // One download at a time: the one that runs is another's, and
            // its files and result are not this run's. Nothing to follow.
            RUN_LOG(LOGLV_ERROR, "Dovrin File Down Start Fail: a download runs already (started by hand); this "
                                 "update started none; ask for it again once that one has ended");
            m_nState.store(VUPDATE_RUNNING);
            nResult = VU_DOWNLOAD_RUNS;
            m_nResult.store(nResult);
            (void)_DovrinErrorLog(CALLBACK_ERROR_LOG, nResult, 0, "Update Fail.");
            break;
        } else {
            // The run goes on: a downloader that never started ends in the
            // monitor's own failure.
            if (strWhy.empty()) {
                RUN_LOG(LOGLV_ERROR, "Dovrin File Down Start Fail");
            } else {
                RUN_LOG(LOGLV_ERROR, "Dovrin File Down Start Fail: %s", strWhy.c_str());
            }
        }
        if (m_nState.load() == VUPDATE_REQUESTED) {
            if (nKind == VUPDATE_KIND_SCHEDULER) WriteEvent(EVENT_SCHEDULER_START);
            if (nKind == VUPDATE_KIND_CONSOLE) WriteEvent(EVENT_CONSOLE_START);
        }
        m_nState.store(VUPDATE_RUNNING);
        nResult = UpdateMonitor_Run();
        m_nResult.store(nResult);
        switch (nResult) {
            case VU_RESULT_DONE:
                RUN_LOG(LOGLV_NORMAL, "Success.");
                break;
            case VU_RESULT_NOTHING:
                RUN_LOG(LOGLV_NORMAL, "No need to update.");
                break;
            case VU_RESULT_CANCELLED:
                RUN_LOG(LOGLV_NORMAL, "Update was stopped by user.");
                break;
            case VU_RESULT_SELF_UPDATE:
                RUN_LOG(LOGLV_NORMAL, "Dovrin Self Updating. Waiting 10s.");
                break;
            default:
                break;  // the monitor's error callback has logged it
        }
        if (nResult != VU_RESULT_SELF_UPDATE) break;
        // The downloader replaced itself: start it again unless a cancel came.
        for (int i = 0; i < VUPDATE_SELF_UPDATE_WAIT && m_nState.load() == VUPDATE_RUNNING; ++i) Sleep();
        if (m_nState.load() != VUPDATE_RUNNING) break;
        (void)Init();  // a failed preparation ends in the monitor's failure
        if (m_nState.load() != VUPDATE_RUNNING) break;
    }
    m_bFollowing.store(false);
    // Its end is read: a download run by hand may start from here on.
    UpdateMonitor_EndFollow();
    EndRun(nKind, nResult);
    return true;
}

void CVUpdate::EndRun(int nKind, int nResult) {
    m_nUnchanged.store(0);
    if (nResult == VU_RESULT_DONE && GetTotalCopyCount() <= 0) {
        // The downloader ended well but its totals were never read: no copy
        // step could follow, and the run would hold the update state for good.
        RUN_LOG(LOGLV_ERROR, "Dovrin ended without its file totals.");
        nResult = VU_RESULT_NO_PROGRESS;
        m_nResult.store(nResult);
    }
    if (nResult == VU_RESULT_DONE) {
        char szTime[TIME_TEXT_SIZE] = "";
        (void)CTimeUtil::GetInstance()->GetCurrentTime(szTime);
        if (nKind == VUPDATE_KIND_SCHEDULER) WriteEvent(EVENT_SCHEDULER_DONE, {szTime});
        if (nKind == VUPDATE_KIND_CONSOLE) WriteEvent(EVENT_CONSOLE_DONE, {szTime});
        // The state stays 16 until the copy step stops the daemon.
        m_bCopyReady.store(true);
        if (nKind != VUPDATE_KIND_LOCAL) (void)VUpdateAutoCopy();
        return;
    }
    m_nUnchanged.store(1);
    // The downloader found the install holding part of an update: reported
    // now (the monitor's line), and nothing goes over it from here on.
    if (nResult == VU_COPY_NOT_PUT_BACK) {
        m_bHeldOnTrace.store(StuckTraceLeft());
        m_nHeld.store(VU_COPY_NOT_PUT_BACK);
    }
    // The downloader took back a copy step cut short before it fetched
    // anything: the monitor has logged the failure; the record of it goes.
    // The record's id goes into the log with it: a start after a power cut
    // that kept the record knows it was told.
    std::string strId;
    if (const int nCopy = UpdateMonitor_CopyFailure(&strId); nCopy != 0) {
        LogCopyFailure(nCopy, IsCopyId(strId) ? VUPDATE_COPY_ID_TAG + strId + "]" : "");
        (void)AckCopyFailure();
    }
    if (nResult == VU_RESULT_NOTHING) {
        if (nKind != VUPDATE_KIND_LOCAL) WriteEvent(EVENT_NOTHING_TO_UPDATE);
    } else {
        if (nKind == VUPDATE_KIND_SCHEDULER) WriteEvent(EVENT_SCHEDULER_FAIL);
        if (nKind == VUPDATE_KIND_CONSOLE) WriteEvent(EVENT_CONSOLE_FAIL);
    }
    // Published last, so a client that sees the idle state finds the rows.
    m_nState.store(VUPDATE_IDLE);
}

int CVUpdate::VUpdateAutoCopy() {
    const int nResult = m_nResult.load();
    Q8_LOG_EVENT(LOGLV_NORMAL, "Dovrin File Copy Start.(LastErrorCode %d)", nResult);
    if (CheckHeld()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "No copy step: no engine runs on the install (code %d): %s.", m_nHeld.load(),
                     HeldText().c_str());
        return -1;
    }
    // A download ready for its copy step ended with 0; one whose hand-over
    // the agent could not take waits with that code, and is tried again.
    if (nResult != VU_RESULT_DONE && nResult != VU_COPY_NOT_TAKEN) return -1;
    // Only a download that finished with files to copy may stop the service:
    // a fresh daemon's result is 0 too.
    if (!m_bCopyReady.exchange(false)) {
        Q8_LOG_EVENT(LOGLV_ERROR, "No finished download with files to copy.");
        return -1;
    }
    // The agent marks the hand-over on disk once it has the go, before it
    // touches the service: a copy step that dies before its journal is in is
    // then reported as cut short, never taken for no update at all; and a
    // hand-over the agent never heard of, whoever dies before the go, leaves
    // no mark.
    std::string strWhy;
    const EAgentCopy eCopy =
        m_hooks.fnAgentCopy ? m_hooks.fnAgentCopy(strWhy) : AgentHandOver(AGENT_SOCKET_PATH, strWhy);
    if (eCopy != EAgentCopy::kHanded) {
        CopyNotTaken(strWhy);
        return VU_COPY_NOT_TAKEN;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Socket & FileDescriptor Closing.");
    // Watched from here on: the daemon serves again, or ends, should nobody
    // carry the copy step on.
    m_tHandOver = std::chrono::steady_clock::now();
    m_bHandedOver.store(true);
    if (m_hooks.fnHandOver) {
        m_hooks.fnHandOver();
    } else {
        CLog::GetInstance()->Close();
        (void)CSocket::GetInstance()->Close();
    }
    return 0;
}

void CVUpdate::CopyNotTaken(const std::string& strWhy) {
    m_nResult.store(VU_COPY_NOT_TAKEN);
    m_bCopyReady.store(true);
    Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin File Copy Fail: the agent could not take the copy step: %s; q8mdd serves on, "
                              "and the downloaded update waits for its copy step (request 39 again once q8md-agentd "
                              "runs; q8md.sh start starts it).",
                 strWhy.c_str());
}

void CVUpdate::DropCopyRequested() const {
    const std::string strWork = DownloaderWork();
    if (strWork.empty()) return;
    if (::unlink((strWork + "/" + DOVRIN_COPY_REQUESTED_NAME).c_str()) != 0 && errno != ENOENT) {
        Q8_LOG_EVENT(LOGLV_ERROR, "The mark of a copy step that did not begin cannot be removed from %s: %s",
                     strWork.c_str(), std::strerror(errno));
        return;
    }
    q8::UniqueFd dir(::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || ::fsync(dir.get()) != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "%s cannot be written to disk: %s", strWork.c_str(), std::strerror(errno));
    }
}

void CVUpdate::WatchHandOver() {
    if (!m_bHandedOver.load()) return;
    // The agent holds the work folder's lock from its answer on, and hands it
    // to the copy step, which holds it to its end: the lock free means
    // nobody carries the copy step, and taken here, that none can begin.
    const std::string strWork = DownloaderWork();
    q8::UniqueFd fd(strWork.empty() ? -1 : ::open(strWork.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    const bool bFree = fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
    auto fnEnd = [this] {
        if (m_hooks.fnEnd) {
            m_hooks.fnEnd();
        } else {
            std::_Exit(1);
        }
    };
    if (bFree) {
        DropCopyRequested();
        fd.reset();
        m_bHandedOver.store(false);
        bool bServes = true;
        if (m_hooks.fnServeAgain) {
            bServes = m_hooks.fnServeAgain();
        } else {
            CLog::GetInstance()->Reopen();
        }
        CopyNotTaken("it went, or let the copy step go, before it handed it on to the downloader (see agent.log)");
        if (!bServes) {
            Q8_LOG_EVENT(LOGLV_ERROR, "q8mdd cannot open its socket again after a hand-over that did not happen: "
                                      "it ends.");
            fnEnd();
        }
        return;
    }
    if (std::chrono::steady_clock::now() - m_tHandOver < m_handOverLimit) return;
    // Without its socket no client is answered: a copy step that holds the
    // lock and does not stop the daemon within the limit finds it ended.
    CLog::GetInstance()->Reopen();
    Q8_LOG_EVENT(LOGLV_ERROR, "The update's copy step has not stopped q8mdd within %lld s of the hand-over (%s): q8mdd "
                              "ends, since it has no socket to serve on.",
                 static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(m_handOverLimit).count()),
                 fd ? "the downloader's work folder is locked" : "the downloader's work folder cannot be opened");
    fnEnd();
    m_bHandedOver.store(false);  // an end hook that returns (a test) ends the watch
}
