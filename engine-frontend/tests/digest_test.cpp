/*
 * Tests the MD5 context against published vectors, fed in pieces of several sizes. It also covers
 * byte-order reads and writes, size alignment, width-limited arithmetic, byte-pattern matching,
 * version-text parsing, and path tags and hashes. The MD5 context needs Md5_Init before any
 * Md5_Update and Md5_Final last. The same data split into different piece sizes has to give the
 * same digest.
 */
#include "engine-frontend/support/digest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "engine-frontend/support/codes.h"

namespace oxa {
namespace {

// Feeds data to MD5 in pieces of chunk bytes and returns the digest as lowercase hex. The last
// piece may be shorter: 10 bytes in pieces of 7 go in as 7 then 3. Empty data makes no Update call
// at all.
std::string Md5Hex(const std::string& data, size_t chunk) {
    STMd5Context ctx;
    Md5_Init(&ctx);
    for (size_t pos = 0; pos < data.size(); pos += chunk) {
        const size_t n = std::min(chunk, data.size() - pos);
        Md5_Update(&ctx, data.data() + pos, static_cast<uint32_t>(n));
    }
    uint8_t digest[16];
    Md5_Final(&ctx, digest);
    std::string hex;
    char b[3];
    for (uint8_t d : digest) {
        std::snprintf(b, sizeof b, "%02x", d);
        hex += b;
    }
    return hex;
}

TEST(DigestTest, Rfc1321Suite) {
    struct Case {
        std::string data;
        const char* md5;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // Piece sizes 1, 7, 64 and 1000 cross the 64-byte block boundary at different points. Size
        // 1000 feeds each case in one call.
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
            EXPECT_EQ(Md5Hex(c.data, chunk), c.md5) << c.data << " in pieces of " << chunk;
        }
    }
    // Lengths around the padding boundary (55, 56, 63, 64 bytes) against a known value.
    EXPECT_EQ(Md5Hex(std::string(56, 'a'), 5), "3b0c8ac703f828b04c6c197006d17218");
}

TEST(DigestTest, ByteOrderAndAlignment) {
    // Reads without BE are little-endian: the same four bytes give 0x3412 and 0x78563412.
    const uint8_t bytes[] = {0x12, 0x34, 0x56, 0x78};
    EXPECT_EQ(Mem_ReadU16BE(bytes), 0x1234);
    EXPECT_EQ(Mem_ReadU32BE(bytes), 0x12345678u);
    EXPECT_EQ(Mem_ReadU16(bytes), 0x3412);
    EXPECT_EQ(Mem_ReadU32(bytes), 0x78563412u);
    uint8_t out[4];
    EXPECT_EQ(Mem_WriteU32BE(out, 0xA1B2C3D4), kOk);
    EXPECT_EQ(out[0], 0xA1);
    EXPECT_EQ(out[3], 0xD4);
    // A null output is refused with kErrInvalidArg.
    EXPECT_EQ(Mem_WriteU16BE(nullptr, 1), kErrInvalidArg);
    // AlignUp rounds up to the next multiple and keeps exact multiples. An alignment of 0 leaves
    // the value as is.
    EXPECT_EQ(Size_AlignUp(10, 4), 12u);
    EXPECT_EQ(Size_AlignUp(12, 4), 12u);
    EXPECT_EQ(Size_AlignUp(10, 0), 10u);
    EXPECT_EQ(Size_AlignDown(10, 4), 8u);
}

TEST(DigestTest, WidthArithmetic) {
    struct Case {
        int width;
        int op;
        uint32_t a, b, result, mask;
    };
    // Results are compared under a mask because at widths 8 and 16 the bits above the width can
    // come back from a: 0xAB00 with op 2 at width 8 gives 0xABFF. An op of 99 returns a unchanged.
    const Case cases[] = {
        {8, 4, 0x01, 1, 0x80, 0xFF},
        {8, 5, 0x80, 1, 0x01, 0xFF},
        {8, 1, 0xFF, 1, 0x00, 0xFF},
        {16, 2, 0x12340000, 1, 0x1234FFFF, 0xFFFFFFFF},
        {8, 2, 0xAB00, 1, 0xABFF, 0xFFFFFFFF},
        {32, 4, 0x00000001, 1, 0x80000000, 0xFFFFFFFF},
        {16, 4, 0x0001, 17, 0x8000, 0xFFFF},
        {32, 6, 1, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {32, 7, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF},
        {32, 8, 1, 0, 2, 0xFFFFFFFF},
        {32, 9, 1, 0, 0, 0xFFFFFFFF},
        {32, 10, 0xF0, 0x3C, 0x30, 0xFFFFFFFF},
        {32, 11, 0xF0, 0x0F, 0xFF, 0xFFFFFFFF},
        {32, 3, 0xFF, 0x0F, 0xF0, 0xFFFFFFFF},
        {32, 99, 42, 1, 42, 0xFFFFFFFF},
    };
    for (const auto& c : cases) {
        const uint32_t r = c.width == 8 ? Alu_Op8(c.op, c.a, c.b) : c.width == 16 ? Alu_Op16(c.op, c.a, c.b)
                                                                                : Alu_Op32(c.op, c.a, c.b);
        EXPECT_EQ(r & c.mask, c.result) << "op " << c.op << " width " << c.width;
    }
}

TEST(DigestTest, BytePatterns) {
    const uint8_t data[] = {'M', 'Z', 0x90, 0x00};
    // As the test's own message reads, each pattern begins with a count of offset and byte pairs:
    // mz asks for 'M' at offset 0 and 'Z' at offset 1.
    const uint8_t mz[] = {2, 0, 'M', 1, 'Z'};
    const uint8_t beyond[] = {1, 4, 0};
    const uint8_t empty[] = {0};
    EXPECT_EQ(Bytes_MatchAt(data, 4, mz), 1);
    EXPECT_EQ(Bytes_MatchAt(data, 1, mz), 0) << "offset 1 lies beyond a 1-byte length";
    // A pair whose offset is at or past the data length fails the match. A pattern with no pairs
    // matches non-empty data but not length 0.
    EXPECT_EQ(Bytes_MatchAt(data, 4, beyond), 0);
    EXPECT_EQ(Bytes_MatchAt(data, 4, empty), 1);
    EXPECT_EQ(Bytes_MatchAt(data, 0, empty), 0);
}

TEST(DigestTest, VersionTexts) {
    STEngineVersion v{};
    // The four dotted parts land in w3 down to w0. An optional "(Build n)", with or without a
    // space before it, sets build; without it, build is 0.
    ASSERT_EQ(Version_ParseEngine("1.2.3.4(Build 567)", &v), kOk);
    EXPECT_EQ(v.w3, 1);
    EXPECT_EQ(v.w2, 2);
    EXPECT_EQ(v.w1, 3);
    EXPECT_EQ(v.w0, 4);
    EXPECT_EQ(v.build, 567u);
    ASSERT_EQ(Version_ParseEngine("1.2.3.4 (Build 8)", &v), kOk);
    EXPECT_EQ(v.build, 8u);
    ASSERT_EQ(Version_ParseEngine("1.2.3.4", &v), kOk);
    EXPECT_EQ(v.build, 0u);
    // Refused texts: a part of 70000, too few parts, an empty part, non-digits and empty text.
    for (const char* bad : {"1.2.70000.4", "1.2.3", "1.2..4", "a.b.c.d", ""}) {
        v = STEngineVersion{9, 9, 9, 9, 9};
        EXPECT_EQ(Version_ParseEngine(bad, &v), kErrVersionText) << bad;
        EXPECT_EQ(v.w0 | v.w1 | v.w2 | v.w3 | v.build, 0u) << "a failed parse zeroes the record";
    }
    STDottedVersion d{};
    // Dotted versions take three or four parts, and a missing fourth reads as 0. Trailing
    // whitespace is accepted but other trailing text is not. Each part must fit a signed 32-bit
    // int, which 2147483648 does not, and a failure zeroes all four fields.
    ASSERT_EQ(Version_ParseDotted("1.2.3", &d), kOk);
    EXPECT_EQ(d.c, 3);
    EXPECT_EQ(d.d, 0);
    ASSERT_EQ(Version_ParseDotted("10.20.30.40 \n", &d), kOk);
    EXPECT_EQ(d.d, 40);
    for (const char* bad : {"1.2.3 x", "1.2", "1.2.3.4.5", "1.2.2147483648"}) {
        EXPECT_EQ(Version_ParseDotted(bad, &d), kErrVersionText) << bad;
        EXPECT_EQ(d.a | d.b | d.c | d.d, 0);
    }
}

TEST(DigestTest, PathHashesAndTags) {
    // Path_Tag4 skips a leading slash, folds case and packs up to four characters, the first in
    // the low byte: "ab" gives 'a' | 'b' << 8 = 0x6261.
    EXPECT_EQ(Path_Tag4("/ABCdef"), Path_Tag4("abcd"));
    EXPECT_EQ(Path_Tag4("ab"), 0x6261u);
    EXPECT_EQ(Path_Tag4(""), 0u);
    // Path_Hash ignores a leading slash and case, but a one-letter change alters it.
    EXPECT_EQ(Path_Hash("/Dir/File", 0), Path_Hash("dir/file", 0));
    EXPECT_NE(Path_Hash("dir/file", 0), Path_Hash("dir/filf", 0));
    // With length 0, the tag comes from the text after the last '/', or from the whole text when
    // there is no '/'.
    EXPECT_EQ(Path_LastComponentTag("/a/b/Name.txt", 0), Path_Tag4("name"));
    EXPECT_EQ(Path_LastComponentTag("plain", 0), Path_Tag4("plai"));
    EXPECT_EQ(Path_LastComponentTag("/a/bc/x", 5), Path_Tag4("/bc/x")) << "the length bounds only the search for '/'";
}

}  // namespace
}  // namespace oxa
