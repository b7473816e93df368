/*
 * Checks the CRC-32 and CRC-64 update functions against catalogue values and for continuation
 * across every split point. It also inspects the single lookup array both CRCs expose, and the
 * number-to-text and text-to-number helpers. A CRC is continued by passing the previous result as
 * the first argument, starting from 0.
 */
#include "engine-frontend/support/checksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace oxa {
namespace {

// One input with its expected CRCs. A crc64 of 0 on a non-empty string means no CRC-64 value is
// checked for it.
struct CrcCase {
    std::string data;
    uint32_t crc32;
    uint64_t crc64;
};

// CRC-32/ISO-HDLC and CRC-64/WE catalogue values.
const CrcCase kCrcCases[] = {
    {"", 0x00000000u, 0x0000000000000000ull},
    {"123456789", 0xCBF43926u, 0x62EC59E3F1A4F00Aull},
    {"a", 0xE8B7BE43u, 0},
    {"The quick brown fox jumps over the lazy dog", 0x414FA339u, 0},
};

TEST(ChecksumTest, KnownVectorsAndContinuation) {
    for (const auto& c : kCrcCases) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(c.data.data());
        const int len = static_cast<int>(c.data.size());
        EXPECT_EQ(Crc32_Update(0, bytes, len), c.crc32) << c.data;
        // Only the empty string and inputs with a listed CRC-64 are checked here; the empty input
        // gives CRC-64 0.
        if (c.crc64 != 0 || c.data.empty()) {
            EXPECT_EQ(Crc64_Update(0, bytes, len), c.crc64) << c.data;
        }
        // Every split point gives the CRC of the whole, for both CRCs; splits
        // also move the 8-byte rounds of the CRC-32 off their alignment.
        for (int split = 0; split <= len; ++split) {
            EXPECT_EQ(Crc32_Update(Crc32_Update(0, bytes, split), bytes + split, len - split),
                      Crc32_Update(0, bytes, len));
            EXPECT_EQ(Crc64_Update(Crc64_Update(0, bytes, split), bytes + split, len - split),
                      Crc64_Update(0, bytes, len));
        }
    }
    // A null buffer gives 0 whatever the starting value.
    EXPECT_EQ(Crc32_Update(0x1234, nullptr, 5), 0u);
}

TEST(ChecksumTest, TablesFollowThePolynomials) {
    // Crc32_Table returns one array of 64-bit words: the 256 CRC-32 entries come first, so CRC-64
    // entry 1 sits at index 257.
    const uint64_t* t = Crc32_Table();
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], 0x77073096u);
    EXPECT_EQ(t[255], 0x2D02EF8Du);
    EXPECT_EQ(t[256 + 1], 0x42F0E1EBA9EA3693ull) << "the CRC-64 table follows the CRC-32 table";
}

TEST(ChecksumTest, NumberText) {
    struct Case {
        uint64_t value;
        int base;
        const char* text;
    };
    const Case cases[] = {
        {255, 16, "ff"},
        {0, 10, "0"},
        {35, 36, "z"},
        {5, 2, "101"},
        {UINT64_MAX, 16, "ffffffffffffffff"},
        {UINT64_MAX, 2, "1111111111111111111111111111111111111111111111111111111111111111"},
    };
    for (const auto& c : cases) {
        // 72 bytes hold the longest case, 64 binary digits plus the terminator.
        char buf[72];
        EXPECT_STREQ(Text_FromUnsigned(c.value, buf, c.base), c.text);
    }
    // Text_ToInt reads a leading signed number and stops at the first non-digit. Text with no
    // leading digits gives 0.
    EXPECT_EQ(Text_ToInt("42abc"), 42);
    EXPECT_EQ(Text_ToInt("x"), 0);
    EXPECT_EQ(Text_ToInt("-7"), -7);
}

}  // namespace
}  // namespace oxa
