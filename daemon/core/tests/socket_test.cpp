#include "daemon/core/socket.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/log.h"
#include "daemon/core/tests/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Keeps every line the server logs (dumps count as one line each).
class CaptureSink final : public ILogSink {
public:
    void VWrite(int nCategory, int nLevel, const char*, int, const char*, const char* szFormat,
                va_list args) override {
        char sz[512];
        std::vsnprintf(sz, sizeof(sz), szFormat, args);
        if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({nCategory, nLevel, sz});
    }
    // Each line takes this long to write, as a line of a log file may.
    void SetDelay(std::chrono::microseconds delay) { m_delay = delay; }
    void Dump(int nCategory, int nLevel, const char*, int, const char*, const char* szTitle, const void*,
              int) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lines.push_back({nCategory, nLevel, std::string("dump ") + szTitle});
    }
    struct Line {
        int category;
        int level;
        std::string text;
    };
    std::vector<Line> Lines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lines;
    }
    bool Has(const std::string& part) {
        for (const Line& l : Lines()) {
            if (l.text.find(part) != std::string::npos) return true;
        }
        return false;
    }

private:
    std::mutex m_mutex;
    std::vector<Line> m_lines;
    std::chrono::microseconds m_delay{0};
};

std::string Frame(int32_t type, const std::string& body) {
    std::string f(PACKET_HEADER_SIZE, '\0');
    f[0] = PACKET_START;
    const int32_t size = static_cast<int32_t>(body.size());
    std::memcpy(f.data() + 1, &type, 4);
    std::memcpy(f.data() + 5, &size, 4);
    return f + body;
}

// The server on its own thread, serving as the receive thread does: each
// request is answered with type + 1 and the same body.
class SocketTest : public ::testing::Test {
protected:
    void Start(std::chrono::milliseconds frame, std::chrono::milliseconds idle) {
        m_server.SetAllowedUid(::getuid());
        m_server.SetLogSink(&m_log);
        m_server.SetTimeouts(frame, idle);
        ASSERT_EQ(0, m_server.Open(Path().c_str()));
        m_thread = std::thread([this] {
            auto req = std::make_unique<_packet>();
            auto rep = std::make_unique<_packet>();
            while (m_server.IsOpen()) {
                switch (m_server.Wait()) {
                    case 0:
                        (void)m_server.Accept();
                        break;
                    case 1:
                        std::memset(req.get(), 0, sizeof(_packet));
                        std::memset(rep.get(), 0, sizeof(_packet));
                        if (m_server.Read(req.get(), "test") != 0) break;
                        ++m_served;
                        PacketSetReply(rep.get(), req->type, req->size);
                        std::memcpy(rep->body, req->body, static_cast<size_t>(req->size));
                        (void)m_server.Write(rep.get());
                        break;
                    default:
                        break;
                }
            }
        });
    }
    void TearDown() override {
        (void)m_server.Close();
        if (m_thread.joinable()) m_thread.join();
    }
    std::string Path() const { return m_tmp / "s.sock"; }

    q8::UniqueFd Connect() {
        q8::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Path().c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        return fd;
    }
    static void Send(int fd, const std::string& data) {
        ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(fd, data.data(), data.size(), MSG_NOSIGNAL));
    }
    // Reads n bytes within the time; fewer when the stream ends or time runs out.
    static std::string Recv(int fd, size_t n, std::chrono::milliseconds within) {
        std::string out;
        const auto end = Clock::now() + within;
        while (out.size() < n) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
            pollfd pfd{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            char buf[4096];
            const ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // True when the server closed the connection within the time.
    static bool ClosedWithin(int fd, std::chrono::milliseconds within) {
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(within.count())) <= 0) return false;
        char c;
        return ::recv(fd, &c, 1, MSG_DONTWAIT) == 0;
    }

    q8test::TempDir m_tmp;
    CSocket m_server;
    CaptureSink m_log;
    std::thread m_thread;
    std::atomic<int> m_served{0};
};

// What a user left at the socket's name while no server ran (a folder with
// something in it, a socket of their own) is moved aside and logged, and the
// server takes the name; its own stale socket of an earlier run is replaced
// without a word. Nothing of the server's is left beside the name.
TEST_F(SocketTest, WhateverStandsAtTheNameIsMovedAsideWhenTheServerTakesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "entries of other users need root";
    auto bindAndLeave = [this] {
        q8::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, Path().c_str(), sizeof(addr.sun_path) - 1);
        ASSERT_EQ(0, ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        bool bUsers;
        const char* logged;  // after "<path>: "; nullptr: nothing
    } cases[] = {
        {"a folder holding a file",
         [this] {
             ASSERT_EQ(0, ::mkdir(Path().c_str(), 0755));
             q8test::WriteFile(Path() + "/theirs", "x");
         },
         true, "a folder of uid 65534 was in the way; moved aside to "},
        {"a user's socket", bindAndLeave, true, "a socket of uid 65534 was in the way; moved aside to "},
        {"the server's own stale socket", bindAndLeave, false, nullptr},
        {"nothing", [] {}, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        if (c.bUsers) {
            ASSERT_EQ(0, ::lchown(Path().c_str(), 65534, 65534));
        }
        CaptureSink log;
        CSocket server;
        server.SetAllowedUid(::getuid());
        server.SetLogSink(&log);
        ASSERT_EQ(0, server.Open(Path().c_str()));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(Path().c_str(), &st));
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(::geteuid(), st.st_uid);
        EXPECT_EQ(0600u, st.st_mode & 07777);
        EXPECT_TRUE(Connect().valid());
        std::string aside;
        if (c.logged != nullptr) {
            const std::string head = Path() + ": " + c.logged;
            for (const CaptureSink::Line& l : log.Lines()) {
                if (l.text.rfind(head, 0) == 0) aside = l.text.substr(head.size());
            }
            ASSERT_FALSE(aside.empty()) << "no line starting " << head;
            ASSERT_EQ(0, ::lstat(aside.c_str(), &st));
            EXPECT_EQ(65534u, st.st_uid);
        } else {
            EXPECT_FALSE(log.Has("was in the way"));
        }
        // The name and what was moved aside: no new name the socket was bound under.
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(m_tmp.path())) names.insert(e.path().string());
        std::set<std::string> expected{Path()};
        if (!aside.empty()) expected.insert(aside);
        EXPECT_EQ(expected, names);
        (void)server.Close();
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path())));
        if (!aside.empty()) std::filesystem::remove_all(aside);
    }
}

// Waits (bounded) until a user's loop has made its folder at path.
void WaitForUsersFolder(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "the loop made no folder at " << path;
}

// While one, then two loops of an ordinary user make a folder at the name
// again as soon as it is gone, the server takes it every time. Each line
// the server logs takes a millisecond to write, as a log file's may: the
// name is never free for that long either.
TEST_F(SocketTest, AUsersLoopsNeverKeepTheServerFromItsName) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a loop as another user";
    // A sticky folder every user may write, as /tmp is.
    q8test::TempDir shared(q8test::ETempDir::kReachableByAll);
    ASSERT_EQ(0, ::chmod(shared.path().c_str(), 01777));
    const std::string path = shared / "s.sock";
    constexpr int kRounds = 5;
    for (const int nLoops : {1, 2}) {
        SCOPED_TRACE(nLoops);
        std::vector<pid_t> loops;
        for (int i = 0; i < nLoops; ++i) {
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
                for (;;) (void)::mkdir(path.c_str(), 0755);
            }
            loops.push_back(pid);
        }
        CaptureSink log;
        log.SetDelay(std::chrono::milliseconds(1));
        int nOpened = 0;
        // Few rounds: each close waits a second (the take itself has a test of
        // many rounds with common/fixed_name).
        for (int round = 0; round < kRounds; ++round) {
            WaitForUsersFolder(path);
            CSocket server;
            server.SetAllowedUid(::getuid());
            server.SetLogSink(&log);
            if (server.Open(path.c_str()) != 0) continue;
            ++nOpened;
            struct stat st {};
            EXPECT_EQ(0, ::lstat(path.c_str(), &st));
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(0600u, st.st_mode & 07777);
            q8::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
            EXPECT_EQ(0, ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
            (void)server.Close();  // frees the name for the loops again
        }
        for (pid_t pid : loops) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_EQ(kRounds, nOpened);
        EXPECT_TRUE(log.Has(path + ": an empty folder of uid 65534 was in the way; removed"));
        EXPECT_FALSE(log.Has("cannot be taken"));
        std::filesystem::remove_all(path);
    }
}

// At its close the server removes its name only while it is still its
// socket: not what a user put there once the name was removed under it
// (a stop that removed it), nor a newer server's socket.
TEST_F(SocketTest, CloseRemovesTheNameOnlyWhileItIsTheServers) {
    if (::geteuid() != 0) GTEST_SKIP() << "entries of other users need root";
    struct Case {
        const char* what;
        std::function<void()> replace;  // after the server's socket was removed
    } cases[] = {
        {"a user's folder",
         [this] {
             ASSERT_EQ(0, ::mkdir(Path().c_str(), 0755));
             ASSERT_EQ(0, ::chown(Path().c_str(), 65534, 65534));
         }},
        {"a user's file",
         [this] {
             q8test::WriteFile(Path(), "theirs");
             ASSERT_EQ(0, ::chown(Path().c_str(), 65534, 65534));
         }},
        {"a newer server's socket", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSocket server;
        server.SetAllowedUid(::getuid());
        ASSERT_EQ(0, server.Open(Path().c_str()));
        CSocket newer;
        newer.SetAllowedUid(::getuid());
        if (std::string(c.what) == "a newer server's socket") {
            ASSERT_EQ(0, newer.Open(Path().c_str()));
        } else {
            ASSERT_EQ(0, ::unlink(Path().c_str()));
            c.replace();
        }
        struct stat before {};
        ASSERT_EQ(0, ::lstat(Path().c_str(), &before));
        (void)server.Close();
        struct stat after {};
        ASSERT_EQ(0, ::lstat(Path().c_str(), &after)) << "left in place";
        EXPECT_EQ(before.st_ino, after.st_ino);
        (void)newer.Close();
        std::filesystem::remove_all(Path());
    }
}

TEST_F(SocketTest, AStalledClientDoesNotDelayOthersAndMeetsTheFrameDeadline) {
    Start(400ms, 10s);
    // Half a header, then a header whose body never comes.
    q8::UniqueFd partHeader = Connect();
    Send(partHeader.get(), "#\x01\x00");
    q8::UniqueFd partBody = Connect();
    Send(partBody.get(), Frame(1, std::string(100, 'b')).substr(0, 50));
    std::this_thread::sleep_for(50ms);

    q8::UniqueFd normal = Connect();
    const auto t0 = Clock::now();
    Send(normal.get(), Frame(11, "abc"));
    EXPECT_EQ(Frame(12, "abc"), Recv(normal.get(), PACKET_HEADER_SIZE + 3, 2s));
    EXPECT_LT(Clock::now() - t0, 300ms);

    // Both stalled frames pass their deadline; the connection still in use stays.
    EXPECT_TRUE(ClosedWithin(partHeader.get(), 2s));
    EXPECT_TRUE(ClosedWithin(partBody.get(), 2s));
    EXPECT_TRUE(m_log.Has("frame not complete within 400 ms"));
    Send(normal.get(), Frame(13, ""));
    EXPECT_EQ(Frame(14, ""), Recv(normal.get(), PACKET_HEADER_SIZE, 2s));
}

TEST_F(SocketTest, AFrameInPiecesIsOneFrameAndPipelinedFramesAreServedInTurn) {
    Start(2s, 10s);
    q8::UniqueFd fd = Connect();
    const std::string body(100, 'x');
    const std::string frame = Frame(61, body);
    Send(fd.get(), frame.substr(0, PACKET_HEADER_SIZE));
    std::this_thread::sleep_for(30ms);
    Send(fd.get(), frame.substr(PACKET_HEADER_SIZE, 40));
    std::this_thread::sleep_for(30ms);
    Send(fd.get(), frame.substr(PACKET_HEADER_SIZE + 40));
    EXPECT_EQ(Frame(62, body), Recv(fd.get(), PACKET_HEADER_SIZE + body.size(), 2s));

    // Three requests in one write: three replies, in order.
    Send(fd.get(), Frame(1, "a") + Frame(3, "bb") + Frame(5, ""));
    EXPECT_EQ(Frame(2, "a") + Frame(4, "bb") + Frame(6, ""), Recv(fd.get(), 3 * PACKET_HEADER_SIZE + 3, 2s));
}

TEST_F(SocketTest, IdleConnectionsCloseAndASixthClientIsRefusedWhileFiveAreOpen) {
    Start(2s, 600ms);
    std::vector<q8::UniqueFd> five;
    for (int i = 0; i < CSocket::MAX_CLIENTS; ++i) {
        five.push_back(Connect());
        Send(five.back().get(), Frame(11, ""));
        ASSERT_EQ(Frame(12, ""), Recv(five.back().get(), PACKET_HEADER_SIZE, 2s)) << i;
    }
    q8::UniqueFd sixth = Connect();
    EXPECT_TRUE(ClosedWithin(sixth.get(), 2s));
    EXPECT_TRUE(m_log.Has("no free client slot"));

    // A connection that keeps asking stays; the four idle ones are closed.
    const auto end = Clock::now() + 900ms;
    while (Clock::now() < end) {
        Send(five[0].get(), Frame(11, ""));
        ASSERT_EQ(Frame(12, ""), Recv(five[0].get(), PACKET_HEADER_SIZE, 2s));
        std::this_thread::sleep_for(100ms);
    }
    for (int i = 1; i < CSocket::MAX_CLIENTS; ++i) {
        EXPECT_TRUE(ClosedWithin(five[i].get(), 0ms)) << i;
    }
    EXPECT_FALSE(ClosedWithin(five[0].get(), 0ms));
    EXPECT_TRUE(m_log.Has("connection idle for 600 ms : closed"));
    q8::UniqueFd next = Connect();  // the slots are free again
    Send(next.get(), Frame(1, ""));
    EXPECT_EQ(Frame(2, ""), Recv(next.get(), PACKET_HEADER_SIZE, 2s));
}

TEST_F(SocketTest, GarbageLogsTheFirstBadHeaderAndACount) {
    Start(2s, 10s);
    q8::UniqueFd fd = Connect();
    const std::string garbage(1024 * 1024, 'A');  // 116508 headers and 4 bytes
    std::thread writer([&] { Send(fd.get(), garbage); });
    writer.join();
    // The connection stays open through bad headers: a frame after them is served
    // once the 4 left-over bytes and the frame's first 5 make one more bad header.
    Send(fd.get(), std::string(5, 'A') + Frame(11, "ok"));
    EXPECT_EQ(Frame(12, "ok"), Recv(fd.get(), PACKET_HEADER_SIZE + 2, 10s));

    const auto lines = m_log.Lines();
    EXPECT_LE(lines.size(), 20u);  // the debug lines of the first header and of the frame
    int nErrors = 0;
    for (const auto& l : lines) {
        if (l.level <= LOGLV_WARNING) ++nErrors;
    }
    EXPECT_EQ(2, nErrors);
    EXPECT_TRUE(m_log.Has("'#' Flag is not started"));
    EXPECT_TRUE(m_log.Has("'#' Flag is not started : 116508 more such headers on this connection"));
    EXPECT_EQ(1, m_served.load());
}

TEST_F(SocketTest, ABodySizeOutOfRangeClosesTheConnection) {
    Start(2s, 10s);
    for (int32_t size : {PACKET_MAX_BODY + 1, -1}) {
        q8::UniqueFd fd = Connect();
        std::string header = Frame(1, "");
        std::memcpy(header.data() + 5, &size, 4);
        Send(fd.get(), header);
        EXPECT_TRUE(ClosedWithin(fd.get(), 2s)) << size;
    }
    EXPECT_TRUE(m_log.Has("body size 20481 out of range"));
    EXPECT_EQ(0, m_served.load());
}

TEST_F(SocketTest, AClientThatTakesNoRepliesIsDroppedAtTheDeadline) {
    Start(300ms, 10s);
    q8::UniqueFd greedy = Connect();
    // Requests for large replies that are never read fill the socket buffers.
    const std::string big = Frame(11, std::string(PACKET_MAX_BODY, 'r'));
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            if (::send(greedy.get(), big.data(), big.size(), MSG_NOSIGNAL) < 0) break;
        }
    });
    std::this_thread::sleep_for(200ms);
    q8::UniqueFd normal = Connect();
    Send(normal.get(), Frame(1, ""));
    EXPECT_EQ(Frame(2, ""), Recv(normal.get(), PACKET_HEADER_SIZE, 2s));
    ::shutdown(greedy.get(), SHUT_RDWR);
    writer.join();
    EXPECT_TRUE(m_log.Has("reply not taken within 300 ms : connection closed"));
}

// Connections whose peer runs another program: a child connects them and
// then becomes sleep, keeping them open. The constructor returns once the
// child runs sleep (its close-on-exec pipe end has closed), before the
// server accepts any of them, so the server sees that program.
class ForeignClients {
public:
    ForeignClients(const std::string& strPath, int nCount) {
        sockaddr_un addr{};  // made before the fork: the child only makes system calls
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, strPath.c_str(), sizeof(addr.sun_path) - 1);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            for (int i = 0; i < nCount; ++i) {
                const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);  // kept across the exec
                if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
            }
            ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        (void)::close(fds[1]);
        char c;
        m_bRunning = m_pid > 0 && ::read(fds[0], &c, 1) == 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0;
        (void)::close(fds[0]);
    }
    ~ForeignClients() {
        if (m_pid <= 0) return;
        (void)::kill(m_pid, SIGKILL);
        (void)::waitpid(m_pid, nullptr, 0);
    }
    ForeignClients(const ForeignClients&) = delete;
    ForeignClients& operator=(const ForeignClients&) = delete;
    bool Running() const { return m_bRunning; }

private:
    pid_t m_pid = -1;
    bool m_bRunning = false;
};

// The monitor (here this test program) has a slot of its own: five other
// clients still find their five, a sixth finds none, and the monitor's
// requests are answered however many of them are connected. The server is
// driven on this thread, one step at a time, as the receive thread drives it.
TEST_F(SocketTest, TheMonitorKeepsASlotOfItsOwn) {
    char szSelf[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", szSelf, sizeof(szSelf) - 1), 0);
    m_server.SetAllowedUid(::getuid());
    m_server.SetLogSink(&m_log);
    m_server.SetTimeouts(2s, 10s);  // a wait with nothing to serve ends within 10 s
    m_server.SetReservedProgram(szSelf);
    ASSERT_EQ(0, m_server.Open(Path().c_str()));
    auto AcceptNext = [this] {
        EXPECT_EQ(0, m_server.Wait()) << "a connection waits";
        return m_server.Accept();
    };
    auto Serve = [this](int fd, int32_t nType) {
        Send(fd, Frame(nType, "rt"));
        ASSERT_EQ(1, m_server.Wait());
        auto req = std::make_unique<_packet>();
        auto rep = std::make_unique<_packet>();
        std::memset(req.get(), 0, sizeof(_packet));
        std::memset(rep.get(), 0, sizeof(_packet));
        ASSERT_EQ(0, m_server.Read(req.get(), "test"));
        PacketSetReply(rep.get(), req->type, req->size);
        std::memcpy(rep->body, req->body, static_cast<size_t>(req->size));
        (void)m_server.Write(rep.get());
        EXPECT_EQ(Frame(nType + 1, "rt"), Recv(fd, PACKET_HEADER_SIZE + 2, 2s));
    };

    // The monitor first, while every slot is free: it takes its own.
    q8::UniqueFd monitor = Connect();
    ASSERT_EQ(0, AcceptNext());
    Serve(monitor.get(), 141);

    ForeignClients others(Path(), CSocket::MAX_CLIENTS + 1);
    ASSERT_TRUE(others.Running());
    for (int i = 0; i < CSocket::MAX_CLIENTS; ++i) EXPECT_EQ(0, AcceptNext()) << i;
    EXPECT_EQ(-1, AcceptNext()) << "a sixth other client finds no slot";
    EXPECT_TRUE(m_log.Has("no free client slot"));
    Serve(monitor.get(), 149);

    // A second connection of the monitor while its slot is held finds none.
    q8::UniqueFd second = Connect();
    EXPECT_EQ(-1, AcceptNext());
    EXPECT_TRUE(ClosedWithin(second.get(), 2s));

    // Once its connection ends, the monitor connects again.
    monitor.reset();
    EXPECT_EQ(2, m_server.Wait()) << "the ended connection is noticed";
    q8::UniqueFd again = Connect();
    ASSERT_EQ(0, AcceptNext());
    Serve(again.get(), 11);
}

}  // namespace

namespace {

// After a reply, the server may wait for the next frame of that one client
// (the agent waits so for the resident daemon's go): it gets it once it is
// whole; a client that closes, or says nothing within the wait, gets
// nothing, and a closed one's slot is free again.
TEST_F(SocketTest, AWaitForTheCurrentClientsNextFrameEndsWithItOrWithout) {
    m_server.SetAllowedUid(::getuid());
    m_server.SetLogSink(&m_log);
    m_server.SetTimeouts(2s, 10s);
    ASSERT_EQ(0, m_server.Open(Path().c_str()));
    auto req = std::make_unique<_packet>();
    // One request served; returns the client.
    auto First = [&] {
        q8::UniqueFd fd = Connect();
        EXPECT_EQ(0, m_server.Wait());
        EXPECT_EQ(0, m_server.Accept());
        Send(fd.get(), Frame(47, ""));
        EXPECT_EQ(1, m_server.Wait());
        std::memset(req.get(), 0, sizeof(_packet));
        EXPECT_EQ(0, m_server.Read(req.get(), "test"));
        return fd;
    };
    struct Case {
        const char* name;
        std::function<void(int fd)> client;  // what the client does after its first request
        bool frame;
    } cases[] = {
        {"its next frame, in two pieces",
         [](int fd) {
             const std::string go = Frame(47, std::string("\1\0\0\0", 4));
             Send(fd, go.substr(0, 5));
             std::this_thread::sleep_for(50ms);
             Send(fd, go.substr(5));
         },
         true},
        {"it closes", [](int fd) { ::shutdown(fd, SHUT_RDWR); }, false},
        {"it says nothing", [](int) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        q8::UniqueFd fd = First();
        std::thread client([&] { c.client(fd.get()); });
        const auto start = Clock::now();
        const int rc = m_server.AwaitCurrent(c.frame ? 5s : 300ms);
        client.join();
        if (c.frame) {
            ASSERT_EQ(0, rc);
            std::memset(req.get(), 0, sizeof(_packet));
            ASSERT_EQ(0, m_server.Read(req.get(), "test"));
            EXPECT_EQ(47, int{req->type});
            EXPECT_EQ(4, int{req->size});
            EXPECT_EQ(1, PacketGetInt(req.get(), 0));
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_LT(Clock::now() - start, 3s);
        }
        m_server.DropCurrent();
        EXPECT_TRUE(ClosedWithin(fd.get(), 2s));
    }
    // Every slot is free again.
    std::vector<q8::UniqueFd> clients;
    for (int i = 0; i < CSocket::MAX_CLIENTS; ++i) {
        clients.push_back(Connect());
        EXPECT_EQ(0, m_server.Wait());
        EXPECT_EQ(0, m_server.Accept()) << i;
    }
}

}  // namespace
