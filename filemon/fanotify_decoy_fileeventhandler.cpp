#include "filemon/fanotify_decoy_fileeventhandler.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "filemon/decoy_handler_internal.h"
#include "filemon/fanotify_common.h"
#include "filemon/logger.h"
#include "filemon/util.h"

namespace fbmon {
using namespace decoy_detail;

namespace {

// The loop looks at its run flag at least this often (a stop clears it).
constexpr int kPollTimeoutMs = 1000;

}  // namespace

CFanDecoyFileEvtHandler* CFanDecoyFileEvtHandler::GetInstance() {
    static CFanDecoyFileEvtHandler handler;
    return &handler;
}

CFanDecoyFileEvtHandler::CFanDecoyFileEvtHandler() : m_nOwnPid(getpid()) {}

CFanDecoyFileEvtHandler::~CFanDecoyFileEvtHandler() { (void)FanDecoy_Finalize(); }

int CFanDecoyFileEvtHandler::FanDecoy_Initialize() {
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] called ");
    sigset_t set;
    sigemptyset(&set);
    for (int nSignal : {SIGKILL, SIGUSR1, SIGSEGV, SIGTSTP, 30}) sigaddset(&set, nSignal);
    const int nSigFd = signalfd(-1, &set, SFD_CLOEXEC);
    if (nSigFd < 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] signalfd fail (%d)", errno);
        return -1;
    }
    // A pidfd with each event names the writer even after its pid was reused;
    // kernels before 5.15 lack it, and the pid is then pinned when read.
    bool bPidfd = true;
    int nFanFd = fanotify_init(kInitFlags | FAN_REPORT_PIDFD, kEventFileFlags);
    if (nFanFd < 0 && errno == EINVAL) {
        bPidfd = false;
        nFanFd = fanotify_init(kInitFlags, kEventFileFlags);
    }
    if (nFanFd < 0) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] fanotify_init fail (%d)", errno);
        (void)close(nSigFd);
        FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] executed (%d)", -1);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (m_nFanFd >= 0) (void)close(m_nFanFd);
        if (m_nSigFd >= 0) (void)close(m_nSigFd);
        m_nSigFd = nSigFd;
        m_nFanFd = nFanFd;
        m_bReportPidfd = bPidfd;
    }
    // Without it (logged there) the decoys are watched by the group above alone.
    (void)m_fidWatch.Open();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_Initialize] executed (%d)", 0);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_Finalize() {
    std::lock_guard<std::mutex> lock(m_lock);
    ForgetAllMarked();
    m_fidWatch.Close();
    if (m_nFanFd >= 0) (void)close(m_nFanFd);  // closing the group drops its marks
    if (m_nSigFd >= 0) (void)close(m_nSigFd);
    m_nFanFd = -1;
    m_nSigFd = -1;
    m_bReportPidfd = false;  // no group, no pidfd handed with events
    m_vecMarked.clear();
    return 0;
}

void CFanDecoyFileEvtHandler::FanDecoy_StartFileEventsHandler() {
    m_bDecoyRun.store(true);
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_StartFileEventsHandler] m_bDecoyRun (%d)", 1);
}

int CFanDecoyFileEvtHandler::FanDecoy_StopFileEventsHandler() {
    m_bDecoyRun.store(false);
    FanDecoy_DecoyScanStop();
    (void)FanDecoy_DeleteLeftoverDirectory();
    FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_StopFileEventsHandler] m_bDecoyRun (%d)", 0);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_GetMonitoringDirectory(std::vector<std::string>& vecOut) {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const SDecoyFolder& f : m_vecFolders) vecOut.push_back(f.strPath);
    return 0;
}

int CFanDecoyFileEvtHandler::FanDecoy_MainHandler() {
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Started");
    pollfd entries[3] = {};
    {
        std::lock_guard<std::mutex> lock(m_lock);
        entries[0].fd = m_nSigFd;
        entries[1].fd = m_nFanFd;
    }
    entries[2].fd = m_fidWatch.PollFd();  // -1 (never ready) without the file-id group
    entries[0].events = POLLIN;
    entries[1].events = POLLIN;
    entries[2].events = POLLIN;
    {
        // The generation just planted is fresh: nothing asked before counts.
        std::lock_guard<std::mutex> lock(m_rearmLock);
        m_bRearmWanted = false;
        m_bRearmStop = false;
    }
    std::thread rearm;
    try {
        rearm = std::thread([this] { RearmLoop(); });
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] re-arm thread creation failed (%d)",
               e.code().value());
        FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", -1);
        return -1;
    }
    // Without its threads the hits are handled after each read, on this
    // thread (logged where they failed to start).
    (void)m_hits.Start();
    // The looks at decoys' openers, at the service's own priority; without
    // their thread they are made after each read (logged there).
    (void)m_fidWatch.StartLooks();
    // Raised once the threads above have started (they would take it on):
    // the re-arm, the cures and the looks at openers run at the service's own.
    const CScopedThreadNice nice(DECOY_THREAD_NICE);
    if (nice.Error() != 0)
        FB_LOG(4, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] priority not raised (%d)", nice.Error());
    int nResult = 0;
    // No pause between passes: an event is read as soon as it is queued, so
    // that its writer is pinned and acted on while it still runs.
    while (m_bDecoyRun.load()) {
        pthread_testcancel();
        // (While writers are remembered by pid, the pids given out are
        // counted often enough that no round of them goes unseen.)
        const int n = poll(entries, 3, KeepsPids() ? static_cast<int>(DECOY_PID_SAMPLE.count()) : kPollTimeoutMs);
        if (n == 0) SamplePids();
        if (n < 0) {
            if (errno == EINTR) {
                FB_LOG(8, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Continue by Interrupt ");
                continue;
            }
            FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] poll_error (%d)", errno);
            nResult = -1;
            break;
        }
        if (n > 0) {
            if (FanDecoy_SignalEventsHandler(entries) == 0) {
                FB_LOG(3, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", 0);
                nResult = 0;
                break;
            }
            nResult = FanDecoy_FileEventsHandler(entries);
        }
    }
    m_fidWatch.StopLooks();
    // Every writer held is ended and every hit handled before the loop ends.
    m_hits.Stop();
    {
        std::lock_guard<std::mutex> lock(m_rearmLock);
        m_bRearmStop = true;
    }
    m_rearmCv.notify_one();
    rearm.join();
    FB_LOG(5, "[CFanDecoyFileEvtHandler::FanDecoy_MainHandler] Ended (%d)", nResult);
    return nResult;
}


}  // namespace fbmon
