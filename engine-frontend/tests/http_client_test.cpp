/*
 * Exercises the HTTP client support in two ways: through real sockets against a one-connection
 * loopback server thread, and through Http_ReadResponseFrom fed by a scripted reader function.
 * Each socket test builds a LoopbackServer with a canned response, lets the client connect, send a
 * GET and read, then checks the status, the kept body and the exact request bytes the server
 * recorded. HttpTest starts the option machinery and the network module before each test and stops
 * them after, so proxy and timeout options set in one test are gone for the next. The Pieces and
 * FromPieces pair produces chunked data, read errors and inflated sizes on demand.
 */
#include "engine-frontend/support/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/module_start.h"
#include "engine-frontend/support/netmod.h"
#include "engine-frontend/support/options.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

// Every wait of the server is bounded, so a broken client cannot hang a test.
constexpr int kServerWaitMs = 20000;
// Caps what the server collects when the client never sends the empty line, so the read loop in
// Serve ends instead of growing m_request without bound.
constexpr size_t kMaxRequest = 512 * 1024;

// A one-connection HTTP server on 127.0.0.1 and an ephemeral port. It reads
// the request up to the empty line, answers with the scripted bytes and, unless
// told to hold, closes. A held connection stays open until Release or the
// bounded wait ends.
class LoopbackServer {
public:
    // Binds port 0 so the kernel picks a free port, reads that port back with getsockname, and
    // only then starts Serve on its own thread. If any socket step fails it returns early with
    // m_port still 0 and no thread, so the client's connect fails and the destructor has nothing
    // to join.
    explicit LoopbackServer(std::string response, bool hold = false) : m_response(std::move(response)), m_hold(hold) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The || chain stops at the first failing call, so getsockname is reached only on a socket
        // that is already listening.
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 1) != 0 || ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        m_port = ntohs(a.sin_port);
        m_thread = std::thread([this] { Serve(); });
    }
    // Release comes first so a held connection or a pending accept wakes up; the join follows, and
    // the listening socket is closed last so Serve never polls a closed descriptor.
    ~LoopbackServer() {
        Release();
        if (m_thread.joinable()) {
            m_thread.join();
        }
        if (m_listen >= 0) {
            ::close(m_listen);
        }
    }
    // Zero when the constructor's socket setup failed.
    uint32_t port() const { return m_port; }
    // Waits for the connection to end, then gives what the client sent.
    std::string Request() {
        // The join orders every write Serve made to m_request before this read. On a held server
        // this blocks until Release or until kServerWaitMs passes.
        if (m_thread.joinable()) {
            m_thread.join();
        }
        return m_request;
    }
    // Ends a held connection, or the wait for one that will not come.
    void Release() {
        // The flag is set under the mutex so the wait_for predicate in Serve cannot miss it
        // between its check and its sleep.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_cv.notify_all();
        if (m_listen >= 0) {
            (void)::shutdown(m_listen, SHUT_RDWR);  // wakes the accept wait
        }
    }
    // True when a held connection ran into the server's own bound.
    bool TimedOut() const { return m_timedOut.load(); }

private:
    // Accepts one connection, reads up to the empty line or the cap, sends the whole scripted
    // response, optionally holds, then closes. A poll timeout or a failed accept returns with
    // nothing recorded, so Request then gives an empty string.
    void Serve() {
        pollfd p{m_listen, POLLIN, 0};
        if (::poll(&p, 1, kServerWaitMs) != 1) {
            return;
        }
        const int fd = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            return;
        }
        char chunk[4096];
        // The search runs over the whole accumulated text, so an empty line split across two recv
        // calls is still found.
        while (m_request.find("\r\n\r\n") == std::string::npos && m_request.size() < kMaxRequest) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, kServerWaitMs) != 1) {
                break;
            }
            const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            // Zero means the client closed its side; the response is still attempted, and the send
            // then fails instead of raising SIGPIPE.
            if (n <= 0) {
                break;
            }
            m_request.append(chunk, static_cast<size_t>(n));
        }
        size_t at = 0;
        // send may write only part of the buffer, so the loop resumes from offset at. An empty
        // response skips the loop, and the client sees a connection that carries no bytes.
        while (at < m_response.size()) {
            // MSG_NOSIGNAL keeps a client that has already closed from killing the test process
            // with SIGPIPE.
            const ssize_t n = ::send(fd, m_response.data() + at, m_response.size() - at, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            at += static_cast<size_t>(n);
        }
        // Holding keeps fd open after the answer, so the client sees no end of stream and must
        // stop its read by its own timeout.
        if (m_hold) {
            std::unique_lock<std::mutex> lock(m_mutex);
            // wait_for with a predicate returns false only when the bound passed with m_released
            // still false; that case is recorded for TimedOut.
            if (!m_cv.wait_for(lock, std::chrono::milliseconds(kServerWaitMs), [this] { return m_released; })) {
                m_timedOut = true;
            }
        }
        ::close(fd);
    }

    std::string m_response;
    bool m_hold;
    int m_listen = -1;
    uint32_t m_port = 0;
    // Written only by the Serve thread; Request reads it after the join.
    std::string m_request;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Guarded by m_mutex and read by the wait predicate.
    bool m_released = false;
    std::atomic<bool> m_timedOut{false};
};

// A port on which nothing listens: bound, never listened on, then closed.
uint32_t RefusingPort() {
    // Binding to port 0 reserves a fresh ephemeral port; closing it without listen leaves the port
    // with no listener, so a connect to it on the loopback is refused.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Each extra header line carries its own CRLF. For example, Header(200, "Content-Length: 5\r\n")
// gives "HTTP/1.1 200 X\r\nServer: t\r\nContent-Length: 5\r\n\r\n".
std::string Header(int status, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nServer: t\r\n" + extra + "\r\n";
}

// The option machinery started with defaults and the test network module
// prepared, as the module start leaves them.
class HttpTest : public ::testing::Test {
protected:
    // The log directory is set first, then the options start with an empty module list, then one
    // network module entry is prepared. An ASSERT here ends the test when either start fails.
    void SetUp() override {
        Log_SetInitLogDir(m_logDir.path().c_str());
        const STModuleFileList none{0, nullptr};
        ASSERT_EQ(ModuleOptions_Start(&none, nullptr), kOk);
        const STModuleFileEntry net[] = {{0x10000, OXA_NETMOD_LIBC}};
        const STModuleFileList list{1, net};
        ASSERT_EQ(NetMod_Prepare(&list), kOk);
    }
    // Undoes SetUp in reverse order: the network module, then the options, then the log directory.
    void TearDown() override {
        EXPECT_EQ(NetMod_Shutdown(), kOk);
        EXPECT_EQ(ModuleOptions_Stop(), kOk);
        Log_SetInitLogDir(nullptr);
    }
    // Overwrites all three proxy settings together, so each call leaves exactly one chosen value
    // out of range. Later Http_Connect calls in the same test go to this proxy.
    void UseProxy(uint32_t port, const char* host = "127.0.0.1") {
        ASSERT_EQ(VntOption_SetBit(nullptr, OPTION_BIT_USE_PROXY, 1), kOk);
        ASSERT_EQ(VntOption_SetInt(nullptr, OPTION_INT_PROXY_PORT, static_cast<int32_t>(port)), kOk);
        ASSERT_EQ(VntOption_SetStringA(nullptr, OPTION_STRING_PROXY_HOST, host), kOk);
    }
    // Connects to the server, sends one GET and reads the response.
    uint32_t Fetch(LoopbackServer& server, int32_t* status, const char* host = "127.0.0.1") {
        STHttpConnection* c = nullptr;
        // On a connect failure no connection object exists, so m_body and m_terminated keep
        // whatever the previous fetch left in them.
        uint32_t rc = Http_Connect(host, server.port(), &c);
        if (rc != kOk) {
            return rc;
        }
        rc = Http_SendGet(c, "q/file.bin", "Host: test\r\n");
        if (rc == kOk) {
            rc = Http_ReadResponse(c, status);
        }
        // The body is copied even when sending or reading failed, so the early-end case can check
        // the partial bytes. Reading data[length] checks that the client put a NUL right after the
        // body.
        m_body.assign(c->data, c->length);
        m_terminated = c->data[c->length] == '\0';
        Http_Close(c);
        return rc;
    }
    test::TempDir m_logDir;
    std::string m_body;
    bool m_terminated = false;
};

// A new server serves each case. The status must stay at -1 whenever the result is not kOk. The
// request check runs in every case, because the server records the request before it answers.
TEST_F(HttpTest, DirectResponses) {
    const std::string body100(100, 'b');
    struct Case {
        const char* what;
        std::string response;
        uint32_t rc;
        int32_t status;
        std::string body;
    };
    // "200 without length" leaves the trailing text unread with an empty body. The 404 and 302
    // cases show that statuses outside 2xx fail. 409601 is one past the body limit. In "body ends
    // early", 40 of 100 bytes arrive and the server closes, which gives a transfer error that
    // still keeps those 40 bytes.
    const Case cases[] = {
        {"200 with length", Header(200, "Content-Length: 5\r\n") + "hello", kOk, 200, "hello"},
        {"200 without length", Header(200) + "ignored", kOk, 200, ""},
        {"204 no content", "HTTP/1.1 204 No Content\r\n\r\n", kOk, 204, ""},
        {"length 0", Header(200, "Content-Length: 0\r\n"), kOk, 200, ""},
        {"404 with body", Header(404, "Content-Length: 9\r\n") + "not found", kErrInvalidArg, -1, ""},
        {"302 without body", Header(302, "Location: /x\r\n"), kErrInvalidArg, -1, ""},
        {"length over the buffer", Header(200, "Content-Length: 409601\r\n") + "abc", kErrInvalidArg, -1, ""},
        {"body ends early", Header(200, "Content-Length: 100\r\n") + body100.substr(0, 40), kErrHttpTransfer, -1,
         body100.substr(0, 40)},
        {"no space in the status line", "HTTP/1.1\r\n\r\n", kErrInvalidArg, -1, ""},
        {"closed before the header ends", "HTTP/1.1 200 OK\r\nServer: t\r\n", kErrInvalidArg, -1, ""},
        {"nothing at all", "", kErrInvalidArg, -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackServer server(c.response);
        int32_t status = -1;
        EXPECT_EQ(Fetch(server, &status), c.rc);
        EXPECT_EQ(status, c.status);
        if (c.rc == kOk || c.rc == kErrHttpTransfer) {
            EXPECT_EQ(m_body, c.body);
            EXPECT_TRUE(m_terminated);
        }
        // Fetch passes the path without a leading slash and the client adds it; the extra header
        // text lands unchanged between the request line and the empty line.
        EXPECT_EQ(server.Request(), "GET /q/file.bin HTTP/1.1\r\nHost: test\r\n\r\n");
    }
}

// A body of exactly kHttpBufferSize bytes, which the Content-Length here states as 409600, is
// accepted. The marked first and last bytes show nothing was shifted or cut, and m_terminated
// shows the NUL still fits past a full body.
TEST_F(HttpTest, BodyAtTheLimitIsAccepted) {
    std::string body(kHttpBufferSize, 'z');
    body.front() = 'A';
    body.back() = 'Z';
    LoopbackServer server(Header(200, "Content-Length: 409600\r\n") + body);
    int32_t status = 0;
    ASSERT_EQ(Fetch(server, &status), kOk);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(m_body.size(), kHttpBufferSize);
    EXPECT_EQ(m_body, body);
    EXPECT_TRUE(m_terminated);
}

TEST_F(HttpTest, HeaderLimit) {
    // The filler makes the whole header, its empty line included, exactly n bytes.
    const auto headerOf = [](size_t n) {
        const std::string start = "HTTP/1.1 200 OK\r\nX: ";
        // The start is 20 bytes and the closing CRLF pair is 4, so for n = 100 the filler is 76
        // 'h' and the total is 20 + 76 + 4 = 100.
        return start + std::string(n - start.size() - 4, 'h') + "\r\n\r\n";
    };
    struct Case {
        size_t size;
        uint32_t rc;
    };
    // Exactly kHttpMaxHeader bytes are accepted; one byte more is refused.
    for (const Case& c : {Case{kHttpMaxHeader, kOk}, Case{kHttpMaxHeader + 1, kErrInvalidArg}}) {
        SCOPED_TRACE(c.size);
        LoopbackServer server(headerOf(c.size));
        int32_t status = 0;
        EXPECT_EQ(Fetch(server, &status), c.rc);
    }
}

// Http_ReadBody runs right after SendGet and takes the header and body itself. Capacity 10 copies
// the first 10 of 100 bytes, 1000 copies all 100, and 0 with a null buffer copies nothing yet
// still succeeds.
TEST_F(HttpTest, ReadBodyCopiesAtMostTheCapacity) {
    const std::string body = std::string(100, 'x').replace(0, 10, "0123456789");
    struct Case {
        uint32_t capacity;
        uint32_t copied;
    };
    for (const Case& c : {Case{10, 10}, Case{1000, 100}, Case{0, 0}}) {
        SCOPED_TRACE(c.capacity);
        LoopbackServer server(Header(200, "Content-Length: 100\r\n") + body);
        STHttpConnection* conn = nullptr;
        ASSERT_EQ(Http_Connect("127.0.0.1", server.port(), &conn), kOk);
        // An empty path becomes "GET /" and null headers add nothing, as the request check below
        // confirms.
        ASSERT_EQ(Http_SendGet(conn, "", nullptr), kOk);
        std::vector<char> out(c.capacity + 1, '#');
        // Starts at a value no case expects, so the check proves ReadBody writes the length.
        uint32_t length = 12345;
        EXPECT_EQ(Http_ReadBody(conn, c.capacity > 0 ? out.data() : nullptr, c.capacity, &length), kOk);
        EXPECT_EQ(length, c.copied);
        EXPECT_EQ(std::string(out.data(), c.copied), body.substr(0, c.copied));
        // The sentinel one past the copy shows that no terminator or extra byte is written there,
        // even with capacity to spare.
        EXPECT_EQ(out[c.copied], '#') << "nothing past the copied bytes";
        Http_Close(conn);
        EXPECT_EQ(server.Request(), "GET / HTTP/1.1\r\n\r\n");
    }
    EXPECT_EQ(Http_ReadBody(nullptr, nullptr, 0, nullptr), kErrInvalidArg);
}

// Through a proxy the request line carries the absolute form: the port in the URL is the one given
// to Connect, not the proxy's, and the query string passes unchanged.
TEST_F(HttpTest, ProxyGetsTheAbsoluteForm) {
    LoopbackServer proxy(Header(200, "Content-Length: 2\r\n") + "ok");
    UseProxy(proxy.port());
    // The origin is never resolved or contacted: the socket goes to the proxy.
    STHttpConnection* c = nullptr;
    ASSERT_EQ(Http_Connect("origin.invalid", 8080, &c), kOk);
    ASSERT_EQ(Http_SendGet(c, "q/file.bin?a=1", "Host: origin.invalid:8080\r\nAccept: */*\r\n"), kOk);
    int32_t status = 0;
    ASSERT_EQ(Http_ReadResponse(c, &status), kOk);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(std::string(c->data, c->length), "ok");
    Http_Close(c);
    EXPECT_EQ(proxy.Request(),
              "GET http://origin.invalid:8080/q/file.bin?a=1 HTTP/1.1\r\nHost: origin.invalid:8080\r\nAccept: */*\r\n\r\n");
}

// A proxy host of kHttpTextSize characters leaves no room for its terminator. c starts as a
// non-null pointer so the test can see Connect clear it on failure.
TEST_F(HttpTest, ProxySettingsOutOfBounds) {
    UseProxy(8080, std::string(kHttpTextSize, 'p').c_str());
    STHttpConnection* c = reinterpret_cast<STHttpConnection*>(1);
    EXPECT_EQ(Http_Connect("127.0.0.1", 80, &c), kErrBufferTooSmall) << "a proxy host that does not fit";
    EXPECT_EQ(c, nullptr);
    // UseProxy's default host resets the host to one that fits, so only the port is out of range
    // here.
    UseProxy(70000);
    EXPECT_EQ(Http_Connect("127.0.0.1", 80, &c), kErrInvalidArg) << "a proxy port past 65535";
    UseProxy(8080);
    ASSERT_EQ(VntOption_SetStringA(nullptr, OPTION_STRING_PROXY_EXTRA2, std::string(kHttpTextSize, 'e').c_str()), kOk);
    EXPECT_EQ(Http_Connect("127.0.0.1", 80, &c), kErrBufferTooSmall);
}

// Http_DefaultServerAddress being the loopback is what lets unknown.invalid still reach the local
// server. A host of kHttpTextSize - 1 characters fits and one of kHttpTextSize does not.
TEST_F(HttpTest, HostNames) {
    // Every name resolves to the loopback: by its text, by the lookup, or, when
    // the lookup knows nothing, by the built-in server address.
    ASSERT_STREQ(Http_DefaultServerAddress(), "127.0.0.1");
    struct Case {
        std::string host;
        uint32_t rc;
    };
    const Case cases[] = {
        {"127.0.0.1", kOk},
        {"localhost", kOk},
        {"unknown.invalid", kOk},
        {std::string(kHttpTextSize - 1, 'a'), kOk},
        {std::string(kHttpTextSize, 'a'), kErrBufferTooSmall},
    };
    for (const Case& c : cases) {
        // The trace shows only the first 20 characters plus the length, so the long names do not
        // flood the output.
        SCOPED_TRACE(c.host.substr(0, 20) + " length " + std::to_string(c.host.size()));
        LoopbackServer server(Header(200, "Content-Length: 1\r\n") + "!");
        int32_t status = 0;
        EXPECT_EQ(Fetch(server, &status, c.host.c_str()), c.rc);
        if (c.rc == kOk) {
            EXPECT_EQ(m_body, "!");
        } else {
            // No connection ever comes, so Release shuts the listening socket and Request returns
            // at once instead of after kServerWaitMs.
            server.Release();
            EXPECT_EQ(server.Request(), "") << "refused before any connection";
        }
    }
    STHttpConnection* c = nullptr;
    // A null host, a null out pointer and a port past 65535 are each refused.
    EXPECT_EQ(Http_Connect(nullptr, 80, &c), kErrInvalidArg);
    EXPECT_EQ(Http_Connect("127.0.0.1", 80, nullptr), kErrInvalidArg);
    EXPECT_EQ(Http_Connect("127.0.0.1", 65536, &c), kErrInvalidArg);
}

// The -1 is the network module's connect result passed through unchanged rather than mapped to a
// code; the out pointer is still reset to null.
TEST_F(HttpTest, RefusedConnectionReturnsTheConnectResult) {
    STHttpConnection* c = reinterpret_cast<STHttpConnection*>(1);
    const uint32_t rc = Http_Connect("127.0.0.1", RefusingPort(), &c);
    EXPECT_EQ(rc, static_cast<uint32_t>(-1)) << "the module's connect result as it came";
    EXPECT_EQ(c, nullptr);
}

TEST_F(HttpTest, RequestThatDoesNotFitIsNotSent) {
    LoopbackServer server("");
    STHttpConnection* c = nullptr;
    ASSERT_EQ(Http_Connect("127.0.0.1", server.port(), &c), kOk);
    // The bare request "GET / HTTP/1.1\r\n\r\n" is 18 bytes, so a path of kHttpBufferSize - 19
    // bytes makes a request of kHttpBufferSize - 1 bytes, leaving one byte for the terminator. One
    // more path byte no longer fits.
    const std::string fits(kHttpBufferSize - std::strlen("GET / HTTP/1.1\r\n\r\n") - 1, 'p');
    const std::string path = fits + "p";
    EXPECT_EQ(Http_SendGet(c, path.c_str(), nullptr), kErrBufferTooSmall);
    // A length of zero shows that nothing of the refused request was kept for sending.
    EXPECT_EQ(c->length, 0u);
    Http_Close(c);
    EXPECT_EQ(server.Request(), "") << "nothing of a cut request goes out";

    // The server answers once it has the whole request; the client closes
    // after the answer, since its close drops what is still unsent.
    LoopbackServer second("HTTP/1.1 204 No Content\r\n\r\n");
    ASSERT_EQ(Http_Connect("127.0.0.1", second.port(), &c), kOk);
    EXPECT_EQ(Http_SendGet(c, fits.c_str(), nullptr), kOk) << "one byte less fits with its terminator";
    // After the send, length holds the request's size.
    EXPECT_EQ(c->length, kHttpBufferSize - 1);
    int32_t status = 0;
    EXPECT_EQ(Http_ReadResponse(c, &status), kOk);
    EXPECT_EQ(status, 204);
    Http_Close(c);
    // 409599 bytes is under kMaxRequest, so the server's own cap did not cut the request.
    EXPECT_EQ(second.Request().size(), kHttpBufferSize - 1);
    EXPECT_EQ(Http_SendGet(nullptr, "", nullptr), kErrInvalidArg);
}

// The server accepts, sends nothing and holds the connection, so only the client's 200 ms query
// timeout can end the read, which Fetch reports as kErrInvalidArg because the header never
// completed.
TEST_F(HttpTest, SilentServerEndsAtTheQueryTimeout) {
    ASSERT_EQ(VntOption_SetInt(nullptr, OPTION_INT_NET_QUERY_TIMEOUT_MSEC, 200), kOk);
    LoopbackServer server("", /*hold=*/true);
    int32_t status = 0;
    EXPECT_EQ(Fetch(server, &status), kErrInvalidArg);
    server.Release();
    (void)server.Request();
    // Release has already woken the held server, so TimedOut reads true only if the server's 20 s
    // bound ran out first.
    EXPECT_FALSE(server.TimedOut()) << "the client gave up before the server's own bound";
}

// The reader over scripted pieces, for what a socket test cannot arrange.
struct Pieces {
    // Served in order; a part longer than the requested length is handed out over several calls.
    std::vector<std::string> parts;
    size_t next = 0;
    // Added only for pieces of more than one byte, so single-byte reads always report their true
    // size.
    ssize_t extra = 0;  // added to the size a piece reports
};

// Returns 0 once every part is used, as a socket does at end of stream. It returns -1 for an
// "<error>" part, which is never consumed, so every later call fails too.
ssize_t FromPieces(void* context, void* buffer, size_t length) {
    auto* p = static_cast<Pieces*>(context);
    if (p->next == p->parts.size()) {
        return 0;
    }
    std::string& part = p->parts[p->next];
    if (part == "<error>") {
        return -1;
    }
    const size_t n = std::min(length, part.size());
    std::memcpy(buffer, part.data(), n);
    part.erase(0, n);
    if (part.empty()) {
        ++p->next;
    }
    // With extra set to kHttpBufferSize, a 10-byte piece reports 10 + 409600 bytes, more than the
    // caller asked for.
    return static_cast<ssize_t>(n) + (n > 1 ? p->extra : 0);
}

// A header whose Content-Length follows a NUL byte the peer sent.
constexpr char kNulHeader[] = "HTTP/1.1 200 OK\r\nA: \0\r\nContent-Length: 3\r\n\r\n";

// One connection object is reused across all cases. The 0 expected after "key after a NUL byte"
// left 3 shows the reader resets the length. Several blanks may precede the status, only 200 to
// 299 pass, the Content-Length key is case-sensitive and needs a digit, and a NUL byte in the
// header does not stop the scan.
TEST(HttpResponseReader, HeaderAndStatusForms) {
    auto* c = new STHttpConnection();
    struct Case {
        const char* what;
        std::string header;
        std::string body;
        uint32_t rc;
        int32_t status;
        uint32_t length;
    };
    const Case cases[] = {
        {"status after several blanks", "HTTP/1.1  201 Created\r\n\r\n", "", kOk, 201, 0},
        {"status line without a number", "HTTP/1.1 OK\r\n\r\n", "", kErrInvalidArg, -1, 0},
        {"carriage return first", "\r\n\r\n", "", kErrInvalidArg, -1, 0},
        {"huge status", "HTTP/1.1 99999999999999999999 X\r\n\r\n", "", kErrInvalidArg, -1, 0},
        {"299 passes", "HTTP/1.1 299 X\r\n\r\n", "", kOk, 299, 0},
        {"300 fails", "HTTP/1.1 300 X\r\n\r\n", "", kErrInvalidArg, -1, 0},
        {"lower-case key is no length", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n", "abc", kOk, 200, 0},
        {"key without a digit", "HTTP/1.1 200 OK\r\nContent-Length: x3\r\n\r\n", "abc", kOk, 200, 0},
        {"key after a NUL byte", std::string(kNulHeader, sizeof kNulHeader - 1), "abc", kOk, 200, 3},
        {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n", "", kErrInvalidArg, -1, 0},
        {"LF only line ends never end the header", "HTTP/1.1 200 OK\n\n", "", kErrInvalidArg, -1, 0},
        {"receive error in the body", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "<error>", kErrHttpTransfer, -1,
         0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The header arrives first as one piece, then the body as another.
        Pieces p{{k.header, k.body}};
        int32_t status = -1;
        EXPECT_EQ(Http_ReadResponseFrom(c, FromPieces, &p, &status), k.rc);
        EXPECT_EQ(status, k.status);
        EXPECT_EQ(c->length, k.length);
    }
    delete c;
}

// A reader that reports more bytes than requested ends in a transfer error, and the kept length
// never passes the 10 bytes actually sent.
TEST(HttpResponseReader, SourceClaimingMoreThanAskedIsRefused) {
    auto* c = new STHttpConnection();
    Pieces p{{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "0123456789"}};
    p.extra = static_cast<ssize_t>(kHttpBufferSize);
    EXPECT_EQ(Http_ReadResponseFrom(c, FromPieces, &p, nullptr), kErrHttpTransfer);
    EXPECT_LE(c->length, 10u);
    // A null connection is refused before the reader is called, even though p is already partly
    // consumed.
    EXPECT_EQ(Http_ReadResponseFrom(nullptr, FromPieces, &p, nullptr), kErrInvalidArg);
    EXPECT_EQ(Http_ReadResponse(nullptr, nullptr), kErrInvalidArg);
    delete c;
}

// Pieces of 3, 4 and 5 bytes are joined in order until the 12 bytes of Content-Length are in.
TEST(HttpResponseReader, BodyArrivingInPieces) {
    auto* c = new STHttpConnection();
    Pieces p{{"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n", "abc", "defg", "hijkl"}};
    int32_t status = 0;
    ASSERT_EQ(Http_ReadResponseFrom(c, FromPieces, &p, &status), kOk);
    EXPECT_EQ(std::string(c->data, c->length), "abcdefghijkl");
    delete c;
}

}  // namespace
}  // namespace oxa
