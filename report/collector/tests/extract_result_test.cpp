#include "report/collector/extract_result.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "report/base/tests/test_util.h"
#include "report/collector/tar_options.h"

namespace {

XelArchiveNode Node(int32_t parent, const char* name, bool folder, uint64_t size = 0, uint32_t mode = 0644,
                    int32_t linkTo = -1) {
    XelArchiveNode n;
    n.parent = parent;
    n.name = name;
    n.folder = folder;
    n.size = size;
    n.mode = folder ? 0755 : mode;
    n.hardLink = linkTo >= 0;
    n.linkTo = linkTo;
    return n;
}

// A report's listing: "xel/" (there before), "xel/xelt.dat", "xel/deep/", "xel/deep/f",
// "TvnRpt.xelj" and a hard link "again" to it.
XelArchiveCheck ReportTree() {
    XelArchiveCheck tree;
    tree.nodes = {Node(-1, "xel", true),   Node(0, "xelt.dat", false, 5),   Node(0, "deep", true),
                  Node(2, "f", false, 1),  Node(-1, "TvnRpt.xelj", false, 2), Node(-1, "again", false, 2, 0644, 4)};
    return tree;
}

void Write(const std::string& path, const std::string& data, mode_t mode = 0644) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// What tar makes of the whole listing.
void MakeAll(const std::string& t) {
    ASSERT_EQ(mkdir((t + "/xel/deep").c_str(), 0755), 0);
    Write(t + "/xel/xelt.dat", "trace");
    Write(t + "/xel/deep/f", "f");
    Write(t + "/TvnRpt.xelj", "{}");
    ASSERT_EQ(link((t + "/TvnRpt.xelj").c_str(), (t + "/again").c_str()), 0);
}

// Every name below root with its type, mode, size and, for a folder, its time.
std::vector<std::string> State(const std::string& root) {
    std::vector<std::string> out;
    const auto add = [&](const std::string& path) {
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0) return;
        std::string line = path.substr(root.size()) + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ino);
        if (S_ISDIR(st.st_mode)) {
            line += " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
        } else {
            line += " " + std::to_string(st.st_size);
        }
        out.push_back(line);
    };
    add(root);
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) add(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Opens the target folder and records what it holds before tar runs. With
// checkNames the listing's names are checked against it first, which also tells
// the nodes already there; without, every node is taken as one tar makes.
void RecordTarget(const std::string& t, const XelArchiveCheck& tree, bool checkNames, q8::UniqueFd& fd,
                  XelTargetBefore& before) {
    fd.reset(open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::vector<bool> existed;
    std::string at, why;
    if (checkNames) {
        ASSERT_TRUE(XelCheckTargetNames(fd.get(), tree, existed, at, why)) << why;
    } else {
        existed.assign(tree.nodes.size(), false);
    }
    ASSERT_TRUE(XelRecordTarget(fd.get(), tree, existed, before, at, why))
        << (checkNames ? at + ": " : std::string()) << why;
}

// After tar, the target is walked: what was there before stays out of the judgement,
// every listed node must be as listed, anything else fails; and the undo then removes
// every entry that was not there before, found by the walk, nothing else, and gives
// the folders that were there their times back. Nothing but folders is opened.
TEST(ExtractResult, KeepsOnlyTheListedAndUndoesTheRest) {
    const XelArchiveCheck tree = ReportTree();
    const std::string elsewhere = "not in the archive";
    struct Case {
        const char* what;
        std::function<void(const std::string&, const std::string&)> make;  // the target, a folder outside it
        bool ok;
        const char* at;
        const char* why;  // a part of it
        bool root = false;
    };
    const Case cases[] = {
        {"as listed", [](const std::string& t, const std::string&) { MakeAll(t); }, true, "", ""},
        {"nothing made", [](const std::string&, const std::string&) {}, true, "", ""},
        {"some members left out",
         [](const std::string& t, const std::string&) { Write(t + "/TvnRpt.xelj", "{}"); }, true, "", ""},
        {"narrower modes",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(mkdir((t + "/xel/deep").c_str(), 0700), 0);
             Write(t + "/xel/deep/f", "f", 0600);
         },
         true, "", ""},
        {"a name not listed, at the top",
         [](const std::string& t, const std::string&) { MakeAll(t); Write(t + "/stray", "x"); }, false, "stray",
         "is not in the archive (a file of uid"},
        {"a name not listed, in a folder that was there",
         [](const std::string& t, const std::string&) { Write(t + "/xel/stray", "x"); }, false, "xel/stray",
         "is not in the archive"},
        {"a tree not listed",
         [](const std::string& t, const std::string&) {
             std::filesystem::create_directories(t + "/junk/a/b");
             Write(t + "/junk/a/b/c", "x");
             ASSERT_EQ(symlink("/etc", (t + "/junk/a/etc").c_str()), 0);
         },
         false, "junk", "is not in the archive (a folder"},
        {"a symbolic link at a listed name",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(symlink("/etc/passwd", (t + "/TvnRpt.xelj").c_str()), 0);
         },
         false, "TvnRpt.xelj", "is a symbolic link of uid"},
        {"a link at a listed folder's name",
         [](const std::string& t, const std::string& out) {
             ASSERT_EQ(symlink(out.c_str(), (t + "/xel/deep").c_str()), 0);
         },
         false, "xel/deep", "is a symbolic link"},
        {"a FIFO at a listed name",
         [](const std::string& t, const std::string&) { ASSERT_EQ(mkfifo((t + "/xel/xelt.dat").c_str(), 0644), 0); },
         false, "xel/xelt.dat", "is a FIFO"},
        {"a device at a listed name",
         [](const std::string& t, const std::string&) {
             ASSERT_EQ(mknod((t + "/TvnRpt.xelj").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         false, "TvnRpt.xelj", "is a character device", true},
        {"another size", [](const std::string& t, const std::string&) { Write(t + "/TvnRpt.xelj", "{ }"); }, false,
         "TvnRpt.xelj", "is a file of uid"},
        {"a folder for a file",
         [](const std::string& t, const std::string&) { ASSERT_EQ(mkdir((t + "/TvnRpt.xelj").c_str(), 0755), 0); },
         false, "TvnRpt.xelj", "is a folder"},
        {"a wider mode", [](const std::string& t, const std::string&) { Write(t + "/TvnRpt.xelj", "{}", 0664); }, false,
         "TvnRpt.xelj", "mode 0664"},
        {"set-uid", [](const std::string& t, const std::string&) { Write(t + "/TvnRpt.xelj", "{}", 04644); }, false,
         "TvnRpt.xelj", "mode 4644"},
        {"a hard link that is another file",
         [](const std::string& t, const std::string&) {
             Write(t + "/TvnRpt.xelj", "{}");
             Write(t + "/again", "{}");
         },
         false, "again", "is not a second name of \"TvnRpt.xelj\""},
        {"a file with a name outside",
         [](const std::string& t, const std::string& out) {
             ASSERT_EQ(link((out + "/held").c_str(), (t + "/TvnRpt.xelj").c_str()), 0);
         },
         false, "TvnRpt.xelj", "has 2 names, 1 of them in the archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root && geteuid() != 0) continue;  // devices are root's to make
        xeltest::TempDir dir;
        const std::string t = dir.file("target");
        const std::string out = dir.file("outside");
        ASSERT_EQ(mkdir(t.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(out.c_str(), 0700), 0);
        Write(out + "/held", "{}");
        ASSERT_EQ(mkdir((t + "/xel").c_str(), 0700), 0);
        Write(t + "/xel/kept", elsewhere);
        Write(t + "/other", elsewhere);
        q8::UniqueFd fd;
        XelTargetBefore before;
        ASSERT_NO_FATAL_FAILURE(RecordTarget(t, tree, true, fd, before));
        const std::vector<std::string> state = State(t);
        const std::vector<std::string> outside = State(out);

        c.make(t, out);
        // Any special file made is watched: the walk and the undo never open one.
        q8::UniqueFd watch(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        for (const char* name : {"/xel/xelt.dat", "/TvnRpt.xelj"}) {
            struct stat st {};
            if (lstat((t + name).c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
                ASSERT_GE(inotify_add_watch(watch.get(), (t + name).c_str(), IN_OPEN), 0);
            }
        }
        XelTargetFound found;
        XelWalkTarget(fd.get(), tree, before, found);
        EXPECT_EQ(found.ok, c.ok) << found.at << ": " << found.why;
        EXPECT_EQ(found.at, c.at);
        EXPECT_NE(found.why.find(c.why), std::string::npos) << found.why;

        std::vector<std::string> left;
        XelUndoTarget(fd.get(), before, found, left);
        EXPECT_TRUE(left.empty()) << left.front();
        EXPECT_EQ(State(t), state) << "the target folder as it was";
        EXPECT_EQ(State(out), outside) << "nothing outside it touched";
        char events[4096];
        for (ssize_t n; (n = read(watch.get(), events, sizeof(events))) > 0;) {
            for (char* p = events; p < events + n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(p);
                EXPECT_EQ(e->mask & IN_OPEN, 0u) << "a special file was opened";
                p += sizeof(inotify_event) + e->len;
            }
        }
    }
}

// Only what the walk found goes: an entry put at a found name after the walk is
// another, and stays (named in left).
TEST(ExtractResult, UndoRemovesOnlyWhatWasFound) {
    const XelArchiveCheck tree = ReportTree();
    xeltest::TempDir dir;
    const std::string t = dir.path();
    q8::UniqueFd fd;
    XelTargetBefore before;
    ASSERT_NO_FATAL_FAILURE(RecordTarget(t, tree, false, fd, before));
    Write(t + "/TvnRpt.xelj", "{}");
    Write(t + "/stray", "x");
    XelTargetFound found;
    XelWalkTarget(fd.get(), tree, before, found);
    ASSERT_FALSE(found.ok);
    // Another file takes the name (made while the first still holds its inode).
    Write(t + "/stray.new", "another");
    ASSERT_EQ(rename((t + "/stray.new").c_str(), (t + "/stray").c_str()), 0);
    std::vector<std::string> left;
    XelUndoTarget(fd.get(), before, found, left);
    EXPECT_EQ(left, std::vector<std::string>{"stray: no longer the entry found"});
    struct stat st {};
    EXPECT_EQ(lstat((t + "/TvnRpt.xelj").c_str(), &st), -1);
    EXPECT_EQ(lstat((t + "/stray").c_str(), &st), 0);
}

// A file that was in the target before is never removed, whatever name it has by the
// walk: a log rotated while tar ran (renamed, a new one made at its name), a file moved
// into a folder the extract made. What is new still goes.
TEST(ExtractResult, UndoNeverRemovesAFileThatWasThere) {
    XelArchiveCheck tree;
    tree.nodes = {Node(-1, "log", true), Node(0, "report.txt", false, 2), Node(-1, "new", true)};
    xeltest::TempDir dir;
    const std::string t = dir.path();
    ASSERT_EQ(mkdir((t + "/log").c_str(), 0700), 0);
    Write(t + "/log/app.log", "the only copy");
    Write(t + "/moved", "moved into a new folder");
    q8::UniqueFd fd;
    XelTargetBefore before;
    ASSERT_NO_FATAL_FAILURE(RecordTarget(t, tree, true, fd, before));
    struct stat log {}, moved {};
    ASSERT_EQ(lstat((t + "/log/app.log").c_str(), &log), 0);
    ASSERT_EQ(lstat((t + "/moved").c_str(), &moved), 0);
    // tar makes what is listed; meanwhile the log is rotated and the other file moved.
    Write(t + "/log/report.txt", "r\n");
    ASSERT_EQ(mkdir((t + "/new").c_str(), 0755), 0);
    ASSERT_EQ(rename((t + "/log/app.log").c_str(), (t + "/log/app.log.1").c_str()), 0);
    Write(t + "/log/app.log", "after the rotation");
    ASSERT_EQ(rename((t + "/moved").c_str(), (t + "/new/moved").c_str()), 0);
    XelTargetFound found;
    XelWalkTarget(fd.get(), tree, before, found);
    EXPECT_FALSE(found.ok);
    std::vector<std::string> left;
    XelUndoTarget(fd.get(), before, found, left);
    struct stat st {};
    ASSERT_EQ(lstat((t + "/log/app.log.1").c_str(), &st), 0) << "the rotated log stays";
    EXPECT_EQ(st.st_ino, log.st_ino);
    ASSERT_EQ(lstat((t + "/new/moved").c_str(), &st), 0) << "the moved file stays";
    EXPECT_EQ(st.st_ino, moved.st_ino);
    EXPECT_EQ(lstat((t + "/log/report.txt").c_str(), &st), -1) << "what the extract made goes";
    EXPECT_EQ(lstat((t + "/log/app.log").c_str(), &st), -1) << "new, not in the archive";
    EXPECT_EQ(left, std::vector<std::string>{"new: Directory not empty"});
}

// The walk and the undo reach each folder from its parent: a chain as deep as a name
// may nest is walked and undone whole, and one past it is not read (and so stays).
TEST(ExtractResult, DeepChainsAreWalkedFromTheirParents) {
    XelArchiveCheck tree;
    for (int32_t i = 0; i < static_cast<int32_t>(XEL_EXTRACT_MAX_DEPTH) - 1; ++i) tree.nodes.push_back(Node(i - 1, "a", true));
    tree.nodes.push_back(Node(static_cast<int32_t>(XEL_EXTRACT_MAX_DEPTH) - 2, "f", false, 1));
    xeltest::TempDir dir;
    const std::string t = dir.path();
    q8::UniqueFd fd;
    XelTargetBefore before;
    ASSERT_NO_FATAL_FAILURE(RecordTarget(t, tree, false, fd, before));
    std::string deep = t;
    for (size_t i = 0; i + 1 < XEL_EXTRACT_MAX_DEPTH; ++i) deep += "/a";
    std::filesystem::create_directories(deep);
    Write(deep + "/f", "f");
    XelTargetFound found;
    XelWalkTarget(fd.get(), tree, before, found);
    EXPECT_TRUE(found.ok) << found.at << ": " << found.why;
    EXPECT_EQ(found.made.size(), XEL_EXTRACT_MAX_DEPTH);
    // Folders below the deepest listed one: the first is read, the one below it (past
    // the depth of any name) is not, and what it holds stays.
    std::filesystem::create_directories(deep + "/a/b/c");
    XelWalkTarget(fd.get(), tree, before, found);
    EXPECT_FALSE(found.ok);
    EXPECT_EQ(found.at, deep.substr(t.size() + 1) + "/a");
    std::vector<std::string> left;
    XelUndoTarget(fd.get(), before, found, left);
    EXPECT_EQ(left.size(), XEL_EXTRACT_MAX_DEPTH + 1) << "the chain above what was not read stays";
    EXPECT_EQ(left.front(), deep.substr(t.size() + 1) + "/a/b: Directory not empty");
    struct stat st {};
    EXPECT_EQ(lstat((deep + "/f").c_str(), &st), -1) << "the listed file goes";
}

// A target whose names a lookup matches without regard to case is refused: the file
// system's kind or the folder's casefold flag says so, and a flag that cannot be read
// (but for a file system that keeps none) refuses as well.
TEST(ExtractResult, CaseFoldingFoldersAreTold) {
    constexpr unsigned long kExt4 = 0xEF53, kTmpfs = 0x01021994, kVfat = 0x4d44, kExfat = 0x2011BAB0;
    constexpr unsigned long kNtfs = 0x5346544E, kFuse = 0x65735546;
    constexpr unsigned kCasefold = 0x40000000;
    struct Case {
        unsigned long fsType;
        unsigned flags;
        int err;
        const char* why;  // "" when taken
    } const cases[] = {
        {kExt4, 0, 0, ""},
        {kTmpfs, 0, ENOTTY, ""},
        {kExt4, 0x80000 /* extents */, 0, ""},
        {kExt4, kCasefold, 0, "ignores case in names (its casefold flag)"},
        {kTmpfs, kCasefold, 0, "ignores case in names (its casefold flag)"},
        {kVfat, 0, ENOTTY, "is on a file system that may ignore case in names (vfat)"},
        {kExfat, 0, ENOTTY, "is on a file system that may ignore case in names (exfat)"},
        {kNtfs, 0, 0, "is on a file system that may ignore case in names (NTFS)"},
        {kFuse, 0, ENOSYS, "is on a file system that may ignore case in names (FUSE)"},
        {kExt4, 0, EIO, "has flags that cannot be told: Input/output error"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(XelCaseFoldingOf(c.fsType, c.flags, c.err), c.why) << std::hex << c.fsType << " " << c.flags;
    }
    // This machine's temporary folder is taken, and a target there is recorded.
    xeltest::TempDir dir;
    q8::UniqueFd fd(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(XelCaseInsensitiveFolder(fd.get()), "");
}

}  // namespace

// Extracts lock one file of root's that nobody else may open: a second run waits
// and is told when the first holds it past the bound; a lock folder or file others
// could reach is refused, never used.
TEST(ExtractResult, ExtractLockIsRootsAlone) {
    xeltest::TempDir dir;
    const std::string folder = dir.file("lock");
    q8::UniqueFd first, second;
    std::string why;
    ASSERT_EQ(XelLockExtracts(folder, 0, first, why), 0) << why;
    struct stat st {};
    ASSERT_EQ(stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(stat((folder + "/" + XEL_EXTRACT_LOCK_NAME).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(XelLockExtracts(folder, 0, second, why), EWOULDBLOCK);
    EXPECT_EQ(why, folder + "/" + XEL_EXTRACT_LOCK_NAME + " is held by another extract");
    EXPECT_EQ(XelLockExtracts(folder, 1, second, why), EWOULDBLOCK);  // waits, then gives up
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_EQ(XelLockExtracts(folder, 0, second, why), 0) << why;
    second.reset();

    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // spoils the folder named
        const char* why;                                // a part of it
    };
    const std::string lockName = XEL_EXTRACT_LOCK_NAME;
    const Case cases[] = {
        {"a folder others may write", [](const std::string& f) { ASSERT_EQ(chmod(f.c_str(), 0777), 0); },
         "writable by group or others"},
        {"a link for the folder",
         [&](const std::string& f) {
             std::filesystem::rename(f, f + ".real");
             ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
         },
         ""},
        {"a lock file others may open",
         [&](const std::string& f) { ASSERT_EQ(chmod((f + "/" + lockName).c_str(), 0644), 0); },
         "open to group or others"},
        {"a link for the lock file",
         [&](const std::string& f) {
             ASSERT_EQ(unlink((f + "/" + lockName).c_str()), 0);
             ASSERT_EQ(symlink("/etc/passwd", (f + "/" + lockName).c_str()), 0);
         },
         ""},
        {"a FIFO for the lock file",
         [&](const std::string& f) {
             ASSERT_EQ(unlink((f + "/" + lockName).c_str()), 0);
             ASSERT_EQ(mkfifo((f + "/" + lockName).c_str(), 0600), 0);
         },
         "not a regular file"},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string spoilt = dir.file("spoilt" + std::to_string(n++));
        ASSERT_EQ(XelLockExtracts(spoilt, 0, first, why), 0) << why;
        first.reset();
        c.make(spoilt);
        EXPECT_EQ(XelLockExtracts(spoilt, 0, first, why), EPERM) << c.what << ": " << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_FALSE(first) << c.what;
    }
}
