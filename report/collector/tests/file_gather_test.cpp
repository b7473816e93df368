// The file-gathering list: unique archive names, size limits, the refusal log, the
// newest-files selection, and definition files feeding it.

#include "report/collector/file_gather.h"

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "report/base/tests/test_util.h"
#include "report/base/time_value.h"
#include "report/collector/context.h"
#include "report/collector/definition_file.h"
#include "report/collector/definition_target.h"
#include "report/collector/xel_class.h"

namespace {

using xeltest::TempDir;

void WriteFile(const std::string& path, size_t size, time_t modified = 0) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    if (modified != 0) {
        const utimbuf times{modified, modified};
        utime(path.c_str(), &times);
    }
}

std::string Log(const CXelFileToCompressArray& list) {
    CXelString8 log;
    list.GetLog(log);
    return log.c_str();
}

std::string Archive(const CXelFileToCompressArray& list, int32_t row) { return list.GetArchiveName(row); }

// Each row's archive name is its archive folder joined to its archive name. AddFile returns the
// new or existing row, or -1 for a refusal. With -1 as the last argument, the file's size is read
// from disk.
TEST(FileGather, AddFileNamesAndLimits) {
    TempDir dir;
    WriteFile(dir.file("a/report.txt"), 10);
    WriteFile(dir.file("b/report.txt"), 10);
    CXelFileToCompressArray list;
    EXPECT_EQ(Log(list), "<<Empty>>\r\n");
    const std::string a = dir.file("a");
    const std::string b = dir.file("b");
    EXPECT_EQ(list.AddFile(a.c_str(), "report.txt", "x", "report.txt", 0, -1), 0);
    // The same source again, with an archive name that differs only in letter case, yields the
    // existing row 0 and adds no log line.
    EXPECT_EQ(list.AddFile(a.c_str(), "report.txt", "X", "REPORT.TXT", 0, -1), 0) << "same source, same name";
    // The same source under a different archive folder is refused. It is logged as "already
    // collected", the only such line in the log checked below.
    EXPECT_EQ(list.AddFile(a.c_str(), "report.txt", "y", "report.txt", 0, -1), -1);
    // x/report.txt is already taken, so b's file gets "_2" put before its extension and becomes
    // x/report_2.txt.
    EXPECT_EQ(list.AddFile(b.c_str(), "report.txt", "x", "report.txt", 0, -1), 1);
    EXPECT_EQ(Archive(list, 1), "x/report_2.txt");
    // A given size skips the lookup: "other" does not exist in b, yet it goes in with 5 bytes. The
    // name clash gives it _3, and the total becomes 10 + 10 + 5 = 25.
    EXPECT_EQ(list.AddFile(b.c_str(), "other", "x", "report.txt", 0, 5), 2);
    EXPECT_EQ(Archive(list, 2), "x/report_3.txt");
    EXPECT_EQ(list.GetTotalSize(), 25u);
    // XEL_FTCA_QUIET refuses a missing file without writing a log line. The unflagged "gone" below
    // is logged with its search error.
    EXPECT_EQ(list.AddFile(a.c_str(), "missing", "x", "m", XEL_FTCA_QUIET, -1), -1);
    EXPECT_EQ(list.AddFile(a.c_str(), "gone", "x", "g", 0, -1), -1);
    // A folder given as the file is refused with the reason "folder".
    EXPECT_EQ(list.AddFile(dir.path().c_str(), "a", "x", "a", 0, -1), -1);
    // 2 GiB is refused for size even though SetSizeLimit was never called, so the default limit
    // lies below that.
    EXPECT_EQ(list.AddFile(a.c_str(), "huge", "x", "huge", 0, int64_t{2} << 30), -1);
    EXPECT_EQ(Log(list), a + "/report.txt=already collected\r\n" + a + "/gone=search err:2\r\n" + dir.path() +
                             "/a=folder\r\n" + a + "/huge=size limits:" + std::to_string(2u << 30));

    // Reset empties both the rows and the log.
    list.Reset();
    EXPECT_EQ(list.GetRowCount(), 0);
    EXPECT_EQ(Log(list), "<<Empty>>\r\n");
    list.SetSizeLimit(1000000);
    // Each file is 600 * 1024 = 614400 bytes, which fits under 1,000,000. Adding "two" would make
    // 1,228,800, so it is refused, and "three" is refused against the same running total. "/s"
    // does not exist, but the given size means no lookup is made.
    EXPECT_EQ(list.AddFile("/s", "one", nullptr, "one", 0, 600 * 1024), 0);
    EXPECT_EQ(list.AddFile("/s", "two", nullptr, "two", 0, 600 * 1024), -1);
    EXPECT_EQ(list.AddFile("/s", "three", nullptr, "three", 0, 600 * 1024), -1);
    EXPECT_EQ(Log(list), "/s/two=size limits:614400\r\n/s/three=size limits:614400");
}

// The report's own files always go in and leave the whole limit to gathered files.
TEST(FileGather, ReportFilesAreOutsideTheSizeLimit) {
    CXelFileToCompressArray list;
    list.SetSizeLimit(3000);
    // A file flagged XEL_FTCA_REPORT goes in at 80729 bytes, far over the limit of 3000, and adds
    // nothing to GetTotalSize.
    EXPECT_EQ(list.AddFile("/w", "TvnRpt.xelj", "", "TvnRpt.xelj", XEL_FTCA_REPORT, 80729), 0);
    EXPECT_EQ(list.AddFile("/w/xel", "xelt.dat", "xel", "xelt.dat", XEL_FTCA_REPORT, 5000), 1);
    EXPECT_EQ(list.GetTotalSize(), 0u);
    EXPECT_EQ(list.AddFile("/s", "one", "g", "one", 0, 2000), 2);
    // 2000 + 2000 = 4000 passes 3000, so "two" is refused. "three" brings the total to 2000 + 1000
    // = 3000, which equals the limit and is taken, so the limit is inclusive.
    EXPECT_EQ(list.AddFile("/s", "two", "g", "two", 0, 2000), -1);
    EXPECT_EQ(list.AddFile("/s", "three", "g", "three", 0, 1000), 3);
    EXPECT_EQ(list.GetTotalSize(), 3000u);
    EXPECT_EQ(Log(list), "/s/two=size limits:2000");
}

// A reserved name is the report's own: gathered files listed before or after the
// report's file get the next free name, the report's file takes the reserved one, and
// Reset forgets the reservation.
TEST(FileGather, ReservedNamesAreKeptForTheReportsOwnFiles) {
    CXelFileToCompressArray list;
    list.ReserveArchiveName("xel/xelt.dat");
    list.ReserveArchiveName("xel/failed.log");
    list.ReserveArchiveName("TvnRpt.xelj");
    // A gathered file whose archive name is reserved moves to the next free suffix, even though no
    // row holds the reserved name yet.
    EXPECT_EQ(list.AddFile("/share", "xelt.dat", "xel", "xelt.dat", 0, 10), 0);
    EXPECT_EQ(list.AddFile("/share", "failed.log", "xel", "failed.log", 0, 10), 1);
    EXPECT_EQ(list.AddFile("/share", "TvnRpt.xelj", "/", "TvnRpt.xelj", 0, 10), 2);
    // Only the XEL_FTCA_REPORT file is given the reserved name itself, even when it is added after
    // a gathered file.
    EXPECT_EQ(list.AddFile("/w/xel", "xelt.dat", "xel", "xelt.dat", XEL_FTCA_REPORT, 5000), 3);
    // A later gathered file passes over both the reserved name and the _2 already used, so it
    // lands on _3.
    EXPECT_EQ(list.AddFile("/other", "xelt.dat", "xel", "xelt.dat", 0, 10), 4);
    EXPECT_EQ(Archive(list, 0), "xel/xelt_2.dat");
    EXPECT_EQ(Archive(list, 1), "xel/failed_2.log");
    EXPECT_EQ(Archive(list, 2), "TvnRpt_2.xelj");
    EXPECT_EQ(Archive(list, 3), "xel/xelt.dat");
    EXPECT_EQ(Archive(list, 4), "xel/xelt_3.dat");

    // After Reset nothing is reserved, so a gathered file keeps its own name.
    list.Reset();
    EXPECT_EQ(list.AddFile("/share", "xelt.dat", "xel", "xelt.dat", 0, 10), 0);
    EXPECT_EQ(Archive(list, 0), "xel/xelt.dat");
}

// Every name in the archive unpacks below its folder; one that would climb out is refused.
TEST(FileGather, ArchiveNamesAreNormalised) {
    struct Case {
        const char* given;
        bool inside;
        const char* name;
    } const cases[] = {
        {"/abs/loc/hostname", true, "abs/loc/hostname"},
        {"tmp/../etc/host.conf", true, "etc/host.conf"},
        {"a//b/./c/", true, "a/b/c"},
        {"./x", true, "x"},
        {"a/..", true, ""},
        {"", true, ""},
        {"..x/y..", true, "..x/y.."},
        {"back\\slash/../n", true, "n"},
        {"../../evil/shadow", false, nullptr},
        {"a/../../b", false, nullptr},
        {"/..", false, nullptr},
    };
    // Leading slashes, empty parts, "." parts and a trailing slash are dropped, and ".." removes
    // the part before it. "..x" and "y.." are plain names, and a backslash is an ordinary
    // character, so "back\\slash" is a single part that ".." removes. A ".." with nothing left to
    // remove, as in "a/../../b", makes the call return false.
    for (const Case& c : cases) {
        CXelString8 out;
        EXPECT_EQ(XelNormalizeArchivePath(c.given, out), c.inside) << c.given;
        // out is only checked for accepted paths; its content after a refusal is not relied on.
        if (c.inside) {
            EXPECT_STREQ(out.c_str(), c.name) << c.given;
        }
    }
    CXelFileToCompressArray list;
    EXPECT_EQ(list.AddFile("/s", "hostname", "/abs/loc", "hostname", 0, 1), 0);
    EXPECT_EQ(Archive(list, 0), "abs/loc/hostname");
    // The archive folder and name are joined before normalising, so "../../evil" plus "shadow"
    // climbs out. The file is refused, and the log shows the joined path.
    EXPECT_EQ(list.AddFile("/s", "shadow", "../../evil", "shadow", 0, 1), -1);
    EXPECT_EQ(list.AddFile("/s/x", "host.conf", "tmp/../etc", "host.conf", 0, 1), 1);
    EXPECT_EQ(Archive(list, 1), "etc/host.conf");
    // "etc/" and "tmp/../etc" normalise to the same folder. Uniqueness is judged on the normalised
    // name, so this file gets _2.
    EXPECT_EQ(list.AddFile("/s/y", "host.conf", "etc/", "host.conf", 0, 1), 2);
    EXPECT_EQ(Archive(list, 2), "etc/host_2.conf") << "unique after normalising";
    EXPECT_EQ(Log(list), "/s/shadow=outside the archive:../../evil/shadow");
}

TEST(FileGather, AddFilesMirrorsTheTree) {
    TempDir dir;
    WriteFile(dir.file("log/a.log"), 1);
    WriteFile(dir.file("log/b.txt"), 1);
    WriteFile(dir.file("log/sub/c.log"), 1);
    CXelFileToCompressArray list;
    // With a null archive folder, each archive name mirrors the source path without its leading
    // slash. XEL_FTCA_RECURSIVE lets the pattern match inside sub as well, while b.txt does not
    // match *.log.
    list.AddFiles((dir.path() + "/log/*.log").c_str(), nullptr, XEL_FTCA_RECURSIVE);
    ASSERT_EQ(list.GetRowCount(), 2);
    std::string mirror = dir.path().substr(1);
    // Rows come in the order of the folder walk, which the file system decides, so the names are
    // sorted before comparing.
    std::vector<std::string> names = {Archive(list, 0), Archive(list, 1)};
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{mirror + "/log/a.log", mirror + "/log/sub/c.log"}));
    // A path without wildcards adds just that file under the given archive folder.
    list.AddFiles((dir.path() + "/log/b.txt").c_str(), "here", 0);
    EXPECT_EQ(Archive(list, 2), "here/b.txt");
    // A pattern in a folder that does not exist logs nothing when quiet, and one search error line
    // otherwise.
    list.AddFiles((dir.path() + "/nothing/*").c_str(), nullptr, XEL_FTCA_QUIET);
    EXPECT_EQ(Log(list), "<<Empty>>\r\n");
    list.AddFiles((dir.path() + "/nothing/*").c_str(), nullptr, 0);
    EXPECT_EQ(Log(list), dir.path() + "/nothing/*=search err:2");
}

TEST(FileGather, NewestFiles) {
    TempDir dir;
    const time_t now = time(nullptr);
    WriteFile(dir.file("n/old"), 100, now - 30 * 86400);
    WriteFile(dir.file("n/mid"), 3000, now - 2 * 86400);
    WriteFile(dir.file("n/new"), 3000, now - 86400);
    WriteFile(dir.file("n/skip.gz"), 10, now - 3600);
    WriteFile(dir.file("n/sub/newest"), 10, now - 60);
    CFTCA_NewestFilter filter;
    // oldestTime is 14 days before now in Xel ticks, so "old", written 30 days back, fails the age
    // limit.
    filter.flags = XEL_NEWEST_AGE | XEL_NEWEST_EXCLUDE | XEL_NEWEST_SIZE;
    filter.oldestTime = GetCurrentXelTime() - int64_t{14} * kXelTicksPerDay;
    filter.excluded = "*.gz\0";
    filter.sizeLimitKb = 3;  // newest (10) + new (3000): 2 KB + 1 fits, mid would not
    CXelFileToCompressArray list;
    // Files are weighed newest first across the recursive walk. sub/newest (a minute old, 10
    // bytes) comes first, then "new" (a day old, 3000 bytes), for 3010 of the 3072 bytes allowed.
    // "mid" would bring the total to 6010. skip.gz falls to the exclusion pattern.
    EXPECT_EQ(list.AddNewestFiles(filter, dir.file("n/*").c_str(), "out", XEL_FTCA_RECURSIVE), 0);
    ASSERT_EQ(list.GetRowCount(), 2);
    EXPECT_EQ(Archive(list, 0), "out/sub/newest");
    EXPECT_EQ(Archive(list, 1), "out/new");
    // Each file left out is named with its own reason; the excluded name is not
    // left out by a limit and stays unnamed.
    EXPECT_EQ(Log(list), dir.file("n") + "/old=age limits:100\r\n" + dir.file("n") + "/mid=size limits:3000");

    // The newest file alone over the limit is still taken.
    CXelFileToCompressArray one;
    // This list is not recursive, so sub/newest is not seen. Without the exclusion flag, skip.gz,
    // an hour old, is the newest file. Its 10 bytes fit in 1024, but adding "new" would make 3010.
    // The count limit of 256 does not bind here.
    filter.flags = XEL_NEWEST_SIZE | XEL_NEWEST_COUNT;
    filter.sizeLimitKb = 1;
    filter.maxCount = 256;
    one.AddNewestFiles(filter, dir.file("n/*").c_str(), "o", 0);
    ASSERT_EQ(one.GetRowCount(), 1);
    EXPECT_EQ(Archive(one, 0), "o/skip.gz");

    CXelFileToCompressArray none;
    // The folder "empty" is never created, so its log line is the pattern followed by a bare code,
    // with no reason word.
    none.AddNewestFiles(filter, dir.file("empty/*").c_str(), "o", 0);
    EXPECT_EQ(Log(none), dir.file("empty") + "/*=2");
}

// The limits are "at most": files whose sizes add up to exactly the size limit
// all go in, as do exactly the count limit's number of files; the first file
// past either is named with that limit.
TEST(FileGather, NewestFilesUpToTheLimitsInclusive) {
    TempDir dir;
    const time_t now = time(nullptr);
    constexpr uint32_t kLimitKb = 15360;
    // The limit is 15360 * 1024 = 15,728,640 bytes. A third of that is 5,242,880 with no
    // remainder, so three pieces sum to the limit exactly.
    constexpr size_t kPiece = kLimitKb * 1024 / 3;  // three pieces make the limit exactly
    struct Case {
        const char* what;
        std::vector<size_t> sizes;  // of f0, f1, ..., newest first
        int32_t maxCount;
        size_t taken;
        std::vector<std::string> log;  // the lines for the files left out, without their folder
    } const cases[] = {
        {"sum exactly at the size limit", {kPiece, kPiece, kPiece}, 256, 3, {}},
        {"one byte past the size limit", {kPiece, kPiece, kPiece + 1}, 256, 2,
         {"f2=size limits:" + std::to_string(kPiece + 1)}},
        {"exactly the count limit", {10, 10, 10}, 3, 3, {}},
        {"past the count limit", {10, 10, 10, 10}, 3, 3, {"f3=count limits:10"}},
        {"past both", {kPiece, kPiece, kPiece + 1, 10}, 3, 2,
         {"f2=size limits:" + std::to_string(kPiece + 1), "f3=count limits:10"}},
    };
    // Each case writes into its own folder r0, r1, ..., so files from earlier cases are never
    // read.
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dir.file("r" + std::to_string(round++));
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // File i is dated (i + 1) minutes back, so newest-first order matches the index order
            // that the archive names are checked in.
            WriteFile(folder + "/f" + std::to_string(i), c.sizes[i], now - 60 * static_cast<time_t>(i + 1));
        }
        CFTCA_NewestFilter filter;
        // The "past both" case shows that the count limit counts every file looked at. f2 is
        // refused for size, yet f3 is still refused by count although only two files were taken.
        filter.flags = XEL_NEWEST_COUNT | XEL_NEWEST_SIZE | XEL_NEWEST_AGE;
        filter.maxCount = c.maxCount;
        filter.sizeLimitKb = kLimitKb;
        filter.oldestTime = GetCurrentXelTime() - int64_t{14} * kXelTicksPerDay;
        CXelFileToCompressArray list;
        EXPECT_EQ(list.AddNewestFiles(filter, (folder + "/*").c_str(), "q", 0), 0);
        ASSERT_EQ(static_cast<size_t>(list.GetRowCount()), c.taken);
        for (size_t i = 0; i < c.taken; ++i) EXPECT_EQ(Archive(list, static_cast<int32_t>(i)), "q/f" + std::to_string(i));
        std::string expected;
        // The expected lines get the case's folder prefixed and are joined by "\r\n", as the list
        // writes them.
        for (const std::string& line : c.log) expected += (expected.empty() ? "" : "\r\n") + folder + "/" + line;
        EXPECT_EQ(Log(list), expected.empty() ? "<<Empty>>\r\n" : expected);
    }
}

}  // namespace

// ---- definition files into a collection ----

namespace {

TEST(FileGather, DefinitionFileFilesAndProblems) {
    TempDir dir;
    WriteFile(dir.file("etc/release"), 3);
    CXelContext ctx(1);
    CXelFileToCompressArray list;
    // The target sends a definition's file entries into list and its class entries into ctx.
    CXelContextDefinitionTarget target(ctx, list);
    const std::string text = "files:\n  - location: etc\n    paths: [ " + dir.file("etc/release") + ", " +
                             dir.file("etc/none") + " ]\nclasses:\n  - class: Test\n    attributes: { nosuch: 1 }\n";
    // The existing path goes in under the location "etc", and the missing one is logged with a
    // search error. The class with an unknown attribute still becomes the top class, and its
    // problem is written to the same list log as a DefY line.
    LoadDefinitionText(text.c_str(), static_cast<int64_t>(text.size()), target);
    ASSERT_EQ(list.GetRowCount(), 1);
    EXPECT_EQ(Archive(list, 0), "etc/release");
    ASSERT_NE(ctx.GetTopClass(), nullptr);
    EXPECT_EQ(ctx.GetTopClass()->GetId(), 0xFFu);
    const std::string log = Log(list);
    EXPECT_NE(log.find(dir.file("etc/none") + "=search err:2"), std::string::npos) << log;
    EXPECT_NE(log.find("DefY:Err=52a"), std::string::npos) << log;
}

// A definition file's locations and paths give names inside the archive's root; a
// location that would leave it is a line of the log and adds nothing.
TEST(FileGather, DefinitionFileLocationsStayInsideTheArchive) {
    TempDir dir;
    WriteFile(dir.file("etc/release"), 3);
    WriteFile(dir.file("sub/keep"), 1);
    CXelContext ctx(1);
    CXelFileToCompressArray list;
    CXelContextDefinitionTarget target(ctx, list);
    const std::string release = dir.file("etc/release");
    const std::string text = "files:\n"
                             "  - location: /abs/loc\n    paths: [ " + release + " ]\n"
                             "  - location: ../../evil\n    paths: [ " + release + " ]\n"
                             "  - location: fine/../../up\n    paths: [ " + release + " ]\n"
                             "  - paths: [ " + dir.file("sub/../etc/release") + " ]\n";
    // The absolute location is stripped to "abs/loc". The two locations that climb out are each
    // logged with their own text and add no row. The entry without a location mirrors its source
    // path, with "sub/.." resolved away in the archive name.
    LoadDefinitionText(text.c_str(), static_cast<int64_t>(text.size()), target);
    ASSERT_EQ(list.GetRowCount(), 2);
    EXPECT_EQ(Archive(list, 0), "abs/loc/release");
    EXPECT_EQ(Archive(list, 1), dir.path().substr(1) + "/etc/release");
    EXPECT_EQ(Log(list), "DefY:Err=7e5,../../evil\r\nDefY:Err=7e5,fine/../../up");
}

}  // namespace
