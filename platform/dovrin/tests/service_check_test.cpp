#include "platform/dovrin/service_check.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "platform/dovrin/tests/dovrin_test_support.h"

extern char** environ;

using namespace dovrin;
using namespace dovrin_test;

namespace {

constexpr std::chrono::seconds kWait{5};

// A resident daemon's socket, scripted: it answers request 158 with byte 0 =
// available and request 408 with version (16 bytes), and counts the requests.
class CFakeDaemon {
public:
    CFakeDaemon(const std::string& path, char available, std::string version)
        : m_available(available), m_version(std::move(version)) {
        m_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
        EXPECT_EQ(::listen(m_fd, 4), 0);
        m_thread = std::thread([this] { Serve(); });
    }
    ~CFakeDaemon() {
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    int Requests() const { return m_nRequests; }

private:
    void Serve() {
        const int conn = ::accept(m_fd, nullptr, nullptr);
        if (conn < 0) return;
        char head[9];
        while (::recv(conn, head, sizeof(head), MSG_WAITALL) == static_cast<ssize_t>(sizeof(head))) {
            ++m_nRequests;
            int32_t type = 0;
            std::memcpy(&type, head + 1, 4);
            std::string body = type == kRequestScanAvailable ? std::string(4096, '\0') : m_version;
            if (type == kRequestScanAvailable) body[0] = m_available;
            if (type == kRequestEngineVersion) body.resize(16, '\0');
            const int32_t reply = type + 1, size = static_cast<int32_t>(body.size());
            std::string out = "#";
            out.append(reinterpret_cast<const char*>(&reply), 4).append(reinterpret_cast<const char*>(&size), 4);
            out += body;
            (void)!::send(conn, out.data(), out.size(), MSG_NOSIGNAL);
        }
        ::close(conn);
    }

    int m_fd = -1;
    char m_available;
    std::string m_version;
    std::thread m_thread;
    int m_nRequests = 0;
};

TEST(ServiceCheck, TheDaemonSaysWhetherItsEngineIsLoaded) {
    CTempDir dir;
    const std::string sock = dir / "q8mdd.sock";
    struct Case {
        const char* name;
        char available;
        const char* version;
        EDaemonEngine state;
    } cases[] = {
        {"loaded", 1, "2026.12.15.01", EDaemonEngine::kLoaded},
        {"no engine", 0, "", EDaemonEngine::kNotLoaded},
        // The flag of the daemon that ran before, and no version of this one yet.
        {"not yet", 1, "", EDaemonEngine::kNotLoaded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(sock.c_str());
        CFakeDaemon daemon(sock, c.available, c.version);
        const SDaemonEngine answer = AskDaemonEngine(sock, kWait);
        EXPECT_EQ(answer.eState, c.state) << answer.strWhy;
        EXPECT_EQ(answer.strVersion, c.version);
    }
    ::unlink(sock.c_str());
    const SDaemonEngine none = AskDaemonEngine(sock, kWait);
    EXPECT_EQ(none.eState, EDaemonEngine::kNoAnswer);
    EXPECT_NE(none.strWhy.find(sock), std::string::npos) << none.strWhy;
}

// A daemon that takes no connection (stopped or hung) while its queue of
// connections is full, of askers that gave up on it, is no answer: the copy
// step's question waits for the connection no longer than for the answer,
// and never for as long as the daemon stays so.
TEST(ServiceCheck, ADaemonThatTakesNoConnectionIsNoAnswer) {
    CTempDir dir;
    const std::string sock = dir / "q8mdd.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    int queued = 0;
    for (; queued < 64; ++queued) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
        ::close(fd);  // gone, and still queued
        if (rc != 0) {
            ASSERT_EQ(errno, EAGAIN) << std::strerror(errno);
            break;
        }
    }
    ASSERT_GT(queued, 0);
    struct Outcome {
        SDaemonEngine answer;
        std::atomic<bool> done{false};
    };
    auto outcome = std::make_shared<Outcome>();
    // Detached: should it hang, the wait below fails the test instead.
    std::thread([outcome, sock] {
        outcome->answer = AskDaemonEngine(sock, std::chrono::milliseconds(300));
        outcome->done = true;
    }).detach();
    for (int i = 0; i < 600 && !outcome->done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(outcome->done) << "the question waits for a connection the daemon never takes";
    EXPECT_EQ(outcome->answer.eState, EDaemonEngine::kNoAnswer);
    EXPECT_NE(outcome->answer.strWhy.find(sock), std::string::npos) << outcome->answer.strWhy;
    ::close(listener);
}

// Whoever else holds the daemon's name is asked nothing.
TEST(ServiceCheck, ASocketNotOfRootsIsAskedNothing) {
    if (!Root()) GTEST_SKIP() << "a server of another user needs root";
    CTempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const std::string sock = dir / "q8mdd.sock";
    const std::string got = dir / "got";
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t server = ::fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof(addr.sun_path) - 1);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 1) != 0) ::_exit(1);
        (void)!::write(ready[1], "r", 1);
        const int conn = ::accept(fd, nullptr, nullptr);
        char byte;
        // What the client sent, if anything, before it hung up.
        const ssize_t n = ::recv(conn, &byte, 1, 0);
        const int out = ::open(got.c_str(), O_WRONLY | O_CREAT, 0666);
        (void)!::write(out, n > 0 ? "sent" : "nothing", n > 0 ? 4 : 7);
        ::_exit(0);
    }
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    const SDaemonEngine answer = AskDaemonEngine(sock, kWait);
    int status = 0;
    ASSERT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_EQ(answer.eState, EDaemonEngine::kNotRoot);
    EXPECT_NE(answer.strWhy.find("is held by uid 65534"), std::string::npos) << answer.strWhy;
    EXPECT_EQ(ReadFile(got), "nothing");
    ::close(ready[0]);
    ::close(ready[1]);
}

// Starts program as argv[0] 30 (a copy of sleep), as uid when it is not
// root's; its pid once it runs the program (its exe is no longer the test's).
pid_t StartCopy(const std::string& program, uid_t uid = 0) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (uid != 0 && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(1);
        ::execl(program.c_str(), "daemon", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    struct stat self {}, st {};
    (void)::stat("/proc/self/exe", &self);
    for (int i = 0; i < 500; ++i) {
        if (::stat(("/proc/" + std::to_string(child) + "/exe").c_str(), &st) == 0 && st.st_ino != self.st_ino) break;
        ::usleep(10000);
    }
    return child;
}

void Stop(pid_t child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

// A daemon is known by what it runs, not by a pid file: a process of this
// user that runs the install tree's program, also once an update replaced the
// file at its name. One that runs another program, or runs it as another
// user, is none; a pid file naming a process says nothing.
TEST(ServiceCheck, RunningDaemonsAreKnownByWhatTheyRun) {
    if (!Root()) GTEST_SKIP() << "the daemons' programs are root's";
    CTempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string install = dir / "install";
    const std::string sleep = ReadFile("/bin/sleep");
    WriteFile(install + "/bin/q8fbmond", sleep, 0755);
    WriteFile(install + "/bin/q8mdd", sleep, 0755);
    WriteFile(dir / "other/bin/q8mdd", sleep, 0755);
    EXPECT_TRUE(RunningDaemons(install).empty());

    // The tree's monitor, as root; another tree's q8mdd and the tree's q8mdd
    // as another user run beside it.
    const pid_t monitor = StartCopy(install + "/bin/q8fbmond");
    const pid_t other = StartCopy(dir / "other/bin/q8mdd");
    const pid_t nobody = StartCopy(install + "/bin/q8mdd", kNobody);
    EXPECT_EQ(RunningDaemons(install), std::vector<std::string>{"q8fbmond"});

    // A q8mdd whose file an update has replaced since it started.
    const pid_t resident = StartCopy(install + "/bin/q8mdd");
    ASSERT_EQ(::unlink((install + "/bin/q8mdd").c_str()), 0);
    WriteFile(install + "/bin/q8mdd", sleep, 0755);
    EXPECT_EQ(RunningDaemons(install), (std::vector<std::string>{"q8mdd", "q8fbmond"}));
    // The same from a folder of processes that holds none of them.
    EXPECT_TRUE(RunningDaemons(install, dir / "noproc").empty());

    for (pid_t pid : {monitor, resident}) Stop(pid);
    EXPECT_TRUE(RunningDaemons(install).empty());
    for (pid_t pid : {other, nobody}) Stop(pid);
}

}  // namespace
