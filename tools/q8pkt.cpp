// q8pkt [--socket PATH] [--raw] TYPE [BODY-HEX]
// Sends one frame to a local daemon socket and prints the reply as
// "type=T size=S" and the body in hex on the next line (with --raw: the whole
// reply frame in hex on one line). A request that has no reply by design and
// whose connection the daemon closes unanswered is reported as sent. Nothing
// is sent to a server that is not root (or the user q8pkt runs as): anyone
// can bind the daemons' names in /tmp while they are down, and a request may
// carry a secret. Exit 2 on a connection or framing error, such a server or a
// missing reply, 1 on bad arguments.

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/packet.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr int REPLY_TIMEOUT_SEC = 30;

// Requests q8mdd leaves unanswered by design. The copy step of an update (39)
// closes its socket server once the copy has started; a refused one (no
// download ready) is answered -1. Every other request has a reply.
struct SNoReply {
    int nType;
    const char* szWhy;
};
constexpr SNoReply NO_REPLY_REQUESTS[] = {
    {39, "q8mdd closes its socket without a reply once the copy step has started"},
};

const SNoReply* FindNoReply(long nType) {
    for (const SNoReply& r : NO_REPLY_REQUESTS) {
        if (r.nType == nType) return &r;
    }
    return nullptr;
}

void PrintUsage(FILE* out) {
    std::fprintf(out,
                 "usage: q8pkt [--socket PATH] [--raw] TYPE [BODY-HEX]\n"
                 "Sends one request of type TYPE (decimal) with the body BODY-HEX to the daemon's socket\n"
                 "(/tmp/.q8mdd.sock unless --socket) and prints the reply: \"type=T size=S\", then its body\n"
                 "in hex (--raw: the whole reply frame in hex on one line). A 32-bit number of a body\n"
                 "shows its least significant byte first: 10000000 is 16, ffffffff is -1.\n"
                 "Request 39 (an update's copy step) has no reply once the copy starts: when the\n"
                 "daemon closes the connection unanswered, q8pkt says the request was sent (exit 0).\n"
                 "Nothing is sent unless the socket's server runs as root (or as the user running q8pkt).\n"
                 "Exit 2 when the daemon cannot be reached, the server is another user's, or another\n"
                 "request gets no reply.\n");
}

int Usage() {
    PrintUsage(stderr);
    return 1;
}

bool ParseHex(std::string_view hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char pair[3] = {hex[i], hex[i + 1], 0};
        char* end = nullptr;
        long v = std::strtol(pair, &end, 16);
        if (end != pair + 2) return false;
        out.push_back(static_cast<char>(v));
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::string socketPath = "/tmp/.q8mdd.sock";
    bool bRaw = false;
    if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
        PrintUsage(stdout);
        return 0;
    }
    int i = 1;
    for (;;) {
        if (i + 1 < argc && std::strcmp(argv[i], "--socket") == 0) {
            socketPath = argv[i + 1];
            i += 2;
        } else if (i < argc && std::strcmp(argv[i], "--raw") == 0) {
            bRaw = true;
            ++i;
        } else {
            break;
        }
    }
    if (i >= argc || argc - i > 2) return Usage();
    char* end = nullptr;
    long type = std::strtol(argv[i], &end, 10);
    if (*argv[i] == '\0' || *end != '\0') return Usage();
    std::string body;
    if (i + 1 < argc && !ParseHex(argv[i + 1], body)) return Usage();
    if (body.size() > static_cast<size_t>(PACKET_MAX_BODY)) return Usage();

    q8::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (!fd || socketPath.size() >= sizeof(addr.sun_path)) return 2;
    std::memcpy(addr.sun_path, socketPath.data(), socketPath.size());
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        std::fprintf(stderr, "q8pkt: connect %s: %s\n", socketPath.c_str(), std::strerror(errno));
        return 2;
    }
    // The server that holds the name, as the kernel saw it when it listened.
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0) {
        std::fprintf(stderr, "q8pkt: %s: cannot tell whose server it is: %s\n", socketPath.c_str(),
                     std::strerror(errno));
        return 2;
    }
    if (cred.uid != 0 && cred.uid != ::geteuid()) {
        std::fprintf(stderr, "q8pkt: %s is held by uid %u (pid %d), not root: nothing sent\n", socketPath.c_str(),
                     static_cast<unsigned>(cred.uid), static_cast<int>(cred.pid));
        return 2;
    }
    timeval tv{REPLY_TIMEOUT_SEC, 0};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

    auto pkt = std::make_unique<_packet>();
    std::memset(pkt.get(), 0, sizeof(_packet));
    pkt->start = PACKET_START;
    pkt->type = static_cast<int32_t>(type);
    pkt->size = static_cast<int32_t>(body.size());
    std::memcpy(pkt->body, body.data(), body.size());
    if (q8::WriteAll(fd.get(), pkt.get(), PACKET_HEADER_SIZE + body.size()) != 0) {
        std::fprintf(stderr, "q8pkt: write: %s\n", std::strerror(errno));
        return 2;
    }

    std::memset(pkt.get(), 0, sizeof(_packet));
    const ssize_t nHead = q8::ReadAll(fd.get(), pkt.get(), PACKET_HEADER_SIZE);
    if (nHead == 0 || (nHead < 0 && errno == ECONNRESET)) {
        if (const SNoReply* pNoReply = FindNoReply(type)) {
            std::printf("request %ld sent (no reply: %s)\n", type, pNoReply->szWhy);
            return 0;
        }
        std::fprintf(stderr, "q8pkt: no reply: the connection was closed\n");
        return 2;
    }
    if (nHead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        std::fprintf(stderr, "q8pkt: no reply within %d s\n", REPLY_TIMEOUT_SEC);
        return 2;
    }
    if (nHead != static_cast<ssize_t>(PACKET_HEADER_SIZE)) {
        std::fprintf(stderr, "q8pkt: no reply: %s\n", nHead < 0 ? std::strerror(errno) : "short header");
        return 2;
    }
    if (pkt->size < 0 || pkt->size > PACKET_MAX_BODY) {
        std::fprintf(stderr, "q8pkt: bad reply size %d\n", pkt->size);
        return 2;
    }
    if (pkt->size > 0 && q8::ReadAll(fd.get(), pkt->body, static_cast<size_t>(pkt->size)) != pkt->size) {
        std::fprintf(stderr, "q8pkt: short reply body\n");
        return 2;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(pkt.get());
    size_t nFrom = PACKET_HEADER_SIZE;
    if (bRaw) {
        nFrom = 0;
    } else {
        std::printf("type=%d size=%d\n", pkt->type, pkt->size);
    }
    for (size_t k = nFrom; k < PACKET_HEADER_SIZE + static_cast<size_t>(pkt->size); ++k) {
        std::printf("%02x", p[k]);
    }
    std::printf("\n");
    return 0;
}
