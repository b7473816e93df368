// Exit statuses, archive names, edition and install-folder recognition, and
// copies whose sources hold wildcard characters.

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "daemon/core/tests/temp_dir.h"
#include "report/launcher/command_line.h"
#include "report/launcher/launcher_codes.h"
#include "report/launcher/product.h"
#include "report/launcher/report.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

TEST(ExitStatus, NeverZeroForAFailure) {
    struct Case {
        int nCode;
        int nStatus;
    } cases[] = {
        {0, 0},          {report::RPT_ERR_NOT_ROOT, 1}, {report::RPT_ERR_NOT_INSTALLED, 1},
        {report::RPT_ERR_ARCHIVE, 9}, {report::RPT_ERR_ALREADY_STARTED, 16}, {report::RPT_ERR_LOGSIZE_SET, 18},
        {report::RPT_ERR_UNKNOWN, 255}, {-1, 255},  {0x2000, 1},
    };
    // Every failure gets a nonzero status: an arbitrary code such as 0x2000 gives 1, and -1 gives
    // 255.
    for (const Case& c : cases) EXPECT_EQ(c.nStatus, report::ExitStatusOf(c.nCode)) << std::hex << c.nCode;
}

TEST(Archive, NameHoldsFolderAndMinute) {
    (void)setenv("TZ", "UTC0", 1);
    tzset();
    struct tm tmAt {};
    tmAt.tm_year = 2024 - 1900;
    // tm_mon counts from 0, so 2 is March: 2024-03-02 14:05:59 gives "202403021405", with the
    // seconds dropped by the minute-only format.
    tmAt.tm_mon = 2;
    tmAt.tm_mday = 2;
    tmAt.tm_hour = 14;
    tmAt.tm_min = 5;
    tmAt.tm_sec = 59;
    std::string strTime;
    ASSERT_TRUE(report::ArchiveTime(timegm(&tmAt), strTime));
    EXPECT_EQ("202403021405", strTime);
    EXPECT_EQ("/tmp/q8mdreport/q8mdreport-Ab12Cd-202403021405.tar",
              report::ArchivePath("/tmp/q8mdreport", "Ab12Cd", strTime));
}

TEST(Product, EditionByInstallFolderPrefix) {
    struct Case {
        const char* szDir;
        bool bKnown;
        const char* szText;
        const char* szStart;
        const char* szStop;
    } cases[] = {
        {"/opt/Talvenor/q8meridel", true, "Q8 Meridel", "systemctl start q8merid", "systemctl stop q8merid"},
        {"/opt/Talvenor/q8ondrel/", true, "Q8 Ondrel", "systemctl start q8ondrel", "systemctl stop q8ondrel"},
        {"/opt/Talvenor", false, "", "", ""},
        {"/srv/opt/Talvenor/q8meridel", false, "", "", ""},
    };
    // An edition is known only when the path begins with its prefix; a trailing slash is accepted.
    // The parent folder alone and the same path under /srv are refused, and those leave the info's
    // texts empty.
    for (const Case& c : cases) {
        report::ProductInfo info;
        EXPECT_EQ(c.bKnown, report::RecognizeEdition(c.szDir, info)) << c.szDir;
        EXPECT_EQ(c.szText, info.strText) << c.szDir;
        EXPECT_EQ(c.szStart, info.strStartCommand) << c.szDir;
        EXPECT_EQ(c.szStop, info.strStopCommand) << c.szDir;
    }
}

TEST(Product, InstallPathCodes) {
    TempDir dir;
    const std::string conf = dir / "q8md.install.conf";
    std::string strDir;
    EXPECT_EQ(report::RPT_ERR_LOAD, report::ReadInstallPath(conf.c_str(), strDir));
    struct Case {
        std::string strFile;
        int nCode;
        std::string strDir;
    } cases[] = {
        {"UserName=x\nInstallPath=/opt/Talvenor/q8meridel\n", 0, "/opt/Talvenor/q8meridel"},
        {"UserName=x\n", report::RPT_ERR_KEY_NOT_FOUND, ""},
        {"InstallPath=\n", report::RPT_ERR_KEY_NOT_FOUND, ""},
        // Longer than a path: refused rather than cut to another folder.
        {"InstallPath=/" + std::string(PATH_MAX, 'a') + "\n", report::RPT_ERR_KEY_NOT_FOUND, ""},
    };
    for (const Case& c : cases) {
        WriteFile(conf, c.strFile);
        // strDir is cleared before each case, so the empty expectation shows that a refused key
        // leaves nothing behind. An empty value and a path of PATH_MAX+1 characters both count as
        // a missing key.
        strDir.clear();
        EXPECT_EQ(c.nCode, report::ReadInstallPath(conf.c_str(), strDir)) << c.strFile.substr(0, 40);
        EXPECT_EQ(c.strDir, strDir);
    }
}

TEST(Copy, SourceFolderIsLiteralAndPatternMatches) {
    TempDir dir;
    // A folder whose name would itself be a pattern, beside one it would match.
    const std::string literal = dir / "in*[x]";
    const std::string decoy = dir / "in-x";
    ASSERT_EQ(0, mkdir(literal.c_str(), 0700));
    ASSERT_EQ(0, mkdir(decoy.c_str(), 0700));
    ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0700));
    WriteFile(literal + "/a.log", "a");
    WriteFile(literal + "/b;rm -rf x.log", "b");
    WriteFile(literal + "/.hidden", "h");
    WriteFile(decoy + "/decoy.log", "d");
    // The base folder's "*" and "[x]" are taken literally, so the decoy in-x is never read. Dot
    // names are skipped, as the shell's "*" skips them, and a name with a semicolon and spaces is
    // copied unchanged.
    EXPECT_EQ(0, report::CopyMatching(literal, "/*", dir / "out"));
    EXPECT_EQ("a", ReadFile(dir / "out/a.log"));
    EXPECT_EQ("b", ReadFile(dir / "out/b;rm -rf x.log"));
    struct stat st {};
    EXPECT_NE(0, stat((dir / "out/.hidden").c_str(), &st));
    EXPECT_NE(0, stat((dir / "out/decoy.log").c_str(), &st));
    // A pattern that matches nothing is a failure, not an empty success.
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::CopyMatching(literal, "/*.none", dir / "out"));
}

// From a folder anyone can write to, only root's files with one name are
// copied; the rest is left out, and the copy as a whole reports that.
TEST(Copy, FromASharedFolderOnlyRootsSingleNameFiles) {
    // chown to another owner needs root.
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    TempDir dir;
    const std::string shared = dir / "shared";
    ASSERT_EQ(0, mkdir(shared.c_str(), 0700));
    ASSERT_EQ(0, chmod(shared.c_str(), 01777));
    ASSERT_EQ(0, mkdir((dir / "out").c_str(), 0700));
    WriteFile(dir / "secret", "root only");
    WriteFile(shared + "/q8md_a.log", "root's");
    WriteFile(shared + "/q8md_user.log", "a user's");
    ASSERT_EQ(0, chown((shared + "/q8md_user.log").c_str(), 65534, 65534));
    // Each decoy matches q8md*.log: another user's file, a hard link to a file outside the folder,
    // a symbolic link to it, and a directory.
    ASSERT_EQ(0, link((dir / "secret").c_str(), (shared + "/q8md_hard.log").c_str()));
    ASSERT_EQ(0, symlink((dir / "secret").c_str(), (shared + "/q8md_link.log").c_str()));
    ASSERT_EQ(0, mkdir((shared + "/q8md_dir.log").c_str(), 0700));
    WriteFile(shared + "/q8md_dir.log/inner", "inside");

    // Only root's regular file with a single link is copied, and leaving out the others makes the
    // whole call give RPT_ERR_COMMAND.
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::CopyFromSharedFolder(shared, "q8md*.log", dir / "out"));
    EXPECT_EQ("root's", ReadFile(dir / "out/q8md_a.log"));
    for (const char* name : {"q8md_user.log", "q8md_hard.log", "q8md_link.log", "q8md_dir.log"}) {
        struct stat st {};
        EXPECT_NE(0, lstat((dir / "out/" + name).c_str(), &st)) << name;
    }
    // Only root's file there: a whole copy; no match: a failure.
    ASSERT_EQ(0, mkdir((dir / "out2").c_str(), 0700));
    EXPECT_EQ(0, report::CopyFromSharedFolder(shared, "q8md_a.log", dir / "out2"));
    EXPECT_EQ("root's", ReadFile(dir / "out2/q8md_a.log"));
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::CopyFromSharedFolder(shared, "q8init2.log", dir / "out2"));
    // A copy is never made over what is already there.
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::CopyFromSharedFolder(shared, "q8md_a.log", dir / "out2"));
}

TEST(Commands, FixedLinesThroughTheShell) {
    // RunCommandLine passes its text to the shell, so "exit 3" runs there and gives
    // RPT_ERR_COMMAND. RunProgram runs an argument vector, and a nonzero exit or a missing program
    // gives the same code.
    EXPECT_EQ(0, report::RunCommandLine("true"));
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::RunCommandLine("exit 3"));
    EXPECT_EQ(report::RPT_ERR_ARGUMENT, report::RunCommandLine(nullptr));
    EXPECT_EQ(0, report::RunProgram({"/bin/true"}));
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::RunProgram({"/bin/false"}));
    EXPECT_EQ(report::RPT_ERR_COMMAND, report::RunProgram({"/nonexistent/program"}));
}

}  // namespace
