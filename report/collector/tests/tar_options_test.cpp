/*
 * Tests the handling of user-supplied tar options and the extraction folder. XelSplitToolOptions
 * turns option text into words, grouping quotes but expanding nothing a shell would.
 * XelSortTarOptions takes the split words, pulls out at most one folder and passes on only the
 * options it allows. XelOpenTarFolder opens or makes that folder, checking the owner and mode of
 * each step and of every link on the way. XelCheckTargetNames checks what already stands, under an
 * open folder descriptor, at the names an archive's nodes will take. Tests that need to give files
 * to another user are skipped unless run as root.
 */
#include "report/collector/tar_options.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/string_array.h"
#include "report/base/tests/test_util.h"
#include "common/unique_fd.h"

namespace {

std::vector<std::string> Items(const CXelString8Array& a) {
    std::vector<std::string> v;
    // The copy uses each item's stored length, so empty words such as those from '' compare
    // exactly as "".
    for (int32_t i = 0; i < a.GetCount(); ++i) v.emplace_back(a[i].c_str(), static_cast<size_t>(a[i].GetLength()));
    return v;
}

TEST(TarOptions, SplitsAtBlanksAndGroupsQuotes) {
    struct Case {
        const char* text;
        std::vector<std::string> args;
    };
    // Space, tab, CR and LF separate words. Quotes group text and are removed. Quoted and unquoted
    // pieces that touch join into one word. Inside one kind of quote the other kind is literal.
    const Case cases[] = {
        {"", {}},
        {" \t\n ", {}},
        {"-C dir", {"-C", "dir"}},
        {"  -C\t dir \r\n", {"-C", "dir"}},
        {"--exclude='a b'", {"--exclude=a b"}},
        {"\"x  y\" 'z'", {"x  y", "z"}},
        {"a'b'\"c\"d", {"abcd"}},
        {"'' \"\"", {"", ""}},
        {"'it\"s' \"it's\"", {"it\"s", "it's"}},
        // Nothing a shell would act on is special here.
        {"$(touch /tmp/x)", {"$(touch", "/tmp/x)"}},
        {"\"$(touch /tmp/x)\"", {"$(touch /tmp/x)"}},
        {"`touch /tmp/y` $HOME ${PATH} *.txt a;b c|d e&&f >g", {"`touch", "/tmp/y`", "$HOME", "${PATH}", "*.txt",
                                                                "a;b", "c|d", "e&&f", ">g"}},
        {"'$(id)' \"`id`\"", {"$(id)", "`id`"}},
        {"a\\ b c\\", {"a\\", "b", "c\\"}},  // a backslash is an ordinary character
        {"-C /tmp/a\\b", {"-C", "/tmp/a\\b"}},
    };
    for (const Case& c : cases) {
        CXelString8Array args;
        CXelString8 problem;
        ASSERT_TRUE(XelSplitToolOptions(c.text, args, &problem)) << c.text;
        EXPECT_EQ(Items(args), c.args) << c.text;
        // Every case must succeed and leave the problem text empty.
        EXPECT_TRUE(problem.IsEmpty()) << c.text;
    }
}

TEST(TarOptions, AppendsAfterEarlierArguments) {
    CXelString8Array args;
    // "-C out" adds two words, "'a b'" appends one, and nullptr adds none, giving three in all.
    ASSERT_TRUE(XelSplitToolOptions("-C out", args, nullptr));
    ASSERT_TRUE(XelSplitToolOptions("'a b'", args, nullptr));
    ASSERT_TRUE(XelSplitToolOptions(nullptr, args, nullptr));
    EXPECT_EQ(Items(args), (std::vector<std::string>{"-C", "out", "a b"}));
}

TEST(TarOptions, RefusesAnOpenQuoteAndKeepsTheArguments) {
    // In "ok 'x\" y" the single quote is never closed, because the double quote inside it is
    // literal. Even the earlier "ok" is then not added, and only "kept" remains.
    for (const char* text : {"'abc", "-C \"dir", "ok 'x\" y", "\""}) {
        CXelString8Array args;
        args.Add("kept");
        CXelString8 problem;
        EXPECT_FALSE(XelSplitToolOptions(text, args, &problem)) << text;
        EXPECT_EQ(Items(args), std::vector<std::string>{"kept"}) << text;
        EXPECT_NE(strstr(problem.c_str(), "quote is not closed"), nullptr) << problem.c_str();
    }
}

TEST(TarOptions, TakesTheFolderAndPassesOnlyMemberOptions) {
    struct Case {
        const char* text;
        const char* folder;  // nullptr: none
        std::vector<std::string> pass;
    };
    // The folder may be given as -C with a separate or attached word, or as --directory with "="
    // or a separate word. Words after "--" are passed on unchecked, so "-C" there names no folder.
    // An option's value such as "--exclude=-C/x" or "--exclude -C" is not read as -C.
    const Case cases[] = {
        {"", nullptr, {}},
        {"-C /tmp/report", "/tmp/report", {}},
        {"-C/tmp/a", "/tmp/a", {}},
        {"--directory=/tmp/b", "/tmp/b", {}},
        {"--directory /tmp/c -v", "/tmp/c", {"-v"}},
        {"-Cv", "v", {}},  // tar reads the rest of -C's word as its folder
        {"-C rel TvnRpt.xelj", "rel", {"TvnRpt.xelj"}},
        {"-v TvnRpt.xelj -- -C /tmp/member --to-command=sh", nullptr,
         {"-v", "TvnRpt.xelj", "--", "-C", "/tmp/member", "--to-command=sh"}},
        {"--exclude=-C/x -Cx", "x", {"--exclude=-C/x"}},
        {"--exclude -C", nullptr, {"--exclude", "-C"}},
        {"-vm -vv --verbose --touch --wildcards --no-anchored --ignore-case --no-recursion 'a*' -", nullptr,
         {"-vm", "-vv", "--verbose", "--touch", "--wildcards", "--no-anchored", "--ignore-case", "--no-recursion",
          "a*", "-"}},
    };
    for (const Case& c : cases) {
        CXelString8Array args;
        ASSERT_TRUE(XelSplitToolOptions(c.text, args, nullptr)) << c.text;
        XelTarArguments out;
        std::string refused, why;
        ASSERT_TRUE(XelSortTarOptions(args, out, refused, why)) << c.text << ": " << refused << " " << why;
        // The folder is the empty string whenever hasFolder is false.
        EXPECT_EQ(out.hasFolder, c.folder != nullptr) << c.text;
        EXPECT_EQ(out.folder, c.folder != nullptr ? c.folder : "") << c.text;
        EXPECT_EQ(out.pass, c.pass) << c.text;
    }
}

TEST(TarOptions, RefusesEveryOtherOption) {
    struct Case {
        const char* text;
        const char* refused;
        const char* why;
    };
    const char* other = "not an option tvnrpt passes to tar";
    // A refusal reports the exact word refused and a reason. -C bundled after other short letters
    // is refused, and so are abbreviated long options such as --dir or --excl. "--exclude" with
    // nothing after it lacks its pattern.
    const Case cases[] = {
        // Another folder, in the spellings tar takes besides the four above.
        {"-C /a -C /b", "-C", "a second folder (tar unpacks into one)"},
        {"-C /a --directory=/b", "--directory=/b", "a second folder (tar unpacks into one)"},
        {"-C", "-C", "no folder given"},
        {"--directory=", "--directory=", "no folder given"},
        {"--dir=/tmp/report", "--dir=/tmp/report", other},
        {"--direc /tmp/report", "--direc", other},
        {"--directory-x=/tmp", "--directory-x=/tmp", other},
        {"-vC /tmp/report", "-vC", other},
        {"-mvC/tmp/report", "-mvC/tmp/report", other},
        // Options that read names, options or programs from elsewhere, or change
        // what is made and where.
        {"-T list", "-T", other},
        {"--files-from=list", "--files-from=list", other},
        {"-X list", "-X", other},
        {"--exclude-from=list", "--exclude-from=list", other},
        {"--excl=abbreviated", "--excl=abbreviated", other},
        {"--to-command=sh", "--to-command=sh", other},
        {"--use-compress-program=sh", "--use-compress-program=sh", other},
        {"-I sh", "-I", other},
        {"--rsh-command=sh", "--rsh-command=sh", other},
        {"-F sh", "-F", other},
        {"--info-script=sh", "--info-script=sh", other},
        {"--new-volume-script=sh", "--new-volume-script=sh", other},
        {"--checkpoint-action=exec=sh", "--checkpoint-action=exec=sh", other},
        {"--transform=s,^,../,", "--transform=s,^,../,", other},
        {"--xform=s,a,b,", "--xform=s,a,b,", other},
        {"--strip-components=1", "--strip-components=1", other},
        {"-P", "-P", other},
        {"-vP", "-vP", other},
        {"--absolute-names", "--absolute-names", other},
        {"--overwrite", "--overwrite", other},
        {"-U", "-U", other},
        {"--recursive-unlink", "--recursive-unlink", other},
        {"-p", "-p", other},
        {"--same-owner", "--same-owner", other},
        {"--numeric-owner", "--numeric-owner", other},
        {"-k", "-k", other},
        {"-i", "-i", other},
        {"--xattrs", "--xattrs", other},
        {"-f /tmp/other.tgz", "-f", other},
        {"-O", "-O", other},
        {"--exclude", "--exclude", "no pattern given"},
        {"TvnRpt.xelj -P", "-P", other},  // options among the names are options to tar
    };
    for (const Case& c : cases) {
        CXelString8Array args;
        ASSERT_TRUE(XelSplitToolOptions(c.text, args, nullptr)) << c.text;
        XelTarArguments out;
        std::string refused, why;
        EXPECT_FALSE(XelSortTarOptions(args, out, refused, why)) << c.text;
        EXPECT_EQ(refused, c.refused) << c.text;
        EXPECT_EQ(why, c.why) << c.text;
    }
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    // lstat reports a link itself rather than its target. A missing path gives mode 0.
    return lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// The result of one open: the return code, the reason, the inode of the opened descriptor (0 when
// none is open) and how many folders were made.
struct Opened {
    int rc;
    std::string why;
    ino_t ino;
    size_t made;
};

Opened OpenFolder(const std::string& path, bool removeMade = true) {
    q8::UniqueFd fd;
    std::vector<XelMadeFolder> made;
    std::string why;
    const int rc = XelOpenTarFolder(path, fd, made, why);
    struct stat st {};
    // The inode is read before made folders are removed, so a case can check both the opened
    // folder and the cleanup.
    const ino_t ino = fd && fstat(fd.get(), &st) == 0 ? st.st_ino : 0;
    const size_t n = made.size();
    // Passing false keeps the made folders, so their modes can be checked afterwards.
    if (removeMade) XelRemoveMadeFolders(made);
    return {rc, why, ino, n};
}

// The folder is reached without a link another user controls anywhere on the way,
// missing folders are made private, and only root's folder that only root can write
// to is taken.
TEST(TarOptions, OpensOnlyRootsOwnFolder) {
    // Root is needed to chown files to uid 65534.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    xeltest::TempDir dir;
    const std::string shared = dir.file("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    // The chmod sets the exact mode, sticky bit included, whatever the umask left after mkdir. The
    // same holds for the 0777 chmod below.
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string elsewhere = dir.file("elsewhere");
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
    // The layout: "planted" is uid 65534's link inside the world-writable "shared". "own_link" is
    // root's link in a folder only root writes to. "theirs" is uid 65534's folder holding uid
    // 65534's link. "open" is root's 0777 folder.
    ASSERT_EQ(symlink(elsewhere.c_str(), (shared + "/planted").c_str()), 0);
    ASSERT_EQ(lchown((shared + "/planted").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("own_link").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("theirs").c_str(), 0755), 0);
    ASSERT_EQ(chown(dir.file("theirs").c_str(), 65534, 65534), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), dir.file("theirs/link").c_str()), 0);
    ASSERT_EQ(lchown(dir.file("theirs/link").c_str(), 65534, 65534), 0);
    ASSERT_EQ(mkdir(dir.file("open").c_str(), 0777), 0);
    ASSERT_EQ(chmod(dir.file("open").c_str(), 0777), 0);
    dir.write("file", "x");
    const std::string link = "reached through a link root does not own";

    struct Case {
        std::string path;
        int rc;
        std::string why;  // a part of it
        size_t made;
    } const cases[] = {
        {dir.file("new/deeper/report"), 0, "", 3},
        {dir.file("new/deeper/report/"), 0, "", 3},
        {shared + "/report", 0, "", 1},
        {dir.file("own_link"), 0, "", 0},  // root's link in a folder only root writes to
        {dir.file("own_link/through"), 0, "", 1},
        {dir.file("theirs/below"), 0, "", 1},  // root's new folder, held open
        {shared + "/planted", EPERM, link + ": " + shared + "/planted (uid 65534)", 0},
        {shared + "/planted/below", EPERM, link + ": " + shared + "/planted (uid 65534)", 0},
        {dir.file("theirs/link/below"), EPERM, link + ": " + dir.file("theirs/link") + " (uid 65534)", 0},
        {dir.file("theirs"), EPERM, "a folder of uid 65534, mode 0755", 0},
        {dir.file("open"), EPERM, "a folder of uid 0, mode 0777", 0},
        {shared, EPERM, "a folder of uid 0, mode 1777", 0},
        {dir.file("file/below"), ENOTDIR, "not a folder", 0},
    };
    for (const Case& c : cases) {
        const Opened o = OpenFolder(c.path);
        EXPECT_EQ(o.rc, c.rc) << c.path << ": " << o.why;
        EXPECT_NE(o.why.find(c.why), std::string::npos) << c.path << ": " << o.why;
        EXPECT_EQ(o.made, c.made) << c.path;
        // A return code of 0 must come with an open descriptor, and any failure with none.
        EXPECT_EQ(o.rc == 0, o.ino != 0) << c.path;
    }
    // What was made for them was removed again; nothing went through the links.
    EXPECT_FALSE(Exists(dir.file("new")));
    EXPECT_FALSE(Exists(shared + "/report"));
    // "elsewhere" staying empty shows that nothing was made through the links.
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    EXPECT_TRUE(std::filesystem::is_empty(dir.file("open")));

    // Kept, a made folder is private, and the link was followed to root's own folder.
    const Opened kept = OpenFolder(dir.file("new/deeper"), false);
    EXPECT_EQ(kept.rc, 0);
    // The exact mode check, file type included, shows that made folders are 0700 folders and not
    // links.
    EXPECT_EQ(ModeOf(dir.file("new")), static_cast<mode_t>(S_IFDIR | 0700));
    EXPECT_EQ(ModeOf(dir.file("new/deeper")), static_cast<mode_t>(S_IFDIR | 0700));
    struct stat st {};
    ASSERT_EQ(stat(elsewhere.c_str(), &st), 0);
    // Opening root's own link reaches the inode of "elsewhere", so the link was followed.
    EXPECT_EQ(OpenFolder(dir.file("own_link")).ino, st.st_ino);

    // A relative folder is made from the current one; none is the current folder.
    const std::string before = std::filesystem::current_path();
    // The working folder is restored before any check, so a failed check does not leave the
    // process in the temporary folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    const Opened relative = OpenFolder("rel/./sub", false);
    const Opened here = OpenFolder("");
    ASSERT_EQ(chdir(before.c_str()), 0);
    EXPECT_EQ(relative.rc, 0) << relative.why;
    // "rel/./sub" skips the "." and makes rel/sub with mode 0700. The empty path opens the current
    // folder itself, as the inode check shows.
    EXPECT_EQ(ModeOf(dir.file("rel/sub")), static_cast<mode_t>(S_IFDIR | 0700));
    ASSERT_EQ(stat(dir.path().c_str(), &st), 0);
    EXPECT_EQ(here.ino, st.st_ino);
}

XelArchiveNode Node(int32_t parent, const char* name, bool folder, bool hardLink = false) {
    XelArchiveNode n;
    // parent is an index into the node list, and -1 marks a top-level node.
    n.parent = parent;
    n.name = name;
    n.folder = folder;
    n.hardLink = hardLink;
    return n;
}

// The nodes of a report's archive: "xel/", "xel/xelt.dat", "xel/deep/f", "TvnRpt.xelj"
// and a hard link "again" to it.
XelArchiveCheck ReportTree() {
    XelArchiveCheck tree;
    // By index: 0 xel, 1 xel/xelt.dat, 2 xel/deep, 3 xel/deep/f, 4 TvnRpt.xelj, 5 the hard link.
    // The existed results follow this order.
    tree.nodes = {Node(-1, "xel", true), Node(0, "xelt.dat", false), Node(0, "deep", true), Node(2, "f", false),
                  Node(-1, "TvnRpt.xelj", false), Node(-1, "again", false, true)};
    return tree;
}

TEST(TarOptions, OnlyRootsPrivateFoldersMayBeThereAlready) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    const XelArchiveCheck tree = ReportTree();
    struct Case {
        const char* what;
        std::function<void(const std::string&)> prepare;
        bool ok;
        const char* at;
        const char* why;  // a part of it
        std::vector<bool> existed;
    };
    const auto make = [](const std::string& path, mode_t mode, uid_t uid) {
        ASSERT_EQ(mkdir(path.c_str(), mode), 0);
        // The chmod gives the exact mode regardless of umask, and the chown hands the folder to
        // the given uid.
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
    };
    const Case cases[] = {
        {"empty", [](const std::string&) {}, true, "", "", {false, false, false, false, false, false}},
        {"root's folders", [&](const std::string& t) { make(t + "/xel", 0700, 0); make(t + "/xel/deep", 0755, 0); },
         true, "", "", {true, false, true, false, false, false}},
        {"a file of the archive's name", [](const std::string& t) { (void)!system(("echo x > '" + t + "/TvnRpt.xelj'").c_str()); },
         false, "TvnRpt.xelj", "is already there (a file of uid 0", {}},
        {"a link at a folder's name", [](const std::string& t) { ASSERT_EQ(symlink("/etc", (t + "/xel").c_str()), 0); },
         false, "xel", "is already there (a symbolic link", {}},
        {"a folder of another user", [&](const std::string& t) { make(t + "/xel", 0700, 65534); },
         false, "xel", "(a folder of uid 65534, mode 0700)", {}},
        {"deeper, a folder others can write", [&](const std::string& t) { make(t + "/xel", 0700, 0); make(t + "/xel/deep", 0777, 0); },
         false, "xel/deep", "(a folder of uid 0, mode 0777)", {}},
        {"a folder at a file's name", [&](const std::string& t) { make(t + "/xel", 0700, 0); make(t + "/xel/xelt.dat", 0700, 0); },
         false, "xel/xelt.dat", "(a folder of uid 0, mode 0700)", {}},
    };
    for (const Case& c : cases) {
        xeltest::TempDir dir;
        c.prepare(dir.path());
        // The check works relative to this descriptor of the temporary folder, opened as a
        // directory with close-on-exec.
        q8::UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<bool> existed;
        std::string at, why;
        EXPECT_EQ(XelCheckTargetNames(fd.get(), tree, existed, at, why), c.ok) << c.what;
        EXPECT_EQ(at, c.at) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        // The existed list is compared only when the check passes.
        if (c.ok) {
            EXPECT_EQ(existed, c.existed) << c.what;
        }
    }
}

}  // namespace
