// The monitor's key=value and key-blank-number readers.

#include <gtest/gtest.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/config.h"

namespace {

using namespace fbmon;

// Each instance writes the text to f.conf in its own temporary folder, loads it into config and
// keeps the load result.
struct Loaded {
    explicit Loaded(const std::string& text) {
        q8test::WriteFile(tmp / "f.conf", text);
        result = config.LoadConf((tmp / "f.conf").c_str());
    }
    q8test::TempDir tmp;
    CConfig config;
    int result;
};

TEST(FbConfig, GetValueTable) {
    struct Case {
        std::string strText;
        const char* szKey;
        size_t nSize;
        int nResult;
        const char* szValue;
    };
    // Keys match exactly and case-sensitively, with no blanks around '=', and the first matching
    // line wins. A line is compared from its first character, so " A=2" misses A while "\tA=1"
    // matches "\tA". A value is cut to nSize-1 characters: "/opt/abcdef" with size 5 gives "/opt".
    // A last line "InstallPath=" with no newline is expected not found, while "A=3" is found. A
    // null szValue stands for 300 'v' characters.
    const Case cases[] = {
        {"InstallPath=/opt/x\n", "InstallPath", 64, CONF_OK, "/opt/x"},
        {"InstallPath = /opt/x\n", "InstallPath", 64, CONF_ERR_NO_KEY, ""},
        {"InstallPath=", "InstallPath", 64, CONF_ERR_NO_KEY, ""},
        {"InstallPath=\n", "InstallPath", 64, CONF_OK, ""},
        {"InstallPath=/opt/abcdef\n", "InstallPath", 5, CONF_OK, "/opt"},
        {"A=1\nA=2\n", "A", 8, CONF_OK, "1"},
        {"#A=1\n A=2\nA=3", "A", 8, CONF_OK, "3"},
        {"\tA=1\n", "\tA", 8, CONF_OK, "1"},
        {"installpath=/x\n", "InstallPath", 8, CONF_ERR_NO_KEY, ""},
        {"A\nB=\nA=ok\n", "A", 8, CONF_OK, "ok"},
        {"K=" + std::string(300, 'v') + "\n", "K", 400, CONF_OK, nullptr},
    };
    for (const Case& c : cases) {
        Loaded f(c.strText);
        ASSERT_EQ(CONF_OK, f.result);
        // Starts non-empty, so a lookup that writes nothing would show.
        char sz[512] = "unchanged";
        EXPECT_EQ(c.nResult, f.config.GetValue(c.szKey, sz, c.nSize)) << c.strText;
        if (c.nResult == CONF_OK) {
            EXPECT_EQ(c.szValue ? std::string(c.szValue) : std::string(300, 'v'), std::string(sz)) << c.strText;
        }
    }
}

TEST(FbConfig, LongLinesStayWhole) {
    // A line of 300 characters is one line: its tail is never read as a line of its own.
    Loaded f("X=" + std::string(280, 'a') + "B=tail\nB=real\n");
    char sz[16];
    ASSERT_EQ(CONF_OK, f.config.GetValue("B", sz, sizeof sz));
    EXPECT_STREQ("real", sz);
    // The 288-character first line counts as one line, so there are two in all.
    EXPECT_EQ(2u, f.config.Lines().size());
}

TEST(FbConfig, ErrorsAndSetValue) {
    CConfig config;
    char sz[8];
    EXPECT_EQ(CONF_ERR_PARAM, config.LoadConf(nullptr));
    EXPECT_EQ(CONF_ERR_OPEN, config.LoadConf("/nonexistent/q8/file"));
    EXPECT_EQ(CONF_ERR_PARAM, config.GetValue(nullptr, sz, sizeof sz));
    EXPECT_EQ(CONF_ERR_PARAM, config.GetValue("A", sz, 0));
    q8test::TempDir tmp;
    EXPECT_EQ(CONF_ERR_OPEN, config.LoadConf(tmp.path().c_str())) << "a folder is no configuration";

    Loaded f("A=1\n# c\nA=2\nB=x");
    // Only the first A changes. The saved text keeps the comment, the second A and the last line
    // without its newline.
    EXPECT_EQ(CONF_OK, f.config.SetValue("A", "9"));
    // A key that is absent is not added.
    EXPECT_EQ(CONF_ERR_NO_KEY_TO_SET, f.config.SetValue("C", "1"));
    ASSERT_EQ(CONF_OK, f.config.SaveConf((f.tmp / "out.conf").c_str()));
    EXPECT_EQ("A=9\n# c\nA=2\nB=x", q8test::ReadFile(f.tmp / "out.conf"));
    EXPECT_EQ(CONF_OK, f.config.UnLoadConf());
    EXPECT_TRUE(f.config.Lines().empty());
}

TEST(FbConfig, IntByBlankTable) {
    struct Case {
        const char* szText;
        const char* szKey;
        int nResult;
        int nValue;
    };
    // These cases show what GetValueIntByBlank does. The first word need only begin with the key,
    // so "UID_MAX_ALT 99" answers UID_MAX. A non-number value is passed over for a later line. A
    // line without a blank before the match gives CONF_ERR_OTHER. A key after a leading tab is not
    // found, and a number out of range becomes 2147483647. The -5 shows n is left alone on
    // failure.
    const Case cases[] = {
        {"UID_MIN\t\t\t 1000\n", "UID_MIN", CONF_OK, 1000},
        {"# UID_MIN 5\nUID_MIN 1000\n", "UID_MIN", CONF_OK, 1000},
        {"UID_MAX_ALT 99\nUID_MAX 60000\n", "UID_MAX", CONF_OK, 99},
        {"UID_MIN yes\nUID_MIN 7\n", "UID_MIN", CONF_OK, 7},
        {"UID_MIN\n", "UID_MIN", CONF_ERR_OTHER, -5},
        {"OTHER 1\nNOBLANK\nUID_MIN 3\n", "UID_MIN", CONF_ERR_OTHER, -5},
        {"UID_MIN   \n", "UID_MIN", CONF_ERR_OTHER, -5},
        {"\tUID_MIN 4\n", "UID_MIN", CONF_ERR_OTHER, -5},
        {"UID_MIN 99999999999999\n", "UID_MIN", CONF_OK, 2147483647},
        {"", "UID_MIN", CONF_ERR_OTHER, -5},
    };
    for (const Case& c : cases) {
        Loaded f(c.szText);
        int n = -5;
        EXPECT_EQ(c.nResult, f.config.GetValueIntByBlank(c.szKey, n)) << c.szText;
        EXPECT_EQ(c.nValue, n) << c.szText;
    }
    CConfig config;
    int n = 0;
    EXPECT_EQ(CONF_ERR_PARAM, config.GetValueIntByBlank(nullptr, n));
}

}  // namespace
