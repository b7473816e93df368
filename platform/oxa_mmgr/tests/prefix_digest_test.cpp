// The digest a clean journal keeps of the bytes before the member: the same
// however the bytes are fed (in pieces, holes as zeros), and another for
// every kind of change an owner's write makes.
#include "platform/oxa_mmgr/prefix_digest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/oxa_mmgr/tests/test_support.h"

namespace {

using Digest = std::vector<unsigned char>;

// The reference digest: all bytes given to a single Update.
Digest Of(const std::string& bytes) {
    oxa_mm::CPrefixDigest d;
    d.Update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned char out[oxa_mm::CPrefixDigest::kBytes];
    d.Final(out);
    return Digest(out, out + sizeof(out));
}

// A fixed pattern per seed. The i >> 8 term shifts each 256-byte block, so the pattern does not
// repeat every 256 bytes.
std::string Bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

TEST(PrefixDigest, TheSameHoweverTheBytesAreFed) {
    // 100000 patterned bytes, a 70000-byte zero run, then 1234 more.
    const std::string data = Bytes(100000, 1) + std::string(70000, '\0') + Bytes(1234, 2);
    // The sizes straddle 32 and go past 65536, so piece edges fall both inside and across larger
    // units.
    for (const size_t piece : {1ul, 7ul, 31ul, 32ul, 33ul, 4096ul, 65537ul}) {
        SCOPED_TRACE(piece);
        oxa_mm::CPrefixDigest d;
        for (size_t at = 0; at < data.size(); at += piece) {
            const std::string part = data.substr(at, piece);
            // An all-zero piece goes through Zeros, so the hole path must give the same digest as
            // feeding the zeros.
            if (part.find_first_not_of('\0') == std::string::npos) {
                d.Zeros(part.size());  // a hole
            } else {
                d.Update(reinterpret_cast<const unsigned char*>(part.data()), part.size());
            }
        }
        unsigned char out[oxa_mm::CPrefixDigest::kBytes];
        d.Final(out);
        EXPECT_EQ(Of(data), Digest(out, out + sizeof(out)));
    }
}

TEST(PrefixDigest, AnyChangeGivesAnother) {
    // 3 × 4096 + 17 bytes: the data ends 17 bytes into a partial unit.
    const std::string data = Bytes(3 * 4096 + 17, 3);
    const auto flip = [&](size_t at) {
        std::string s = data;
        s[at] = static_cast<char>(s[at] ^ 0x01);
        return s;
    };
    const auto swap = [&](size_t a, size_t b, size_t n) {
        std::string s = data;
        for (size_t i = 0; i < n; ++i) std::swap(s[a + i], s[b + i]);
        return s;
    };
    struct Case {
        const char* what;
        std::string changed;
    };
    const Case cases[] = {
        {"first byte", flip(0)},
        {"a byte inside a stripe", flip(4096 + 13)},
        {"the last byte, in the last partial stripe", flip(data.size() - 1)},
        {"two stripes swapped", swap(0, 32, 32)},
        {"two words of one stripe swapped", swap(64, 72, 8)},
        {"one zero byte more", data + std::string(1, '\0')},
        {"one byte less", data.substr(0, data.size() - 1)},
        {"all zeros of the same length", std::string(data.size(), '\0')},
        {"empty", ""},
    };
    // Every case differs from the original, so each must give a different digest.
    const Digest original = Of(data);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_NE(original, Of(c.changed));
    }
    // Zeros of 32 and 64 bytes must differ: the length counts, not only the content.
    EXPECT_NE(Of(std::string(32, '\0')), Of(std::string(64, '\0')));
}

}  // namespace
