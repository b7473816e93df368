/*
 * Tests COptionSet, the store of bit, integer and text options addressed by id. They check that
 * out-of-range ids and bad values are refused, and that a copy is independent of its source. They
 * also check how a Snapshot's WantsFile turns the extension bit and the include and exclude texts
 * into a yes or no for each file name.
 */
#include <gtest/gtest.h>

#include "engine-frontend/include/oxa.h"
#include "platform/oxa_mmgr/option_set.h"

using namespace oxa_mm;

namespace {

TEST(OptionSet, RangesAndValues) {
    COptionSet set;
    uint32_t v = 9;
    // The ids run from 0 up to kOptionBits - 1, the last valid one.
    for (uint32_t id : {0u, 70u, 83u, 150u, kOptionBits - 1}) {
        EXPECT_TRUE(set.SetBit(id, 1)) << id;
        EXPECT_TRUE(set.GetBit(id, &v));
        EXPECT_EQ(v, 1u);
    }
    // kOptionBits is one past the last id. A bit takes only 0 or 1, so 2 is refused.
    EXPECT_FALSE(set.SetBit(kOptionBits, 1));
    EXPECT_FALSE(set.SetBit(3, 2));
    EXPECT_FALSE(set.SetInt(kOptionInts, 1));
    EXPECT_TRUE(set.SetInt(OPTION_INT_MESSAGE_LOCALE, 2));
    EXPECT_TRUE(set.GetInt(OPTION_INT_MESSAGE_LOCALE, &v));
    EXPECT_EQ(v, 2u);
    EXPECT_FALSE(set.SetText(kOptionTexts, "x"));
    EXPECT_FALSE(set.SetText(1, nullptr));
    // The limit counts characters only: kMaxOptionText characters pass, one more fails.
    EXPECT_FALSE(set.SetText(1, std::string(kMaxOptionText + 1, 'x').c_str()));
    EXPECT_TRUE(set.SetText(1, std::string(kMaxOptionText, 'x').c_str()));
    char buf[4];
    uint32_t needed = 0;
    EXPECT_TRUE(set.SetText(OPTION_STRING_EXTS_EXCLUDE, "tmp/log"));
    // "tmp/log" needs 8 bytes with its terminator. The 4-byte buffer still succeeds, gets "tmp"
    // plus NUL, and needed reports 8.
    EXPECT_TRUE(set.GetText(OPTION_STRING_EXTS_EXCLUDE, buf, sizeof buf, &needed));
    EXPECT_EQ(needed, 8u);
    EXPECT_STREQ(buf, "tmp");
}

// Clearing the bit in the copy must leave the original set.
TEST(OptionSet, CopyIsIndependent) {
    COptionSet a;
    a.SetBit(OPTION_BIT_RECEIVE_ALL_RESULT, 1);
    COptionSet b(a);
    b.SetBit(OPTION_BIT_RECEIVE_ALL_RESULT, 0);
    EXPECT_TRUE(a.Snapshot().receiveAll);
    EXPECT_FALSE(b.Snapshot().receiveAll);
}

// Per the cases, "__NULL__" clears a text, and extensions match in any case. The include list
// takes "*.txt" and ".md" forms. A dot in a folder name is no extension.
TEST(OptionSet, ExtensionFilters) {
    struct Case {
        const char* what;
        bool all;
        const char* include;
        const char* exclude;
        const char* file;
        bool wanted;
    } cases[] = {
        {"all files", true, "", "", "notes.txt", true},
        {"all files, excluded", true, "", "tmp/log", "x.LOG", false},
        {"all files, exclusion cleared", true, "", "__NULL__", "x.log", true},
        {"by extension: program", false, "", "", "setup.exe", true},
        {"by extension: script", false, "", "", "run.sh", true},
        {"by extension: text", false, "", "", "notes.txt", false},
        {"by extension: no extension", false, "", "", "README", false},
        {"by extension: included", false, "*.txt, .md", "", "notes.TXT", true},
        {"by extension: include cleared", false, "__NULL__", "", "notes.txt", false},
        {"dot in a folder only", false, "", "", "dir.exe/file", false},
    };
    for (const Case& c : cases) {
        COptionSet set;
        set.SetBit(OPTION_BIT_SCAN_EXTS_ALL, c.all ? 1 : 0);
        // An empty field skips SetText, so the default text stays in place.
        if (*c.include) set.SetText(OPTION_STRING_EXTS_INCLUDE, c.include);
        if (*c.exclude) set.SetText(OPTION_STRING_EXTS_EXCLUDE, c.exclude);
        EXPECT_EQ(set.Snapshot().WantsFile(c.file), c.wanted) << c.what;
    }
}

}  // namespace
