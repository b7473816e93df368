#include "common/escape.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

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
        {"back\\slash", "back\\\\slash"},  // the escape character itself
        {"a\\nb", "a\\\\nb"},             // not the text of a line break
        {"\xe2\x80\xaegpj.exe", "\\xe2\\x80\\xaegpj.exe"},  // U+202E right-to-left override
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
         "\\xe2\\x80\\xaa\\xe2\\x80\\xab\\xe2\\x80\\xac\\xe2\\x80\\xad"},  // U+202A-U+202D
        {"\xe2\x81\xa6x\xe2\x81\xa9", "\\xe2\\x81\\xa6x\\xe2\\x81\\xa9"},  // isolates U+2066, U+2069
        {"\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c", "\\xe2\\x80\\x8e\\xe2\\x80\\x8f\\xd8\\x9c"},  // LRM, RLM, ALM
        {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5"},  // neighbours stay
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

// Reads an escaped text back; false when it is not one EscapeName could
// have written.
bool Unescape(std::string_view s, std::string& out) {
    out.clear();
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\') {
            out += s[i];
            continue;
        }
        if (++i == s.size()) return false;
        switch (s[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'x': {
                if (i + 2 >= s.size()) return false;
                const std::string hex(s.substr(i + 1, 2));
                if (hex.size() != 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
                out += static_cast<char>(std::stoi(hex, nullptr, 16));
                i += 2;
                break;
            }
            default: return false;
        }
    }
    return true;
}

// Every name has one text and every text one name: a log line never names a
// file that is not the one acted on, whatever bytes either name holds.
TEST(EscapeName, EveryNameHasItsOwnTextAndReadsBack) {
    using namespace std::string_literals;
    std::vector<std::string> names = {
        "a\nb", "a\\nb", "a\\\\nb", "a\\x0ab", "a\x0a"s, "\\", "\\\\", "\\x", "x\\",
        "\xe2\x80\xae", "\\xe2\\x80\\xae", "\xe2\x80\xae" "fdp.sh", "hs.pdf\xe2\x80\xae",
        "\0"s, "\\x00", "\xc2\x9b", "\\xc2\\x9b", "caf\xc3\xa9", "caf\\xc3\\xa9",
    };
    // Every name of one and two bytes, and three-byte ones around the escapes.
    for (int a = 0; a < 256; ++a) {
        names.emplace_back(1, static_cast<char>(a));
        for (int b = 0; b < 256; ++b) names.push_back(std::string{static_cast<char>(a), static_cast<char>(b)});
    }
    for (const char* lead : {"\\", "\xe2", "\xc2", "\xd8"}) {
        for (int b = 0x80; b < 0xC0; ++b) {
            for (int c : {0x5c, 0x78, 0x8e, 0x9c, 0xa6, 0xae, 0xaf}) {
                names.push_back(std::string(lead) + static_cast<char>(b) + static_cast<char>(c));
            }
        }
    }
    std::map<std::string, std::string> seen;
    for (const std::string& name : names) {
        const std::string text = q8::EscapeName(name);
        std::string back;
        ASSERT_TRUE(Unescape(text, back)) << text;
        EXPECT_EQ(back, name) << text;
        const auto [it, bNew] = seen.emplace(text, name);
        EXPECT_TRUE(bNew || it->second == name) << "two names log as " << text;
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
