// Minimal HTTP/1.1 client: one GET and its response per connection.

#include "engine-frontend/support/http.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "engine-frontend/include/oxa.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/netmod.h"
#include "engine-frontend/support/options.h"
#include "engine-frontend/support/scope.h"
#include "engine-frontend/support/text.h"

// The network-query server's address, used when a name does not resolve. The
// build sets it; without a setting an unresolved name fails at once on the
// loopback instead of reaching an address nobody configured.
#ifndef OXA_NETQUERY_DEFAULT_ADDRESS
#define OXA_NETQUERY_DEFAULT_ADDRESS "127.0.0.1"
#endif

namespace oxa {

namespace {

constexpr char kContentLength[] = "Content-Length: ";
constexpr int kContentLengthSize = sizeof kContentLength - 1;
// The header ends at a line feed no earlier than this index.
constexpr uint32_t kHeaderEndMinIndex = 5;

void FreeConnection(STHttpConnection* c) {
    if (c->socket != -1) {
        (void)Net_CloseLinger(c->socket);  // the failure being reported matters more
    }
    Mem_Free(c);
}

uint32_t ReadText(uint32_t id, char* field) {
    return VntScope_GetStringA(kChainCurrentOrGlobal, id, field, kHttpTextSize, nullptr);
}

// Reads the proxy settings; the connection then targets the proxy.
uint32_t ReadProxy(STHttpConnection* c) {
    int32_t port = 0;
    uint32_t rc = VntScope_GetInt(kChainCurrentOrGlobal, OPTION_INT_PROXY_PORT, &port);
    if (rc != kOk) {
        return rc;
    }
    // A port outside 0..65535 would be cut to another port by the conversion.
    if (port < 0 || static_cast<uint32_t>(port) > kHttpMaxPort) {
        return kErrInvalidArg;
    }
    c->proxyPort = static_cast<uint32_t>(port);
    if ((rc = ReadText(OPTION_STRING_PROXY_HOST, c->proxyHost)) != kOk ||
        (rc = ReadText(OPTION_STRING_PROXY_EXTRA1, c->proxyExtra1)) != kOk ||
        (rc = ReadText(OPTION_STRING_PROXY_EXTRA2, c->proxyExtra2)) != kOk) {
        return rc;
    }
    return kOk;
}

// A stalled peer would otherwise hold the calling scan thread forever.
void ApplyTimeout(const STHttpConnection* c) {
    if (c->timeoutMs <= 0) {
        return;
    }
    struct timeval tv {};
    tv.tv_sec = c->timeoutMs / 1000;
    tv.tv_usec = static_cast<suseconds_t>(c->timeoutMs % 1000) * 1000;
    // Without a time-out the request still works, only unbounded in time.
    (void)Net_SetSockOpt(c->socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)Net_SetSockOpt(c->socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The IPv4 address of a target: dotted text, else its first looked-up
// address, else the network-query server's.
uint32_t ResolveTarget(const char* target, uint32_t* address) {
    uint32_t a = kNetNoAddress;
    if (Net_InetAddr(target, &a) == kOk && a != kNetNoAddress) {
        *address = a;
        return kOk;
    }
    struct hostent* h = nullptr;
    uint32_t rc = Net_GetHostByName(target, &h);
    if (rc != kOk) {
        return rc;
    }
    if (h != nullptr && h->h_addr_list != nullptr && h->h_addr_list[0] != nullptr && h->h_length >= 4) {
        std::memcpy(&a, h->h_addr_list[0], 4);
        *address = a;
        return kOk;
    }
    rc = Net_InetAddr(Http_DefaultServerAddress(), &a);
    *address = a;
    return rc;
}

// The status is the number after the first space of the status line.
bool ParseStatus(const char* line, uint32_t length, int32_t* status) {
    const char* space = static_cast<const char*>(std::memchr(line, ' ', length));
    if (space == nullptr) {
        return false;
    }
    const char* p = space + 1;
    const char* end = line + length;
    while (p < end && (*p == ' ' || *p == '\t')) {
        ++p;
    }
    if (p == end || *p < '0' || *p > '9') {
        return false;
    }
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        if (value < INT32_MAX) {
            value = value * 10 + (*p - '0');
        }
    }
    *status = value > INT32_MAX ? INT32_MAX : static_cast<int32_t>(value);
    return true;
}

// The Content-Length value; anything above the buffer reads as one past it.
int64_t ParseContentLength(const char* header, uint32_t length) {
    const char* key = Str_FindInN(header, static_cast<int>(length), kContentLength);
    if (key == nullptr) {
        return 0;
    }
    const char* p = key + kContentLengthSize;
    const char* end = header + length;
    if (p >= end || *p < '0' || *p > '9') {
        return 0;
    }
    int64_t value = 0;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > kHttpBufferSize) {
            return int64_t{kHttpBufferSize} + 1;
        }
    }
    return value;
}

ssize_t ReceiveFromSocket(void* context, void* buffer, size_t length) {
    const auto* c = static_cast<const STHttpConnection*>(context);
    return Net_Recv(c->socket, buffer, length, 0);
}

}  // namespace

const char* Http_DefaultServerAddress() { return OXA_NETQUERY_DEFAULT_ADDRESS; }

uint32_t Http_Connect(const char* host, uint32_t port, STHttpConnection** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = nullptr;
    if (host == nullptr || port > kHttpMaxPort) {
        return kErrInvalidArg;
    }
    // A cut host name would name another server.
    if (Str_Length(host) >= kHttpTextSize) {
        return kErrBufferTooSmall;
    }
    auto* c = static_cast<STHttpConnection*>(Mem_Alloc(sizeof(STHttpConnection)));
    if (c == nullptr) {
        return kErrNoMemory;
    }
    std::memset(c, 0, sizeof *c);
    c->socket = -1;
    (void)Str_CopyBounded(c->host, host, kHttpTextSize);
    c->port = port;

    uint32_t rc = VntScope_GetInt(kChainCurrentOrGlobal, OPTION_INT_NET_QUERY_TIMEOUT_MSEC, &c->timeoutMs);
    if (rc == kOk) {
        rc = VntScope_GetBit(kChainCurrentOrGlobal, OPTION_BIT_USE_PROXY, &c->useProxy);
    }
    if (rc == kOk && c->useProxy != 0) {
        rc = ReadProxy(c);
    }
    const char* target = c->useProxy != 0 ? c->proxyHost : c->host;
    const uint32_t targetPort = c->useProxy != 0 ? c->proxyPort : c->port;
    if (rc == kOk) {
        rc = Net_Socket(AF_INET, SOCK_STREAM, IPPROTO_TCP, &c->socket);
    }
    struct sockaddr_in address {};
    if (rc == kOk) {
        ApplyTimeout(c);
        address.sin_family = AF_INET;
        Net_ToNetworkOrder16(static_cast<uint16_t>(targetPort), &address.sin_port);
        uint32_t ip = kNetNoAddress;
        rc = ResolveTarget(target, &ip);
        address.sin_addr.s_addr = ip;
    }
    if (rc != kOk) {
        FreeConnection(c);
        return rc;
    }
    const int connected = Net_Connect(c->socket, reinterpret_cast<const struct sockaddr*>(&address), sizeof address);
    if (connected != 0) {
        FreeConnection(c);
        return static_cast<uint32_t>(connected);
    }
    *out = c;
    return kOk;
}

uint32_t Http_SendGet(STHttpConnection* c, const char* path, const char* headerLines) {
    if (c == nullptr) {
        return kErrInvalidArg;
    }
    const char* p = path != nullptr ? path : "";
    const char* h = headerLines != nullptr ? headerLines : "";
    const int n = c->useProxy != 0
                      ? Fmt_Print(c->data, kHttpBufferSize, "GET http://%s:%u/%s HTTP/1.1\r\n%s\r\n", c->host,
                                  c->port, p, h)
                      : Fmt_Print(c->data, kHttpBufferSize, "GET /%s HTTP/1.1\r\n%s\r\n", p, h);
    if (n < 0) {
        c->length = 0;
        return kErrFailed;
    }
    // A cut request would send a different header; nothing goes out.
    if (static_cast<uint32_t>(n) >= kHttpBufferSize) {
        c->data[0] = '\0';
        c->length = 0;
        return kErrBufferTooSmall;
    }
    c->length = static_cast<uint32_t>(n);
    const ssize_t sent = Net_Send(c->socket, c->data, c->length, 0);
    return sent == static_cast<ssize_t>(c->length) ? kOk : kErrHttpTransfer;
}

uint32_t Http_ReadResponseFrom(STHttpConnection* c, HttpRecv_Fn receive, void* context, int32_t* status) {
    if (c == nullptr || receive == nullptr) {
        return kErrInvalidArg;
    }
    char* buf = c->data;
    int32_t code = kHttpInitialStatus;
    int64_t contentLength = 0;
    bool statusRead = false;
    c->length = 0;

    // One byte at a time, so nothing of the body is taken with the header.
    for (uint32_t used = 0;;) {
        if (used >= kHttpMaxHeader) {
            return kErrInvalidArg;
        }
        if (receive(context, buf + used, 1) != 1) {
            return kErrInvalidArg;
        }
        const char ch = buf[used++];
        if (ch == '\r' && !statusRead) {
            statusRead = true;
            if (!ParseStatus(buf, used - 1, &code)) {
                return kErrInvalidArg;
            }
        } else if (ch == '\n' && used - 1 >= kHeaderEndMinIndex && std::memcmp(buf + used - 4, "\r\n\r\n", 4) == 0) {
            buf[used] = '\0';
            contentLength = ParseContentLength(buf, used);
            break;
        }
    }

    if (contentLength > kHttpBufferSize) {
        return kErrInvalidArg;
    }
    if (code >= kHttpFirstFailStatus) {
        if (contentLength > 0) {
            // Takes the error page off the connection; its content is not used.
            (void)receive(context, buf, kHttpBufferSize);
        }
        return kErrInvalidArg;
    }

    uint32_t got = 0;
    uint32_t rc = kOk;
    const auto want = static_cast<uint32_t>(contentLength > 0 ? contentLength : 0);
    while (got < want) {
        const ssize_t r = receive(context, buf + got, want - got);
        if (r == 0) {
            break;  // the peer closed
        }
        // More than asked for is a broken source; it is refused before it
        // could move the count past the buffer.
        if (r < 0 || static_cast<size_t>(r) > want - got) {
            rc = kErrHttpTransfer;
            break;
        }
        got += static_cast<uint32_t>(r);
    }
    c->length = got;
    buf[got] = '\0';
    if (rc != kOk) {
        return rc;
    }
    if (got < want) {
        return kErrHttpTransfer;
    }
    if (status != nullptr) {
        *status = code;
    }
    return kOk;
}

uint32_t Http_ReadResponse(STHttpConnection* c, int32_t* status) {
    return Http_ReadResponseFrom(c, ReceiveFromSocket, c, status);
}

uint32_t Http_ReadBody(STHttpConnection* c, void* buffer, uint32_t capacity, uint32_t* length) {
    if (c == nullptr || (buffer == nullptr && capacity > 0)) {
        return kErrInvalidArg;
    }
    const uint32_t rc = Http_ReadResponse(c, nullptr);
    if (rc != kOk) {
        return rc;
    }
    const uint32_t n = capacity < c->length ? capacity : c->length;
    if (n > 0) {
        std::memcpy(buffer, c->data, n);
    }
    if (length != nullptr) {
        *length = n;
    }
    return kOk;
}

void Http_Close(STHttpConnection* c) {
    if (c != nullptr) {
        FreeConnection(c);
    }
}

}  // namespace oxa
