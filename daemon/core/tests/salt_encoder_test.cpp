/*
 * Tests for CSaltEncoder, whose alphabet is the standard base64 set cut into blocks that are each
 * reversed, with the block width chosen by the constructor argument. Encode and Decode use that
 * alphabet with base64's padding and output lengths. Each test checks that decoding the encoded
 * text gives back the input, and that Decode returns false on malformed text.
 */
#include "daemon/core/salt_encoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

const std::string kBase = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

TEST(SaltEncoder, AlphabetIsBaseCutIntoReversedBlocks) {
    std::string reversed = kBase;
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(kBase, CSaltEncoder(64).Alphabet());  // width 1
    EXPECT_EQ(kBase, CSaltEncoder(0 + 64 * 3).Alphabet());
    EXPECT_EQ(reversed, CSaltEncoder(0).Alphabet());
    EXPECT_EQ(reversed, CSaltEncoder(-5).Alphabet());
    EXPECT_EQ(reversed, CSaltEncoder(63).Alphabet());  // width 64
    // Width 3 (n = 2): blocks ABC DEF ... and a last block of one character.
    const std::string a = CSaltEncoder(2).Alphabet();
    // 64 = 21 × 3 + 1, so the last block holds only '/' and is left as it is; indices 60 to 62
    // form the 21st block, "89+", shown reversed.
    EXPECT_EQ("CBAFEDIHG", a.substr(0, 9));
    EXPECT_EQ('/', a.back());
    EXPECT_EQ("+98", a.substr(60, 3));
}

TEST(SaltEncoder, WidthOneIsStandardBase64) {
    const CSaltEncoder enc(64);
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& c : cases) {
        std::string out;
        ASSERT_TRUE(enc.Encode(c.in, out));
        EXPECT_EQ(c.out, out) << c.in;
        std::string back;
        ASSERT_TRUE(enc.Decode(out, back));
        EXPECT_EQ(c.in, back);
    }
}

TEST(SaltEncoder, RoundTripsEveryByteWithTheLogParameter) {
    const CSaltEncoder enc(LOG_ENCODER_PARAMETER);
    std::string all;
    for (int i = 0; i < 256; ++i) {
        all.push_back(static_cast<char>(i));
    }
    // Lengths 250 to 256 hit every remainder modulo 3, so each padding case is covered, and at 256
    // every byte value is included.
    for (size_t len = 250; len <= 256; ++len) {
        const std::string in = all.substr(0, len);
        std::string out, back;
        ASSERT_TRUE(enc.Encode(in, out));
        // Each started group of three bytes gives four characters; 256 bytes give 258 / 3 × 4 =
        // 344.
        EXPECT_EQ((in.size() + 2) / 3 * 4, out.size());
        ASSERT_TRUE(enc.Decode(out, back));
        EXPECT_EQ(in, back);
    }
    std::string one;
    ASSERT_TRUE(enc.Encode("x", one));
    ASSERT_EQ(4u, one.size());
    // One byte fills two characters, and the other two are padding.
    EXPECT_EQ("==", one.substr(2));
}

TEST(SaltEncoder, DecodeRefusesMalformedText) {
    const CSaltEncoder enc(64);
    // Each case fails in its own way: a length that is not a multiple of four, three padding
    // characters, text after padding, padding only, a character outside the alphabet, and a byte
    // above 0x7f.
    for (const char* bad : {"TQ=", "T===", "TQ=A", "TQ==TWFu", "TW!u", "====", "TWF\x80"}) {
        std::string out;
        EXPECT_FALSE(enc.Decode(bad, out)) << bad;
    }
}

}  // namespace
