// libFuzzer target: Base64 decoding of any text, and encode-decode round trips.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "daemon/core/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* text = reinterpret_cast<const char*>(data);
    // Room for size/4*3+1 bytes (8 input bytes give 7); any text goes in and the result is
    // ignored, so only a crash counts here.
    std::vector<unsigned char> decoded(size / 4 * 3 + 1);
    size_t decodedSize = decoded.size();
    (void)Base64Decode(text, size, decoded.data(), decodedSize);

    // Four characters per started 3-byte group (5 bytes give 8); the encoder must fill exactly
    // this many.
    std::vector<char> encoded((size + 2) / 3 * 4);
    const uint32_t n = Base64Encode(text, size, encoded.data(), encoded.size());
    if (n != encoded.size()) __builtin_trap();
    std::vector<unsigned char> back(size + 3);
    size_t backSize = back.size();
    // backSize goes in as the room in back and comes out as the decoded length, which must equal
    // the input size.
    if (Base64Decode(encoded.data(), n, back.data(), backSize) != 0) __builtin_trap();
    // With size 0 the memcmp is skipped.
    if (backSize != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) __builtin_trap();
    return 0;
}
