/*
 * Owns the process's three monitor threads as members of one function-local singleton: the
 * real-time event thread, the start-up thread that builds the scan engine path and creates the
 * scan thread, and the decoy thread. Each thread body runs its handler singleton's set-up steps in
 * order, stops at the first non-zero result, and then always stops and finalizes that handler
 * before it returns. CancelThread only asks the handlers to stop, and JoinThread then waits for
 * the threads. Each Create call first joins any earlier thread of its kind. Whether the event
 * thread is alive is published through a file-level atomic flag.
 */
#include "filemon/fanotify_base.h"

#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "filemon/config.h"
#include "filemon/fanotify_decoy_fileeventhandler.h"
#include "filemon/fanotify_filescanner.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"
#include "filemon/logger.h"
#include "filemon/msgqueue.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

// Set just before the event thread is created and cleared when creation fails or as that thread's
// last step. RealTimeThreadAlive is therefore true from the creation attempt until Fan_Finalize
// has returned.
std::atomic<bool> g_bEventThreadAlive{false};

// pthread_self cast to long, used only for the %ld thread tags in log lines.
long Self() { return static_cast<long>(pthread_self()); }

}  // namespace

// Built on the first call, with thread-safe initialization under C++11. Every caller gets the same
// object.
CFanotifyBase* CFanotifyBase::GetInstance() {
    static CFanotifyBase base;
    return &base;
}

int CFanotifyBase::CreateThreadRealTime() {
    // Assigning a new std::thread to a member that is still joinable would call std::terminate, so
    // any earlier pair is joined first.
    JoinRealTimeThreads();
    try {
        g_bEventThreadAlive.store(true);
        m_eventThread = std::thread(thread_fanotify_onaccess_file_event_handler);
    } catch (const std::system_error& e) {
        g_bEventThreadAlive.store(false);
        FB_LOG(3, "[CFanotifyBase::CreateThreadRealTime] thread_fanotify_onaccess_file_event_handler thread creation "
                  "failed (%d)",
               e.code().value());
        // The std::system_error code is returned as the failure result; 0 means both threads
        // started.
        return e.code().value();
    }
    FB_LOG(5, "[CFanotifyBase::CreateThreadRealTime] thread_fanotify_onaccess_file_event_handler thread creation "
              "succeeded");
    try {
        m_startupThread = std::thread(thread_fanotify_file_scanner);
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanotifyBase::CreateThreadRealTime] thread_fanotify_file_scanner thread creation failed (%d)",
               e.code().value());
        // The event thread started above keeps running, and JoinThread or the next
        // CreateThreadRealTime still joins it.
        return e.code().value();
    }
    FB_LOG(5, "[CFanotifyBase::CreateThreadRealTime] thread_fanotify_file_scanner thread creation succeeded");
    return 0;
}

int CFanotifyBase::CreateThreadDecoy() {
    // The same join-before-assign rule as for the real-time pair, applied to the single decoy
    // thread.
    JoinDecoyThread();
    try {
        m_decoyThread = std::thread(thread_fanotify_decoy_file_event_scanner);
    } catch (const std::system_error& e) {
        FB_LOG(3, "[CFanotifyBase::CreateThreadDecoy] thread_fanotify_decoy_file_event_scanner thread creation failed "
                  "(%d)",
               e.code().value());
        return e.code().value();
    }
    FB_LOG(5, "[CFanotifyBase::CreateThreadDecoy] thread_fanotify_decoy_file_event_scanner thread creation succeeded");
    return 0;
}

// Only the handlers' run flags are cleared, in decoy, real-time, scanner order. The decoy stop
// also stops its scan and removes leftover decoy folders. The call always returns 0, and
// JoinThread is what waits for the threads to end.
int CFanotifyBase::CancelThread() {
    (void)CFanDecoyFileEvtHandler::GetInstance()->FanDecoy_StopFileEventsHandler();
    FB_LOG(8, "[CFanotifyBase::CancelThread] FanDecoy_StopFileEventsHandler");
    CFanRealTimeFileEvtHandler::GetInstance()->Fan_StopFileEventsHandler();
    FB_LOG(8, "[CFanotifyBase::CancelThread] Fan_StopFileEventsHandler");
    CFanotifyFileScanner::GetInstance()->FS_StopFileEventsHandler();
    FB_LOG(8, "[CFanotifyBase::CancelThread] FS_StopFileEventsHandler");
    return 0;
}

void CFanotifyBase::JoinRealTimeThreads() {
    if (m_startupThread.joinable()) m_startupThread.join();
    if (m_eventThread.joinable()) m_eventThread.join();
}

void CFanotifyBase::JoinDecoyThread() {
    if (m_decoyThread.joinable()) m_decoyThread.join();
}

bool CFanotifyBase::RealTimeThreadAlive() const { return g_bEventThreadAlive.load(); }

int CFanotifyBase::JoinThread() {
    int nResult = 0;
    if (m_decoyThread.joinable()) m_decoyThread.join();
    FB_LOG(5, "[CFanotifyBase::JoinThread] thread_fanotify_decoy_file_event_scanner thread has been joined "
              "successfully");
    // The start-up thread is joined before FS_JoinScanThread because it is the thread that calls
    // FS_CreateScanThread. Once it has been joined, that creation attempt is over.
    if (m_startupThread.joinable()) m_startupThread.join();
    nResult = CFanotifyFileScanner::GetInstance()->FS_JoinScanThread();
    if (nResult == 0)
        FB_LOG(5, "[CFanotifyBase::JoinThread] FS_JoinScanThread thread has been joined successfully");
    else
        FB_LOG(3, "[CFanotifyBase::JoinThread] FS_JoinScanThread thread has been failed to join (%d)(%d)", nResult,
               nResult);
    if (m_eventThread.joinable()) m_eventThread.join();
    FB_LOG(5, "[CFanotifyBase::JoinThread] thread_fanotify_onaccess_file_event_handler thread has been joined "
              "successfully");
    // Only the scan thread's join result is returned; the std::thread joins report nothing.
    return nResult;
}

// Each step runs only when the previous one returned 0, and nResult keeps the first non-zero code,
// or the main handler's result.
void CFanotifyBase::thread_fanotify_onaccess_file_event_handler() {
    FB_LOG(5, "[CFanotifyBase::thread_fanotify_onaccess_file_event_handler]  Started [%ld]", Self());
    CFanRealTimeFileEvtHandler* fan = CFanRealTimeFileEvtHandler::GetInstance();
    int nResult = fan->Fan_Initialize();
    if (nResult != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_onaccess_file_event_handler] Fan_Initialize fail (%d) [%ld]", nResult,
               Self());
    } else if ((nResult = fan->Fan_SetMountPointsToMonitor()) != 0) {
        FB_LOG(3,
               "[CFanotifyBase::thread_fanotify_onaccess_file_event_handler] Fan_SetMountPointsToMonitor fail (%d) "
               "[%ld]",
               nResult, Self());
    } else if ((nResult = fan->Fan_SetMsgQueue(CMsgQueue::GetInstance())) != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_onaccess_file_event_handler] Fan_SetMsgQueue fail (%d) [%ld]",
               nResult, Self());
    } else if ((nResult = fan->Fan_MainHandler()) != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_onaccess_file_event_handler] Fan_MainHandler fail (%d) [%ld]",
               nResult, Self());
    }
    // Reached on every path, success or failure. The handler is stopped, then finalized, before
    // the alive flag drops.
    FB_LOG(5, "thread_fanotify_onaccess_file_event_handler_cleanuphandler called");
    fan->Fan_StopFileEventsHandler();
    FB_LOG(5, "thread_fanotify_onaccess_file_event_handler_cleanuphandler executed (%d)", fan->Fan_Finalize());
    FB_LOG(5, "thread_fanotify_onaccess_file_event_handler Stopped (%d)", nResult);
    g_bEventThreadAlive.store(false);
}

void CFanotifyBase::thread_fanotify_file_scanner() {
    FB_LOG(5, "[CFanotifyBase::thread_fanotify_file_scanner] Started [%ld]", Self());
    CConfig config;
    char szInstall[256] = {};
    // A failure to load the configuration or to read InstallPath returns without creating the scan
    // thread. The value is read into a zeroed 256-byte buffer.
    if (config.LoadConf(CUtil::GetInstance()->Files().strInstallConf.c_str()) != CONF_OK) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_file_scanner] LoadConf  fail [%ld]", Self());
        return;
    }
    if (config.GetValue("InstallPath", szInstall, sizeof szInstall) != CONF_OK) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_file_scanner] GetValue  fail [%ld]", Self());
        return;
    }
    FB_LOG(8, "[CFanotifyBase::thread_fanotify_file_scanner] InstallPath : %s [%ld]", szInstall, Self());
    (void)config.UnLoadConf();
    // The subdirectory is appended as is. For example, InstallPath "/opt/app" gives "/opt/app"
    // followed directly by FS_ENGINE_SUBDIR, with nothing inserted between them.
    const std::string strEngine = std::string(szInstall) + FS_ENGINE_SUBDIR;
    FB_LOG(8, "[CFanotifyBase::thread_fanotify_file_scanner] GX Engine Path : %s [%ld]", strEngine.c_str(), Self());
    // A creation failure is only logged; the thread ends the same way in either case.
    if (CFanotifyFileScanner::GetInstance()->FS_CreateScanThread(strEngine.c_str()) != 0)
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_file_scanner] FS_CreateScanThread  fail [%ld]", Self());
    FB_LOG(5, "thread_fanotify_file_scanner_cleanuphandler called");
    FB_LOG(5, "thread_fanotify_file_scanner_cleanuphandler executed (%d)", 0);
}

void CFanotifyBase::thread_fanotify_decoy_file_event_scanner() {
    FB_LOG(5, "thread_fanotify_decoy_file_event_scanner Started");
    CFanDecoyFileEvtHandler* decoy = CFanDecoyFileEvtHandler::GetInstance();
    // The same chain as the real-time thread: initialize, start the decoy scan, then run the loop
    // until its run flag is cleared or a step fails.
    int nResult = decoy->FanDecoy_Initialize();
    if (nResult != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_decoy_file_event_scanner] FanDecoy_Initialize fail (%d)", nResult);
    } else if ((nResult = decoy->FanDecoy_DecoyScanStart()) != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_decoy_file_event_scanner] FanDecoy_DecoyScanStart fail (%d)",
               nResult);
    } else if ((nResult = decoy->FanDecoy_MainHandler()) != 0) {
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_decoy_file_event_scanner] FanDecoy_MainHandler fail (%d)", nResult);
    }
    // The stop clears the run flag, stops the scan and removes leftover decoy folders. Finalize
    // then closes the group and signal descriptors.
    FB_LOG(5, "thread_fanotify_decoy_file_event_scanner_cleanuphandler called");
    (void)decoy->FanDecoy_StopFileEventsHandler();
    // Finalize's result is logged but not returned; nResult still reports the first failing step.
    const int nFinal = decoy->FanDecoy_Finalize();
    if (nFinal != 0)
        FB_LOG(3, "[CFanotifyBase::thread_fanotify_decoy_file_event_scanner_cleanuphandler] FanDecoy_Finalize fail (%d)",
               nFinal);
    FB_LOG(5, "thread_fanotify_decoy_file_event_scanner_cleanuphandler executed (%d)", nFinal);
    FB_LOG(5, "thread_fanotify_decoy_file_event_scanner Stopped (%d)", nResult);
}

}  // namespace fbmon
