/*
 * Tests CXelTar writing ustar archives that the system tar tool reads back, listing entries, and
 * extracting with selection, prefix and overwrite modes. It also checks that foreign or escaping
 * archives are refused and covers gzip compression and decompression. Each test builds files in a
 * TempDir, drives CXelTar, and checks the result with SizeOf, ListOf, Shell or ReadFile. Failures
 * are compared as "Err=" text taken through Thrown.
 */
#include "report/base/tar.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "report/base/path.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::ReadFile;
using xeltest::Shell;
using xeltest::TempDir;
using xeltest::Thrown;

int64_t SizeOf(const std::string& path) {
    struct stat st {};
    // Returns -1 when stat fails, so a missing archive never equals an expected size.
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

std::vector<std::string> ListOf(const std::string& archive) {
    CXelString8Array names;
    // List fills names in archive order, which lets ListOf results be compared as ordered vectors.
    CXelTar::List(archive.c_str(), names);
    std::vector<std::string> out;
    for (int32_t i = 0; i < names.GetCount(); ++i) out.emplace_back(names[i].c_str());
    return out;
}

TEST(Tar, WritesUstarThatTarReads) {
    TempDir dir;
    std::string archive = dir.file("report.tar");
    std::string empty = dir.write("empty.txt", "");
    std::string exact = dir.write("exact.bin", std::string(512, 'e'));
    std::string over = dir.write("over.bin", std::string(513, 'o'));
    CXelTar tar;
    tar.SetOutputPath(archive.c_str());
    tar.AddFile(empty.c_str());
    EXPECT_EQ(SizeOf(archive), 512);  // header only
    tar.AddFile(exact.c_str(), "data/exact.bin");
    // Each entry is a 512-byte header plus its data padded to whole 512-byte blocks. So 512 bytes
    // of data adds 512 + 512, and 513 bytes adds 512 + 1024.
    EXPECT_EQ(SizeOf(archive), 512 + 1024);
    tar.AddFile(over.c_str());
    EXPECT_EQ(SizeOf(archive), 512 + 1024 + 512 + 1024);
    tar.AddText("collect.log", "line one\nline two\n");
    std::string name99(99, 'n');
    // A 99-character name still fits the name field; 100 characters is refused with 4a4 in the
    // next test.
    tar.AddText(name99.c_str(), "long name");
    tar.Close();
    // Close appends the archive's end blocks, so the total is checked only as a multiple of 512.
    EXPECT_EQ(SizeOf(archive) % 512, 0);
    int status = -1;
    std::string listing = Shell("tar -tvf " + archive, &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_NE(listing.find("data/exact.bin"), std::string::npos);
    // The verbose listing must show "users" among the owner columns CXelTar wrote.
    EXPECT_NE(listing.find("users"), std::string::npos);
    EXPECT_EQ(Shell("tar -xOf " + archive + " collect.log"), "line one\nline two\n");
    EXPECT_EQ(Shell("tar -xOf " + archive + " over.bin"), std::string(513, 'o'));
    EXPECT_EQ(Shell("tar -xOf " + archive + " " + name99), "long name");
    // AddFile with no name stores the file's base name, and entries keep the order in which they
    // were added.
    EXPECT_EQ(ListOf(archive),
              (std::vector<std::string>{"empty.txt", "data/exact.bin", "over.bin", "collect.log", name99}));
}

TEST(Tar, ArgumentAndSourceCodes) {
    TempDir dir;
    CXelTar tar;
    tar.SetOutputPath(dir.file("a.tar").c_str());
    std::string name100(100, 'n');
    EXPECT_EQ(Thrown([&] { tar.AddText(name100.c_str(), "x"); }), "Err=4a4");
    // A null source, a null buffer and an empty name all throw 4a0.
    EXPECT_EQ(Thrown([&] { tar.AddFile(nullptr); }), "Err=4a0");
    EXPECT_EQ(Thrown([&] { tar.AddBuffer(nullptr, 1, "x"); }), "Err=4a0");
    EXPECT_EQ(Thrown([&] { tar.AddText("", "x"); }), "Err=4a0");
    // The "|" joins the archive code to the file-open code below it. A missing source gives 4a5
    // and a missing output folder gives 4a6, both over 60.0x2.
    EXPECT_EQ(Thrown([&] { tar.AddFile(dir.file("missing").c_str()); }), "Err=4a5|60.0x2");
    CXelTar bad;
    bad.SetOutputPath(dir.file("no/such/folder.tar").c_str());
    EXPECT_EQ(Thrown([&] { bad.AddText("x", "y"); }), "Err=4a6|60.0x2");
}

// A source that fails after its header went out (here a folder: its size is known,
// reading it fails) leaves no entry behind; the archive stays whole for tar.
TEST(Tar, FailedFileLeavesNoPartialEntry) {
    TempDir dir;
    std::string archive = dir.file("report.tar");
    std::string first = dir.write("first.txt", "first");
    std::string folder = dir.file("folder");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    // Twenty long-named entries make the folder's stat size nonzero, so AddFile writes a header
    // before the read fails.
    for (int i = 0; i < 20; ++i) dir.write("folder/entry-with-a-long-name-" + std::to_string(i), "x");
    ASSERT_GT(SizeOf(folder), 0);
    CXelTar tar;
    tar.SetOutputPath(archive.c_str());
    tar.AddFile(first.c_str());
    const int64_t before = SizeOf(archive);
    EXPECT_EQ(Thrown([&] { tar.AddFile(folder.c_str(), "folder.bin"); }).substr(0, 8), "Err=4a5|");
    // An unchanged size shows that the header written for the failed source was withdrawn.
    EXPECT_EQ(SizeOf(archive), before);
    tar.AddText("after.txt", "after");
    tar.Close();
    int status = -1;
    std::string listing = Shell("tar -tf " + archive, &status);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(listing, "first.txt\nafter.txt\n");
}

TEST(Tar, ExtractSelectsAndRefuses) {
    TempDir dir;
    std::string archive = dir.file("backup.tar");
    {
        CXelTar tar;
        tar.SetOutputPath(archive.c_str());
        tar.AddText("prod/conf/a.ini", "A");
        tar.AddText("prod/conf/deep/b.ini", "B");
        tar.AddText("prod/log/c.log", "C");
        tar.Close();
    }
    std::string out = dir.file("out");
    // The prefix "PROD" matches the "prod/" entries without regard to case and is stripped from
    // the written paths.
    CXelTar::Extract(archive.c_str(), out.c_str(), nullptr, "PROD", XEL_TAR_OVERWRITE, nullptr, nullptr);
    EXPECT_EQ(ReadFile(out + "/conf/deep/b.ini"), "B");
    EXPECT_EQ(ReadFile(out + "/log/c.log"), "C");

    CXelString8Array names;
    names.Add("conf");
    std::string sel = dir.file("sel");
    // With DIRECT, a selected name "conf" takes only that folder's direct entries: a.ini, but not
    // deep/b.ini.
    CXelTar::Extract(archive.c_str(), sel.c_str(), &names, "prod", XEL_TAR_OVERWRITE | XEL_TAR_DIRECT, nullptr, nullptr);
    EXPECT_TRUE(FileExists((sel + "/conf/a.ini").c_str()));
    EXPECT_FALSE(FileExists((sel + "/conf/deep/b.ini").c_str()));
    EXPECT_FALSE(FileExists((sel + "/log/c.log").c_str()));

    CXelString8Array wild;
    wild.Add("*.LOG");
    std::string flat = dir.file("flat");
    // The wildcard "*.LOG" matches "c.log" without regard to case, and FLAT writes the file
    // straight into the target folder.
    CXelTar::Extract(archive.c_str(), flat.c_str(), &wild, nullptr, XEL_TAR_OVERWRITE | XEL_TAR_WILDCARDS | XEL_TAR_FLAT,
                     nullptr, nullptr);
    EXPECT_EQ(ReadFile(flat + "/c.log"), "C");

    // FAIL mode throws 4ab as soon as a target file already exists.
    EXPECT_EQ(Thrown([&] { CXelTar::Extract(archive.c_str(), out.c_str(), nullptr, "prod", XEL_TAR_FAIL, nullptr, nullptr); }).substr(0, 8),
              "Err=4ab,");
    dir.write("out/log/c.log", "kept");
    // SKIP keeps the existing file's content.
    CXelTar::Extract(archive.c_str(), out.c_str(), nullptr, "prod", XEL_TAR_SKIP, nullptr, nullptr);
    EXPECT_EQ(ReadFile(out + "/log/c.log"), "kept");
    // A callback returning -1 stops extraction with 4a9.
    auto refuse = [](int, const XelTarEntryInfo*, bool) { return -1; };
    EXPECT_EQ(Thrown([&] { CXelTar::Extract(archive.c_str(), out.c_str(), nullptr, nullptr, 0, refuse, nullptr); }),
              "Err=4a9");
    // A link planted where a file goes is not followed.
    std::string victim = dir.write("victim", "safe");
    std::string linked = dir.file("linked");
    ASSERT_TRUE(MakeDirectories((linked + "/prod/log").c_str()));
    ASSERT_EQ(symlink(victim.c_str(), (linked + "/prod/log/c.log").c_str()), 0);
    EXPECT_EQ(Thrown([&] { CXelTar::Extract(archive.c_str(), linked.c_str(), nullptr, nullptr, XEL_TAR_OVERWRITE, nullptr, nullptr); }),
              "Err=60.0x28,"  + linked + "/prod/log/c.log");
    EXPECT_EQ(ReadFile(victim), "safe");
}

TEST(Tar, ForeignArchivesAreRefused) {
    TempDir dir;
    dir.write("plain.txt", "text");
    int status = -1;
    Shell("cd " + dir.path() + " && tar --format=gnu -cf gnu.tar plain.txt", &status);
    ASSERT_EQ(status, 0);
    // A GNU-format archive is refused by List with 4a3.
    EXPECT_EQ(Thrown([&] { CXelString8Array n; CXelTar::List(dir.file("gnu.tar").c_str(), n); }), "Err=4a3");
    Shell("cd " + dir.path() + " && mkdir -p sub && tar --format=ustar -cf evil.tar -P --transform='s,^plain,../evil,' plain.txt", &status);
    ASSERT_EQ(status, 0);
    // Listing still shows the escaping name as stored; only extraction refuses it.
    EXPECT_EQ(ListOf(dir.file("evil.tar")), (std::vector<std::string>{"../evil.txt"}));
    std::string out = dir.file("sub");
    // Extraction throws 4a3.0x2 with the entry name, and nothing is written outside the target
    // folder.
    EXPECT_EQ(Thrown([&] { CXelTar::Extract(dir.file("evil.tar").c_str(), out.c_str(), nullptr, nullptr, 1, nullptr, nullptr); }),
              "Err=4a3.0x2,../evil.txt");
    EXPECT_FALSE(FileExists(dir.file("evil.txt").c_str()));
    std::string truncated = dir.write("cut.tar", ReadFile(dir.file("evil.tar")).substr(0, 600));
    // An archive cut to 600 bytes ends inside an entry, and List throws 4a3.0x1.
    EXPECT_EQ(Thrown([&] { CXelString8Array n; CXelTar::List(truncated.c_str(), n); }), "Err=4a3.0x1");
}

TEST(Tar, GzipRoundTripAndFailures) {
    TempDir dir;
    std::string archive = dir.file("r.tar");
    CXelTar tar;
    tar.SetOutputPath(archive.c_str());
    tar.AddText("a.txt", "gzip me");
    tar.Close();
    std::string gz = dir.file("r.tar.gz");
    // Compress writes a gzip file that "gzip -t" accepts, and GzipDecompress restores the archive
    // byte for byte.
    tar.Compress(gz.c_str());
    int status = -1;
    Shell("gzip -t " + gz, &status);
    EXPECT_EQ(status, 0);
    std::string back = dir.file("back.tar");
    CXelTar::GzipDecompress(gz.c_str(), back.c_str());
    EXPECT_EQ(ReadFile(back), ReadFile(archive));
    std::string target = dir.file("target.tar");
    std::string err = Thrown([&] { CXelTar::GzipDecompress(archive.c_str(), target.c_str()); });
    EXPECT_EQ(err.substr(0, 12), "Err=4a8.0x1,") << err;  // gzip's own message, exit 1
    EXPECT_NE(err.find("not in gzip format"), std::string::npos) << err;
    EXPECT_FALSE(FileExists(target.c_str()));  // nothing half-written is left
    // A missing input gives 4a8.0x2, while a non-gzip input gives 4a8.0x1.
    EXPECT_EQ(Thrown([&] { CXelTar::GzipDecompress(dir.file("none.gz").c_str(), target.c_str()); }).substr(0, 12),
              "Err=4a8.0x2,");
}

}  // namespace
