/*
 * Exercises the reference-counted string type: copies that share until written, a shared empty
 * text, buffers sized from pools, formatting of sizes, radixes, hex and printf text, escaping,
 * path joining, extraction, trimming, replacing, appending and Base64. One test drives the pool
 * chain directly.
 */
#include "report/base/string8.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/mem_manager.h"
#include "report/base/memory.h"

namespace {

TEST(String8, CopyOnWriteLeavesTheSourceAlone) {
    CXelString8 a("hello");
    CXelString8 b(a);
    // The copy shares the same text with a count of 2 until one side writes.
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.GetRefCount(), 2);
    b.Append(" world");
    EXPECT_STREQ(a.c_str(), "hello");
    EXPECT_STREQ(b.c_str(), "hello world");
    EXPECT_EQ(a.GetRefCount(), 1);
    EXPECT_EQ(b.GetRefCount(), 1);
}

TEST(String8, SharedEmptyTextIsNeverWritten) {
    CXelString8 fresh;
    EXPECT_TRUE(fresh.IsEmpty());
    EXPECT_EQ(fresh.GetLength(), 0);
    // The empty text shared by fresh strings carries a count of 0, and a zero-length result or
    // Empty() points back to it.
    EXPECT_EQ(fresh.GetRefCount(), 0);
    const char* shared = fresh.c_str();
    CXelString8 other;
    EXPECT_EQ(other.c_str(), shared);
    other.Append("x");
    EXPECT_NE(other.c_str(), shared);
    EXPECT_STREQ(shared, "");
    EXPECT_EQ(CXelString8().GetLength(), 0);
    // a result of length 0 is the shared text again
    EXPECT_EQ(CXelString8("", int64_t{0}).c_str(), shared);
    other.Empty();
    EXPECT_EQ(other.c_str(), shared);
}

TEST(String8, BufferPoolsByRequestedSize) {
    CXelString8 s;
    // 119 characters plus 9 bytes fill a 128-byte pool slot exactly; 120 would need 129, so that
    // request lands in the 256 slot.
    char* p = s.GetBuffer(119);
    memset(p, 'a', 119);
    p[119] = '\0';
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), 119);
    EXPECT_EQ(s.GetCapacity(), 128);
    CXelString8 t;
    t.GetBuffer(120);
    t.ReleaseBuffer(0);
    EXPECT_EQ(t.GetCapacity(), 256);
    CXelString8 big;
    big.GetBuffer(2000);
    big.ReleaseBuffer(0);
    EXPECT_EQ(big.GetCapacity(), 2016);  // 2009 rounded up to 8, from the heap
}

TEST(String8, ReleaseBufferWithoutTerminatorRecordsZero) {
    CXelString8 s;
    char* p = s.GetBuffer(119);
    memset(p, 'a', 128 - 8);  // fills the whole room, terminator included
    // Without a terminator inside the 120-byte room the length is recorded as 0.
    s.ReleaseBuffer(-1);
    EXPECT_EQ(s.GetLength(), 0);
    s.GetBuffer(10);
    s.ReleaseBuffer(500);  // cut to capacity - 9
    EXPECT_EQ(s.GetLength(), 119);
}

TEST(String8, PoolChainHandsOutLowestAddressFirstAndReuses) {
    CMemChain chain;
    // Elements of 152 bytes give 26 per block; a size too big for one block still gets one per
    // block.
    chain.Configure(152);
    EXPECT_EQ(chain.GetElementsPerBlock(), 26);
    char* a = static_cast<char*>(chain.Allocate());
    char* b = static_cast<char*>(chain.Allocate());
    // Fresh elements come out at rising addresses, one element apart, and a released one is handed
    // out again before a second block is made.
    EXPECT_EQ(b - a, 152);
    chain.Release(a);
    EXPECT_EQ(chain.Allocate(), a);
    EXPECT_EQ(chain.GetBlockCount(), 1);
    chain.Configure(5000);  // larger than a block: one element per block
    EXPECT_EQ(chain.GetElementsPerBlock(), 1);
}

TEST(String8, FormatSizeTable) {
    struct Case {
        int64_t value;
        int decimals;
        unsigned flags;
        const char* text;
    } cases[] = {
        {1000, -1, 0, "1,000bytes"},
        {512, -1, 0, "512bytes"},
        {1536, -1, 0, "1.50KB"},
        {1048575, -1, 0, "1,023KB"},
        {1048575, -1, 0x10, "1MB"},
        {5, -1, 2, "0.00MB"},
        {1048575, -1, 0x40, "1023KB"},
        {10 * 1024 + 512, -1, 0, "10.5KB"},
        {1025, 0, 0x20, "2KB"},
        {1024, 0, 0x20, "1KB"},
        {INT64_MAX, -1, 0, "7.99EB"},
        {-1, -1, 0, ""},
        {3LL * 1024 * 1024 * 1024, 5, 0, "3.00GB"},
    };
    // Without flags, values under 1024 print in bytes with separators; larger ones scale by 1024
    // to three significant digits, cut rather than rounded, so 1048575 gives 1,023KB and INT64_MAX
    // 7.99EB; a negative value prints nothing.
    for (const Case& c : cases) {
        CXelString8 s;
        s.FormatSize(c.value, c.decimals, c.flags);
        EXPECT_STREQ(s.c_str(), c.text) << c.value << " " << c.decimals << " " << c.flags;
    }
}

TEST(String8, InsertThousandsSeparators) {
    struct Case {
        const char* in;
        int64_t from;
        const char* out;
    } cases[] = {
        {"1234567", 0, "1,234,567"}, {" -1234", 0, " -1,234"}, {"123", 0, "123"},
        {"x=100000 B", 2, "x=100,000 B"}, {"1000", 0, "1,000"},
    };
    for (const Case& c : cases) {
        CXelString8 s(c.in);
        // Commas go into the digits at or after the start index, past any sign, every three digits
        // from the right.
        s.InsertThousandsSeparators(c.from);
        EXPECT_STREQ(s.c_str(), c.out);
    }
}

TEST(String8, FormatRadixAndHex) {
    CXelString8 s;
    // The value is zero-padded to the width and only the lowest width digits are kept; width 0
    // uses as many as needed, and a radix above 36 fails and empties the string.
    EXPECT_TRUE(s.FormatRadix(35, 4, 36));
    EXPECT_STREQ(s.c_str(), "000z");
    EXPECT_TRUE(s.FormatRadix(0x12345, 2, 16));
    EXPECT_STREQ(s.c_str(), "45");  // higher digits dropped
    EXPECT_TRUE(s.FormatRadix(5, 0, 2));
    EXPECT_STREQ(s.c_str(), "101");
    EXPECT_FALSE(s.FormatRadix(5, 0, 37));
    EXPECT_TRUE(s.IsEmpty());
    const unsigned char bytes[] = {0x00, 0xab, 0x7f};
    s.FormatHex(bytes, 3, ":");
    EXPECT_STREQ(s.c_str(), "00:ab:7f");
    s.FormatHex(bytes, 3);
    EXPECT_STREQ(s.c_str(), "00ab7f");
}

TEST(String8, FormatGrowsAndMayUseItsOwnText) {
    CXelString8 s;
    std::string longText(5000, 'q');
    // Format grows to fit 5002 characters and can take the string's own text as an argument.
    EXPECT_TRUE(s.Format("%s-%d", longText.c_str(), 7));
    EXPECT_EQ(s.GetLength(), 5002);
    s.Assign("abc");
    s.Format("%s%s", s.c_str(), s.c_str());
    EXPECT_STREQ(s.c_str(), "abcabc");
}

TEST(String8, EscapeAndUnescape) {
    CXelString8 s("a\\x41\\101\\q");
    // \x reads hex digits, octal reads up to three digits but stops before the value would pass
    // 255 ("\401" is "\40" then "1"), an unknown escape keeps its letter and a lone trailing
    // backslash is dropped.
    s.Unescape();
    EXPECT_STREQ(s.c_str(), "aAAq");
    CXelString8 t("tab\there\nand %");
    // Tab and line feed become %t and %n and a '%' is doubled; the return counts the three escapes
    // made.
    EXPECT_EQ(t.Escape('%'), 3);
    EXPECT_STREQ(t.c_str(), "tab%there%nand %%");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"end\\", "end"}, {"\\401", " 1"}, {"\\x4g", "\x04g"}, {"\\t\\v", "\t\v"}, {"plain", "plain"},
    };
    for (const Case& c : cases) {
        CXelString8 u(c.in);
        u.Unescape();
        EXPECT_STREQ(u.c_str(), c.out) << c.in;
    }
}

TEST(String8, Paths) {
    struct Case {
        const char* base;
        const char* component;
        const char* out;
    } cases[] = {
        {"/usr", "lib", "/usr/lib"}, {"/usr/", "/lib", "/usr/lib"}, {"", "/lib", "/lib"},
        {"/usr", "//", "/usr"},     {"c:\\x", "y", "c:\\x/y"},    {"a\\", "\\b", "a\\b"},
    };
    for (const Case& c : cases) {
        CXelString8 s(c.base);
        // A single '/' joins the parts; separators already at the seam, slash or backslash, are
        // not doubled, and a component of only slashes adds nothing.
        s.AppendPath(c.component);
        EXPECT_STREQ(s.c_str(), c.out) << c.base << " + " << c.component;
    }
    struct Remove {
        const char* in;
        const char* out;
    } removes[] = {
        {"/usr/lib/", "/usr"}, {"/usr/lib//x", "/usr/lib"}, {"name", ""}, {"\\\\server\\share", "\\\\server"},
        {"\\\\server", "\\\\"},
    };
    for (const Remove& r : removes) {
        CXelString8 s(r.in);
        // Trailing separators go, then the last name and the separators before it; a leading
        // double backslash is kept.
        s.RemoveFileName();
        EXPECT_STREQ(s.c_str(), r.out) << r.in;
    }
}

TEST(String8, ExtractionSearchAndTokens) {
    CXelString8 s("hello world");
    // Asking for at least the whole text returns a string sharing it; negative and out-of-range
    // counts give empty results.
    EXPECT_EQ(s.Left(100).c_str(), s.c_str());  // whole text shares
    EXPECT_STREQ(s.Left(-3).c_str(), "");
    EXPECT_STREQ(s.Right(5).c_str(), "world");
    EXPECT_STREQ(s.Mid(6).c_str(), "world");
    EXPECT_STREQ(s.Mid(4, 3).c_str(), "o w");
    EXPECT_STREQ(s.Mid(50, 3).c_str(), "");
    EXPECT_EQ(s.Find('o'), 4);
    EXPECT_EQ(s.Find('o', 5), 7);
    EXPECT_EQ(s.Find('o', 11), -1);
    EXPECT_EQ(s.FindOneOf("wr"), 6);
    EXPECT_EQ(s.ReverseFind('l'), 9);
    CXelString8 tok;
    // TakeUntil copies the text before the delimiter and returns the rest after it, or nullptr
    // when there is none, the token then being the whole input; null input empties the token.
    const char* rest = tok.TakeUntil("a:b", ':');
    EXPECT_STREQ(tok.c_str(), "a");
    EXPECT_STREQ(rest, "b");
    EXPECT_EQ(tok.TakeUntil("b", ':'), nullptr);
    EXPECT_STREQ(tok.c_str(), "b");
    rest = tok.TakeUntilAny("k=v;x", "=;");
    EXPECT_STREQ(tok.c_str(), "k");
    EXPECT_STREQ(rest, "v;x");
    EXPECT_EQ(tok.TakeUntil(nullptr, ':'), nullptr);
    EXPECT_TRUE(tok.IsEmpty());
}

TEST(String8, TrimInsertReplaceCompare) {
    CXelString8 s("  \tabc \n");
    s.TrimLeft();
    s.TrimRight();
    EXPECT_STREQ(s.c_str(), "abc");
    CXelString8 same(s);
    s.TrimLeftChar('x');  // nothing removed: still shared
    EXPECT_EQ(s.c_str(), same.c_str());
    CXelString8 t("--==a==");
    t.TrimLeftChars("-=");
    t.TrimRightChar('=');
    EXPECT_STREQ(t.c_str(), "a");
    t.Insert(0, "<");
    // A negative index appends at the end; inserting a NUL character changes nothing.
    t.Insert(-5, ">");
    t.InsertChars(1, '.', 2);
    t.InsertChar(0, '\0');
    EXPECT_STREQ(t.c_str(), "<..a>");
    CXelString8 r("One one ONE two");
    // Matching ignores case; a longer replacement grows the text, and an empty pattern replaces
    // nothing.
    EXPECT_EQ(r.Replace("one", "1"), 3);
    EXPECT_STREQ(r.c_str(), "1 1 1 two");
    EXPECT_EQ(r.Replace("1", "eleven"), 3);
    EXPECT_STREQ(r.c_str(), "eleven eleven eleven two");
    EXPECT_EQ(r.Replace("", "x"), 0);
    // A null argument sorts before any string; Compare is case-sensitive, with upper case first.
    EXPECT_EQ(r.Compare(nullptr), 1);
    EXPECT_EQ(CXelString8("abc").CompareNoCase("ABC"), 0);
    EXPECT_LT(CXelString8("ABC").Compare("abc"), 0);
}

TEST(String8, AppendVariants) {
    CXelString8 s;
    // With no separator given a comma is used, and none goes before the first piece.
    s.AppendWithSeparator("a");
    s.AppendWithSeparator("b");
    s.AppendFormatWithSeparator(";", "%d", 3);
    EXPECT_STREQ(s.c_str(), "a,b;3");
    s.Append(s);
    EXPECT_STREQ(s.c_str(), "a,b;3a,b;3");
    // The source lies in the buffer being grown, yet the bytes come through intact.
    s.AppendBytes(s.c_str() + 1, 2);  // from its own buffer
    EXPECT_STREQ(s.c_str(), "a,b;3a,b;3,b");
    CXelString8 n;
    n.AssignBytes("a\0b", 3);
    EXPECT_EQ(n.GetLength(), 3);
    n.AssignMax("abcdef", 2);
    EXPECT_STREQ(n.c_str(), "ab");
    EXPECT_STREQ(("x" + CXelString8("y") + 'z').c_str(), "xyz");
    EXPECT_STREQ(('<' + CXelString8("y")).c_str(), "<y");
    CXelString8 joined("ab", "cd");
    EXPECT_STREQ(joined.c_str(), "abcd");
    CXelString8 setAt(joined);
    setAt.SetAt(0, 'X');
    // An index past the end is ignored, and the write does not reach the copy it was shared with.
    setAt.SetAt(10, 'Y');
    EXPECT_STREQ(setAt.c_str(), "Xbcd");
    EXPECT_STREQ(joined.c_str(), "abcd");
}

TEST(String8, Base64RoundTripAndVariants) {
    CXelString8 s;
    // Standard alphabet with '=' padding; a null input gives an empty string.
    s.Base64Encode("foobar", 6);
    EXPECT_STREQ(s.c_str(), "Zm9vYmFy");
    s.Base64Encode("fo", 2);
    EXPECT_STREQ(s.c_str(), "Zm8=");
    s.Base64Encode(nullptr, 3);
    EXPECT_TRUE(s.IsEmpty());
    struct Case {
        const char* in;
        const char* out;
        uint64_t size;
    } cases[] = {
        {"Zm9vYmFy", "foobar", 6}, {"Zm8=", "fo", 2}, {"Zg==", "f", 1}, {"Zm9vY", "foo", 3},
        {"-_.,", "\xfb\xff\xbf", 3},
    };
    for (const Case& c : cases) {
        CXelMemory m;
        // Decoding accepts missing padding, drops a lone final character ("Zm9vY" is 3 bytes), and
        // takes '-' as 62 and '_', '.' and ',' as 63.
        EXPECT_EQ(CXelString8::Base64Decode(c.in, -1, m), c.size) << c.in;
        ASSERT_EQ(m.GetSize(), c.size);
        EXPECT_EQ(memcmp(m.GetData(), c.out, c.size), 0) << c.in;
    }
}

}  // namespace
