/*
 * Tests CXelTextFile's token reader, byte-order-mark handling, seeking and line skipping, and
 * CXelIniFile's section and key lookup. Tokens opens a file and reads tokens, recording each
 * token's text and return code until XEL_TOKEN_END. The INI test reads one file through many
 * lookups, then uses Reopen to switch to another.
 */
#include "report/base/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/base/tests/test_util.h"

namespace {

using xeltest::TempDir;
using xeltest::Thrown;

// Pairs a token's text with its return code, so a whole read sequence can be compared in one
// EXPECT_EQ.
struct Token {
    std::string text;
    int rc;
    bool operator==(const Token& o) const { return text == o.text && rc == o.rc; }
};

std::vector<Token> Tokens(const std::string& path, char delimiter) {
    CXelTextFile f;
    f.Open(path.c_str(), delimiter, 0);
    std::vector<Token> out;
    CXelString8 s;
    // The cap of 20 ends the loop even if XEL_TOKEN_END never comes.
    for (int i = 0; i < 20; ++i) {
        int rc = f.ReadToken(s);
        out.push_back({s.c_str(), rc});
        if (rc == XEL_TOKEN_END) break;
    }
    return out;
}

// A token ended by the delimiter returns 3, one ended by a line end returns 2, and the end of the
// file returns 1 (XEL_TOKEN_END). A final line end is followed by one more empty token with 1. CR
// LF, a lone CR and LF each end one line, an empty line gives an empty token with 2, and a NUL
// byte also ends a line.
TEST(TextFile, TokensAndLineEnds) {
    TempDir dir;
    EXPECT_EQ(Tokens(dir.write("a", "root:x:0\n"), ':'),
              (std::vector<Token>{{"root", 3}, {"x", 3}, {"0", 2}, {"", 1}}));
    EXPECT_EQ(Tokens(dir.write("b", "root:x:0"), ':'), (std::vector<Token>{{"root", 3}, {"x", 3}, {"0", 1}}));
    EXPECT_EQ(Tokens(dir.write("c", "one\r\ntwo\rthree\n\nfour"), 0),
              (std::vector<Token>{{"one", 2}, {"two", 2}, {"three", 2}, {"", 2}, {"four", 1}}));
    EXPECT_EQ(Tokens(dir.write("d", std::string("a\0b", 3)), 0), (std::vector<Token>{{"a", 2}, {"b", 1}}));
}

TEST(TextFile, ByteOrderMarks) {
    TempDir dir;
    CXelTextFile f;
    // With code page 65001 the three-byte mark is skipped: a file holding only the mark has size
    // 0, and its code page reads back as 0.
    f.Open(dir.write("bom", "\xEF\xBB\xBF").c_str(), 0, 65001);
    EXPECT_EQ(f.GetSize(), 0);
    EXPECT_EQ(f.GetCodePage(), 0);
    f.Open(dir.write("bomtext", "\xEF\xBB\xBFhi").c_str(), 0, 65001);
    CXelString8 s;
    EXPECT_EQ(f.ReadToken(s), XEL_TOKEN_END);
    EXPECT_STREQ(s.c_str(), "hi");
    // A little-endian UTF-16 mark throws 5020, while the big-endian mark is kept as plain bytes,
    // so the size stays 3.
    EXPECT_EQ(Thrown([&] { f.Open(dir.write("utf16", "\xFF\xFEh\0").c_str(), 0, 0); }), "Err=5020");
    f.Open(dir.write("be", "\xFE\xFFx").c_str(), 0, 0);  // big-endian mark: plain text
    EXPECT_EQ(f.GetSize(), 3);
    f.Open(dir.write("empty", "").c_str(), 0, 7);
    EXPECT_EQ(f.ReadToken(s), XEL_TOKEN_END);
    EXPECT_EQ(f.SkipLine(), XEL_TOKEN_END);
    CXelString8 all;
    f.ReadAll(all, dir.write("text", "l1\nl2").c_str(), 0);
    EXPECT_STREQ(all.c_str(), "l1\nl2");
    EXPECT_EQ(Thrown([&] { f.ReadAll(all, dir.file("utf16").c_str(), 0); }), "Err=5020");
    // ReadAll with code page 1252 throws 5020, and a missing file throws 2c1.0x2.
    EXPECT_EQ(Thrown([&] { f.ReadAll(all, dir.write("plain", "x").c_str(), 1252); }), "Err=5020");
    EXPECT_EQ(Thrown([&] { f.ReadAll(all, dir.file("missing").c_str(), 0); }), "Err=2c1.0x2");
}

TEST(TextFile, SeekAndSkip) {
    TempDir dir;
    CXelTextFile f;
    f.Open(dir.write("s", "abc\ndef").c_str(), 0, 0);
    struct Case {
        int64_t offset;
        int origin;
        bool ok;
        int64_t at;
    } cases[] = {
        {0, 0, true, 0},  {6, 0, true, 6},   {7, 0, false, 6}, {-1, 0, false, 6}, {1, 1, true, 7},
        {1, 1, false, 7}, {-7, 1, true, 0},  {-1, 1, false, 0}, {-7, 2, true, 0}, {0, 2, true, 7},
        {-8, 2, false, 7}, {1, 2, false, 7}, {0, 5, false, 7},
    };
    // Origin 0 counts from the start, 1 from the current offset and 2 from the end of the 7-byte
    // file. A target outside 0..7, or an unknown origin such as 5, fails and leaves the offset
    // where it was. For example, seeking 7 from the start while at 6 fails and stays at 6.
    for (const Case& c : cases) {
        EXPECT_EQ(f.Seek(c.offset, c.origin), c.ok) << c.offset << "/" << c.origin;
        EXPECT_EQ(f.GetOffset(), c.at) << c.offset << "/" << c.origin;
    }
    f.Seek(0, 0);
    // SkipLine moves past "abc\n" to offset 4, and the next call reaches the end.
    EXPECT_EQ(f.SkipLine(), XEL_TOKEN_LINE);
    EXPECT_EQ(f.GetOffset(), 4);
    EXPECT_EQ(f.SkipLine(), XEL_TOKEN_END);
}

TEST(IniFile, Lookup) {
    TempDir dir;
    std::string path = dir.write("conf.ini",
                                 "; top comment\r\n"
                                 "[ Main ]\r\n"
                                 "; Path=/y\r\n"
                                 "  Path = /opt/x  \r\n"
                                 "Count=0x10\r\n"
                                 "Big=-1,234,567,890,123\r\n"
                                 "PathLong=nope\r\n"
                                 "[Next] ; trailing comment\n"
                                 "Only=here\n"
                                 "Quoted=\"a;b\"\n"
                                 "[Last]");
    // Section and key names match without regard to case, and spaces around them and around values
    // are trimmed. Comment lines are skipped, and a key must match whole, so PathLong is not Path.
    // A quoted value keeps its quotes, and a ';' inside them is not a comment. A missing key gives
    // "" or 0.
    CXelIniFile ini(path.c_str());
    CXelString8 v;
    EXPECT_STREQ(ini.GetValue(v, "main", "path"), "/opt/x");
    EXPECT_STREQ(ini.GetValue(v, "MAIN", "only"), "");  // only in the next section
    // GetInt reads 0x10 as hex, giving 16, and GetInt64 skips the comma separators.
    EXPECT_EQ(ini.GetInt("Main", "count"), 16);
    EXPECT_EQ(ini.GetInt64("Main", "big"), -1234567890123LL);
    EXPECT_EQ(ini.GetInt("Main", "missing"), 0);
    EXPECT_STREQ(ini.GetValue(v, "next", "only"), "here");
    EXPECT_STREQ(ini.GetValue(v, "next", "quoted"), "\"a;b\"");
    EXPECT_STREQ(ini.GetValue(v, "Last", "x"), "");  // header without a line end
    EXPECT_STREQ(ini.GetValue(v, "nosuch", "path"), "");
    EXPECT_STREQ(ini.GetValue(v, "main", "path"), "/opt/x");
    CXelIniFile missing(dir.file("none").c_str());
    // The missing file is only read, and only throws, at the first lookup.
    EXPECT_EQ(Thrown([&] { missing.GetValue(v, "a", "b"); }), "Err=2c1.0x2");
    std::string other = dir.write("other.ini", "[main]\npath=/new\n");
    ini.Reopen(other.c_str(), 0);
    EXPECT_STREQ(ini.GetValue(v, "main", "path"), "/new");
}

}  // namespace
