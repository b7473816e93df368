/*
 * Checks the path helpers against fixed tables and a scratch directory: comparison, splitting and
 * joining into bounded buffers, resolving relative paths and command lines, creating and deleting
 * folder trees, sniffing file kinds by their first bytes, and reserving temporary names. The
 * temp-name test relies on names made in the same second counting up by one.
 */
#include "report/base/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <regex>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"
#include "report/base/time_value.h"

namespace {

using xeltest::TempDir;

// Magnitude 1 means one path is the other or lies below it by whole components, 2 means they part
// ways; the sign gives the order. Case, doubled or trailing separators and backslashes are
// ignored, and "/usr" against "/usrx" counts as parting, not containment.
TEST(Path, ComparePaths) {
    struct Case {
        const char* a;
        const char* b;
        int result;
    } cases[] = {
        {"/usr", "/usr/lib", -1},   {"/usr/lib", "/USR//lib/", 0}, {"/usr/lib", "/usr/li", 2},
        {"/usr/lib", "/usr", 1},     {"/usr", "/usrx", -2},        {"/a", "/b", -2},
        {"/b", "/a", 2},             {"\\a\\b", "/a/b", 0},         {"/usr/li", "/usr/lib", -2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComparePaths(c.a, c.b), c.result) << c.a << " vs " << c.b;
    }
}

TEST(Path, SplittingAndJoining) {
    EXPECT_STREQ(PathFindFileName("/a/b.c/d.tar.gz"), "d.tar.gz");
    // Only the last dot of the last name counts, and a name with no dot gives an empty string.
    EXPECT_STREQ(PathFindExtension("/a/b.c/d.tar.gz"), ".gz");
    EXPECT_STREQ(PathFindExtension("/a/b.c/noext"), "");
    CXelString8 s;
    GetFileTitle(s, "/var/log/xel.log");
    EXPECT_STREQ(s.c_str(), "xel");
    CXelString8 folder, name;
    SplitPath(&folder, &name, "/var/log/xel.log", false);
    EXPECT_STREQ(folder.c_str(), "/var/log");
    EXPECT_STREQ(name.c_str(), "xel.log");
    SplitPath(&folder, &name, "/var/log/xel.log", true);
    EXPECT_STREQ(folder.c_str(), "/var/log/");
    SplitPath(&folder, &name, "plain", false);
    EXPECT_STREQ(folder.c_str(), "");
    EXPECT_STREQ(name.c_str(), "plain");
    // Names split at a backslash too; a real path only at '/'.
    struct Case {
        const char* path;
        const char* folder;
        const char* name;
        const char* realFolder;
        const char* realName;
    } const cases[] = {
        {"/tmp/xel/xel\\hard.log", "/tmp/xel/xel", "hard.log", "/tmp/xel", "xel\\hard.log"},
        {"back\\slash", "back", "slash", "", "back\\slash"},
        {"/var/log/xel.log", "/var/log", "xel.log", "/var/log", "xel.log"},
        {"/x", "", "x", "/", "x"},
        {"plain", "", "plain", "", "plain"},
    };
    // SplitPath cuts at the last '/' or backslash, SplitRealPath only at '/'; for "/x" only the
    // real split keeps "/" as the folder.
    for (const Case& c : cases) {
        SplitPath(&folder, &name, c.path, false);
        EXPECT_STREQ(folder.c_str(), c.folder) << c.path;
        EXPECT_STREQ(name.c_str(), c.name) << c.path;
        SplitRealPath(&folder, &name, c.path);
        EXPECT_STREQ(folder.c_str(), c.realFolder) << c.path;
        EXPECT_STREQ(name.c_str(), c.realName) << c.path;
    }
    char buf[16];
    // The result is the written length; the doubled slash between the parts collapses, so "/tmp" +
    // "//x" is 6 characters.
    EXPECT_EQ(PathCombine(buf, sizeof(buf), "/tmp", "//x"), 6);
    EXPECT_STREQ(buf, "/tmp/x");
    // A buffer of 8 holds 7 characters and the terminator, and the call returns 7, the length
    // actually written.
    EXPECT_EQ(PathCombine(buf, 8, "/tmp/", "longname"), 7);
    EXPECT_STREQ(buf, "/tmp/lo");
    char out[64];
    // The suffix goes before the extension, or at the end when there is none.
    MakeFileNameWithSuffix(out, sizeof(out), "/tmp/xel/xel.log", "2.bk");
    EXPECT_STREQ(out, "/tmp/xel/xel2.bk.log");
    MakeFileNameWithSuffix(out, sizeof(out), "/tmp/xel/noext", "2");
    EXPECT_STREQ(out, "/tmp/xel/noext2");
    EXPECT_TRUE(IsAbsolutePath("/x"));
    EXPECT_FALSE(IsAbsolutePath("x"));
}

TEST(Path, FullPathAndCommandPath) {
    struct Case {
        const char* path;
        const char* base;
        const char* full;
    } cases[] = {
        {"/abs/x", "/base", "/abs/x"}, {"a/./b/../c", "/base/", "/base/a/c"}, {"../../..", "/base/x", "/"},
        {"x", "/", "/x"},
    };
    for (const Case& c : cases) {
        CXelString8 s;
        // Dot parts are removed and ".." stops at the root, so three levels up from "/base/x" give
        // "/".
        GetFullPathName(s, c.path, c.base);
        EXPECT_STREQ(s.c_str(), c.full) << c.path;
    }
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    CXelString8 s;
    GetFullPathName(s, "f", nullptr);
    EXPECT_EQ(std::string(s.c_str()), std::string(cwd) + "/f");

    // A quoted path is taken whole, spaces included, and the returned rest starts past the
    // whitespace after it.
    const char* rest = ParseCommandPath(s, "\"/opt/my tool/run.sh\"  -v x");
    EXPECT_STREQ(s.c_str(), "/opt/my tool/run.sh");
    EXPECT_STREQ(rest, "-v x");
    // An unquoted name without an extension gets ".exe" appended.
    rest = ParseCommandPath(s, "setup arg");
    EXPECT_STREQ(s.c_str(), "setup.exe");
    EXPECT_STREQ(rest, "arg");
    EXPECT_EQ(ParseCommandPath(s, "tool.bin"), nullptr);
}

TEST(Path, FolderTreesAndKinds) {
    TempDir dir;
    std::string root = dir.file("tree");
    ASSERT_TRUE(MakeDirectories((root + "/a/b/c").c_str()));
    EXPECT_TRUE(MakeDirectories((root + "/a/b").c_str()));  // existing: no failure
    dir.write("tree/a/b/c/f1", "x");
    dir.write("tree/a/f2", "y");
    std::string outside = dir.write("keep", "precious");
    // The link points at the scratch root, which holds the file outside the tree; deletion must
    // remove the link itself.
    ASSERT_EQ(symlink(dir.path().c_str(), (root + "/a/link").c_str()), 0);
    int64_t size = 0;
    EXPECT_EQ(GetFileSize(outside.c_str(), &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(GetFileSize(outside.c_str(), nullptr), EINVAL);
    EXPECT_EQ(GetFileSize(dir.file("none").c_str(), &size), ENOENT);
    EXPECT_EQ(DeleteFolderTree(root.c_str()), 0);
    EXPECT_FALSE(FileExists(root.c_str()));
    EXPECT_TRUE(FileExists(outside.c_str()));  // the link was removed, not followed
    // Null and this path are refused with EINVAL, and a tree already gone reports ENOENT.
    EXPECT_EQ(DeleteFolderTree("/ab"), EINVAL);
    EXPECT_EQ(DeleteFolderTree(nullptr), EINVAL);
    EXPECT_EQ(DeleteFolderTree(root.c_str()), ENOENT);

    struct Kind {
        std::string content;
        int kind;
    } kinds[] = {{"XEL.MF\x01\x02", 2}, {"XEL.EF", 3}, {std::string("MSCF\0\0\0\0", 8), 1}, {"XEL", 0},
                 {"PK\x03\x04", 0}};
    // Each content is written over the same file; recognised leading bytes give 1, 2 or 3, and
    // anything shorter or unknown gives 0.
    for (const Kind& k : kinds) {
        int kind = -1;
        EXPECT_EQ(GetFileKind(dir.write("k", k.content).c_str(), &kind), 0);
        EXPECT_EQ(kind, k.kind) << k.content;
    }
    int kind = -1;
    // A missing file is not an error: the call succeeds and reports kind 0.
    EXPECT_EQ(GetFileKind(dir.file("missing").c_str(), &kind), 0);
    EXPECT_EQ(kind, 0);
}

TEST(Path, TempNamesAreReservedAndMoveOn) {
    TempDir dir;
    CXelString8 a, b;
    // Retries up to five times until both names come from one second, so the pair can be compared
    // as consecutive counters.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int64_t before = GetCurrentXelTime();
        ASSERT_TRUE(MakeTempFileName(a, "rpt", dir.path().c_str()));
        ASSERT_TRUE(MakeTempFileName(b, "rpt", dir.path().c_str()));
        if (GetCurrentXelTime() == before) break;  // both names from the same second
    }
    std::regex form(dir.path() + "/rpt[0-9a-z]{8}\\.tmp");
    EXPECT_TRUE(std::regex_match(a.c_str(), form)) << a.c_str();
    struct stat st {};
    ASSERT_EQ(lstat(a.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string na(a.c_str()), nb(b.c_str());
    // The 8 characters before ".tmp" start 12 from the end and read as base 36; the second name
    // must be exactly one higher.
    uint64_t va = std::stoull(na.substr(na.size() - 12, 8), nullptr, 36);
    uint64_t vb = std::stoull(nb.substr(nb.size() - 12, 8), nullptr, 36);
    EXPECT_EQ(vb, va + 1);
    CXelString8 d;
    // With true a directory is made instead, mode 0700, and a null prefix is allowed.
    ASSERT_TRUE(MakeTempFileName(d, nullptr, dir.path().c_str(), true));
    ASSERT_EQ(lstat(d.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    CXelString8 t;
    // A null folder falls back to /tmp.
    ASSERT_TRUE(MakeTempFileName(t, "rpt", nullptr));
    EXPECT_TRUE(std::regex_match(t.c_str(), std::regex("/tmp/rpt[0-9a-z]{8}\\.tmp")));
    unlink(t.c_str());
    EXPECT_FALSE(MakeTempFileName(t, "rpt", dir.file("no-such-folder").c_str()));
}

}  // namespace
