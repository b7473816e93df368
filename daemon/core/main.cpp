// q8mdd: the resident daemon. Reads its configuration, becomes a daemon, opens
// its database and runs its worker threads until it is killed.

#include "daemon/core/main.h"

#include "common/process.h"
#include "common/unique_fd.h"
#include "daemon/core/charset.h"
#include "daemon/core/config.h"
#include "daemon/core/daemon.h"
#include "daemon/core/db_access.h"
#include "daemon/core/db_log_adapter.h"
#include "daemon/core/log.h"
#include "daemon/core/queue_pool.h"
#include "daemon/core/socket.h"
#include "daemon/core/startup_info.h"
#include "daemon/core/startup_system.h"
#include "daemon/msg/msg_factory.h"
#include "daemon/scan/quarantine.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_daemon.h"
#include "daemon/scan/share/engine_library_check.h"
#include "daemon/scan/schedule_thread.h"
#include "daemon/scan/vupdate.h"
#include "daemon/scan/scan_count.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace {

constexpr size_t CONFIG_PATH_SIZE = 2048;
constexpr const char* DAEMON_SOCKET_PATH = "/tmp/.q8mdd.sock";
// The real-time monitor, below the install path.
constexpr const char* MONITOR_PROGRAM = "/bin/q8fbmond";
constexpr const char* SIGTERM_SIGNATURE = "void sigterm(int)";
constexpr const char* SIGPIPE_SIGNATURE = "void sigpipe(int)";
constexpr const char* RECV_SIGNATURE = "void* thread_recv(void*)";

// Signals are only recorded by their handlers; the work runs on the signal
// thread, which is woken through this pipe.
int g_signalPipe[2] = {-1, -1};
std::atomic<bool> g_sigtermOnce{false};

// Held for the clean-up, which removes the pid file.
CDaemon* g_pDaemon = nullptr;

// Set by the update thread when a hand-over to a copy step did not happen:
// the receive thread opens the socket again.
std::atomic<bool> g_bReopenSocket{false};

// The daemon ends where it cannot serve: a q8mdd that runs without its socket
// would answer no one while the service looks up. The pid file goes while the
// start-up lock is still held; the other threads' objects are left as a kill
// leaves them.
[[noreturn]] void EndDaemon(int nCode) {
    static std::mutex s_endMutex;
    s_endMutex.lock();  // never let go: one thread ends the process
    (void)CLog::GetInstance()->Sync(LOGCAT_EVENT);
    delete g_pDaemon;
    std::_Exit(nCode);
}

void NotifySignal(char code) {
    int saved = errno;
    if (g_signalPipe[1] >= 0) {
        (void)!::write(g_signalPipe[1], &code, 1);
    }
    errno = saved;
}

void HandleSigterm() {
    Q8_LOG_AS(SIGTERM_SIGNATURE, LOGCAT_EVENT, LOGLV_NORMAL, "[sigterm] sigterm called");
    // The first delivery stops the scan job; later ones only say they came.
    if (!g_sigtermOnce.exchange(true)) {
        // The scan thread finishes the path it is on and takes no further item.
        CScan::GetInstance()->StopRun();
        CScanCount::GetInstance()->StopRun();
        (void)CScanCount::GetInstance()->ScanCountStop();  // cuts a walk in progress short
        Q8_LOG_AS(SIGTERM_SIGNATURE, LOGCAT_EVENT, LOGLV_NORMAL, "[sigterm] Scan Stop Run executed");
        CLog::GetInstance()->Event(1, {});  // the service-stop row
        Q8_LOG_AS(SIGTERM_SIGNATURE, LOGCAT_EVENT, LOGLV_NORMAL, "[sigterm] Q8Net Stop executed");
    }
    Q8_LOG_AS(SIGTERM_SIGNATURE, LOGCAT_EVENT, LOGLV_NORMAL, "[sigterm] sigterm executed");
}

void HandleSigpipe() { Q8_LOG_AS(SIGPIPE_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR, "SIGPIPE"); }

void* thread_signal(void*) {
    char code;
    for (;;) {
        ssize_t n = ::read(g_signalPipe[0], &code, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return nullptr;
        if (code == 'T') HandleSigterm();
        if (code == 'P') HandleSigpipe();
    }
}

// The start banner of the configured edition; none without one.
void LogBanner(int nProductType) {
    const char* szTitle = nullptr;
    size_t nRule = 0;
    if (nProductType == PRODUCT_TYPE_MERIDEL) {
        szTitle = "[Talvenor Q8 Meridel] DETECTED / START Q8MDD";
        nRule = 52;
    } else if (nProductType == PRODUCT_TYPE_ONDREL) {
        szTitle = "[Talvenor Q8 Ondrel] DETECTED / START Q8MDD";
        nRule = 56;
    } else {
        return;
    }
    const std::string rule(nRule, '=');
    Q8_LOG_AS("int main(int, char**)", LOGCAT_EVENT, LOGLV_NORMAL, "%s", rule.c_str());
    Q8_LOG_AS("int main(int, char**)", LOGCAT_EVENT, LOGLV_NORMAL, "%s", szTitle);
    Q8_LOG_AS("int main(int, char**)", LOGCAT_EVENT, LOGLV_NORMAL, "%s", rule.c_str());
}

void PrintUsage(const char* szProgram) {
    std::printf("\nusage: %s -f PATH\n\nexample) ./q8mdd -f ./conf/q8mdd.conf\n\n", szProgram);
}

}  // namespace

void sigterm(int) { NotifySignal('T'); }
void sigpipe(int) { NotifySignal('P'); }

void* thread_schedule(void*) {
    RunScheduleThread();
    return nullptr;
}

void* thread_vupdate(void*) { CVUpdate::GetInstance()->Run(); }

void* thread_recv(void*) {
    CSocket* pSocket = CSocket::GetInstance();
    pSocket->SetLogSink(CLog::GetInstance());
    if (const CConfig* pConfig = CConfig::GetInstance()) {
        pSocket->SetTimeouts(CSocket::FRAME_DEADLINE, std::chrono::seconds(pConfig->GetSocketIdleTimeout()));
        // The real-time monitor keeps a slot of its own: however many tools
        // hold the others, its requests are answered.
        if (pConfig->GetInstallPath()[0] != '\0') {
            pSocket->SetReservedProgram(std::string(pConfig->GetInstallPath()) + MONITOR_PROGRAM);
        }
    }
    CMsgFactory factory;
    // The two buffers live for the thread and are zeroed before every request.
    auto req = std::make_unique<_packet>();
    auto rep = std::make_unique<_packet>();

    if (pSocket->Open(DAEMON_SOCKET_PATH) != 0) {
        Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR, "Q8Net Socket(%s) Open Failed.", DAEMON_SOCKET_PATH);
        Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR, "q8mdd ends: without its socket it serves no one.");
        EndDaemon(1);
    }
    Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_NETWORK, LOGLV_NORMAL, "Q8Net Socket(%s) Open Success.", DAEMON_SOCKET_PATH);
    for (;;) {
        if (!pSocket->IsOpen()) {
            // Closed for an update's hand-over: the copy step stops this
            // daemon, or the update thread has it serve again (or end).
            if (g_bReopenSocket.exchange(false)) {
                if (pSocket->Open(DAEMON_SOCKET_PATH) != 0) {
                    Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_EVENT, LOGLV_ERROR,
                              "Q8Net Socket(%s) Open Failed: q8mdd ends, since without its socket it serves no one.",
                              DAEMON_SOCKET_PATH);
                    EndDaemon(1);
                }
                Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_NETWORK, LOGLV_NORMAL, "Q8Net Socket(%s) Open Success.",
                          DAEMON_SOCKET_PATH);
                continue;
            }
            ::usleep(100 * 1000);
            continue;
        }
        switch (pSocket->Wait()) {
            case 0:
                if (pSocket->Accept() != 0) {
                    Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_NETWORK, LOGLV_ERROR, "Q8Net Socket Accept Failed");
                } else {
                    Q8_LOG_AS(RECV_SIGNATURE, LOGCAT_NETWORK, LOGLV_DEBUG, "Q8Net Socket Accept Success.");
                }
                break;
            case 1: {
                std::memset(req.get(), 0, sizeof(_packet));
                std::memset(rep.get(), 0, sizeof(_packet));
                if (pSocket->Read(req.get(), "WEB -> FS") == -1) break;
                std::unique_ptr<IMsg> pMsg(factory.Create(req->type));
                if (pMsg) {
                    ucred cred{};
                    const q8::UniqueFd process(pSocket->CurrentPeerProcess());
                    if (pSocket->CurrentPeer(cred))
                        pMsg->SetPeer(IMsg::SPeer{true, cred.pid, cred.uid, process.get()});
                    (void)pMsg->Run(req.get(), rep.get());
                }
                (void)pSocket->Write(rep.get());
                break;
            }
            default:
                break;
        }
    }
    return nullptr;
}

int main(int argc, char** argv) {
    // First of all: no logger is up yet, so the refusal goes to standard error.
    if (!EngineLibraryTrusted("q8mdd")) return 1;
    char szConfigPath[CONFIG_PATH_SIZE] = {};
    int opt;
    while ((opt = ::getopt(argc, argv, "f:")) != -1) {
        if (opt == 'f') {
            std::snprintf(szConfigPath, sizeof(szConfigPath), "%s", optarg);
        }
    }
    if (szConfigPath[0] == '\0') {
        PrintUsage(argv[0]);
        return 1;
    }

    // Read before the process leaves its working folder: a relative -f path is
    // resolved against it.
    CConfig* pConfig = CConfig::GetInstance(szConfigPath);
    // Checked while the launcher still sees standard error: a daemon that
    // cannot run says why and exits 1, before it creates anything.
    if (!pConfig->GetFatalError().empty()) {
        std::fprintf(stderr, "q8mdd: %s\n", pConfig->GetFatalError().c_str());
        return 1;
    }
    for (const std::string& strWarning : pConfig->GetWarnings()) {
        std::fprintf(stderr, "q8mdd: warning: %s\n", strWarning.c_str());
    }
    (void)CCharsetConverter::GetInstance(static_cast<unsigned>(pConfig->GetUpdateNation()));
    // Forks (unless started by process 1) before any thread exists, and writes
    // the pid file. A q8mdd that finds another one holding the start-up lock
    // stops here, before it opens a log, the database or the socket of the
    // first.
    g_pDaemon = new CDaemon();
    if (g_pDaemon->OtherRunning()) {
        g_pDaemon->PrintOtherRunning("q8mdd");
        delete g_pDaemon;
        return 1;
    }

    if (::pipe2(g_signalPipe, O_CLOEXEC) != 0) return 1;
    struct sigaction sa {};
    sa.sa_handler = sigterm;
    sigemptyset(&sa.sa_mask);
    (void)::sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = sigpipe;
    (void)::sigaction(SIGPIPE, &sa, nullptr);
    pthread_t signalThread;
    if (pthread_create(&signalThread, nullptr, thread_signal, nullptr) == 0) {
        (void)pthread_detach(signalThread);
    }

    (void)CLog::GetInstance();  // made now, before any thread, from the configuration
    LogBanner(pConfig->GetProductType());
    for (const std::string& strWarning : pConfig->GetWarnings()) {
        Q8_LOG_EVENT(LOGLV_WARNING, "%s", strWarning.c_str());
    }
    // Started by hand or as a service, it gets the descriptors it may have:
    // a job's walk and folder count hold a bounded share of them, the cures
    // and requests the rest.
    unsigned long nFiles = 0;
    if (const int nErr = q8::RaiseOpenFileLimit(nFiles); nErr != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Raising the descriptor limit failed (%s), it stays %lu", std::strerror(nErr),
                     nFiles);
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Descriptor limit : %lu", nFiles);
    }
    // An update's copy step cut short is taken back before any thread loads
    // the engine from its files; its failure is reported by the update thread.
    // One that is not taken back keeps the engine from loading at all.
    const bool bEngineHeld = CVUpdate::GetInstance()->RecoverCopyStep() != 0;  // logged there
    NoteDaemonEngineIn(g_pDaemon->LockFolder(), pConfig->GetInstallPath());
    if (bEngineHeld) HoldDaemonEngine(CVUpdate::GetInstance()->HeldText());
    (void)CQueuePool::GetInstance();
    CScan::GetInstance()->StartRun();
    // A reserved scan's time limit runs on the schedule's clock (a test hook may shorten it).
    CScan::GetInstance()->SetPeriodUnit(ScheduleSecond() * 60);
    // Updates start only while the scan job is in standby.
    CVUpdate::GetInstance()->SetScanStatusSource([] { return CScan::GetInstance()->GetStatus(); });
    // A hand-over nobody carried on: served again (the receive thread opens
    // the socket, or ends the daemon when it cannot), or the daemon ends.
    CVUpdate::GetInstance()->SetServiceHooks(
        [] {
            CLog::GetInstance()->Reopen();
            g_bReopenSocket.store(true);
            return true;
        },
        [] { EndDaemon(1); });

    // A daemon without its database is of no use: stop with status 1.
    int nExit = 0;
    // The install tree holds no db folder: it is made on the first start.
    const std::string strDbDir = std::string(pConfig->GetInstallPath()) + "/db";
    if (::mkdir(strDbDir.c_str(), 0700) != 0 && errno != EEXIST) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to create %s : %s", strDbDir.c_str(), std::strerror(errno));
    }
    CDBAccess* pDBAccess = CDBAccess::GetInstance();
    if (pDBAccess->ConnectDB() == nullptr) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Database connect failure");
        nExit = 1;
    } else if (pDBAccess->Patch() != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Database patch failure");
        nExit = 1;
    } else {
        // What the rows say of the engine is this process's from now: no
        // version until its scan thread has loaded one (an update's copy step
        // waits for it), and a held engine not available even before that.
        (void)pDBAccess->update_SERVER_INFO_engine_version("");  // the accessors log their own failures
        if (bEngineHeld) (void)pDBAccess->update_INFO_scan_vailable(0);
        static CDBLogAdapter s_logDatabase(*pDBAccess);
        CLog::GetInstance()->SetDatabase(&s_logDatabase);
        (void)CLog::GetInstance()->Event(0, {});  // the service-start row
        if (SetServerInfo() == -1) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[main] SetServerInfo fail");
            nExit = 1;
        } else if (SetSystemInfo() == -1) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[main] SetSystemInfo fail");
            nExit = 1;
        } else if (IsMeridelProduct(pConfig->GetProductName())) {
            // Registration is a courtesy to the inventory: a failure is only logged.
            const int nResult = RegisterQ8ProductToTvnprod();
            if (nResult != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "RegisterQ8ProductToTvnprod fail [0x%x] ", nResult);
            }
        }
    }

    if (nExit == 0) {
        // Temporary files of restores a kill cut short, in users' folders,
        // and the rows of restores cut short once their copy was gone: dealt
        // with before the socket takes the first request, so no restore runs
        // meanwhile. Failures are logged by CQuarantine.
        CQuarantine* pQuarantine = CQuarantine::GetInstance();
        if (pQuarantine->MakeQuarantineDir() == 0) {
            (void)pQuarantine->RemoveUnfinishedRestores();
            (void)pQuarantine->DeleteRowsOfRestoredFiles();
        }
        // Cures whose copies a kill left without their virus-log rows: the
        // rows are written before anything new is.
        (void)pQuarantine->WritePendingVirusLogs();
    }

    struct ThreadEntry {
        const char* name;
        void* (*body)(void*);
        pthread_t id;
        bool started;
    };
    std::array<ThreadEntry, 6> threads{{
        {"thread_recv", thread_recv, {}, false},
        {"thread_scan", thread_scan, {}, false},
        {"thread_scan_count", thread_scan_count, {}, false},
        {"thread_schedule", thread_schedule, {}, false},
        {"thread_vupdate", thread_vupdate, {}, false},
        {"thread_queue_pool", thread_queue_pool, {}, false},
    }};
    for (auto& t : threads) {
        if (nExit != 0) break;
        const int rc = pthread_create(&t.id, nullptr, t.body, nullptr);
        t.started = rc == 0;
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "Failed to start thread(%s) : %d", t.name, rc);
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "Thread started.(%s)", t.name);
        }
    }
    // Set up: from here on the event log speaks for the daemon.
    if (g_pDaemon->Forked() && CDaemon::DetachStdio() != 0) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Failed to point the standard streams at /dev/null : %s", std::strerror(errno));
    }
    for (auto& t : threads) {
        if (t.started) (void)pthread_join(t.id, nullptr);
    }
    CConfig::DeleteInstance();
    CLog::DeleteInstance();
    delete g_pDaemon;
    return nExit;
}
