/*
 * Tests for the INI reader: how single lines parse, typed lookups by "section:key", loading from
 * text, files, descriptors and enciphered files, editing, the dump formats and the string hash.
 * Names are stored lowercased, so every lookup ignores case, while values keep their case. Each
 * test loads a dictionary through ini_load_text or ini_load, holds it in IniDictPtr, and treats a
 * null result as a failed load. IniFileTest writes each text to the same file in its temporary
 * directory, so every Load replaces what the previous one wrote.
 */
#include "daemon/scan/ini_reader.h"
#include "daemon/scan/sec_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"

namespace {

using q8::IniDictPtr;

// Stored values may be empty strings, so this default lets a test tell "returned the default"
// apart from "returned a stored empty value".
constexpr const char* kMissing = "<missing>";

IniDictPtr Text(const std::string& text) {
    return IniDictPtr(q8::ini_load_text(text));
}

class IniFileTest : public ::testing::Test {
protected:
    // The name is fixed and the stream truncates, so a later Write replaces the earlier file at
    // the same path.
    std::string Write(const std::string& data) {
        const std::string path = m_dir + "/f.ini";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
        return path;
    }
    IniDictPtr Load(const std::string& data) { return IniDictPtr(q8::ini_load(Write(data).c_str())); }

    // Members are initialised in declaration order, so m_tmp must stay above m_dir, which reads
    // its path.
    q8test::TempDir m_tmp;
    const std::string m_dir = m_tmp.path();
};

// Section names and keys come out trimmed and lowercased, values trimmed but with their case kept.
// Quotes shield ';' and '#', and the first ']' ends a section name, so "[a]b]" gives "a". A line
// that is not a section must leave section as it was. Error lines leave all three outputs
// untouched.
TEST(IniParse, LineForms) {
    struct Case {
        const char* line;
        q8::IniLine kind;
        const char* section;  // after the line (starting from "old")
        const char* key;
        const char* value;
    };
    using L = q8::IniLine;
    const Case cases[] = {
        {"", L::Empty, "old", "", ""},
        {"   \t ", L::Empty, "old", "", ""},
        {"# note", L::Comment, "old", "", ""},
        {"; note", L::Comment, "old", "", ""},
        {"<xml-ish comment>", L::Comment, "old", "", ""},
        {"  [ Common ]  ", L::Section, "common", "", ""},
        {"[a]b]", L::Section, "a", "", ""},
        {"[a:b]", L::Section, "a:b", "", ""},
        {"Key=Value", L::Value, "old", "key", "Value"},
        {"  Key   =   Value with  spaces  ", L::Value, "old", "key", "Value with  spaces"},
        {"k = \"a;b#c\"", L::Value, "old", "k", "a;b#c"},
        {"k = \"  padded  \" ; note", L::Value, "old", "k", "padded"},
        {"k = 'single;quoted'", L::Value, "old", "k", "single;quoted"},
        {"k = \"unclosed", L::Value, "old", "k", "unclosed"},
        {"k = bare ; comment", L::Value, "old", "k", "bare"},
        {"k = bare#comment", L::Value, "old", "k", "bare"},
        {"k = \"\"", L::Value, "old", "k", ""},
        {"k = ''", L::Value, "old", "k", ""},
        {"k =", L::Value, "old", "k", ""},
        {"k = ;only a comment", L::Value, "old", "k", ""},
        {"k = a = b", L::Value, "old", "k", "a = b"},
        {"path = C:\\dir\\", L::Value, "old", "path", "C:\\dir\\"},
        {"[unclosed", L::Error, "old", "", ""},
        {"oneword", L::Error, "old", "", ""},
        {"= value", L::Error, "old", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string section = "old", key, value;
        EXPECT_EQ(c.kind, q8::ini_parse_line(c.line, &section, &key, &value));
        EXPECT_EQ(c.section, section);
        EXPECT_EQ(c.key, key);
        EXPECT_EQ(c.value, value);
    }
}

// Leading-zero text is octal (012 gives 10), and "09" gives 0. The test expects -1 for a minus
// sign, a plus sign, hex, inner spaces and a value past INT_MAX. An empty value, a missing key or
// a bare section name gives the default 77.
TEST(IniLookup, IntegerRules) {
    auto d = Text("[s]\ndec=12\noct=012\nbad_oct=09\nneg=-5\nhex=0x10\nempty=\nspace=1 2\n"
                  "zero=0\nbig=99999999999\nmax=2147483647\nsign=+3\n");
    ASSERT_TRUE(d);
    struct Case {
        const char* key;
        int want;
    };
    const Case cases[] = {
        {"s:dec", 12},    {"s:oct", 10},   {"s:bad_oct", 0}, {"s:neg", -1},
        {"s:hex", -1},    {"s:empty", 77}, {"s:missing", 77}, {"s", 77},
        {"s:space", -1},  {"s:zero", 0},   {"s:big", -1},    {"s:max", 2147483647},
        {"s:sign", -1},   {"S:DEC", 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(c.want, q8::ini_get_int(d.get(), c.key, 77));
    }
    // A null dictionary or a null key also yields the default rather than failing.
    EXPECT_EQ(77, q8::ini_get_int(nullptr, "s:dec", 77));
    EXPECT_EQ(77, q8::ini_get_int(d.get(), nullptr, 77));
}

// A key above any section is stored with an empty section part, so it is looked up as ":top".
TEST(IniLookup, StringsBoolsAndDoubles) {
    auto d = Text("Top=level\n[Sec]\nName = MixedCase\nyes=Yes\nno=false\nodd=maybe\n"
                  "pi=3.25\nexp=-1e3\njunk=abc\n[a:b]\n");
    ASSERT_TRUE(d);
    EXPECT_STREQ("level", q8::ini_get_string(d.get(), ":top", kMissing));
    EXPECT_STREQ("MixedCase", q8::ini_get_string(d.get(), "SEC:NAME", kMissing));
    // A section is an entry without a value: ini_get_string gives the default for it, while
    // ini_has_entry still finds it.
    EXPECT_STREQ(kMissing, q8::ini_get_string(d.get(), "sec", kMissing));  // no value
    EXPECT_STREQ(kMissing, q8::ini_get_string(d.get(), "a:b", kMissing));  // section, no value
    EXPECT_STREQ(kMissing, q8::ini_get_string(nullptr, "sec:name", kMissing));
    EXPECT_EQ(1, q8::ini_has_entry(d.get(), "a:b"));
    EXPECT_EQ(1, q8::ini_has_entry(d.get(), "SEC"));
    EXPECT_EQ(0, q8::ini_has_entry(d.get(), "sec:none"));

    // "Yes" gives 1 and "false" gives 0; text that is neither, and a missing key, give the
    // default.
    EXPECT_EQ(1, q8::ini_get_bool(d.get(), "sec:yes", -1));
    EXPECT_EQ(0, q8::ini_get_bool(d.get(), "sec:no", -1));
    EXPECT_EQ(-1, q8::ini_get_bool(d.get(), "sec:odd", -1));
    EXPECT_EQ(-1, q8::ini_get_bool(d.get(), "sec:none", -1));

    EXPECT_DOUBLE_EQ(3.25, q8::ini_get_double(d.get(), "sec:pi", -7));
    EXPECT_DOUBLE_EQ(-1000.0, q8::ini_get_double(d.get(), "sec:exp", -7));
    // A present value that is not a number parses as 0.0 rather than falling back to the default.
    EXPECT_DOUBLE_EQ(0.0, q8::ini_get_double(d.get(), "sec:junk", -7));
    EXPECT_DOUBLE_EQ(-7.0, q8::ini_get_double(d.get(), "sec:none", -7));
}

// A syntax error fails the load unless a later line stores a key or a section; comments and blank
// lines do not clear it. In the backslash case, "k=v\" stores a value ending in a backslash, so
// "next line" is parsed alone, and as the last error it fails the load.
TEST(IniLoad, SyntaxErrorsAreForgivenOnlyByALaterStoredLine) {
    struct Case {
        const char* name;
        const char* text;
        bool loads;
    };
    const Case cases[] = {
        {"clean", "[a]\nk=v\n", true},
        {"error then key", "junk\n[a]\nk=v\n", true},
        {"error then section", "[a]\njunk\n[b]\n", true},
        {"error last", "[a]\nk=v\njunk\n", false},
        {"two errors then key", "junk\nmore junk\nk=v\n", true},
        {"error then comment", "[a]\njunk\n# note\n", false},
        {"error then blank", "[a]\njunk\n\n\n", false},
        {"only comments", "# a\n; b\n< c\n", true},
        {"empty", "", true},
        {"backslash is no continuation", "[a]\nk=v\\\nnext line\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = Text(c.text);
        EXPECT_EQ(c.loads, d != nullptr);
    }
}

// "K" differs from "k" only in case, so it replaces the value. That leaves 302 entries: section s,
// k, and key0 to key299. ini_section_key_count counts the 301 keys but not the section entry
// itself.
TEST(IniLoad, SameKeyReplacesValueAndEntriesGrowPastCapacity) {
    std::string text = "[s]\nk=first\nK = second\n";
    for (int i = 0; i < 300; ++i) {
        text += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    }
    auto d = Text(text);
    ASSERT_TRUE(d);
    EXPECT_STREQ("second", q8::ini_get_string(d.get(), "s:k", kMissing));
    EXPECT_EQ(302, d->n);
    // n counts the stored entries and size the room allocated for them, so size must have grown
    // past its first capacity.
    EXPECT_GE(d->size, 302);
    EXPECT_EQ(299, q8::ini_get_int(d.get(), "s:key299", -7));
    EXPECT_EQ(301, q8::ini_section_key_count(d.get(), "S"));
}

TEST(IniLoad, EntryLimitFailsTheLoadAtOnePastIt) {
    auto text = [](int keys) {
        std::string t;
        for (int i = 0; i < keys; ++i) {
            t += "k" + std::to_string(i) + "=1\n";
        }
        return t;
    };
    // Exactly kIniMaxEntries keys still load; one more fails the whole load rather than dropping
    // the extra key.
    EXPECT_TRUE(Text(text(q8::kIniMaxEntries)));
    EXPECT_FALSE(Text(text(q8::kIniMaxEntries + 1)));
}

// atLimit is exactly kIniTextLineMax characters and is kept whole. pastLimit is one character
// longer and is skipped entirely, not cut short, without failing the load.
TEST(IniLoad, TextLinesOverTheLimitAreSkipped) {
    const std::string atLimit = "a=" + std::string(q8::kIniTextLineMax - 2, 'x');
    const std::string pastLimit = "b=" + std::string(q8::kIniTextLineMax - 1, 'y');
    auto d = Text(atLimit + "\n" + pastLimit + "\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(q8::kIniTextLineMax - 2, std::string(q8::ini_get_string(d.get(), ":a", "")).size());
    EXPECT_EQ(0, q8::ini_has_entry(d.get(), ":b"));
}

// A section written "COMMON" is found as "COMMON" and a section "DOWN" as "down"; keys may be
// plain digits.
TEST_F(IniFileTest, ProgressFileReads) {
    auto d = Load("[COMMON]\nTotalDown=3\nTotalCopy=2\nEngineDate=2026.12.13\n"
                  "[DOWN]\n1=engine.so\n2=sig.dat\n[END]\nErrNo=0\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(3, q8::ini_get_int(d.get(), "COMMON:TotalDown", -9));
    EXPECT_STREQ("sig.dat", q8::ini_get_string(d.get(), "down:2", kMissing));
    EXPECT_EQ(0, q8::ini_get_int(d.get(), "END:ErrNo", -9));
}

TEST_F(IniFileTest, LongLinesAreReadInPiecesAndLastLineKeepsItsEnd) {
    // 3000 characters: two 1023-byte pieces are skipped, the rest is a line.
    const std::string longLine = "long=" + std::string(2995, 'z');
    auto d = Load("[s]\n" + longLine + "\nafter=1\n");
    ASSERT_TRUE(d);
    // The 954 'z' characters left after the two skipped pieces contain no '=', so they parse as an
    // error that "after=1" then forgives.
    EXPECT_EQ(0, q8::ini_has_entry(d.get(), "s:long"));
    EXPECT_EQ(1, q8::ini_get_int(d.get(), "s:after", -9));

    // 1022 characters and the line feed fit one read; 1023 do not.
    const std::string fits = "a=" + std::string(1020, 'x');
    const std::string tooLong = "b=" + std::string(1021, 'y');
    d = Load(fits + "\n" + tooLong + "\nc=3");
    ASSERT_TRUE(d);
    // All 1020 characters of "fits" survive, so a line that fits one read loses nothing.
    EXPECT_EQ(1020u, std::string(q8::ini_get_string(d.get(), ":a", "")).size());
    EXPECT_EQ(0, q8::ini_has_entry(d.get(), ":b"));
    EXPECT_EQ(3, q8::ini_get_int(d.get(), ":c", -9));  // no line feed, last digit kept

    // The last line without a line feed may use all 1023 bytes.
    const std::string last = "d=" + std::string(1021, 'w');
    d = Load("[s]\n" + last);
    ASSERT_TRUE(d);
    EXPECT_EQ(1021u, std::string(q8::ini_get_string(d.get(), "s:d", "")).size());
}

TEST_F(IniFileTest, ShortReadsAndErrorsAtTheEnd) {
    // A final one-character read is skipped, not an error.
    EXPECT_TRUE(Load("[s]\nk=v\nx"));
    // Two trailing characters form a line without '=', and as the final error they fail the load,
    // unlike the single "x".
    EXPECT_FALSE(Load("[s]\nk=v\nxy"));
    // CRLF line ends parse like LF, with the carriage return trimmed.
    EXPECT_TRUE(Load("[s]\r\nk = v\r\n"));
    EXPECT_FALSE(q8::ini_load((m_dir + "/missing").c_str()));
    EXPECT_FALSE(q8::ini_load(m_dir.c_str()));  // a directory
    const std::string target = Write("[s]\nk=v\n");
    ASSERT_EQ(0, symlink(target.c_str(), (m_dir + "/link").c_str()));
    // The link's target loads on its own, so the failure comes from the path ending in a symbolic
    // link.
    EXPECT_FALSE(q8::ini_load((m_dir + "/link").c_str()));
}

TEST_F(IniFileTest, LoadFromDescriptorLeavesItOpen) {
    const std::string path = Write("[s]\nk=v\n");
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    IniDictPtr d(q8::ini_load_fd(fd));
    ASSERT_TRUE(d);
    EXPECT_STREQ("v", q8::ini_get_string(d.get(), "s:k", kMissing));
    // close succeeding shows the descriptor was still open after ini_load_fd returned.
    EXPECT_EQ(0, close(fd));
}

TEST_F(IniFileTest, EncipheredFileLoads) {
    const std::string plain = m_dir + "/plain";
    std::ofstream(plain) << "[update]\nRetry = 5\nUrl = \"ftp://u:p@h/;x\"\n";
    const std::string cipher = m_dir + "/q8md_update.conf";
    // save_sec_file enciphers the plain file into cipher, and ini_load_sec_file deciphers and
    // parses it; the quoted URL keeps its ';'.
    ASSERT_TRUE(q8::save_sec_file(cipher.c_str(), plain.c_str()));
    IniDictPtr d(q8::ini_load_sec_file(cipher.c_str()));
    ASSERT_TRUE(d);
    EXPECT_EQ(5, q8::ini_get_int(d.get(), "update:retry", -9));
    EXPECT_STREQ("ftp://u:p@h/;x", q8::ini_get_string(d.get(), "update:url", kMissing));
    EXPECT_FALSE(q8::ini_load_sec_file(plain.c_str()));  // not a multiple of 16
}

// A null value makes a section entry. The test expects "alphabet:x" to add no section and to stay
// out of alpha's keys, because the section part must match exactly, not as a prefix.
TEST(IniEdit, SetUnsetAndSections) {
    IniDictPtr d(q8::ini_load_text(""));
    ASSERT_TRUE(d);
    EXPECT_EQ(0, q8::ini_section_count(d.get()));
    EXPECT_EQ(0, q8::ini_set(d.get(), "Alpha", nullptr));
    EXPECT_EQ(0, q8::ini_set(d.get(), "ALPHA:One", "1"));
    EXPECT_EQ(0, q8::ini_set(d.get(), "alpha:two", nullptr));
    EXPECT_EQ(0, q8::ini_set(d.get(), "beta", nullptr));
    EXPECT_EQ(0, q8::ini_set(d.get(), "alphabet:x", "no"));  // not in section alpha
    EXPECT_EQ(2, q8::ini_section_count(d.get()));
    EXPECT_STREQ("alpha", q8::ini_section_name(d.get(), 0));
    EXPECT_STREQ("beta", q8::ini_section_name(d.get(), 1));
    EXPECT_EQ(nullptr, q8::ini_section_name(d.get(), 2));
    ASSERT_EQ(2, q8::ini_section_key_count(d.get(), "Alpha"));
    const char* keys[2] = {};
    // The caller's array must hold ini_section_key_count entries. It is filled with full
    // lowercased names in insertion order and returned; an unknown section returns null.
    ASSERT_EQ(keys, q8::ini_section_keys(d.get(), "alpha", keys));
    EXPECT_STREQ("alpha:one", keys[0]);
    EXPECT_STREQ("alpha:two", keys[1]);
    EXPECT_EQ(0, q8::ini_section_key_count(d.get(), "gamma"));
    EXPECT_EQ(nullptr, q8::ini_section_keys(d.get(), "gamma", keys));

    q8::ini_unset(d.get(), "ALPHA:ONE");
    EXPECT_EQ(0, q8::ini_has_entry(d.get(), "alpha:one"));
    // After the unset, 4 entries remain: alpha, alpha:two, beta and alphabet:x.
    EXPECT_EQ(4, d->n);
    EXPECT_EQ(0, q8::ini_set(d.get(), "gamma", nullptr));
    EXPECT_EQ(5, d->n);
    // A null dictionary gives -1, which keeps it apart from a dictionary with zero sections.
    EXPECT_EQ(-1, q8::ini_section_count(nullptr));
}

// open_memstream collects the dump in memory; fclose flushes it and fixes buf and len, and the
// buffer is then freed with free.
std::string Capture(void (*dump)(const q8::ini_dict*, FILE*), const q8::ini_dict* d) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    dump(d, f);
    std::fclose(f);
    std::string out(buf, len);
    std::free(buf);
    return out;
}

// ini_dump prints "[name]=[value]" with sections shown as UNDEF. ini_dump_ini writes a blank line
// before each header and two after its keys. ini_dict_dump right-aligns each name in 20 columns
// before a tab.
TEST(IniDump, Formats) {
    auto d = Text("[s]\na=1\nb=\n[t]\nc=x\n");
    ASSERT_TRUE(d);
    EXPECT_EQ("[s]=UNDEF\n[s:a]=[1]\n[s:b]=[]\n[t]=UNDEF\n[t:c]=[x]\n", Capture(q8::ini_dump, d.get()));
    EXPECT_EQ("\n[s]\na=1\nb=\n\n\n[t]\nc=x\n\n\n", Capture(q8::ini_dump_ini, d.get()));
    EXPECT_EQ("                   s\t[UNDEF]\n                 s:a\t[1]\n"
              "                 s:b\t[]\n                   t\t[UNDEF]\n                 t:c\t[x]\n",
              Capture(q8::ini_dict_dump, d.get()));
    auto flat = Text("a=1\n");
    ASSERT_TRUE(flat);
    EXPECT_EQ(":a = 1\n", Capture(q8::ini_dump_ini, flat.get()));
    auto empty = Text("");
    EXPECT_EQ("empty dictionary\n", Capture(q8::ini_dict_dump, empty.get()));
}

TEST(IniHash, OneAtATimeOnSignedBytes) {
    EXPECT_EQ(0u, q8::ini_dict_hash(""));
    EXPECT_EQ(0xca2e9442u, q8::ini_dict_hash("a"));
    // A high byte is sign-extended before it is added.
    uint32_t h = 0xffffffe9u;
    h += h << 10;
    h ^= h >> 6;
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    EXPECT_EQ(h, q8::ini_dict_hash("\xe9"));
}

}  // namespace
