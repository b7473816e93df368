/*
 * Tests the reader for property files (Prop_*). Prop_Open parses a file into a PropFile, with
 * flags for continuation lines, INI rules, the scrambled SCD format and the size limit.
 * Prop_GetValue, Prop_GetList, Prop_GetSections, Prop_GetSectionKeys, Prop_SplitSectionKeys and
 * the Copy functions then query it until Prop_Close. The fixture rewrites the same file for each
 * content and closes any previous PropFile before opening again, so one test can compare several
 * parses.
 */
#include "engine-frontend/support/prop.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "engine-frontend/support/checksum.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/text.h"
#include "engine-frontend/support/scd_format.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

using test::TempDir;

using test::PackScd;
auto Pack = PackScd;

class PropTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_pf != nullptr) {
            EXPECT_EQ(Prop_Close(m_pf), kOk);
        }
    }
    uint32_t Open(const std::string& content, uint32_t flags) {
        if (m_pf != nullptr) {
            // The old PropFile is closed before its file is overwritten; its result is ignored
            // here because TearDown checks only the last one.
            Prop_Close(m_pf);
            m_pf = nullptr;
        }
        const std::string path = m_dir / "p.scd";
        test::WriteText(path, content);
        return Prop_Open(path.c_str(), flags, &m_pf);
    }
    // The value as a string; "<absent>" or "<null>" otherwise.
    std::string Value(const char* section, const char* key) {
        char* v = nullptr;
        const uint32_t rc = Prop_GetValue(m_pf, section, key, &v);
        // Only kErrKeyNotFound counts as "<absent>", and it must leave the out value null. A found
        // key with no value, a line without '=', gives "<null>".
        if (rc != kOk) {
            EXPECT_EQ(rc, kErrKeyNotFound);
            EXPECT_EQ(v, nullptr);
            return "<absent>";
        }
        return v != nullptr ? v : "<null>";
    }
    std::vector<std::string> List(const char* section, const char* key) {
        char** list = nullptr;
        std::vector<std::string> out;
        // On error the result is empty; on success the list ends with a null entry.
        if (Prop_GetList(m_pf, section, key, &list) == kOk) {
            for (; *list != nullptr; ++list) {
                out.emplace_back(*list);
            }
        }
        return out;
    }
    TempDir m_dir;
    PropFile* m_pf = nullptr;
};

TEST_F(PropTest, GrammarOfPlainFiles) {
    const std::string text =
        "# comment\n"
        "updatepath = /opt/upd\n"
        "bare\n"
        "\n"
        "  [ oxa_mmgr ] trailing text\n"
        "path=mm\n"
        "   spaced   =   value with  inner  \t\r\n"
        "list = a, b ,c\n"
        "trail = a,\n"
        "[]\n"
        "[broken\n"
        "after = still oxa_mmgr\n"
        "[Other]\r"
        "\n"
        "path = first\r\n"
        "path = second\n"
        "; not a comment here = x\n"
        "eq = a=b\n";
    ASSERT_EQ(Open(text, 0), kOk);
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Keys before any section sit in the root, reached with a null or an empty section. Header
    // blanks and text after ']' are ignored, "[]" and "[broken" keep the section, and a lone CR
    // ends a line. Values are trimmed, split at the first '=', and a later duplicate wins. Section
    // names are case-sensitive, and ';' is not a comment without the INI flag.
    const Case cases[] = {
        {nullptr, "updatepath", "/opt/upd"},
        {"", "updatepath", "/opt/upd"},
        {nullptr, "bare", "<null>"},
        {"oxa_mmgr", "path", "mm"},
        {"oxa_mmgr", "spaced", "value with  inner"},
        {"oxa_mmgr", "list", "a, b ,c"},
        {"oxa_mmgr", "after", "still oxa_mmgr"},
        {"Other", "path", "second"},
        {"other", "path", "<absent>"},
        {"Other", "; not a comment here", "x"},
        {"Other", "eq", "a=b"},
        {nullptr, "path", "<absent>"},
        {"oxa_mmgr", "# comment", "<absent>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Value(c.section, c.key), c.value) << (c.section ? c.section : "(root)") << "." << c.key;
    }
    // List items are split at commas and trimmed; a trailing comma adds an empty item, a plain
    // value gives one item, and a bare key gives none.
    EXPECT_EQ(List("oxa_mmgr", "list"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(List("oxa_mmgr", "trail"), (std::vector<std::string>{"a", ""}));
    EXPECT_EQ(List("oxa_mmgr", "path"), (std::vector<std::string>{"mm"}));
    EXPECT_TRUE(List(nullptr, "bare").empty());
    char** sections = nullptr;
    ASSERT_EQ(Prop_GetSections(m_pf, &sections), kOk);
    ASSERT_NE(sections[0], nullptr);
    EXPECT_STREQ(sections[0], "oxa_mmgr");
    EXPECT_STREQ(sections[1], "Other");
    EXPECT_EQ(sections[2], nullptr);
    char* keys = nullptr;
    ASSERT_EQ(Prop_GetSectionKeys(m_pf, nullptr, &keys), kOk);
    // Keys are joined with ", " in file order, keeping duplicates.
    EXPECT_STREQ(keys, "updatepath, bare");
    ASSERT_EQ(Prop_GetSectionKeys(m_pf, "oxa_mmgr", &keys), kOk);
    EXPECT_STREQ(keys, "path, spaced, list, trail, after");
    ASSERT_EQ(Prop_GetSectionKeys(m_pf, "Other", &keys), kOk);
    EXPECT_STREQ(keys, "path, path, ; not a comment here, eq");

    // The split form: one item per key, the blank after each comma dropped.
    char** items = nullptr;
    int count = -1;
    // count is 5 and the array is also null-terminated; it is released with a single Mem_Free. A
    // missing section sets items to nullptr.
    ASSERT_EQ(Prop_SplitSectionKeys(m_pf, "oxa_mmgr", &items, &count), kOk);
    ASSERT_EQ(count, 5);
    std::vector<std::string> got;
    for (int i = 0; items[i] != nullptr; ++i) got.emplace_back(items[i]);
    EXPECT_EQ(got, (std::vector<std::string>{"path", "spaced", "list", "trail", "after"}));
    Mem_Free(items);
    EXPECT_EQ(Prop_SplitSectionKeys(m_pf, "Missing", &items, &count), kErrKeyNotFound);
    EXPECT_EQ(items, nullptr);
}

TEST_F(PropTest, BlanksAroundTheEqualsSignDoNotMatter) {
    ASSERT_EQ(Open("[s]\nkey=value\n", 0), kOk);
    const std::string tight = Value("s", "key");
    ASSERT_EQ(Open("[s]\n  key   =   value  \n", 0), kOk);
    EXPECT_EQ(Value("s", "key"), tight);
    EXPECT_EQ(tight, "value");
}

TEST_F(PropTest, ContinuationLines) {
    // With kPropContinuation a trailing backslash joins the next line, and the value keeps the
    // newline and that line's leading blanks, while List trims the item to "2".
    ASSERT_EQ(Open("[s]\nlist = a, \\\n   2\nnext = 1\n", kPropContinuation), kOk);
    EXPECT_EQ(Value("s", "list"), "a, \n   2");
    EXPECT_EQ(List("s", "list"), (std::vector<std::string>{"a", "2"}));
    EXPECT_EQ(Value("s", "next"), "1");
    // Without the flag the backslash is text.
    ASSERT_EQ(Open("[s]\nlist = a, \\\n   2\n", 0), kOk);
    EXPECT_EQ(Value("s", "list"), "a, \\");
    // A backslash not followed by the line's end is dropped; CR LF ends a continued line once.
    ASSERT_EQ(Open("k = C:\\dir \\ \t\r\nmore\r\n", kPropContinuation), kOk);
    EXPECT_EQ(Value(nullptr, "k"), "C:dir \nmore");
}

TEST_F(PropTest, IniStyleFlag) {
    // Under kPropIniStyle the key lookup ignores case and the first duplicate wins. ';' starts a
    // comment while '#' is text. Prop_GetSectionKeys still matches section names by case, even
    // though Value("sec", ...) finds "Sec".
    ASSERT_EQ(Open("[Sec]\nKey = 1\nKEY = 2\n# hash = 3\n; semi = 4\n", kPropIniStyle), kOk);
    EXPECT_EQ(Value("sec", "key"), "1") << "the first of duplicate keys wins, case-blind";
    EXPECT_EQ(Value("SEC", "KEY"), "1");
    EXPECT_EQ(Value("Sec", "# hash"), "3") << "'#' is text under ';' comments";
    char* keys = nullptr;
    EXPECT_EQ(Prop_GetSectionKeys(m_pf, "Sec", &keys), kOk) << "section names keep their case";
    EXPECT_EQ(Prop_GetSectionKeys(m_pf, "sec", &keys), kErrKeyNotFound);
    ASSERT_EQ(Open("[Sec]\nKey = 1\nKEY = 2\n", 0), kOk);
    EXPECT_EQ(Value("Sec", "Key"), "1");
    EXPECT_EQ(Value("Sec", "KEY"), "2");
    ASSERT_EQ(Open("[Sec]\nkey = 1\nkey = 2\n", 0), kOk);
    EXPECT_EQ(Value("Sec", "key"), "2") << "without the flag a later line replaces the value";
}

TEST_F(PropTest, Utf16AndMarks) {
    // UTF-16LE without a mark: read as UTF-8 text and flagged.
    std::string le;
    // Putting a NUL after each byte turns it into one UTF-16LE unit. The 0xE9 units come back as
    // two-byte UTF-8, and utf8 is set.
    for (char c : std::string("[s]\nk = \xE9t\xE9\n")) {
        le += c;
        le += '\0';
    }
    ASSERT_EQ(Open(le, 0), kOk);
    EXPECT_EQ(m_pf->utf8, 1);
    EXPECT_EQ(Value("s", "k"), "\xC3\xA9t\xC3\xA9");
    // UTF-16BE with its mark.
    std::string be = "\xFE\xFF";
    for (char c : std::string("[s]\nk = v\n")) {
        be += '\0';
        be += c;
    }
    ASSERT_EQ(Open(be, 0), kOk);
    EXPECT_EQ(m_pf->utf8, 1);
    EXPECT_EQ(Value("s", "k"), "v");
    // A UTF-8 mark sets utf8 and is removed from the first key; plain ASCII leaves utf8 at 0.
    ASSERT_EQ(Open("\xEF\xBB\xBFk = v\n", 0), kOk);
    EXPECT_EQ(m_pf->utf8, 1);
    EXPECT_EQ(Value(nullptr, "k"), "v");
    ASSERT_EQ(Open("k = v\n", 0), kOk);
    EXPECT_EQ(m_pf->utf8, 0);
}

TEST_F(PropTest, CopyValue) {
    // The wide copy converts names and values through the locale, so a UTF-8 locale is needed here
    // and "C" is restored at the end.
    ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8") != nullptr);
    ASSERT_EQ(Open("\xEF\xBB\xBF[s\xC3\xA9]\nk\xC3\xA9 = v\xC3\xA9lo\nbare\n", 0), kOk);
    char buf[8];
    ASSERT_EQ(Prop_CopyValue(m_pf, "s\xC3\xA9", "k\xC3\xA9", buf, sizeof buf), kOk);
    EXPECT_STREQ(buf, "v\xC3\xA9lo");
    // Size 3 copies 2 bytes and the terminator, which cuts é after its first byte.
    ASSERT_EQ(Prop_CopyValue(m_pf, "s\xC3\xA9", "k\xC3\xA9", buf, 3), kOk);
    EXPECT_STREQ(buf, "v\xC3") << "cut to size-1 bytes";
    EXPECT_EQ(Prop_CopyValue(m_pf, "s\xC3\xA9", "nokey", buf, 8), kErrKeyNotFound);
    // A name that cannot be converted, such as the lone byte 0xFF, is reported as a missing key.
    EXPECT_EQ(Prop_CopyValue(m_pf, "s\xC3\xA9", "\xFF", buf, 8), kErrKeyNotFound) << "conversion failures read as absent";
    wchar_t wbuf[8];
    ASSERT_EQ(Prop_CopyValueW(m_pf, L"s\u00e9", L"k\u00e9", wbuf, 8), kOk);
    EXPECT_STREQ(wbuf, L"v\u00e9lo");
    ASSERT_EQ(Prop_CopyValueW(m_pf, L"s\u00e9", L"k\u00e9", wbuf, 3), kOk);
    EXPECT_STREQ(wbuf, L"v\u00e9");
    std::setlocale(LC_ALL, "C");
}

TEST_F(PropTest, ScrambledFiles) {
    const std::string text = "updatepath = up\n[oxa_mmgr]\npath = /opt/mm\nlist = x, \\\n y\n";
    // kPropScdFlags descrambles the packed file and also joins continued lines, so the list reads
    // x and y.
    ASSERT_EQ(Open(Pack(text), kPropScdFlags), kOk);
    EXPECT_EQ(Value(nullptr, "updatepath"), "up");
    EXPECT_EQ(Value("oxa_mmgr", "path"), "/opt/mm");
    EXPECT_EQ(List("oxa_mmgr", "list"), (std::vector<std::string>{"x", "y"}));
    // A body longer than one block is descrambled at the right offsets.
    std::string big;
    for (int i = 0; i < 300; ++i) {
        big += "key" + std::to_string(i) + " = value" + std::to_string(i) + "\n";
    }
    ASSERT_EQ(Open(Pack(big), kPropScdFlags), kOk);
    EXPECT_EQ(Value(nullptr, "key299"), "value299");
    // The plain reader does not descramble.
    ASSERT_EQ(Open(Pack(text), kPropContinuation), kOk);
    EXPECT_EQ(Value("oxa_mmgr", "path"), "<absent>");
}

TEST_F(PropTest, DamagedScrambledFiles) {
    // 100 plain bytes fail with kErrShortHeader. Flipping a bit at byte 10 or at kScdCrcOffset
    // fails with kErrHeaderChecksum. Each failed open leaves m_pf null.
    EXPECT_EQ(Open(std::string(100, 'x'), kPropScdFlags), kErrShortHeader);
    EXPECT_EQ(m_pf, nullptr);
    std::string packed = Pack("k = v\n");
    packed[10] = static_cast<char>(packed[10] ^ 0x01);
    EXPECT_EQ(Open(packed, kPropScdFlags), kErrHeaderChecksum);
    EXPECT_EQ(m_pf, nullptr);
    packed = Pack("k = v\n");
    packed[kScdCrcOffset] = static_cast<char>(packed[kScdCrcOffset] ^ 0x80);
    EXPECT_EQ(Open(packed, kPropScdFlags), kErrHeaderChecksum);
    EXPECT_EQ(Open(Pack(""), kPropScdFlags), kOk) << "an empty body is an empty file";
}

TEST_F(PropTest, LimitsAndMissingFiles) {
    const std::string missing = m_dir / "missing.scd";
    EXPECT_EQ(Prop_Open(missing.c_str(), kPropScdFlags, &m_pf), kErrNotFound);
    // A directory is refused with kErrNotRegular before anything is read.
    EXPECT_EQ(Prop_Open(m_dir.path().c_str(), 0, &m_pf), kErrNotRegular);
    EXPECT_EQ(m_pf, nullptr);

    // A line of exactly the limit is read; one byte more fails the whole open.
    std::string atLimit = "k=" + std::string(kPropLineMax - 2, 'v');
    ASSERT_EQ(Open(atLimit + "\n", kPropNoSizeLimit), kOk);
    EXPECT_EQ(Value(nullptr, "k").size(), static_cast<size_t>(kPropLineMax - 2));
    EXPECT_EQ(Open(atLimit + "v\n", kPropNoSizeLimit), kErrLineTooLong);

    // Beyond 1 MiB a plain file is read only with kPropNoSizeLimit.
    std::string big;
    while (big.size() < kPropReadLimit + 4096) {
        big += "# padding line of a large file ......................................................\n";
    }
    big += "late = yes\n";
    // Without kPropNoSizeLimit the read stops at kPropReadLimit but the open still succeeds, so
    // the key past the limit is absent.
    ASSERT_EQ(Open(big, 0), kOk);
    EXPECT_EQ(Value(nullptr, "late"), "<absent>");
    ASSERT_EQ(Open(big, kPropNoSizeLimit), kOk);
    EXPECT_EQ(Value(nullptr, "late"), "yes");

    // A null PropFile is reported as kErrBadObject by both the close and the lookup.
    EXPECT_EQ(Prop_Close(nullptr), kErrBadObject);
    char* v = nullptr;
    EXPECT_EQ(Prop_GetValue(nullptr, "s", "k", &v), kErrBadObject);
}

}  // namespace
}  // namespace oxa
