/*
 * Tests the charset code. IsUtf8Text classifies byte strings, and EucKrDecoder and GBKDecoder turn
 * single cells and edge bytes into UTF-8, writing U+FFFD for bytes they cannot map.
 * CCharsetConverter picks a decoder by country number and passes text that already looks like
 * UTF-8 through with -1. The last test runs the generator script in check mode against the
 * committed table source.
 */
#include "daemon/core/charset.h"
#include "daemon/core/tests/fresh_process.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <string>

// posix_spawn below hands the test's own environment to the generator.
extern char** environ;

namespace {

// Turns a literal into std::string, so expressions like U(FFFD) + "z" concatenate strings instead
// of adding to a pointer.
std::string U(const char* utf8) {
    return utf8;
}

// What both decoders write in place of a byte or pair they cannot map, as the expected outputs
// below show.
constexpr const char* FFFD = "\xEF\xBF\xBD";

TEST(Utf8Test, Classification) {
    struct Case {
        std::string text;
        bool utf8;
    };
    const Case cases[] = {
        {"", true},
        {"/home/user/file.txt", true},
        {"/home/\xEA\xB0\x80\xEB\x82\x98.txt", true},   // Korean in UTF-8
        {"\xF0\x9F\x98\x80", true},                      // four bytes
        {"\xFC\x80\x80\x80\x80\x80", true},              // six-byte form is accepted
        {"abc\xEA\xB0", true},                           // cut off by the end
        {"\xB0\xA1", false},                             // EUC-KR
        {"\xD6\xD0\xCE\xC4", false},                     // GBK
        {"\x80", false},
        {"\xFE", false},
        {"\xFF", false},
        {"\xC3\x41", false},                             // continuation missing
        {"\xE0\x80\xC0", false},
    };
    for (const auto& c : cases) {
        // PrintToString shows the bytes escaped, so a failing case can be identified even when its
        // text is not printable.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(c.utf8, IsUtf8Text(c.text));
    }
}

struct DecodeCase {
    const char* name;
    std::string in;
    std::string out;
};

TEST(EucKrDecoder, TableCells) {
    // An unassigned cell inside the grid, or a trail outside 0xA1..0xFE, gives a single U+FFFD for
    // the whole pair. A high byte followed by ASCII or by the end of input is kept instead, as the
    // code point with the byte's own value.
    const DecodeCase cases[] = {
        {"first syllable", "\xB0\xA1", U("\xEA\xB0\x80")},                 // U+AC00
        {"last syllable", "\xC8\xFE", U("\xED\x9E\x9D")},                  // U+D79D
        {"ideographic space", "\xA1\xA1", U("\xE3\x80\x80")},              // U+3000
        {"cyrillic", "\xAC\xF1", U("\xD1\x8F")},                           // U+044F
        {"first hanja", "\xCA\xA1", U("\xE4\xBC\xBD")},                    // U+4F3D
        {"last hanja", "\xFD\xFE", U("\xE8\xA9\xB0")},                     // U+8A70
        {"hangul filler", "\xA4\xD4", U("\xE3\x85\xA4")},                  // U+3164
        {"euro (2002 addition)", "\xA2\xE6", FFFD},
        {"registered (2002 addition)", "\xA2\xE7", FFFD},
        {"empty symbol cell", "\xA2\xE8", FFFD},
        {"trail 0xA0 outside the grid", "\xA1\xA0", FFFD},
        {"trail 0xFF outside the grid", "\xCA\xFF", FFFD},
        {"syllable row, trail 0xA0", "\xB0\xA0", FFFD},
        {"unassigned row", "\xAD\xA1", FFFD},
        {"user row 0xC9", "\xC9\xA1", FFFD},
        {"user row 0xFE", "\xFE\xA1", FFFD},
        {"trail below 0xA0", "\xB0\x90", FFFD},
        {"high byte before ASCII", "\xB0" "A", U("\xC2\xB0" "A")},          // U+00B0 'A'
        {"lone high byte at the end", "ab\xFF", U("ab\xC3\xBF")},          // U+00FF
        {"path", "/data/\xB0\xA1.txt", U("/data/\xEA\xB0\x80.txt")},
    };
    // One decoder is reused for every case, so a byte left over from one input would spoil the
    // next case.
    EucKrDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_TRUE(decoder.Decode(c.in, &out));
        EXPECT_EQ(c.out, out);
    }
}

TEST(GBKDecoder, TableCells) {
    // Unlike EUC-KR, a lone lead byte here becomes U+FFFD. A lead followed by ASCII gives U+FFFD
    // and keeps the ASCII byte, while a 0x7F trail is consumed with its lead.
    const DecodeCase cases[] = {
        {"zhong wen", "\xD6\xD0\xCE\xC4", U("\xE4\xB8\xAD\xE6\x96\x87")},  // U+4E2D U+6587
        {"first GBK/3", "\x81\x40", U("\xE4\xB8\x82")},                    // U+4E02
        {"middle dot", "\xA1\xA4", U("\xC2\xB7")},                         // U+00B7
        {"em dash", "\xA1\xAA", U("\xE2\x80\x94")},                        // U+2014
        {"compatibility ideograph", "\xFE\x4F", U("\xEF\xA8\xA9")},        // U+FA29
        {"0x80 is no lead byte", "a\x80" "Ab", U("a") + FFFD + "Ab"},
        {"trail 0x7F", "\x81\x7F" "z", U(FFFD) + "z"},
        {"user-defined area", "\xAA\xA1", FFFD},
        {"user-defined area high", "\xFE\xFE", FFFD},
        {"lead 0xFF", "\xFF\x41", FFFD},
        {"ASCII after a lead byte is kept", "\xD6/x", U(FFFD) + "/x"},
        {"lone lead byte at the end", "ab\xD6", U("ab") + FFFD},
    };
    GBKDecoder decoder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        ASSERT_TRUE(decoder.Decode(c.in, &out));
        EXPECT_EQ(c.out, out);
    }
    // An empty input makes Decode return false without touching the output, whereas the converter
    // clears its output on a null input.
    std::string out = "untouched";
    EXPECT_FALSE(decoder.Decode("", &out));
    EXPECT_EQ("untouched", out);
}

TEST(CCharsetConverter, ChoosesTheDecoderByCountryAndPassesUtf8) {
    struct Case {
        unsigned country;
        std::string in;
        int result;
        std::string out;
    };
    // ASCII or valid UTF-8, including a sequence cut off at the end, makes ToUtf8 return -1 and
    // copy the input. Anything else is decoded: 86 selects GBK, and every other country shown, 0
    // and 1 included, uses EUC-KR.
    const Case cases[] = {
        {82, "/plain/ascii", -1, "/plain/ascii"},
        {82, "/\xEA\xB0\x80", -1, "/\xEA\xB0\x80"},
        {82, "/cut\xEA\xB0", -1, "/cut\xEA\xB0"},
        {82, "\xB0\xA1", 0, "\xEA\xB0\x80"},
        {0, "\xB0\xA1", 0, "\xEA\xB0\x80"},
        {1, "\xB0\xA1", 0, "\xEA\xB0\x80"},
        {86, "\xD6\xD0\xCE\xC4", 0, "\xE4\xB8\xAD\xE6\x96\x87"},
        {86, "\xB0\xA1", 0, "\xE5\x95\x8A"},  // the same bytes in GBK: U+554A
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.country);
        CCharsetConverter conv(c.country);
        // "stale" shows that ToUtf8 replaces the output rather than appending to it.
        std::string out = "stale";
        EXPECT_EQ(c.result, conv.ToUtf8(c.in.c_str(), out));
        EXPECT_EQ(c.out, out);
    }
    CCharsetConverter conv(82);
    std::string out = "stale";
    EXPECT_EQ(-1, conv.ToUtf8(nullptr, out));
    EXPECT_EQ("", out);
}

// The singleton is made once per process, and another test of this binary
// may have made it already: the first call is tried in a fresh process.
TEST(CCharsetConverterDeathTest, SingletonKeepsItsFirstCountry) {
    q8test::RunInFreshProcess([] {
        // The first call fixes country 86, and a later call asking for 82 gets the same object,
        // which still reports 86.
        CCharsetConverter* first = CCharsetConverter::GetInstance(86);
        EXPECT_EQ(first, CCharsetConverter::GetInstance(82));
        EXPECT_EQ(86u, first->GetCountry());
    });
}

// The committed tables are what the generator makes from Python's codecs.
TEST(CharsetTables, MatchTheirGenerator) {
    // Both paths are built from Q8_SOURCE_DIR, so the check runs on the committed table file
    // itself.
    const std::string script = std::string(Q8_SOURCE_DIR) + "/daemon/core/gen_charset_tables.py";
    const std::string table = std::string(Q8_SOURCE_DIR) + "/daemon/core/charset_tables.cpp";
    const char* argv[] = {"/usr/bin/python3", script.c_str(), "--check", table.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(0, posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ));
    int status = -1;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // Only a normal exit with code 0 passes, so a table mismatch and a crash of the script both
    // fail the test.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
