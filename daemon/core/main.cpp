// q8mdd: the resident daemon. Reads its configuration, becomes a daemon, opens
// its database and runs its worker threads until it is killed.

#include "daemon/core/main.h"

#include "daemon/core/socket.h"
#include "daemon/msg/msg_factory.h"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

constexpr size_t CONFIG_PATH_SIZE = 2048;
constexpr const char* DAEMON_SOCKET_PATH = "/tmp/.q8mdd.sock";

// Signals are only recorded by their handlers; the work runs on the signal
// thread, which is woken through this pipe.
int g_signalPipe[2] = {-1, -1};
std::atomic<bool> g_sigtermOnce{false};

void NotifySignal(char code) {
    int saved = errno;
    if (g_signalPipe[1] >= 0) {
        (void)!::write(g_signalPipe[1], &code, 1);
    }
    errno = saved;
}

void HandleSigterm() {
    // The first delivery stops the scan job; later ones only say they came.
    if (!g_sigtermOnce.exchange(true)) {
    }
}

void HandleSigpipe() {}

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

void PrintUsage(const char* szProgram) {
    std::printf("\nusage: %s -f PATH\n\nexample) ./q8mdd -f ./conf/q8mdd.conf\n\n", szProgram);
}

}  // namespace

void sigterm(int) { NotifySignal('T'); }
void sigpipe(int) { NotifySignal('P'); }

void* thread_recv(void*) {
    CSocket* pSocket = CSocket::GetInstance();
    CMsgFactory factory;
    // The two buffers live for the thread and are zeroed before every request.
    auto req = std::make_unique<_packet>();
    auto rep = std::make_unique<_packet>();

    (void)pSocket->Open(DAEMON_SOCKET_PATH);
    for (;;) {
        if (!pSocket->IsOpen()) {
            // Not open (failed, or closed for an update hand-over): do not spin.
            ::sleep(1);
            continue;
        }
        switch (pSocket->Wait()) {
            case 0:
                (void)pSocket->Accept();
                break;
            case 1: {
                std::memset(req.get(), 0, sizeof(_packet));
                std::memset(rep.get(), 0, sizeof(_packet));
                if (pSocket->Read(req.get(), "WEB -> FS") == -1) break;
                std::unique_ptr<IMsg> pMsg(factory.Create(req->type));
                if (pMsg) (void)pMsg->Run(req.get(), rep.get());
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

    struct ThreadEntry {
        const char* name;
        void* (*body)(void*);
        pthread_t id;
        bool started;
    };
    std::array<ThreadEntry, 1> threads{{
        {"thread_recv", thread_recv, {}, false},
    }};
    for (auto& t : threads) {
        t.started = pthread_create(&t.id, nullptr, t.body, nullptr) == 0;
    }
    for (auto& t : threads) {
        if (t.started) (void)pthread_join(t.id, nullptr);
    }
    return 0;
}
