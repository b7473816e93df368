#include "daemon/scan/send_socket.h"

#include "daemon/core/command_id.h"
#include "daemon/scan/tests/update_test_util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using q8test::DaemonLogs;
using q8test::Has;

int Listen(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd, 4) != 0) {
        ADD_FAILURE() << "listen on " << path << ": " << std::strerror(errno);
    }
    return fd;
}

std::string Header(char start, int32_t type, int32_t size) {
    std::string h(9, '\0');
    h[0] = start;
    std::memcpy(&h[1], &type, 4);
    std::memcpy(&h[5], &size, 4);
    return h;
}

std::string Int(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

void Send(int fd, const std::string& data) { ASSERT_EQ(static_cast<ssize_t>(data.size()), ::send(fd, data.data(), data.size(), MSG_NOSIGNAL)); }

// An agent stand-in serving one connection with a script; it keeps what the
// client sent in m_request.
class FakeAgent {
public:
    FakeAgent(const std::string& path, std::function<void(int)> script) : m_listener(Listen(path)) {
        m_thread = std::thread([this, script] {
            int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            char buf[9];
            ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_WAITALL);
            if (n > 0) m_request.assign(buf, static_cast<size_t>(n));
            script(fd);
            // Read until the client hangs up, so its close is observed.
            while (::recv(fd, buf, sizeof(buf), 0) > 0) {
            }
            ::close(fd);
        });
    }
    ~FakeAgent() {
        ::shutdown(m_listener, SHUT_RDWR);
        if (m_thread.joinable()) m_thread.join();
        ::close(m_listener);
    }
    std::string m_request;

private:
    int m_listener;
    std::thread m_thread;
};

class SendSocketTest : public ::testing::Test {
protected:
    std::string Sock() const { return m_logs.dir() / "agent.sock"; }
    // Waits (bounded) until the network log shows part; lets a fake agent
    // send the second piece only after the client has read the first.
    bool WaitLog(const std::string& part) {
        for (int i = 0; i < 500; ++i) {
            if (Has(m_logs.Text("network.log"), part)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    DaemonLogs m_logs;
};

TEST_F(SendSocketTest, NoAgentListening) {
    CSendSocket s;
    EXPECT_EQ(-1, s.Open(Sock().c_str()));
    EXPECT_TRUE(Has(m_logs.Text("network.log"), "connect() Error = [-1]"));
    std::string why;
    EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45, 1000, &why));
    // What "Dovrin File Down Start Fail" says.
    EXPECT_TRUE(Has(why, "no agent takes connections at " + Sock())) << why;
}

TEST_F(SendSocketTest, SplitReplyIsReadWhole) {
    FakeAgent agent(Sock(), [this](int fd) {
        Send(fd, Header('#', 46, 4) + Int(0x01020304).substr(0, 2));
        ASSERT_TRUE(WaitLog("[(Body) Recv size:2]"));
        Send(fd, Int(0x01020304).substr(2));
    });
    EXPECT_EQ(0x01020304, AgentRequest(Sock().c_str(), 45));
    EXPECT_EQ(Header('#', 45, 0), agent.m_request);
    const std::string net = m_logs.Text("network.log");
    EXPECT_TRUE(Has(net, "[(Header) start:# size:0 type:COMMAND_VUPDATE_START_DOVRIN_DOWN_REQ]")) << net;
    EXPECT_TRUE(Has(net, "[(Header) start:# size:4 type:COMMAND_VUPDATE_START_DOVRIN_DOWN_REP]")) << net;
    EXPECT_TRUE(Has(net, "[(Body) Recv Rest:4]"));
    EXPECT_TRUE(Has(net, "[(Body) Recv Rest:2]"));
    const size_t first = net.find("[(Body) Recv size:2]");
    ASSERT_NE(std::string::npos, first);
    EXPECT_NE(std::string::npos, net.find("[(Body) Recv size:2]", first + 1));
}

TEST_F(SendSocketTest, HeaderInPiecesIsReadWhole) {
    FakeAgent agent(Sock(), [](int fd) {
        Send(fd, Header('#', 48, 4).substr(0, 3));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Send(fd, Header('#', 48, 4).substr(3) + Int(0));
    });
    EXPECT_EQ(0, AgentRequest(Sock().c_str(), 47));
}

TEST_F(SendSocketTest, WrongStartByteFailsAndDisconnects) {
    FakeAgent agent(Sock(), [](int fd) { Send(fd, Header('$', 46, 4) + Int(0)); });
    CSendSocket s;
    ASSERT_EQ(0, s.Open(Sock().c_str()));
    auto req = std::make_unique<_packet>();
    std::memset(req.get(), 0, sizeof(_packet));
    req->start = '#';
    req->type = 45;
    ASSERT_EQ(0, s.Write(req.get()));
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0, sizeof(_packet));
    EXPECT_EQ(-1, s.Read(rep.get()));
    EXPECT_TRUE(Has(m_logs.Text("event.log"), "'#' Flag is not started"));
    // The stream is closed for good: no second read, no reopening.
    EXPECT_EQ(-1, s.Read(rep.get()));
    EXPECT_EQ(-1, s.Open(Sock().c_str()));
}

TEST_F(SendSocketTest, ReplyTypeMustAnswerTheRequest) {
    struct Case {
        int32_t type;
        int32_t size;
        const char* line;
    } cases[] = {
        {48, 4, "[(Header) start:# size:4 type:COMMAND_VUPDATE_START_DOVRIN_COPY_REP]"},
        {999, 4, "[(Header) start:# size:4 type:]"},
        {46, 0, "[(Header) start:# size:0 type:COMMAND_VUPDATE_START_DOVRIN_DOWN_REP]"},  // no result in it
    };
    for (const Case& c : cases) {
        {
            FakeAgent agent(Sock(), [&](int fd) { Send(fd, Header('#', c.type, c.size) + (c.size ? Int(0) : "")); });
            EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45)) << c.type;
        }
        ::unlink(Sock().c_str());
        EXPECT_TRUE(Has(m_logs.Text("network.log"), c.line)) << c.line;
    }
}

TEST_F(SendSocketTest, HeaderOnlyReplyLeavesTheBody) {
    FakeAgent agent(Sock(), [](int fd) { Send(fd, Header('#', 46, 0)); });
    CSendSocket s;
    ASSERT_EQ(0, s.Open(Sock().c_str()));
    _packet req{};
    req.start = '#';
    req.type = 45;
    ASSERT_EQ(0, s.Write(&req));
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0x5A, sizeof(_packet));
    EXPECT_EQ(0, s.Read(rep.get()));
    EXPECT_EQ(46, int{rep->type});  // a packed field: compared by value
    EXPECT_EQ(0x5A, static_cast<unsigned char>(rep->body[0]));
}

TEST_F(SendSocketTest, BodyOverTheLimitIsRefused) {
    FakeAgent agent(Sock(), [](int fd) { Send(fd, Header('#', 46, PACKET_MAX_BODY + 1) + std::string(64, 'x')); });
    EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45));
    EXPECT_TRUE(Has(m_logs.Text("network.log"), "Body size 20481 exceeds 20480"));
}

TEST_F(SendSocketTest, PeerClosingOrSilentFails) {
    {
        FakeAgent agent(Sock(), [](int fd) { ::shutdown(fd, SHUT_WR); });
        EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45));
    }
    ::unlink(Sock().c_str());
    {
        // Closed in the middle of the body.
        FakeAgent agent(Sock(), [](int fd) {
            Send(fd, Header('#', 46, 4) + "ab");
            ::shutdown(fd, SHUT_WR);
        });
        EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45));
    }
    ::unlink(Sock().c_str());
    {
        FakeAgent agent(Sock(), [](int) {});  // never answers
        EXPECT_EQ(-1, AgentRequest(Sock().c_str(), 45, 200));
    }
}

TEST_F(SendSocketTest, OpenTwiceKeepsTheConnection) {
    FakeAgent agent(Sock(), [](int fd) { Send(fd, Header('#', 46, 4) + Int(0)); });
    CSendSocket s;
    ASSERT_EQ(0, s.Open(Sock().c_str()));
    EXPECT_EQ(-1, s.Open(Sock().c_str()));
    _packet req{};
    req.start = '#';
    req.type = 45;
    ASSERT_EQ(0, s.Write(&req));
    auto rep = std::make_unique<_packet>();
    std::memset(rep.get(), 0, sizeof(_packet));
    EXPECT_EQ(0, s.Read(rep.get()));
}

TEST_F(SendSocketTest, WriteRefusesWhatCannotGoOut) {
    CSendSocket closed;
    _packet p{};
    p.start = '#';
    p.type = 45;
    EXPECT_EQ(-1, closed.Write(&p));

    FakeAgent agent(Sock(), [](int) {});
    CSendSocket s;
    ASSERT_EQ(0, s.Open(Sock().c_str()));
    for (int32_t size : {-1, PACKET_MAX_BODY + 1}) {
        p.size = size;
        EXPECT_EQ(-1, s.Write(&p)) << size;
    }
}

TEST_F(SendSocketTest, ServerNotRunByRootIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a server under another uid";
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    // The user's server binds in a folder of its own that the user can reach.
    q8test::TempDir shared(q8test::ETempDir::kReachableByAll);
    const std::string sock = shared / "agent.sock";
    ASSERT_EQ(0, ::chmod(shared.path().c_str(), 0777));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(1);
        int fd = Listen(sock);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c >= 0) ::close(c);
        }
    }
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ::chmod(sock.c_str(), 0777);
    CSendSocket s;
    EXPECT_EQ(-1, s.Open(sock.c_str()));
    EXPECT_TRUE(Has(m_logs.Text("network.log"), "server refused : uid 65534"));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace

namespace {

// What the client sends after the agent's answer, read until it closes (at
// most a second).
std::string RestOf(int fd) {
    std::string rest;
    char buf[64];
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 1000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
        if (n <= 0) break;
        rest.append(buf, static_cast<size_t>(n));
    }
    return rest;
}

// The copy step's hand-over: the go goes out only after the agent's 0 was
// read; every other answer, none, or one that comes too late leaves the agent
// without a go and the caller knowing why.
TEST_F(SendSocketTest, TheGoFollowsOnlyAnAnswerRead) {
    const std::string go = Header('#', 47, 4) + Int(AGENT_COPY_GO);
    const std::string why = "the downloader's work folder /x/tmp stayed locked for 3 s";
    struct Case {
        const char* name;
        std::function<void(int)> agent;  // none: no agent listens
        EAgentCopy result;
        const char* whyPart;      // in strWhy
        std::string afterAnswer;  // what the agent got after its answer
    } cases[] = {
        {"no agent", {}, EAgentCopy::kNotTaken, "no agent takes connections at", ""},
        {"taken", [](int fd) { Send(fd, Header('#', 48, 4) + Int(0)); }, EAgentCopy::kHanded, "", go},
        {"taken, answered twice", [](int fd) { Send(fd, Header('#', 48, 4) + Int(0) + Header('#', 48, 4) + Int(0)); },
         EAgentCopy::kHanded, "", go},
        {"refused with why",
         [&](int fd) { Send(fd, Header('#', 48, static_cast<int32_t>(4 + why.size() + 1)) + Int(-1) + why + '\0'); },
         EAgentCopy::kNotTaken, why.c_str(), ""},
        {"refused without why", [](int fd) { Send(fd, Header('#', 48, 4) + Int(-1)); }, EAgentCopy::kNotTaken,
         "answered -1", ""},
        {"another answer", [](int fd) { Send(fd, Header('#', 46, 4) + Int(0)); }, EAgentCopy::kNotTaken,
         "not one to request 47", ""},
        {"slots full: closed unanswered", [](int fd) { ::shutdown(fd, SHUT_WR); }, EAgentCopy::kNotTaken,
         "closed the connection unanswered", ""},
        {"no answer in time", [](int) {}, EAgentCopy::kNotTaken, "did not answer", ""},
        // Its 0 comes after the caller gave up: it never hears a go.
        {"answered late",
         [](int fd) {
             std::this_thread::sleep_for(std::chrono::milliseconds(600));
             (void)::send(fd, (Header('#', 48, 4) + Int(0)).data(), 13, MSG_NOSIGNAL);
         },
         EAgentCopy::kNotTaken, "did not answer", ""},
        // Gone after its answer: the go cannot go out.
        {"gone after its answer",
         [](int fd) {
             // It reads nothing more from here on: a go written to it fails.
             ::shutdown(fd, SHUT_RD);
             Send(fd, Header('#', 48, 4) + Int(0));
         },
         EAgentCopy::kGoLost, "went before it was told to go", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(Sock().c_str());
        std::string afterAnswer;
        std::unique_ptr<FakeAgent> agent;
        if (c.agent) {
            agent = std::make_unique<FakeAgent>(Sock(), [&](int fd) {
                c.agent(fd);
                afterAnswer = RestOf(fd);
            });
        }
        std::string strWhy;
        const EAgentCopy result = AgentHandOver(Sock().c_str(), strWhy, 300);
        agent.reset();  // the agent's side has ended
        EXPECT_EQ(c.result, result);
        EXPECT_NE(std::string::npos, strWhy.find(c.whyPart)) << strWhy;
        EXPECT_EQ(c.afterAnswer, afterAnswer);
    }
}

// An agent that takes no connection (stopped or hung) while its queue of
// connections is full, of clients that gave up on it: a request or a
// hand-over waits for the connection no longer than for an answer, and says
// why; it never hangs its thread (the resident daemon's receive thread, for
// a 39) for as long as the agent stays so.
TEST_F(SendSocketTest, AnAgentThatTakesNoConnectionIsGivenUpOn) {
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, Sock().c_str(), sizeof(addr.sun_path) - 1);
    ASSERT_EQ(0, ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, ::listen(listener, 1));
    // Its queue filled by clients that connected and left.
    std::vector<int> queued;
    for (int i = 0; i < 64; ++i) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ASSERT_EQ(EAGAIN, errno) << std::strerror(errno);
            ::close(fd);
            break;
        }
        queued.push_back(fd);
    }
    ASSERT_FALSE(queued.empty());
    for (int fd : queued) ::close(fd);
    struct Outcome {
        std::string why;
        std::atomic<bool> done{false};
    };
    auto handOver = std::make_shared<Outcome>();
    auto request = std::make_shared<Outcome>();
    const std::string path = Sock();
    // Detached: should they hang, the test fails on its wait below instead of
    // hanging itself.
    std::thread([handOver, path] {
        EXPECT_EQ(EAgentCopy::kNotTaken, AgentHandOver(path.c_str(), handOver->why, 300));
        handOver->done = true;
    }).detach();
    std::thread([request, path] {
        EXPECT_EQ(-1, AgentRequest(path.c_str(), 45, 300, &request->why));
        request->done = true;
    }).detach();
    for (int i = 0; i < 600 && !(handOver->done && request->done); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(handOver->done) << "the hand-over waits for a connection the agent never takes";
    ASSERT_TRUE(request->done) << "the request waits for a connection the agent never takes";
    EXPECT_TRUE(Has(handOver->why, "did not take the connection")) << handOver->why;
    EXPECT_TRUE(Has(request->why, "did not take the connection")) << request->why;
    ::close(listener);
}

}  // namespace
