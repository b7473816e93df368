// Runs q8pkt as a program against a scripted server on a socket of the test's own.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/packet.h"
#include "tools/tests/tool_test.h"

namespace {

// The server answers one connection: with reply (type, then body) when given,
// else it closes the connection once it has read the request.
struct Reply {
    bool bSend;
    int32_t nType;
    std::string body;
};

class Q8PktTest : public tooltest::ToolTest {
protected:
    void SetUp() override {
        m_sock = m_dir + "/s.sock";
        m_listen.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        ASSERT_TRUE(m_listen);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        ASSERT_LT(m_sock.size(), sizeof(addr.sun_path));
        std::memcpy(addr.sun_path, m_sock.data(), m_sock.size());
        ASSERT_EQ(0, ::bind(m_listen.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ASSERT_EQ(0, ::listen(m_listen.get(), 1));
    }

    // q8pkt with args against the server, which serves one connection as
    // reply says; its standard output, then its standard error.
    tooltest::Result Run(const std::string& args, const Reply& reply) {
        std::string seen;
        std::thread server([&] {
            q8::UniqueFd conn(::accept4(m_listen.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!conn) return;
            char head[PACKET_HEADER_SIZE];
            if (q8::ReadAll(conn.get(), head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) return;
            int32_t nType = 0;
            std::memcpy(&nType, head + 1, 4);
            seen = std::to_string(nType);
            if (!reply.bSend) return;
            std::string frame(1, PACKET_START);
            const int32_t nSize = static_cast<int32_t>(reply.body.size());
            frame.append(reinterpret_cast<const char*>(&reply.nType), 4);
            frame.append(reinterpret_cast<const char*>(&nSize), 4);
            frame += reply.body;
            (void)q8::WriteAll(conn.get(), frame.data(), frame.size());
        });
        tooltest::Result r = tooltest::Run("q8pkt", "--socket " + m_sock + " " + args + " 2>&1");
        server.join();
        EXPECT_EQ(args.substr(0, args.find(' ')), seen) << "the request the server read";
        return r;
    }

    std::string m_sock;
    q8::UniqueFd m_listen;
};

// Request 39 is left unanswered once an update's copy step starts: that is
// success, not a missing reply; any other request left unanswered is not.
TEST_F(Q8PktTest, OnlyARequestWithoutAReplyByDesignMayGoUnanswered) {
    struct Case {
        const char* szArgs;
        Reply reply;
        int nStatus;
        const char* szOut;
    };
    const Case cases[] = {
        {"39", {false, 0, ""}, 0,
         "request 39 sent (no reply: q8mdd closes its socket without a reply once the copy step has started)\n"},
        {"39", {true, 40, std::string("\xff\xff\xff\xff", 4)}, 0, "type=40 size=4\nffffffff\n"},
        {"11", {false, 0, ""}, 2, "q8pkt: no reply: the connection was closed\n"},
        {"11", {true, 12, std::string("\x01\0\0\0\x01\0\0\0", 8)}, 0, "type=12 size=8\n0100000001000000\n"},
        {"35 00", {false, 0, ""}, 2, "q8pkt: no reply: the connection was closed\n"},
    };
    for (const Case& c : cases) {
        const tooltest::Result r = Run(c.szArgs, c.reply);
        EXPECT_EQ(c.nStatus, r.status) << c.szArgs;
        EXPECT_EQ(c.szOut, r.out) << c.szArgs;
    }
}

// A server of another user at the name (anyone can bind the daemons' names
// in /tmp while they are down) gets nothing, not even the request's header:
// q8pkt names who holds the name and exits 2.
TEST_F(Q8PktTest, AServerOfAnotherUserGetsNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "a server of another user needs root";
    constexpr uid_t kUser = 65534;
    const std::string path = m_dir + "/user.sock";
    q8::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    int report[2];
    ASSERT_EQ(0, ::pipe2(report, O_CLOEXEC));
    // The server is the user's from its listen on: that is whom the kernel
    // names to a client. It says when it listens ("L"), then how many bytes
    // its one client sent.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        (void)::close(report[0]);
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::listen(listener.get(), 1) != 0 ||
            q8::WriteAll(report[1], "L", 1) != 0)
            ::_exit(1);
        q8::UniqueFd conn(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn) ::_exit(1);
        char buf[256];
        ssize_t n = 0, total = 0;
        while ((n = ::read(conn.get(), buf, sizeof(buf))) > 0) total += n;
        const std::string said = std::to_string(total);
        ::_exit(q8::WriteAll(report[1], said.data(), said.size()) == 0 ? 0 : 1);
    }
    (void)::close(report[1]);
    listener.reset();
    char listening = 0;
    ASSERT_EQ(1, q8::ReadAll(report[0], &listening, 1));
    // Request 130 would carry the update proxy's settings.
    const tooltest::Result r = tooltest::Run("q8pkt", "--socket " + path + " 130 0100000050000000 2>&1");
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("q8pkt: " + path + " is held by uid 65534 (pid " + std::to_string(pid) + "), not root: nothing sent\n",
              r.out);
    char got[32] = {};
    const ssize_t n = q8::ReadAll(report[0], got, sizeof(got) - 1);
    (void)::close(report[0]);
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ("0", std::string(got, n > 0 ? static_cast<size_t>(n) : 0)) << "bytes the user's server got";
}

}  // namespace
