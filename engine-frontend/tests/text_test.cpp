/*
 * Tests the engine front-end's text helpers by calling them directly with small, hand-picked
 * inputs. Covered are ASCII-only case-insensitive comparison, bounded copies, conversions between
 * the locale, UTF-8 and wide forms, path joining, trimming, bounded searches, loose matching and a
 * few small utilities. The fixture switches the process to the C.UTF-8 locale, so the locale
 * conversions read and write UTF-8. Most bounded helpers return the full result length even when
 * they truncate, so a caller spots truncation by comparing that length with the size it gave.
 * Failed conversions return -1 or an error code and leave the caller's output as it was.
 */
#include "engine-frontend/support/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "engine-frontend/support/codes.h"

namespace oxa {
namespace {

// SetUp asserts that C.UTF-8 exists, so the locale tests never run under a byte-wise locale.
// TearDown resets to "C" and not to the earlier locale.
class TextTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Folds a comparison result to -1, 0 or 1, because the cases only fix the sign.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST_F(TextTest, CompareNoCaseFoldsAsciiOnly) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // Only A to Z fold. '[' (0x5B) and '{' (0x7B) differ by the same 0x20 as a case pair but stay
    // unequal, and so do the bytes 0xC0 and 0xE0 and the bytes 0xDE and 0xFE.
    const Case cases[] = {
        {"abc", "ABD", -1}, {"ABC", "abc", 0},     {"abc", "abc", 0},         {"abcd", "abc", 1},
        {"", "", 0},        {"[", "{", -1},        {"\xC0", "\xE0", -1},      {"a\xC0", "A\xC0", 0},
        {"Zeta", "zet", 1}, {"\xDE", "\xFE", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Sign(Str_CompareNoCase(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    }
    // A pair that differs raw reports the folded difference.
    EXPECT_EQ(Str_CompareNoCase("abc", "ABD"), 'c' - 'd');
    // Only the first n characters count; with n = 0 any two strings are equal.
    EXPECT_EQ(Str_CompareNoCaseN("abcX", "ABCY", 3), 0);
    EXPECT_EQ(Str_CompareNoCaseN("x", "y", 0), 0);
    EXPECT_EQ(WStr_CompareNoCase(L"Path", L"pATH"), 0);
    // The wide form also folds ASCII only, so U+00C0 and U+00E0 stay apart.
    EXPECT_LT(WStr_CompareNoCase(L"\u00C0", L"\u00E0"), 0);
}

TEST_F(TextTest, BoundedCopiesAlwaysTerminate) {
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Returns the source length 6 while writing "abc" and a terminator into 4 bytes; a result of
    // size or more means truncation.
    EXPECT_EQ(Str_CopyBounded(buf, "abcdef", 4), 6);
    EXPECT_STREQ(buf, "abc");
    char untouched[2] = {'q', 'q'};
    // Size 0 writes nothing at all but still returns the source length.
    EXPECT_EQ(Str_CopyBounded(untouched, "abc", 0), 3);
    EXPECT_EQ(untouched[0], 'q');
    EXPECT_EQ(Str_CopyBounded(buf, "ab", 4), 2);
    EXPECT_STREQ(buf, "ab");
    wchar_t wbuf[3];
    EXPECT_EQ(WStr_CopyBounded(wbuf, L"wxyz", 3), 4);
    EXPECT_STREQ(wbuf, L"wx");
}

TEST_F(TextTest, LocaleToWideTerminatesWithinMax) {
    wchar_t dst[8];
    std::wmemset(dst, L'#', 8);
    // With max 3 the output is cut to two characters plus a terminator, and the call returns 3.
    EXPECT_EQ(Locale_ToWide(dst, "abcde", 3), 3);
    EXPECT_EQ(dst[0], L'a');
    EXPECT_EQ(dst[1], L'b');
    EXPECT_EQ(dst[2], L'\0');
    EXPECT_EQ(Locale_ToWide(dst, "abcde", 6), 5);
    EXPECT_EQ(dst[5], L'\0');
    EXPECT_STREQ(dst, L"abcde");
    // A null destination only counts the characters: the five bytes form three.
    EXPECT_EQ(Locale_ToWide(nullptr, "\xC3\xA9t\xC3\xA9", 0), 3);
    // A byte that is not valid UTF-8 fails the conversion with -1.
    EXPECT_EQ(Locale_ToWide(dst, "\xFF", 8), -1);
    char narrow[8];
    EXPECT_EQ(Wide_ToLocale(narrow, L"\u00e9", 8), 2);
    EXPECT_STREQ(narrow, "\xC3\xA9");
}

TEST_F(TextTest, Utf8DecodeChar) {
    struct Case {
        std::vector<unsigned char> bytes;
        int avail;
        int result;
        uint32_t value;
    };
    // The result is the bytes used, -1 for an invalid or overlong form, and -10 when avail is
    // shorter than the lead byte needs. For example, E2 82 AC gives (0x2 << 12) | (0x02 << 6) |
    // 0x2C, which is 0x20AC. Old 5- and 6-byte forms up to 0x7FFFFFFF are accepted, and so are
    // values past 0x10FFFF.
    const Case cases[] = {
        {{0x41}, 1, 1, 0x41},
        {{0xC0, 0x80}, 2, -1, 0},
        {{0xC1, 0xBF}, 2, -1, 0},
        {{0xC2, 0xA9}, 2, 2, 0xA9},
        {{0xE0, 0x80, 0x80}, 3, -1, 0},
        {{0xE0, 0xA0, 0x80}, 3, 3, 0x800},
        {{0xE2, 0x82, 0xAC}, 3, 3, 0x20AC},
        {{0xE2, 0x82}, 2, -10, 0},
        {{0xE2, 0x41, 0xAC}, 3, -1, 0},
        {{0xED, 0xA0, 0x80}, 3, 3, 0xD800},  // surrogates are not rejected
        {{0xF0, 0x8F, 0xBF, 0xBF}, 4, -1, 0},
        {{0xF0, 0x9F, 0x98, 0x80}, 4, 4, 0x1F600},
        {{0xF4, 0x90, 0x80, 0x80}, 4, 4, 0x110000},
        {{0xF8, 0x87, 0x80, 0x80, 0x80}, 5, -1, 0},
        {{0xF8, 0x88, 0x80, 0x80, 0x80}, 5, 5, 0x200000},
        {{0xFC, 0x83, 0x80, 0x80, 0x80, 0x80}, 6, -1, 0},
        {{0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}, 6, 6, 0x7FFFFFFF},
        {{0xFC, 0x84, 0x80}, 3, -10, 0},
        {{0xFE}, 1, -1, 0},
        {{0xFF}, 1, -1, 0},
        {{0x80}, 1, -1, 0},
    };
    for (const auto& c : cases) {
        uint32_t v = 0;
        // The decoded value is checked only on success, because failures make no promise about it.
        EXPECT_EQ(Utf8_DecodeChar(&v, c.bytes.data(), c.avail), c.result) << std::hex << int(c.bytes[0]);
        if (c.result > 0) {
            EXPECT_EQ(v, c.value);
        }
    }
}

TEST_F(TextTest, Utf8EncodeChar) {
    struct Case {
        uint32_t cp;
        int room;
        int result;
        std::vector<unsigned char> bytes;
    };
    // The result is the bytes written, -2 when room is too small (0x20AC needs 3 but has 2), and
    // -3 for values above 0x7FFFFFFF.
    const Case cases[] = {
        {0x41, 1, 1, {0x41}},
        {0x7F, 6, 1, {0x7F}},
        {0x80, 6, 2, {0xC2, 0x80}},
        {0x20AC, 6, 3, {0xE2, 0x82, 0xAC}},
        {0x20AC, 2, -2, {}},
        {0x1F600, 6, 4, {0xF0, 0x9F, 0x98, 0x80}},
        {0x200000, 6, 5, {0xF8, 0x88, 0x80, 0x80, 0x80}},
        {0x7FFFFFFF, 6, 6, {0xFD, 0xBF, 0xBF, 0xBF, 0xBF, 0xBF}},
        {0x80000000, 6, -3, {}},
    };
    for (const auto& c : cases) {
        // Prefilled with 0xEE, so a failure can be seen to write nothing.
        unsigned char out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
        ASSERT_EQ(Utf8_EncodeChar(out, c.cp, c.room), c.result) << std::hex << c.cp;
        if (c.result > 0) {
            EXPECT_EQ(std::vector<unsigned char>(out, out + c.result), c.bytes);
        } else {
            EXPECT_EQ(out[0], 0xEE) << "nothing written on failure";
        }
    }
}

TEST_F(TextTest, Utf8ToWide) {
    wchar_t dst[8];
    // 0x110000 decodes but lies past 0x10FFFF, so it becomes a single '?'.
    EXPECT_EQ(Utf8_ToWide(dst, "\xF4\x90\x80\x80", 8), 1);
    EXPECT_EQ(dst[0], L'?');
    EXPECT_EQ(dst[1], L'\0');
    // A null destination counts wide characters: a, the euro sign and b make 3.
    EXPECT_EQ(Utf8_ToWide(nullptr, "a\xE2\x82\xAC" "b", 0), 3);
    EXPECT_EQ(Utf8_ToWide(dst, "ok\xE2\x82", 8), -1) << "a truncated sequence fails the whole text";
    EXPECT_EQ(Utf8_ToWide(dst, "ok\xC0\x80", 8), -1);
    std::wmemset(dst, L'#', 8);
    // With capacity 2 both slots hold characters and no terminator is written; the caller must
    // check for a result equal to the capacity.
    EXPECT_EQ(Utf8_ToWide(dst, "abcd", 2), 2);
    EXPECT_EQ(dst[1], L'b');
    EXPECT_EQ(dst[2], L'#') << "no terminator when the capacity is used up";
}

TEST_F(TextTest, WideToUtf8) {
    char out[16];
    const wchar_t pair[] = {0xD83D, 0xDE00, 0};
    // The pair combines as ((0xD83D - 0xD800) << 10) + (0xDE00 - 0xDC00) + 0x10000, which is
    // 0x1F600, written in four bytes.
    EXPECT_EQ(Wide_ToUtf8(out, pair, 16), 4);
    EXPECT_EQ(std::string(out), "\xF0\x9F\x98\x80");
    const wchar_t lone[] = {L'a', 0xD83D, 0};
    // A lone high surrogate is written in the three-byte form of its own value, ED A0 BD, after
    // the 'a'.
    EXPECT_EQ(Wide_ToUtf8(out, lone, 16), 4);
    EXPECT_EQ(std::string(out), "a\xED\xA0\xBD");
    const wchar_t negative[] = {static_cast<wchar_t>(0x80000001), 0};
    // A value with the top bit set becomes '?'.
    EXPECT_EQ(Wide_ToUtf8(out, negative, 16), 1);
    EXPECT_STREQ(out, "?");
    EXPECT_EQ(Wide_ToUtf8(nullptr, L"\u20AC\u20AC", 0), 6);
    // A sequence that does not fit whole is not started.
    std::memset(out, '#', sizeof out);
    // After 'a', only two bytes are left, terminator included, so the three-byte euro is left out
    // whole.
    EXPECT_EQ(Wide_ToUtf8(out, L"a\u20AC", 3), 1);
    EXPECT_EQ(out[0], 'a');
    EXPECT_EQ(out[1], '\0');
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(Wide_ToUtf8(out, L"ab", 2), 2);
    EXPECT_EQ(out[2], '#') << "no terminator when the size is used up";
}

TEST_F(TextTest, AllocatingConversions) {
    char* utf8 = nullptr;
    // Under the UTF-8 locale the bytes pass through unchanged; the copy is freed with Mem_Free.
    ASSERT_EQ(Locale_ToUtf8Alloc("gr\xC3\xBC\xC3\x9F", &utf8), kOk);
    EXPECT_STREQ(utf8, "gr\xC3\xBC\xC3\x9F");
    Mem_Free(utf8);
    wchar_t* wide = nullptr;
    ASSERT_EQ(Utf8_ToWideAlloc("\xE2\x82\xAC", &wide), kOk);
    EXPECT_STREQ(wide, L"\u20AC");
    Mem_Free(wide);
    // A non-null sentinel shows that a failed conversion leaves the caller's pointer as it was.
    wide = reinterpret_cast<wchar_t*>(0x1);
    EXPECT_EQ(Utf8_ToWideAlloc("\xC0\x80", &wide), kErrConversion);
    EXPECT_EQ(wide, reinterpret_cast<wchar_t*>(0x1)) << "nothing handed out on failure";
    char* narrow = nullptr;
    EXPECT_EQ(Utf8_ToLocaleAlloc("\xFF", &narrow), kErrConversion);
    EXPECT_EQ(narrow, nullptr);
    EXPECT_EQ(Wide_ToLocaleAlloc(nullptr, &narrow), kErrInvalidArg);
    wchar_t* roomy = nullptr;
    ASSERT_EQ(WStr_DuplicateRoomy(L"dir", &roomy), kOk);
    // The test relies on the roomy copy taking 4096 more characters in place, since WStr_Append is
    // given no size.
    WStr_Append(roomy, std::wstring(4096, L'x').c_str());
    EXPECT_EQ(WStr_Length(roomy), 3 + 4096);
    Mem_Free(roomy);
    EXPECT_EQ(Str_Duplicate(nullptr), nullptr);
    EXPECT_EQ(Locale_ToWideDup("\xFF"), nullptr);
}

TEST_F(TextTest, PathJoin) {
    struct Case {
        const char* dir;
        const char* name;
        int size;
        const char* result;
    };
    // An empty dir yields the name alone, and '/' is added only when dir does not already end in
    // one. The result is cut to size - 1 characters with kOk still returned; for example "/abc"
    // and "def" in 6 give "/abc/".
    const Case cases[] = {
        {"", "x", 16, "x"},          {"/a/", "b", 16, "/a/b"},        {"/a", "b", 16, "/a/b"},
        {"/abc", "def", 6, "/abc/"}, {"/abcdef", "g", 4, "/ab"},     {"/a", "bcdef", 5, "/a/b"},
    };
    for (const auto& c : cases) {
        char dst[32];
        std::memset(dst, '#', sizeof dst);
        ASSERT_EQ(Path_Join(dst, c.size, c.dir, c.name), kOk);
        EXPECT_STREQ(dst, c.result) << c.dir << " + " << c.name << " in " << c.size;
    }
    char dst[8];
    EXPECT_EQ(Path_Join(dst, 8, nullptr, "x"), kErrInvalidArg);
    wchar_t wdst[16];
    ASSERT_EQ(WPath_Join(wdst, 16, L"/a", L"b"), kOk);
    EXPECT_STREQ(wdst, L"/a/b");
}

TEST_F(TextTest, BlanksAndTrimming) {
    char text[] = "ab \r\n";
    // Removes trailing spaces, CR and LF, and returns the new length.
    EXPECT_EQ(Str_TrimRight(text), 2);
    EXPECT_STREQ(text, "ab");
    char blanks[] = "   ";
    EXPECT_EQ(Str_TrimRight(blanks), 0);
    EXPECT_STREQ(blanks, "");
    char counted[] = "key \tvalue";
    // The counted form trims within the first 5 bytes ("key \t") and ends the string at 3.
    EXPECT_EQ(Str_TrimRight(counted, 5), 3);
    EXPECT_STREQ(counted, "key");
    EXPECT_STREQ(Str_SkipBlanks(" \t\r\nx y"), "x y");
    char path[] = "/var/lib/file";
    // Keeps everything up to and including the last '/'; a path with no '/' is left unchanged and
    // gives 0.
    EXPECT_GT(Path_CutToDir(path), 0);
    EXPECT_STREQ(path, "/var/lib/");
    char bare[] = "file";
    EXPECT_EQ(Path_CutToDir(bare), 0);
    EXPECT_STREQ(bare, "file");
}

TEST_F(TextTest, Searches) {
    const char text[] = "Hello World";
    EXPECT_EQ(Str_FindNoCase(text, "WORLD"), text + 6);
    // An empty needle matches at the start of the text.
    EXPECT_EQ(Str_FindNoCase(text, ""), text);
    EXPECT_EQ(Str_FindNoCase(text, "worlds"), nullptr);
    // Bounded searches never read past the given length.
    const char data[] = {'a', 'b', 'C', 'D'};
    // data has no terminator; with length 3 the 'D' lies outside, so "CD" is not found.
    EXPECT_EQ(Str_FindInN(data, 4, "CD"), data + 2);
    EXPECT_EQ(Str_FindInN(data, 3, "CD"), nullptr);
    EXPECT_EQ(Str_FindInNNoCase(data, 4, "bc"), data + 1);
    EXPECT_EQ(Str_FindInN(data, 4, ""), data);
    EXPECT_EQ(Mem_Find(data, 4, "D", 1), data + 3);
    EXPECT_EQ(Mem_Find(data, 4, "x", 0), data);
    // The bound of 2 stops the search before 'c'.
    EXPECT_EQ(Str_FindCharN("abc", 2, 'c'), nullptr);
    EXPECT_NE(Str_FindCharN("abc", 3, 'c'), nullptr);
    EXPECT_EQ(WStr_SpanNot(L"abc,d", L",;"), 3);
    // Each call ends the token by writing a terminator over the separator and moves the cursor
    // past it. After the last token the cursor is null, and any further call returns null.
    wchar_t list[] = L"a,b";
    wchar_t* cursor = list;
    EXPECT_STREQ(WStr_Separate(&cursor, L","), L"a");
    EXPECT_STREQ(WStr_Separate(&cursor, L","), L"b");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_EQ(WStr_Separate(&cursor, L","), nullptr);
}

TEST_F(TextTest, LooseMatching) {
    struct Case {
        const char* text;
        const char* pattern;
        int result;
    };
    // 0 means a match and 1 a mismatch. As the cases show, letters fold; a blank in the pattern
    // needs at least one blank or tab in the text; a newline in the pattern takes trailing blanks
    // and a CR before it; and blanks in the text between pattern letters are passed over.
    const Case cases[] = {
        {"Content-Type", "content-type", 0},
        {"a\tb", "a b", 0},
        {"ab", "a b", 1},
        {"x\r\ny", "x\ny", 0},
        {"x \t\ny", "x\ny", 0},
        {"x z", "x\nz", 1},
        {"k e y", "key", 0},
        {"ke", "key", 1},
        {"kez", "key", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Str_MatchLoose(c.text, Str_Length(c.text), c.pattern), c.result) << c.text << " ~ " << c.pattern;
    }
    const char hay[] = "junk HOST:\tname";
    // Returns where the loose match begins, here "HOST:" at offset 5.
    EXPECT_EQ(Str_FindLoose(hay, Str_Length(hay), "host:"), hay + 5);
    // With bound 7 only "junk HO" is searched, so nothing is found.
    EXPECT_EQ(Str_FindLoose(hay, 7, "host:"), nullptr) << "the bound is kept";
}

TEST_F(TextTest, MutexAndSmallHelpers) {
    Mutex* m = nullptr;
    ASSERT_EQ(Mutex_Create(&m), kOk);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Mutex_Lock(m), kOk);
    EXPECT_EQ(Mutex_Unlock(m), kOk);
    EXPECT_EQ(Mutex_Destroy(m), kOk);

    uint32_t v = 0;
    EXPECT_EQ(Int32_Store(&v, 0xA1B2C3D4), kOk);
    EXPECT_EQ(v, 0xA1B2C3D4u);
    EXPECT_EQ(Int32_Store(nullptr, 1), kErrInvalidArg);
    // Stores 128 into the given slot.
    EXPECT_EQ(Util_GetFixedValue(&v), kOk);
    EXPECT_EQ(v, 128u);
    EXPECT_EQ(Util_NotSupported(), kErrNotSupported);

    // The first field is the id the search compares with.
    STOptionRecord a{1900, 2}, b{1800, 5}, c{1900, 7};
    STOptionRecord* records[] = {&a, &b, nullptr, &c};
    EXPECT_EQ(OptionRecord_Find(records, 1800), &b);
    EXPECT_EQ(OptionRecord_Find(records, 1900), &a) << "the first record with the id wins";
    STOptionRecord* afterNull[] = {&b, nullptr, &c};
    // The scan ends at the first null entry, so c is never reached.
    EXPECT_EQ(OptionRecord_Find(afterNull, 1900), nullptr) << "the search stops at the first NULL";
    EXPECT_EQ(OptionRecord_Find(nullptr, 1900), nullptr);
}

}  // namespace
}  // namespace oxa
