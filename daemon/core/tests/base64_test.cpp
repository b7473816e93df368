/*
 * Tests Base64Encode and Base64Decode over raw buffers. Encoding writes exactly the padded text
 * and nothing after it, and refuses a too-small output without writing to it. Decoding returns its
 * byte count through the size argument, and that count is judged from the '=' padding.
 */
#include "daemon/core/base64.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Base64Encode, PaddingFollowsTheLengthModuloThree) {
    struct Case {
        std::string source;
        std::string text;
    } cases[] = {
        {"", ""},
        {"M", "TQ=="},
        {"Ma", "TWE="},
        {"Man", "TWFu"},
        {"Many", "TWFueQ=="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xff\xfe\x00\x80", 4), "//4AgA=="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The buffer is longer than the text and filled with 0x01, so the check below can tell
        // whether the encoder wrote past the text; the encoder adds no terminator.
        std::vector<char> out(c.text.size() + 8, '\x01');
        ASSERT_EQ(c.text.size(), Base64Encode(c.source.data(), c.source.size(), out.data(), out.size()));
        EXPECT_EQ(c.text, std::string(out.data(), c.text.size()));
        // Nothing past the text is touched: callers terminate by zeroing first.
        EXPECT_EQ('\x01', out[c.text.size()]);
    }
}

TEST(Base64Encode, RefusesAnOutputShorterThanTheText) {
    char out[4] = {'x', 'x', 'x', 'x'};
    // Three input bytes need four characters, so room for three fails before anything is written,
    // as the check on out[0] shows.
    EXPECT_EQ(BASE64_ENCODE_NO_ROOM, Base64Encode("abc", 3, out, 3));
    EXPECT_EQ('x', out[0]);  // nothing written
    EXPECT_EQ(4u, Base64Encode("abc", 3, out, 4));  // exactly fitting is fine
    EXPECT_EQ(BASE64_ENCODE_NO_ROOM, Base64Encode("a", 1, out, 3));
}

TEST(Base64Decode, RoundTripsAndSizesByPadding) {
    struct Case {
        std::string text;
        std::string bytes;
    } cases[] = {
        {"", ""},
        {"TQ==", "M"},
        {"TWE=", "Ma"},
        {"TWFu", "Man"},
        {"TWFueQ==", "Many"},
        {"//4AgA==", std::string("\xff\xfe\x00\x80", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char out[16];
        // 0xAA marks bytes that were never written; the last check reads out[nSize], the first
        // byte past the decoded data.
        std::fill(std::begin(out), std::end(out), 0xAA);
        size_t nSize = sizeof(out);
        ASSERT_EQ(0, Base64Decode(c.text.data(), c.text.size(), out, nSize));
        ASSERT_EQ(c.bytes.size(), nSize);
        EXPECT_EQ(c.bytes, std::string(reinterpret_cast<char*>(out), nSize));
        EXPECT_EQ(0xAA, out[nSize]);  // the padding's bytes are not written
    }
}

TEST(Base64Decode, LengthAndRoomErrors) {
    unsigned char out[8] = {};
    size_t nSize = 3;
    // Two '=' with room for three bytes: one byte, size 1.
    ASSERT_EQ(0, Base64Decode("TQ==", 4, out, nSize));
    EXPECT_EQ(1u, nSize);
    EXPECT_EQ('M', out[0]);

    nSize = sizeof(out);
    // Five characters are not a whole number of four-character groups, and the error leaves nSize
    // as it was.
    EXPECT_EQ(BASE64_DECODE_BAD_LENGTH, Base64Decode("TWFue", 5, out, nSize));
    EXPECT_EQ(sizeof(out), nSize);

    // The room is checked against the unpadded size, three bytes per group.
    nSize = 2;
    EXPECT_EQ(BASE64_DECODE_NO_ROOM, Base64Decode("TQ==", 4, out, nSize));
    EXPECT_EQ(2u, nSize);
}

TEST(Base64Decode, CharactersOutsideTheAlphabetCountAsZero) {
    unsigned char out[3] = {0xFF, 0xFF, 0xFF};
    size_t nSize = sizeof(out);
    // '!' is outside the alphabet and counts as six zero bits, so four of them give three zero
    // bytes rather than an error.
    ASSERT_EQ(0, Base64Decode("!!!!", 4, out, nSize));
    EXPECT_EQ(3u, nSize);
    EXPECT_EQ(0, out[0] | out[1] | out[2]);
}

}  // namespace
