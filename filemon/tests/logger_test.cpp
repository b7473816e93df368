// The monitor's log lines: the prefix by configured and line level, the
// source place at level 8, the 1023-character cap and the lines given whole,
// and where lines go.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/logger.h"

namespace {

using fbmon::CLogger;

// Decodes every record of the log file at path into one string each, so a record that holds its
// own escaped line ends still counts as one line; a decode failure fails the test with the
// decoder's message but still returns the records gathered so far.
std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> out;
    std::string err;
    EXPECT_TRUE(log_decode_records(q8test::ReadFile(path), [&](std::string_view r) { out.emplace_back(r); }, err))
        << err;
    return out;
}

TEST(FbLogger, LineFormByLevel) {
    const std::regex time(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])");
    struct Case {
        int nConfLevel;
        int nLineLevel;
        const char* szExpected;  // after the time; nullptr: no line
    };
    // A line is written only when its level is from 0 up to the configured level: 8 over 5, 1 over
    // 0, and 9 or -1 under 8 give nothing. The [file-line] source place appears only when the
    // logger is configured at 8, whatever the line's own level, as the 8/3 case shows.
    const Case cases[] = {
        {5, 8, nullptr},
        {5, 3, "[ERROR] [CTest::Run] text 7\n"},
        {5, 5, "[NORMAL] [CTest::Run] text 7\n"},
        {8, 8, "[DEBUG][logger_test.cpp-99] [CTest::Run] text 7\n"},
        {8, 3, "[ERROR][logger_test.cpp-99] [CTest::Run] text 7\n"},
        {0, 1, nullptr},
        {8, 9, nullptr},
        {8, -1, nullptr},
    };
    for (const Case& c : cases) {
        q8test::TempDir tmp;
        CLogger logger;
        logger.SetLog(tmp.path(), "case", c.nConfLevel, 10);
        logger.Log(c.nLineLevel, "logger_test.cpp", 99, "[CTest::Run] text %d", 7);
        const std::vector<std::string> lines = Lines(tmp / "case.log");
        if (c.szExpected == nullptr) {
            EXPECT_TRUE(lines.empty()) << c.nConfLevel << "/" << c.nLineLevel;
            continue;
        }
        // An assert here ends the whole test, so the later cases go unchecked once one case writes
        // a wrong number of lines.
        ASSERT_EQ(1u, lines.size()) << c.nConfLevel << "/" << c.nLineLevel;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(lines[0], m, time)) << lines[0];
        EXPECT_EQ(c.szExpected, lines[0].substr(m.length())) << c.nConfLevel << "/" << c.nLineLevel;
    }
}

TEST(FbLogger, NoSourcePlaceWithoutALineNumber) {
    q8test::TempDir tmp;
    CLogger logger;
    logger.SetLog(tmp.path(), "x", 8, 10);
    // A line number of 0 (or, next, a null file name) drops the source place even at level 8,
    // leaving the level tag followed directly by a blank.
    logger.Log(8, "a.cpp", 0, "[A::B] no line");
    logger.Log(8, nullptr, 5, "[A::B] no file");
    const auto lines = Lines(tmp / "x.log");
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::string::npos, lines[0].find("[DEBUG] [A::B] no line\n"));
    EXPECT_NE(std::string::npos, lines[1].find("[DEBUG] [A::B] no file\n"));
}

TEST(FbLogger, MessageCutTo1023Characters) {
    q8test::TempDir tmp;
    CLogger logger;
    logger.SetLog(tmp.path(), "long", 5, 10);
    logger.Log(3, "f.cpp", 1, "%s", std::string(2000, 'm').c_str());
    const auto lines = Lines(tmp / "long.log");
    ASSERT_EQ(1u, lines.size());
    const std::string& line = lines[0];
    // The first "] " closes the level tag, since no source place is written at level 5, so the
    // rest is the message alone: its first 1023 of the 2000 characters, then the newline.
    EXPECT_EQ(std::string(1023, 'm') + "\n", line.substr(line.find("] ") + 2));
}

// A line that names a program, script or decoy keeps the name whole (a
// whole-line logger's lines, LogNamed on any logger), so two names that differ
// only past the 1023-character cap never log alike; other lines keep the cap.
// Past FB_LOG_WHOLE_MAX a line keeps both ends around a mark of the cut.
TEST(FbLogger, LinesNamingProgramsKeepTheNameOrMarkTheCut) {
    // The 1100 'p' characters put the name's last byte past the 1023-character cap, while strHuge
    // also passes FB_LOG_WHOLE_MAX.
    const std::string strLong = "/tmp/" + std::string(1100, 'p') + "/writer-";
    const std::string strHuge = "/tmp/" + std::string(fbmon::FB_LOG_WHOLE_MAX + 500, 'h') + "/writer-";
    enum class EHow { kWholeLogger, kNamed };
    struct Case {
        const char* szWhat;
        EHow eHow;
        std::string strName;
        bool bMarked;  // its middle gave way to the mark; else the line is whole
    };
    const Case cases[] = {
        {"whole-line logger", EHow::kWholeLogger, strLong, false},
        {"named line", EHow::kNamed, strLong, false},
        {"whole-line logger, past the bound", EHow::kWholeLogger, strHuge, true},
        {"named line, past the bound", EHow::kNamed, strHuge, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhat);
        q8test::TempDir tmp;
        // A true argument makes every plain Log line of this logger a whole line.
        CLogger logger(c.eHow == EHow::kWholeLogger);
        logger.SetLog(tmp.path(), "named", 5, 10);
        // The two names differ only in their last byte, so a cut anywhere before it would make the
        // lines equal.
        for (const char* szEnd : {"a", "b"}) {
            const std::string strName = c.strName + szEnd;
            if (c.eHow == EHow::kNamed)
                logger.LogNamed(5, "f.cpp", 1, "[A::B] Process : %s (pid:%d)", strName.c_str(), 7);
            else
                logger.Log(5, "f.cpp", 1, "[A::B] Process : %s (pid:%d)", strName.c_str(), 7);
        }
        const auto lines = Lines(tmp / "named.log");
        ASSERT_EQ(2u, lines.size());
        const std::string strA = lines[0].substr(lines[0].find("] ") + 2);
        const std::string strB = lines[1].substr(lines[1].find("] ") + 2);
        EXPECT_NE(strA, strB);
        const std::string strFull = "[A::B] Process : " + c.strName + "a (pid:7)";
        if (!c.bMarked) {
            EXPECT_EQ(strFull + "\n", strA);
        } else {
            const size_t nHalf = fbmon::FB_LOG_WHOLE_MAX / 2;
            // The full line is 17 + 5 + (FB_LOG_WHOLE_MAX + 500) + 8 + 1 + 8 bytes, so for an even
            // bound the mark reads " [...539 bytes cut...] ", placed between the first and the
            // last nHalf bytes.
            const std::string strMark = " [..." + std::to_string(strFull.size() - 2 * nHalf) + " bytes cut...] ";
            EXPECT_EQ(strFull.substr(0, nHalf) + strMark + strFull.substr(strFull.size() - nHalf) + "\n", strA);
        }
    }
    // Other lines keep the cap: the same two names log alike there.
    q8test::TempDir tmp;
    CLogger logger;
    logger.SetLog(tmp.path(), "plain", 5, 10);
    for (const char* szEnd : {"a", "b"})
        logger.Log(5, "f.cpp", 1, "[A::B] Process : %s", (strLong + szEnd).c_str());
    const auto lines = Lines(tmp / "plain.log");
    ASSERT_EQ(2u, lines.size());
    // Both capped lines end inside the run of 'p' characters, so they come out byte for byte
    // alike.
    EXPECT_EQ(lines[0].substr(lines[0].find("] ") + 2), lines[1].substr(lines[1].find("] ") + 2));
}

TEST(FbLogger, NamesInAMessageAreEscapedOnceAndEachLineStaysOne) {
    struct Case {
        std::string name;
        const char* szShown;
    };
    // Control bytes become \n, \r, \t or \xNN, and invalid UTF-8 bytes become \xNN. Valid UTF-8 is
    // kept unless it is the right-to-left override. A backslash doubles, so an escaped byte can
    // never be mistaken for a written one.
    const Case cases[] = {
        {"/tmp/a\nb.com", "/tmp/a\\nb.com"},
        {"/tmp/a\r\tb", "/tmp/a\\r\\tb"},
        {"/tmp/\x1b[31mred", "/tmp/\\x1b[31mred"},
        {"/tmp/bad\xff\xfe", "/tmp/bad\\xff\\xfe"},
        {"/tmp/\xc3\xa9t\xc3\xa9", "/tmp/\xc3\xa9t\xc3\xa9"},  // valid UTF-8 stays
        {"/tmp/back\\slash", "/tmp/back\\\\slash"},          // the escape character itself
        {"/tmp/\xe2\x80\xaegpj.sh", "/tmp/\\xe2\\x80\\xaegpj.sh"},  // a right-to-left override
        {"/tmp/ends-with-newline\n", "/tmp/ends-with-newline\\n"},
    };
    for (const Case& c : cases) {
        q8test::TempDir tmp;
        CLogger logger;
        logger.SetLog(tmp.path(), "esc", 5, 10);
        logger.Log(5, "f.cpp", 1, "[A::B] Detected : %s (x)", c.name.c_str());
        const auto lines = Lines(tmp / "esc.log");
        ASSERT_EQ(1u, lines.size()) << c.szShown;
        const std::string& line = lines[0];
        EXPECT_EQ(std::string("[A::B] Detected : ") + c.szShown + " (x)\n", line.substr(line.find("] ") + 2));
    }
    // A message's own line end is the record's, not a second line.
    q8test::TempDir tmp;
    CLogger logger;
    logger.SetLog(tmp.path(), "end", 5, 10);
    // A newline that ends the message is taken as the record's end: it is neither escaped nor
    // doubled.
    logger.Log(5, "f.cpp", 1, "[A::B] own line end\n");
    const auto lines = Lines(tmp / "end.log");
    ASSERT_EQ(1u, lines.size());
    EXPECT_EQ("[A::B] own line end\n", lines[0].substr(lines[0].find("] ") + 2));
}

TEST(FbLogger, LongestMessageOfControlBytesIsWrittenWhole) {
    q8test::TempDir tmp;
    CLogger logger;
    logger.SetLog(tmp.path(), "ctl", 8, 10);
    // The long file name and large line number widen the head at level 8, yet the message keeps
    // its full 1023 bytes.
    logger.Log(3, "a-rather-long-source-file-name.cpp", 12345, "%s", std::string(2000, '\x01').c_str());
    const auto lines = Lines(tmp / "ctl.log");
    ASSERT_EQ(1u, lines.size());
    const std::string& line = lines[0];
    std::string expected;
    // The cap counts message bytes before escaping: 1023 control bytes become 4092 written
    // characters.
    for (int i = 0; i < 1023; ++i) expected += "\\x01";
    EXPECT_EQ(expected + "\n", line.substr(line.find("] ") + 2));
}

// A line given whole keeps a path of up to PATH_MAX bytes whole, escaped,
// past the line buffer of other lines (a path of control bytes escapes to
// four times its length), and q8logcat shows it as it was written.
TEST(FbLogger, WholeLineKeepsItsPathWholeAsQ8logcatReadsIt) {
    // 5 + 250 + 1 + 250 + 1 = 507 bytes, padded with 'c' to a 4000-byte path.
    const std::string strDeep = "/tmp/" + std::string(250, 'a') + "/" + std::string(250, 'b') + "/";
    struct Case {
        int nConfLevel;
        std::string strMessage;
        std::string strShown;  // after the head; empty: no line
    };
    // The second case escapes its 4094 control bytes to 16376 characters. The third shows a
    // newline and an escape byte escaped inside a whole line. The fourth, logged at 5 under a
    // configured 3, writes nothing.
    const Case cases[] = {
        {5, "[A::B] gave way : " + strDeep + std::string(4000 - strDeep.size(), 'c'),
         "[A::B] gave way : " + strDeep + std::string(4000 - strDeep.size(), 'c') + "\n"},
        {5, "[A::B] gave way : /" + std::string(4094, '\x01') + " | EICAR-Test-File | 2\n",
         [] {
             std::string s = "[A::B] gave way : /";
             for (int i = 0; i < 4094; ++i) s += "\\x01";
             return s + " | EICAR-Test-File | 2\n";
         }()},
        {5, "[A::B] gave way : " + strDeep + "line\nbreak\x1b[2J",
         "[A::B] gave way : " + strDeep + "line\\nbreak\\x1b[2J\n"},
        {3, "[A::B] gave way : " + strDeep, ""},
    };
    for (const Case& c : cases) {
        q8test::TempDir tmp;
        CLogger logger;
        logger.SetLog(tmp.path(), "whole", c.nConfLevel, 10);
        logger.LogWhole(5, "f.cpp", 1, c.strMessage);
        const auto lines = Lines(tmp / "whole.log");
        if (c.strShown.empty()) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(c.strShown, lines[0].substr(lines[0].find("] ") + 2));
        // Both the program and the log path are quoted so the shell takes each as one word.
        const std::string cmd = "'" + std::string(Q8_BINARY_DIR) + "/bin/q8logcat' '" + tmp / "whole.log" + "'";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(nullptr, p);
        std::string out;
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        // pclose gives the program's wait status, so 0 means q8logcat exited normally with status
        // 0.
        EXPECT_EQ(0, pclose(p));
        // q8logcat's output must equal the decoded record, newline included.
        EXPECT_EQ(lines[0], out);
    }
}

// Before its set-up a logger has no folder: its lines go to standard error
// and nothing is written where the process was started.
TEST(FbLogger, BeforeSetUpLinesGoToStandardErrorAndNoFileIsMade) {
    q8test::TempDir tmp;
    char szOld[4096];
    ASSERT_NE(nullptr, getcwd(szOld, sizeof szOld));
    ASSERT_EQ(0, chdir(tmp.path().c_str()));
    std::string err;
    {
        CLogger logger;
        EXPECT_FALSE(logger.IsSetUp());
        // Before SetLog the level is 8, so even the level 8 line at 255 is printed.
        EXPECT_EQ(8, logger.GetLevel());
        testing::internal::CaptureStderr();
        logger.Log(3, "main.cpp", 10, "[main] not root\n");
        logger.Log(8, "main.cpp", 11, "[main] name\x1b[2J");
        // The expected text at 261 has no line from Dump, so a dump before set-up prints nothing
        // to standard error.
        logger.Dump(3, "main.cpp", 12, "dump", "abc", 3);
        err = testing::internal::GetCapturedStderr();
    }
    ASSERT_EQ(0, chdir(szOld));
    const std::string program = program_invocation_short_name;
    // Each line is the short program name, a colon and the message, with no time or level. The
    // message's own newline is not doubled, and the escape byte is escaped as in the file.
    EXPECT_EQ(program + ": [main] not root\n" + program + ": [main] name\\x1b[2J\n", err);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "written in the working folder";
}

TEST(FbLogger, OnlyItsOwnFileGetsItsMode) {
    q8test::TempDir tmp;
    q8test::WriteFile(tmp / "other.txt", "x");
    ASSERT_EQ(0, chmod((tmp / "other.txt").c_str(), 0604));
    CLogger logger;
    logger.SetLog(tmp.path(), "mine", 5, 10);
    logger.Log(3, "f.cpp", 1, "[A] line");
    struct stat st {};
    ASSERT_EQ(0, stat((tmp / "other.txt").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    ASSERT_EQ(0, stat((tmp / "mine.log").c_str(), &st));
    // The log file the logger made is 0640, whatever mode the other file has.
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(FbLogger, DateText) {
    char sz[20];
    for (char sep : {'-', '_', 'x'}) {
        // The return value is the number of characters written, used as the string's length. A '-'
        // or '_' separator gives year, month and day split by it, while 'x' gives eight digits
        // with no separator.
        const int n = CLogger::GetDateText(sz, sizeof sz, sep);
        const std::string s(sz, static_cast<size_t>(n));
        if (sep == 'x') {
            EXPECT_TRUE(std::regex_match(s, std::regex(R"(\d{8})"))) << s;
        } else {
            EXPECT_TRUE(std::regex_match(s, std::regex(std::string(R"(\d{4})") + sep + R"(\d\d)" + sep + R"(\d\d)")))
                << s;
        }
    }
}

}  // namespace
