// Fuzzes the HTTP response reader with responses that arrive in pieces of
// varying size, as a socket would deliver them.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine-frontend/support/http.h"

namespace {

// Input cursor: bytes from data[at] onward are unread, and piece caps each read.
struct Source {
    const uint8_t* data;
    size_t size;
    size_t at;
    size_t piece;
};

ssize_t Receive(void* context, void* buffer, size_t length) {
    auto* s = static_cast<Source*>(context);
    size_t n = length < s->piece ? length : s->piece;
    // Clamps the read to the bytes left, so the last read is short and any read after the end
    // returns 0.
    if (n > s->size - s->at) {
        n = s->size - s->at;
    }
    std::memcpy(buffer, s->data + s->at, n);
    s->at += n;
    return static_cast<ssize_t>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static auto* connection = new oxa::STHttpConnection();
    if (size == 0) {
        return 0;
    }
    // The first byte picks the piece size: 0 gives 1, 2 gives 75, 255 gives 9436.
    Source source{data + 1, size - 1, 0, static_cast<size_t>(data[0]) * 37 + 1};
    int32_t status = 0;
    const uint32_t rc = oxa::Http_ReadResponseFrom(connection, Receive, &source, &status);
    // On success, length must fit the buffer and the byte just past the data must be a terminator.
    if (rc == 0 && (connection->length > oxa::kHttpBufferSize || connection->data[connection->length] != '\0')) {
        __builtin_trap();
    }
    return 0;
}
