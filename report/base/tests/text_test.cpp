/*
 * Tests the text helpers: bounded copies and formatting, prefix and suffix search, number parsing,
 * ScanFormat, UTF-8 to UTF-16 conversion, name tables, wildcard matching, version comparison, and
 * ReadKey on a pseudo-terminal. Each test feeds fixed inputs and checks both the returned count or
 * result and the buffer contents, with the edge cases of null, empty, truncated and overflowing
 * input.
 */
#include "report/base/text.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "report/base/string8.h"

namespace {

TEST(Text, BoundedCopies) {
    char buf[4];
    // StrCopy copies at most size-1 characters and returns the count copied. A zero size or a null
    // destination returns -1, and a null source empties the buffer and returns 0.
    EXPECT_EQ(StrCopy(buf, 4, "abcdef"), 3);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(StrCopy(buf, 0, "abc"), -1);
    EXPECT_EQ(StrCopy(nullptr, 4, "abc"), -1);
    EXPECT_EQ(StrCopy(buf, 4, nullptr), 0);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(StrNCopy(buf, 4, "abcdef", 2), 2);
    EXPECT_STREQ(buf, "ab");
    // StrCat appends only what still fits: "ab" plus "xyz" in 4 bytes gives "abx" and returns 3,
    // the resulting length.
    EXPECT_EQ(StrCat(buf, 4, "xyz"), 3);
    EXPECT_STREQ(buf, "abx");
    char16_t w[3];
    EXPECT_EQ(WStrCopy(w, 3, u"hello"), 2);
    EXPECT_EQ(w[0], u'h');
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(WStrLenMax(u"hello", 10), 5);
    // StrLenMax returns 0 when no terminator lies within the limit, unlike StrNLen, which returns
    // the limit itself.
    EXPECT_EQ(StrLenMax("hello", 3), 0);  // no terminator within the limit
    EXPECT_EQ(StrLenMax("hello", 6), 5);
    EXPECT_EQ(StrNLen("hello", 3), 3);
    char small[5];
    // XelFormat truncates "123456" to the four characters that fit before the terminator and
    // returns 4.
    EXPECT_EQ(XelFormat(small, 5, "%d", 123456), 4);
    EXPECT_STREQ(small, "1234");
    EXPECT_EQ(XelFormat(small, 5, nullptr), 0);
}

TEST(Text, PrefixSuffixAndSearch) {
    // StartsWithNoCase returns the text after the prefix, or null. StrSkipPrefix does the same but
    // matches case exactly.
    EXPECT_STREQ(StrStartsWithNoCase("HeLLo world", "hello"), " world");
    EXPECT_EQ(StrStartsWithNoCase("he", "hello"), nullptr);
    EXPECT_STREQ(StrSkipPrefix("hello", "he"), "llo");
    EXPECT_EQ(StrSkipPrefix("hello", "HE"), nullptr);
    EXPECT_TRUE(StrEndsWith("file.log", ".log"));
    EXPECT_FALSE(StrEndsWith("file.LOG", ".log"));
    EXPECT_TRUE(StrEndsWithNoCase("file.LOG", ".log"));
    EXPECT_EQ(StrFindNoCase("abcDEF", "cd"), 2);
    EXPECT_EQ(StrFindNoCase("abc", "x"), -1);
    // The result is the index of the last character found from the set: the backslash at 4.
    EXPECT_EQ(StrFindLastOf("/a/b\\c", "/\\"), 4);
    EXPECT_EQ(WStrFindLastOf(u"a.b.c", u"."), 3);
    EXPECT_TRUE(StrEqualNoCaseN("ABCdef", 3, "abc"));
    // The first three characters must match the whole of the shorter text, so "ab" fails. When
    // both texts end inside the limit ("AB", limit 5), they are equal.
    EXPECT_FALSE(StrEqualNoCaseN("ABCdef", 3, "ab"));
    EXPECT_TRUE(StrEqualNoCaseN("AB", 5, "ab"));
}

TEST(Text, NumberParsers) {
    struct Case {
        const char* text;
        int64_t value;
        int64_t consumed;
    } numbers[] = {
        {" -1,234x", -1234, 7}, {"0x1G", 1, 3},          {"+42", 42, 3},         {"\t 7", 7, 3},
        {" -", 0, 2},           {"abc", 0, 0},           {"0xffffffff", -1, 10}, {"4294967297", 1, 10},
        {"12345678901", 1234567890, 10},                 {"1,", 1, 1},
    };
    // Leading blanks and a sign are skipped, and commas between digits are passed over, so "
    // -1,234x" gives -1234 after 7 characters. A trailing comma with no digit after it is not
    // consumed. Values wrap to 32 bits (0xffffffff gives -1), and decimal input stops after 10
    // digits.
    for (const Case& c : numbers) {
        int64_t used = -1;
        EXPECT_EQ(ParseNumber(c.text, &used), static_cast<int32_t>(c.value)) << c.text;
        EXPECT_EQ(used, c.consumed) << c.text;
    }
    int64_t used = -1;
    EXPECT_EQ(ParseNumber(nullptr, &used), 0);
    EXPECT_EQ(used, 0);
    EXPECT_EQ(ParseHex("ff", &used), 255u);
    EXPECT_EQ(used, 2);
    EXPECT_EQ(ParseHex("0X1aB", &used), 0x1abu);
    // ParseHex reads at most 8 digits, and ParseHex64 at most 16 after the 0x, which is 18
    // characters consumed.
    EXPECT_EQ(ParseHex("123456789", &used), 0x12345678u);
    EXPECT_EQ(used, 8);
    EXPECT_EQ(ParseHex64("0xffffffffffffffff1", &used), UINT64_MAX);
    EXPECT_EQ(used, 18);
    EXPECT_EQ(ParseNumber64("-9223372036854775808", &used), INT64_MIN);
    EXPECT_EQ(ParseNumber64("18446744073709551617", &used), 1);  // wraps
}

TEST(Text, ScanFormat) {
    int32_t a = 0, b = 0;
    EXPECT_EQ(ScanFormat("12:34", -1, "%i:%i", &a, &b), 2);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    // %d converts nothing here, while %i does.
    EXPECT_EQ(ScanFormat("12", -1, "%d", &a), 0);
    EXPECT_EQ(ScanFormat(nullptr, -1, "%i", &a), -1);
    EXPECT_EQ(ScanFormat("1", -1, nullptr), -1);
    char c = 0;
    uint32_t x = 0;
    int16_t w = 0;
    int64_t l = 0;
    uint64_t lx = 0;
    // %w stores into 16 bits, so 70000 wraps, and %% matches a literal percent sign.
    EXPECT_EQ(ScanFormat("q ff 70000 -5 0x10 50%", -1, "%c %x %w %l %lx %i%%", &c, &x, &w, &l, &lx, &a), 6);
    EXPECT_EQ(c, 'q');
    EXPECT_EQ(x, 0xffu);
    EXPECT_EQ(w, static_cast<int16_t>(70000));
    EXPECT_EQ(l, -5);
    EXPECT_EQ(lx, 0x10u);
    EXPECT_EQ(a, 50);
    // the length bounds the scan even without a terminator there
    EXPECT_EQ(ScanFormat("123456", 2, "%i", &a), 1);
    EXPECT_EQ(a, 12);
    // Scanning stops at the first field that fails to convert, and the count so far is returned.
    EXPECT_EQ(ScanFormat("1:x", -1, "%i:%i", &a, &b), 1);
}

TEST(Text, Utf8ToUtf16) {
    char16_t out[8];
    EXPECT_EQ(Utf8ToUtf16(out, 8, "\xF0\x9F\x98\x80", -1), 2);
    EXPECT_EQ(out[0], 0xD83D);
    EXPECT_EQ(out[1], 0xDE00);
    EXPECT_EQ(out[2], 0);
    struct Case {
        const char* in;
        int64_t bytes;
        std::u16string out;
    } cases[] = {
        {"A\xC3\xA9", -1, u"A\u00e9"},
        {"\xE2\x82\xAC", -1, u"\u20ac"},
        {"\xED\xA0\x80", -1, u"\ufffd\ufffd\ufffd"},  // surrogate: lead byte only, then two stray bytes
        {"\xC3", -1, u"\ufffd"},
        {"\xFF" "a", -1, u"\ufffda"},
        {"abc", 2, u"ab"},
        {"", -1, u""},
    };
    for (const Case& c : cases) {
        // The count excludes the terminator. A four-byte sequence becomes a surrogate pair, and
        // each invalid or unfinished byte becomes one U+FFFD. A byte count limits the input read.
        EXPECT_EQ(Utf8ToUtf16(out, 8, c.in, c.bytes), static_cast<int64_t>(c.out.size()));
        EXPECT_EQ(std::u16string(out), c.out);
    }
    // Only the terminator still fits: decoding stops.
    char16_t two[2];
    EXPECT_EQ(Utf8ToUtf16(two, 2, "abc", -1), 1);
    EXPECT_EQ(Utf8ToUtf16(two, 2, "\xF0\x9F\x98\x80", -1), 0);  // a pair does not fit
    EXPECT_EQ(Utf8ToUtf16(nullptr, 2, "a", -1), -1);
    // A byte count of 2^31 is refused with -1, and the output is still set to an empty string.
    EXPECT_EQ(Utf8ToUtf16(out, 8, "a", int64_t{1} << 31), -1);
    EXPECT_EQ(out[0], 0);
}

const XelNameValue kTable[] = {{"A", 1}, {"B", 2}, {"C", 4}, {nullptr, 0}};
// Tables end at the entry with a null name. The empty-name entry's bit is left out of formatted
// flags, so 0x11 gives only "X".
const XelNameValue kSilent[] = {{"", 0x10}, {"X", 1}, {nullptr, 0}};

TEST(Text, NameTables) {
    CXelString8 s;
    EXPECT_STREQ(LookupNameByValue(s, 2, kTable), "B");
    // An unknown value is formatted as "[9]" by default, or with the given format.
    EXPECT_STREQ(LookupNameByValue(s, 9, kTable), "[9]");
    EXPECT_STREQ(LookupNameByValue(s, 9, kTable, "<%lx>"), "<9>");
    EXPECT_EQ(LookupValueByName("c", kTable, 99), 4u);
    EXPECT_EQ(LookupValueByName("z", kTable, 99), 99u);
    EXPECT_STREQ(FormatFlagNames(s, 0x5, kTable), "A,C");
    // Bits with no name are written in hex, and a zero value gives an empty string.
    EXPECT_STREQ(FormatFlagNames(s, 0x9, kTable), "A,0x8");
    EXPECT_STREQ(FormatFlagNames(s, 0x7, kTable, "|"), "A|B|C");
    EXPECT_STREQ(FormatFlagNames(s, 0x11, kSilent), "X");
    EXPECT_STREQ(FormatFlagNames(s, 0, kTable), "");
}

TEST(Text, Wildcards) {
    struct Case {
        const char* name;
        const char* pattern;
        bool match;
    } cases[] = {
        {"Report.LOG", "*.log", true}, {"abc", "a?c", true},   {"ab", "a?c", false},   {"abc", "a**", true},
        {"abc", "*", true},            {"", "*", true},        {"", "?", false},       {"aXbXc", "a*b*c", true},
        {"aXbXd", "a*b*c", false},     {"abcbc", "*bc", true}, {"x.tar.gz", "*.?z", true},
    };
    // Matching ignores case. '*' may match nothing and backtracks ("abcbc" against "*bc"), while
    // '?' needs exactly one character.
    for (const Case& c : cases) {
        EXPECT_EQ(WildcardMatch(c.name, c.pattern), c.match) << c.name << " ~ " << c.pattern;
    }
    EXPECT_FALSE(WildcardMatch(nullptr, "*"));
    EXPECT_FALSE(WildcardMatch("a", nullptr));
}

TEST(Text, Versions) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"3.10.0.1160", "3.10.0.957", 1}, {"1.2", "1.2.0", 0}, {"1.2", "1.10", -1},
        {"v2", "0.2", 0},  // a first run that is not at the start reads as 0
        {"5.4.0-150-generic", "5.4.0.149", 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
    uint32_t parts[4];
    ParseVersion("7.9.2009", parts);
    // ParseVersion fills all four parts, so "7.9.2009" is 7, 9, 2009, 0.
    EXPECT_EQ(CompareVersionParts(parts, 7, 9, 2009, 0), 0);
    EXPECT_EQ(CompareVersionParts(parts, 7, 10, 0, 0), -1);
}

TEST(Text, ReadKeyOverPseudoTerminal) {
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    q8::UniqueFd m(master), s(slave);
    // Stdin is saved and then replaced by the pseudo-terminal's slave side, so ReadKey reads what
    // is written to the master.
    q8::UniqueFd savedStdin(dup(STDIN_FILENO));
    ASSERT_TRUE(savedStdin.valid());
    ASSERT_EQ(dup2(slave, STDIN_FILENO), STDIN_FILENO);
    termios before{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);
    // In canonical mode the key alone (no line end) would never be delivered.
    ASSERT_EQ(write(master, "k", 1), 1);
    int key = ReadKey();
    termios after{};
    ASSERT_EQ(tcgetattr(STDIN_FILENO, &after), 0);
    ASSERT_EQ(dup2(savedStdin.get(), STDIN_FILENO), STDIN_FILENO);
    EXPECT_EQ(key, 'k');
    // ReadKey turns canonical mode off only while it reads, then restores the local flags exactly.
    EXPECT_EQ(after.c_lflag, before.c_lflag);  // settings restored
}

}  // namespace
