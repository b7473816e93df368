#pragma once
// A minimal HTTP/1.1 client over the network module: one GET per connection,
// directly or through a proxy, with its settings read from the option store
// through the calling thread's scope.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace oxa {

inline constexpr int kHttpTextSize = 1024;           // host and proxy texts, terminator included
inline constexpr uint32_t kHttpBufferSize = 409600;  // request, then header, then body
inline constexpr uint32_t kHttpMaxHeader = 4096;     // response header bytes read at most
inline constexpr int32_t kHttpInitialStatus = 500;
inline constexpr int32_t kHttpFirstFailStatus = 300;
inline constexpr uint32_t kHttpMaxPort = 65535;
// Receive or send trouble on a connection.
inline constexpr uint32_t kErrHttpTransfer = 0x22100056;

struct STHttpConnection {
    int32_t socket;  // -1: none
    char host[kHttpTextSize];
    uint32_t port;
    uint32_t useProxy;
    char proxyHost[kHttpTextSize];
    uint32_t proxyPort;
    char proxyExtra1[kHttpTextSize];
    char proxyExtra2[kHttpTextSize];
    int32_t timeoutMs;
    char data[kHttpBufferSize + 1];  // + the terminator after a full-size body
    uint32_t length;                 // request length while sending, body length after reading
};

// The address used when the target's name does not resolve.
const char* Http_DefaultServerAddress();

uint32_t Http_Connect(const char* host, uint32_t port, STHttpConnection** out);
// path without its leading '/'; headerLines each end in CR LF (NULL: none).
uint32_t Http_SendGet(STHttpConnection* connection, const char* path, const char* headerLines);
uint32_t Http_ReadResponse(STHttpConnection* connection, int32_t* status);
uint32_t Http_ReadBody(STHttpConnection* connection, void* buffer, uint32_t capacity, uint32_t* length);
void Http_Close(STHttpConnection* connection);

// The response reader over any byte source (the connection's socket for
// Http_ReadResponse); a source returns bytes read, 0 at end, negative on error.
using HttpRecv_Fn = ssize_t (*)(void* context, void* buffer, size_t length);
uint32_t Http_ReadResponseFrom(STHttpConnection* connection, HttpRecv_Fn receive, void* context, int32_t* status);

}  // namespace oxa
