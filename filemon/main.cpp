// q8fbmond: the real-time file monitor. Start-up, the control loop and
// shutdown; what it starts lives in the q8filemon library.
//
// Signals: SIGTERM and SIGINT are blocked in every thread (before any thread
// starts) and taken by the control loop with sigtimedwait, so their work runs
// in ordinary context; SIGPIPE is ignored, a write to a closed q8mdd gives
// EPIPE and drops the connection.

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "common/process.h"
#include "daemon/scan/share/engine_library_check.h"
#include "filemon/fanotify_base.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/fanotify_filescanner.h"
#include "filemon/logger.h"
#include "filemon/msgqueue.h"
#include "filemon/monitor_control.h"
#include "filemon/netdbaccess.h"
#include "filemon/pid.h"
#include "filemon/realtime_state.h"
#include "filemon/systemconfig.h"
#include "filemon/suite_programs.h"
#include "filemon/util.h"

using namespace fbmon;

namespace {

constexpr size_t kTextBuffer = 4096;
const std::string kStars(60, '*');

// Exit statuses besides those of the install and log settings (6, 7, 8 and
// 2 from CUtil): 255 stays "not root" and "already running", as before.
constexpr int EXIT_NOT_ROOT = 255;
constexpr int EXIT_START_FAILED = 255;
constexpr int EXIT_ALREADY_RUNNING = 255;
constexpr int EXIT_Q8MDD_UNREACHABLE = 69;

// Once the process logger is set up its lines go to the log file: a start
// that fails after that also says why on standard error, for whoever
// started the monitor. Returns nExit.
int NotStarted(int nExit, const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
int NotStarted(int nExit, const char* szFormat, ...) {
    char szText[1024];
    va_list args;
    va_start(args, szFormat);
    (void)std::vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    std::fprintf(stderr, "q8fbmond: %s; not started\n", szText);
    return nExit;
}

}  // namespace

int main() {
    // First of all: no logger is up yet, so the refusal goes to standard error.
    if (!EngineLibraryTrusted("q8fbmond")) return 1;
    CLogger* log = CLogger::GetInstance();
    CUtil* util = CUtil::GetInstance();
    if (getuid() != 0) {
        FB_LOG(3, "q8fbmond need root privilege");  // not set up yet: on standard error
        return EXIT_NOT_ROOT;
    }
    char szLogDir[kTextBuffer] = {};
    char szProcess[kTextBuffer] = {};
    char szInstall[kTextBuffer] = {};
    int nLogLevel = 0;
    int nLogSize = 10;
    // Without its install folder the monitor has no place for its logs: it
    // stops, and never falls back on the working folder (of a service: "/").
    int nResult = util->GetLogPath(szLogDir, sizeof szLogDir);
    if (nResult != 0) {
        FB_LOG(3, "[main] GetLogPath fail");
        return nResult;
    }
    if ((nResult = util->GetLogLevel(nLogLevel)) != 0) {
        FB_LOG(3, "[main] GetLogLevel fail");
        return nResult;
    }
    if (util->GetLogSize(nLogSize) != 0) {
        FB_LOG(3, "[main] GetLogSize fail (set Size 10MB)");
        nLogSize = 10;
    }
    if ((nResult = util->GetProcessName(szProcess, sizeof szProcess)) != 0) {
        FB_LOG(3, "[main] GetProcessName fail");
        return nResult;
    }
    log->SetLog(szLogDir, szProcess, nLogLevel, nLogSize);
    CLogger::GetBacklogLogger()->SetLog(szLogDir, FB_LOG_BACKLOG_NAME, nLogLevel, nLogSize);
    FB_LOG(5, "%s", kStars.c_str());
    FB_LOG(5, "[main] Started");
    FB_LOG(5, "%s", kStars.c_str());
    FB_LOG(5, "[main] LogPath : %s", szLogDir);
    FB_LOG(5, "[main] LogLevel : %d", nLogLevel);
    FB_LOG(5, "[main] ProceesName : %s", szProcess);
    // Started by hand or as a service, it gets the limit it may have: each
    // writer held through its grace and each event being read takes
    // descriptors, and one user's burst must not use them up.
    unsigned long nFiles = 0;
    if (const int nErr = q8::RaiseOpenFileLimit(nFiles); nErr != 0)
        FB_LOG(3, "[main] raising the descriptor limit failed (%d), it stays %lu", nErr, nFiles);
    else
        FB_LOG(5, "[main] descriptor limit : %lu", nFiles);
    // Files waiting for a worker hold at most a quarter of them.
    CMsgQueue::GetInstance()->SetFdsMax(nFiles / 4);
    (void)CFanotifyDecoyScanner::GetInstance()->DS_SetLog(szLogDir, nLogLevel, nLogSize);
    CFanotifyFileScanner::GetInstance()->SetLogSettings(szLogDir, nLogLevel, nLogSize);
    if ((nResult = util->GetInstallPath(szInstall, sizeof szInstall)) != 0) {
        FB_LOG(3, "[main] GetInstallPath fail");
        return nResult;
    }
    FB_LOG(8, "[main] GetInstallPath : %s", szInstall);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr) != 0) {
        FB_LOG(3, "[main] signal for SIGTERM fail (%d)", errno);
        return NotStarted(EXIT_START_FAILED, "signal for SIGTERM fail");
    }
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) {
        FB_LOG(3, "[main] signal for SIGPIPE fail (%d)", errno);
        return NotStarted(EXIT_START_FAILED, "signal for SIGPIPE fail");
    }
    CPid* pid = CPid::GetInstance();
    if ((nResult = pid->CreatePidFile("q8fbmond")) != 0) {
        FB_LOG(3, "[main] CreatePidFile fail (%d)", nResult);
        if (nResult == PID_ALREADY_RUNNING) {
            // A second monitor leaves the running one, its pid file and its
            // decoys alone.
            if (pid->RunningPid() <= 0) {  // its pid not yet written: it is being started
                FB_LOG(3, "[main] q8fbmond is already running (%s is locked)", pid->LockPath().c_str());
                return NotStarted(EXIT_ALREADY_RUNNING, "already running (%s is locked)", pid->LockPath().c_str());
            }
            FB_LOG(3, "[main] q8fbmond is already running (pid %d)", static_cast<int>(pid->RunningPid()));
            return NotStarted(EXIT_ALREADY_RUNNING, "already running (pid %d)", static_cast<int>(pid->RunningPid()));
        }
        return NotStarted(EXIT_START_FAILED, "cannot create its pid file %s (see %s)", pid->Path().c_str(),
                          log->FilePath().c_str());
    }
    // The only monitor now runs: decoy folders that a killed one left go
    // before any decoy is planted (or when decoys stay off), and so does the
    // state a killed one published.
    (void)CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_DeleteLeftoverDirectory();
    CRealTimeState* state = CRealTimeState::GetInstance();
    const std::string& strLock = pid->LockPath();
    state->SetPath(strLock.substr(0, strLock.rfind('/') + 1) + "q8fbmond.state");
    state->Remove();
    if (CSystemConfig::GetInstance()->LoadCfgFromNetDb() != 0) FB_LOG(3, "[main] LoadCfgFromNetDb fail");
    CMonitorControl control;
    control.SetInstallPath(szInstall);
    CSuitePrograms::GetInstance()->SetInstallPath(szInstall);
    control.RealTimeScan_InitExceptionTargets();
    control.RealTimeScan_SetExceptProcesses();
    if ((nResult = control.CheckNotify()) != 0) {
        FB_LOG(3, "[main] CheckNotify fail (%d)", nResult);
        pid->DeletePidFile();
        if (nResult == CHECK_NOTIFY_UNREACHABLE) {
            return NotStarted(EXIT_Q8MDD_UNREACHABLE, "q8mdd not reachable (%s)", NETDB_SOCKET_PATH);
        }
        return NotStarted(EXIT_START_FAILED, "fanotify support not confirmed by q8mdd (see %s)",
                          log->FilePath().c_str());
    }

    bool bStop = false;
    while (!bStop) {
        const int nPause = control.Pass();
        const timespec pause {nPause, 0};
        siginfo_t info {};
        const int nSignal = sigtimedwait(&stopSignals, &info, &pause);
        if (nSignal == SIGTERM || nSignal == SIGINT) {
            FB_LOG(5, "[SignalHandler] Signal Handler : %d signal caught", nSignal);
            bStop = true;
            (void)CFanotifyBase::GetInstance()->CancelThread();
            FB_LOG(5, "[SignalHandler] Signal Handler : %d signal end", nSignal);
        }
    }
    // Every thread is waited for before the objects it uses go away.
    if (CFanotifyBase::GetInstance()->JoinThread() != 0) FB_LOG(3, "[DoJoinThreads] fanotify JoinThread fail");
    state->Remove();
    pid->DeletePidFile();
    FB_LOG(5, "%s", kStars.c_str());
    FB_LOG(5, "[main] Stopped");
    FB_LOG(5, "%s", kStars.c_str());
    return 0;
}
