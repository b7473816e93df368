// q8md-agentd: starts the update downloader for the resident daemon, in
// download mode on request 45 and, on request 47, hands the machine over to it
// in copy mode.

#include "agentd/agent_log.h"
#include "agentd/msg.h"
#include "common/process.h"
#include "common/service_manager.h"
#include "daemon/core/command_id.h"
#include "daemon/core/config.h"
#include "daemon/core/daemon.h"
#include "daemon/core/socket.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t CONFIG_PATH_MAX = 511;
constexpr const char* AGENT_SOCKET_PATH = "/tmp/.q8md_agentd.sock";
constexpr const char* AGENT_PID_PATH = "/var/run/q8md-agentd.pid";

// Holds the pid file's lock for the life of the process.
CDaemon* g_pDaemon = nullptr;

void PrintUsage(const char* szProgram) {
    std::printf("\nusage: %s -f PATH\n\nexample) ./q8md-agentd -f ../conf/q8mdd.conf\n\n", szProgram);
}

// The name under which the copy step finds the work folder lock it is handed
// (the downloader's own constant).
constexpr const char* kWorkLockFdEnv = "DOVRIN_WORK_LOCK_FD";
// The resident daemon, whose requests have a client slot of their own: no
// number of idle or stalled clients keeps its download or its hand-over out.
constexpr const char* kResidentDaemon = "/bin/q8mdd";
// Its requests come whole as soon as it connects: a connection idle this long
// is closed, so idle clients free the other slots soon as well.
constexpr std::chrono::seconds kIdleTimeout{30};

// After request 47 was answered with 0 on the current connection: waits for
// the resident daemon's go there. True for the go; otherwise the connection
// is closed and the copy step let go (the agent serves on).
bool AwaitGo(CSocket* pSocket, _packet* pReq) {
    std::memset(pReq, 0, sizeof(_packet));
    const bool bGo = pSocket->AwaitCurrent(std::chrono::milliseconds(AGENT_COPY_GO_WAIT_MS)) == 0 &&
                     pSocket->Read(pReq, "WEB -> FS") == 0 && pReq->type == COMMAND_VUPDATE_START_DOVRIN_COPY_REQ &&
                     pReq->size == 4 && PacketGetInt(pReq, 0) == AGENT_COPY_GO;
    if (bGo) return true;
    // Closed before the lock goes: a go written meanwhile then fails at the
    // resident daemon, or finds the lock free, and it serves on either way.
    pSocket->DropCurrent();
    agent::ReleaseCopy();
    AGENT_LOG(3, "no go after the answer to request 47 (the connection ended, another frame came, or %d s passed): "
                 "the copy step is let go, and the agent serves on", AGENT_COPY_GO_WAIT_MS / 1000);
    return false;
}

// The product service that copy mode stops, by the product name's prefix.
const char* ServiceOf(const std::string& strProduct) {
    if (strProduct.rfind("Q8_MERIDEL", 0) == 0) return "q8merid";
    if (strProduct.rfind("Q8ONDREL", 0) == 0) return "q8ondrel";
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    std::string strConfigPath;
    int opt;
    while ((opt = ::getopt(argc, argv, "f:")) != -1) {
        if (opt == 'f') strConfigPath.assign(optarg, strnlen(optarg, CONFIG_PATH_MAX));
    }
    if (strConfigPath.empty()) {
        PrintUsage(argv[0]);
        return 1;
    }

    CConfig* pConfig = CConfig::GetInstance(strConfigPath.c_str());
    // Its log lies below the install folder: an agent without a usable one
    // says why on standard error and writes nothing anywhere.
    if (!pConfig->GetFatalError().empty()) {
        std::fprintf(stderr, "q8md-agentd: %s\n", pConfig->GetFatalError().c_str());
        return 1;
    }
    // The start-up lock is taken before the log is opened and the socket
    // taken over: a second agent leaves the first one's alone. A missing pid
    // file does not stop the agent. The object is deleted only when the agent
    // hands over (the pid file and the lock go then); a killed agent leaves
    // its pid file, and the lock goes with the process.
    g_pDaemon = new CDaemon(AGENT_PID_PATH);  // exits 1 itself when forking fails
    if (g_pDaemon->OtherRunning()) {
        g_pDaemon->PrintOtherRunning("q8md-agentd");
        return 1;
    }
    const bool bForked = g_pDaemon->Forked();
    CSocket* pSocket = CSocket::GetInstance();
    agent::CLog* pLog = agent::CLog::GetInstance();
    pLog->Open(pConfig->GetInstallPath(), pConfig->GetLogLevel(), pConfig->GetLogSize());
    pSocket->SetLogSink(pLog);
    pSocket->SetCommandNameLookup(GetAgentCommandName);
    pSocket->SetReservedProgram(std::string(pConfig->GetInstallPath()) + kResidentDaemon);
    pSocket->SetTimeouts(CSocket::FRAME_DEADLINE, kIdleTimeout);

    agent::CMsgFactory factory;
    if (pSocket->Open(AGENT_SOCKET_PATH) != 0) {
        AGENT_LOG(3, "q8md-agentd Socket Open Failed.");
        return 255;
    }
    AGENT_LOG(8, "q8md-agentd Socket Open Success.");
    AGENT_LOG(5, "q8md-agentd was started.");
    // Set up: a launcher reading the agent's output through a pipe sees its end.
    if (bForked && CDaemon::DetachStdio() != 0) {
        AGENT_LOG(3, "standard streams not detached : %d", errno);
    }
    agent::g_nRun.store(1);

    auto req = std::make_unique<_packet>();
    auto rep = std::make_unique<_packet>();
    while (agent::g_nRun.load() == 1) {
        switch (pSocket->Wait()) {
            case 0:
                if (pSocket->Accept() != 0) {
                    AGENT_LOG(3, "q8md-agentd Socket Accept Failed");
                } else {
                    AGENT_LOG(8, "q8md-agentd Socket Accept Success.");
                }
                break;
            case 1: {
                std::memset(req.get(), 0, sizeof(_packet));
                std::memset(rep.get(), 0, sizeof(_packet));
                if (pSocket->Read(req.get(), "WEB -> FS") != 0) break;
                std::unique_ptr<agent::IMsg> pMsg(factory.Create(req->type));
                if (pMsg) (void)pMsg->Run(req.get(), rep.get());
                (void)pSocket->Write(rep.get());
                // A copy step taken: handed over on the go alone, once its
                // mark is on disk.
                if (agent::g_nCopyLock >= 0 && AwaitGo(pSocket, req.get())) {
                    std::string strWhy;
                    if (agent::MarkHandOver(strWhy)) {
                        AGENT_LOG(5, "q8mdd's go is read and the hand-over marked: the copy step is handed over");
                        agent::g_nRun.store(0);
                    } else {
                        pSocket->DropCurrent();
                        agent::ReleaseCopy();
                        AGENT_LOG(3, "the copy step is not handed over: %s; the agent serves on", strWhy.c_str());
                    }
                }
                break;
            }
            default:
                break;
        }
    }

    // Hand-over to the downloader in copy mode.
    const std::string strDir = pConfig->GetDovrinPath();
    const std::string strProgram = agent::DownloaderProgram(strDir);
    const std::string strDlConfig = agent::DownloaderConfig(strDir);
    const std::string strScript = std::string(pConfig->GetInstallPath()) + "/q8md.sh";
    const std::string strProduct = pConfig->GetProductName();

    AGENT_LOG(5, "Q8net was stopped.");
    AGENT_LOG(5, "Socket closing.");
    AGENT_LOG(5, "DOvrin Start..");
    (void)pSocket->Close();

    int rc = q8::RunProcess({strScript, "watchdogstop"});
    if (rc == -1 || rc == 127) {
        AGENT_LOG(3, "watchdogstop error : %d (%d)", rc, errno);
    }
    // Where systemd does not run (a container, a chroot, another init) the
    // service is the install tree's q8md.sh: it stops what systemctl would.
    std::vector<std::string> stopCommand;
    if (const char* szService = ServiceOf(strProduct)) {
        const bool bSystemd = q8::SystemdRuns();
        stopCommand = q8::ServiceCommand("stop", szService, pConfig->GetInstallPath(), bSystemd);
        AGENT_LOG(5, "Service stop : %s%s", q8::CommandText(stopCommand).c_str(),
                  bSystemd ? "" : " (systemd is not running)");
    }
    // The work folder's lock, held since the answer to request 47, goes to
    // the copy step with the hand-over; kept in the environment the copy step
    // reads once, under kWorkLockFdEnv's name.
    const int nWorkLock = agent::g_nCopyLock;
    (void)::setenv(kWorkLockFdEnv, std::to_string(nWorkLock).c_str(), 1);
    pLog->Close();
    agent::CLog::Release();
    // The agent daemon ends here: its pid file and start-up lock go, so that
    // the service's stop, which looks for agents by what they run, knows the
    // process that hands over (it holds the work folder's lock and no longer
    // its start-up lock) from an agent daemon, and a start may start one.
    delete g_pDaemon;
    g_pDaemon = nullptr;

    pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "q8md-agentd: fork: %s\n", std::strerror(errno));
        return 1;
    }
    if (pid == 0) {
        if (::setsid() < 0) _exit(1);
        if (!stopCommand.empty()) (void)q8::RunProcess(stopCommand, true);
        // Inherited by the copy step alone (the stop above did not get it).
        if (nWorkLock >= 0) (void)::fcntl(nWorkLock, F_SETFD, 0);
        ::execl(strProgram.c_str(), strProgram.c_str(), "-cf", strDlConfig.c_str(), "copy",
                static_cast<char*>(nullptr));
        _exit(127);
    }
    return 0;
}
