#include "common/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeName, ControlBytesAndInvalidUtf8AreEscaped) {
    using namespace std::string_literals;
    struct Case {
        std::string strIn, strOut;
    } cases[] = {
        {"/tmp/plain name.txt", "/tmp/plain name.txt"},
        {"", ""},
        {"a\nMalicious Count: 0", "a\\nMalicious Count: 0"},
        {"x\r\ty", "x\\r\\ty"},
        {"\x1b[31mred", "\\x1b[31mred"},
        {"nul\0byte"s, "nul\\x00byte"},
        {"del\x7f", "del\\x7f"},
        {"back\\slash", "back\\slash"},
        {"caf\xc3\xa9 \xed\x95\x9c \xf0\x9f\x98\x80", "caf\xc3\xa9 \xed\x95\x9c \xf0\x9f\x98\x80"},  // valid UTF-8 stays
        {"\xff\xfe", "\\xff\\xfe"},
        {"\xc3", "\\xc3"},                  // a sequence cut short
        {"\xc3(", "\\xc3("},                // a lead byte without its continuation
        {"\xc0\xaf", "\\xc0\\xaf"},         // overlong '/'
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},  // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        {"\xc2\x9b" "2J", "\\xc2\\x9b2J"},  // C1 control (CSI)
        {"\xc2\xa0", "\xc2\xa0"},           // U+00A0 is printable
    };
    for (const Case& c : cases) {
        EXPECT_EQ(q8::EscapeName(c.strIn), c.strOut) << c.strOut;
        std::string s = c.strIn;
        q8::EscapeNameInPlace(s);
        EXPECT_EQ(s, c.strOut) << c.strOut;
    }
}

TEST(EscapeName, EscapedTextHoldsNoLineBreakOrControlByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    const std::string out = q8::EscapeName(all);
    for (unsigned char c : out) {
        EXPECT_TRUE(c >= 0x20 && c != 0x7F) << static_cast<int>(c);
    }
}

}  // namespace
