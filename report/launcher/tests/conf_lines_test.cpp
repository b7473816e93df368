/*
 * Tests for the line-based configuration code: CConfLines loads a file, reads or replaces values
 * on its lines and saves it back, while SetDaemonConfValue, GetDaemonLogLevel and
 * SetDaemonLogLevel work on conf/q8mdd.conf under an install folder. Each case writes its input
 * into a TempDir and checks the returned codes and the file's text.
 */
#include "report/launcher/conf_lines.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "daemon/core/tests/temp_dir.h"
#include "report/launcher/launcher_codes.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;
using report::CConfLines;

TEST(ConfLines, GetValueFollowsTheLineRules) {
    TempDir dir;
    const std::string path = dir / "a.conf";
    // Only a line that starts with the key and then '=' counts. The comment, the lines indented by
    // a space or a tab, LogLevelX and the bare LogLevel are all passed over, so the first match is
    // LogLevel=5 and LogLevel=6 is never read.
    WriteFile(path,
              "#LogLevel=1\n"
              " LogLevel=2\n"
              "\tLogLevel=3\n"
              "LogLevelX=4\n"
              "LogLevel\n"
              "Empty=\n"
              "LogLevel=5\r\n"
              "LogLevel=6\n"
              "Last=no line end");
    CConfLines lines;
    ASSERT_EQ(0, lines.Load(path.c_str()));
    struct Case {
        const char* szKey;
        int nCode;
        const char* szValue;
    } cases[] = {
        {"LogLevel", 0, "5"},  // the first line that counts; its line end is not part of the value
        {"Empty", 0, ""},
        {"Last", 0, "no line end"},
        {"Missing", report::RPT_ERR_KEY_NOT_FOUND, ""},
        {"#LogLevel", report::RPT_ERR_KEY_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        char szOut[64] = "";
        EXPECT_EQ(c.nCode, lines.GetValue(c.szKey, szOut, sizeof(szOut))) << c.szKey;
        EXPECT_STREQ(c.szValue, szOut) << c.szKey;
    }
    // With room for four bytes, "no line end" is cut to three characters plus the terminator, and
    // this still gives 0; a size of 0 is refused with RPT_ERR_ARGUMENT.
    char szSmall[4];
    EXPECT_EQ(0, lines.GetValue("Last", szSmall, sizeof(szSmall)));
    EXPECT_STREQ("no ", szSmall);  // bounded
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, lines.GetValue("Last", szSmall, 0));
}

TEST(ConfLines, LoadAndSaveCodes) {
    TempDir dir;
    CConfLines lines;
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, lines.Load(nullptr));
    // A null path is an argument error, while a file that cannot be opened gives RPT_ERR_FILE for
    // both Load and Save.
    EXPECT_EQ(report::RPT_ERR_FILE, lines.Load((dir / "missing").c_str()));
    EXPECT_EQ(report::RPT_ERR_FILE, lines.Save((dir / "no-folder/x.conf").c_str()));
}

TEST(ConfLines, SetValueReplacesOnlyTheKeysLine) {
    TempDir dir;
    const std::string path = dir / "q8mdd.conf";
    // The value carries its own line end, which replaces the line's, so LogSize=10\r\n becomes
    // LogSize=200\n. The later LogLevel=7, the commented line and the last line without a line end
    // stay as they are.
    const std::string original = "# LogLevel=3\nLogLevel=5\nLogSize=10\r\nLogLevel=7\nLast=x";
    WriteFile(path, original);
    CConfLines lines;
    ASSERT_EQ(0, lines.Load(path.c_str()));
    struct Case {
        const char* szKey;
        const char* szValue;
        int nCode;
    } cases[] = {
        {"LogLevel", "8\n", 0},
        {"LogSize", "200\n", 0},
        {"Missing", "1\n", report::RPT_ERR_KEY_NOT_SET},        // nothing appended
        {"LogLevel", "9", report::RPT_ERR_NO_NEWLINE},
        {"LogLevel", "9\nInjected=1\n", report::RPT_ERR_ARGUMENT},  // would add a line
        {"LogLevel", "9\r\n", report::RPT_ERR_ARGUMENT},
    };
    // A refused value leaves the lines unchanged, so the saved file still shows LogLevel=8. A
    // missing key appends nothing, and a value with a line break before its end is refused as
    // RPT_ERR_ARGUMENT.
    for (const Case& c : cases) EXPECT_EQ(c.nCode, lines.SetValue(c.szKey, c.szValue)) << c.szKey << c.szValue;
    ASSERT_EQ(0, lines.Save(path.c_str()));
    EXPECT_EQ("# LogLevel=3\nLogLevel=8\nLogSize=200\nLogLevel=7\nLast=x", ReadFile(path));
}

TEST(DaemonConf, SetValueCodesAndFileKeepsItsMode) {
    TempDir dir;
    const std::string conf = dir / "conf/q8mdd.conf";
    ASSERT_EQ(0, mkdir((dir / "conf").c_str(), 0700));
    // Before conf/q8mdd.conf exists, the change fails with RPT_ERR_LOAD.
    EXPECT_EQ(report::RPT_ERR_LOAD, report::SetDaemonConfValue(dir.path(), "LogLevel", "8\n"));
    WriteFile(conf, "InstallPath=/x\nLogLevel=5\n");
    ASSERT_EQ(0, chmod(conf.c_str(), 0640));
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, report::SetDaemonConfValue(dir.path(), "", "8\n"));
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, report::SetDaemonConfValue(dir.path(), "LogLevel", ""));
    EXPECT_EQ(report::RPT_ERR_NO_NEWLINE, report::SetDaemonConfValue(dir.path(), "LogLevel", "8"));
    EXPECT_EQ(report::RPT_ERR_KEY_NOT_SET, report::SetDaemonConfValue(dir.path(), "LogSize", "200\n"));
    EXPECT_EQ(0, report::SetDaemonConfValue(dir.path(), "LogLevel", "8\n"));
    EXPECT_EQ("InstallPath=/x\nLogLevel=8\n", ReadFile(conf));
    struct stat st {};
    ASSERT_EQ(0, stat(conf.c_str(), &st));
    // The changed file still has the mode 0640 it was given before the change.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(DaemonConf, LogLevelAsNumber) {
    TempDir dir;
    ASSERT_EQ(0, mkdir((dir / "conf").c_str(), 0700));
    const std::string conf = dir / "conf/q8mdd.conf";
    struct Case {
        const char* szFile;
        int nCode;
        int nLevel;
    } cases[] = {
        {"LogLevel=0\n", 0, 0},         {"LogLevel=8\n", 0, 8},
        {"LogLevel=9\n", report::RPT_ERR_LOGLEVEL_RANGE, -1},
        {"LogLevel=-1\n", report::RPT_ERR_LOGLEVEL_RANGE, -1},
        {"LogLevel=abc\n", report::RPT_ERR_LOGLEVEL_RANGE, -1},
        {"LogSize=1\n", report::RPT_ERR_KEY_NOT_FOUND, -1},
    };
    // Only 0 to 8 count as a level. 9, -1 and "abc" give RPT_ERR_LOGLEVEL_RANGE and leave nLevel
    // at -1, and a file without the key gives RPT_ERR_KEY_NOT_FOUND.
    for (const Case& c : cases) {
        WriteFile(conf, c.szFile);
        int nLevel = -1;
        EXPECT_EQ(c.nCode, report::GetDaemonLogLevel(dir.path(), nLevel)) << c.szFile;
        EXPECT_EQ(c.nLevel, nLevel) << c.szFile;
    }
    WriteFile(conf, "LogLevel=3\n");
    // The setter refuses 9, the same upper bound the reader keeps; 7 replaces the LogLevel=3 line.
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, report::SetDaemonLogLevel(dir.path(), 9));
    EXPECT_EQ(0, report::SetDaemonLogLevel(dir.path(), 7));
    EXPECT_EQ("LogLevel=7\n", ReadFile(conf));
}

}  // namespace
