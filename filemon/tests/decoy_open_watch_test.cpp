// Whether a decoy's opener can write it: the fdinfo flags and maps/smaps
// texts parsed from their views (tables of well-formed, cut and malformed
// lines), and the whole look at a real process (this one, holding a file in
// each way there is) told apart, with an ended process seen as such. (The
// folder the test runs in may be on a stacked file system, whose mappings
// show another device: the identity learnt from a mapping covers it.) Whether
// anybody holds a file open for writing, asked through a read lease: each way
// of holding it, by this process or another, the test's errors failing safe,
// and a writer's open racing the lease neither ending the test's process nor
// left waiting; an overlay's upper path read from its mount's line.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <sched.h>
#include <sys/syscall.h>
#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <optional>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/decoy_open_watch.h"

namespace {

using namespace fbmon;

// What a look at nPid tells, made whole; made a slice at a time (broken off
// at every chance it has) it must tell the same. How many slices it took,
// in pSlices.
EDecoyOpener Access(pid_t nPid, const SDecoyOpenTarget& target, size_t* pSlices = nullptr) {
    const EDecoyOpener eWhole = DW_OpenerAccess(nPid, target);
    CDecoyLook look(nPid, target);
    SDecoyLookBuffer buffer;
    std::optional<EDecoyOpener> eSliced;
    size_t nSlices = 1;
    for (; !(eSliced = look.Step(buffer, std::chrono::steady_clock::time_point{})) && nSlices < 100'000'000;
         ++nSlices) {
    }
    EXPECT_EQ(std::optional<EDecoyOpener>(eWhole), eSliced) << "made a slice at a time";
    if (pSlices != nullptr) *pSlices = nSlices;
    return eWhole;
}

TEST(DecoyOpenWatch, FdinfoFlagsAreTheWholeOctalValueOfTheirLine) {
    struct Case {
        const char* text;
        bool ok;
        int flags;
    };
    const Case cases[] = {
        {"pos:\t0\nflags:\t0100002\nmnt_id:\t25\nino:\t77\n", true, 0100002},
        {"flags:\t01\n", true, 01},
        {"pos:\t0\nflags:\t00\n", true, 0},
        {"flags:\t02", true, 02},             // a last line without a newline
        {"pos:\t0\nmnt_id:\t25\n", false, 0},  // no flags line
        {"flags:\t\n", false, 0},
        {"flags:\t0100x02\n", false, 0},       // not a whole number
        {"flags:\t9\n", false, 0},             // not octal
        {"flags:\t-1\n", false, 0},
        {"flags:\t77777777777777\n", false, 0},  // past an int
        {"eflags:\t02\n", false, 0},          // another key that ends alike
    };
    for (const Case& c : cases) {
        int flags = -1;
        EXPECT_EQ(c.ok, DW_ParseFdinfoFlags(c.text, flags)) << c.text;
        if (c.ok) {
            EXPECT_EQ(c.flags, flags) << c.text;
        }
    }
    EXPECT_FALSE(DW_FlagsWrite(O_RDONLY));
    EXPECT_FALSE(DW_FlagsWrite(O_RDONLY | O_TRUNC | O_APPEND | O_LARGEFILE));
    EXPECT_TRUE(DW_FlagsWrite(O_WRONLY));
    EXPECT_TRUE(DW_FlagsWrite(O_RDWR | O_CLOEXEC));
}

TEST(DecoyOpenWatch, MapsLinesAreParsedWholeOrNotAtAll) {
    struct Case {
        const char* line;
        bool ok;
        SDecoyMapping map;
    };
    const Case cases[] = {
        {"7f1c2a000000-7f1c2aa00000 rw-s 00000000 00:2a 123456                     /home/a/x y.jpg", true,
         {true, true, 0x00, 0x2a, 123456}},
        {"7f1c2a000000-7f1c2aa00000 r--s 00001000 103:1a2 9 /d/f (deleted)", true, {false, true, 0x103, 0x1a2, 9}},
        {"7f1c2a000000-7f1c2aa00000 rw-p 00000000 08:01 42 /usr/lib/x.so", true, {true, false, 8, 1, 42}},
        {"55d0c2a4e000-55d0c2a6f000 rw-p 00000000 00:00 0                          [heap]", true,
         {true, false, 0, 0, 0}},
        {"7ffd1000-7ffd2000 rw-p 00000000 00:00 0", true, {true, false, 0, 0, 0}},  // anonymous, no name
        {"Size:                  4 kB", false, {}},
        {"VmFlags: rd wr sh mr mw me", false, {}},
        {"7f1c2a000000-7f1c2aa00000 rw-s 00000000 00:2a", false, {}},       // no inode
        {"7f1c2a000000-7f1c2aa00000 rw- 00000000 00:2a 5 /x", false, {}},   // perms cut
        {"7f1c2a000000 rw-s 00000000 00:2a 5 /x", false, {}},               // no range
        {"7f1c2a000000-7f1c2aa00000 rw-s 00000000 002a 5 /x", false, {}},   // no device colon
        {"7f1c2a000000-7f1c2aa00000 rw-s 00000000 00:2a 5x /x", false, {}},  // inode not a number
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SDecoyMapping map{};
        ASSERT_EQ(c.ok, DW_ParseMapsLine(c.line, map)) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(c.map.bWrite, map.bWrite) << c.line;
        EXPECT_EQ(c.map.bShared, map.bShared) << c.line;
        EXPECT_EQ(c.map.nMajor, map.nMajor) << c.line;
        EXPECT_EQ(c.map.nMinor, map.nMinor) << c.line;
        EXPECT_EQ(c.map.nInode, map.nInode) << c.line;
    }
}

TEST(DecoyOpenWatch, OnlyASharedMappingOfTheFileItselfCounts) {
    const SDecoyFileId id{makedev(0, 0x2a), 123456};
    const std::string other = "00400000-00452000 r-xp 00000000 08:01 173521 /usr/bin/dbus\n"
                              "7f00-8f00 rw-p 00000000 00:2a 123456 /home/a/d.jpg\n";  // private: stores stay
    struct Case {
        std::string text;
        bool whole;
        EDecoyMapped shows;
    };
    const Case cases[] = {
        {other, true, EDecoyMapped::kNone},
        {other + "9f00-af00 rw-s 00000000 00:2a 123456 /home/a/d.jpg\n", true, EDecoyMapped::kWritable},
        {other + "9f00-af00 r--s 00000000 00:2a 123456 /home/a/d.jpg\n", true, EDecoyMapped::kSharedOnly},
        // Read-only first, writable later: writable wins.
        {other + "9f00-af00 r--s 00000000 00:2a 123456 /a\naf00-bf00 rw-s 00000000 00:2a 123456 /a\n", true,
         EDecoyMapped::kWritable},
        // The same inode on another device, another inode on the device.
        {other + "9f00-af00 rw-s 00000000 00:2b 123456 /x\n9f00-af00 rw-s 00000000 00:2a 123457 /y\n", true,
         EDecoyMapped::kNone},
        // A text cut before its end tells nothing of the rest.
        {other + "9f00-af00 rw-s 0000", false, EDecoyMapped::kCut},
        {other + "9f00-af00 rw-s 00000000 00:2a 123456 /a\n9f00-", false, EDecoyMapped::kWritable},
        // Whole, its last line without a newline.
        {other + "9f00-af00 rw-s 00000000 00:2a 123456 /a", true, EDecoyMapped::kWritable},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shows, DW_MapsShow(c.text, c.whole, id)) << c.text;

    // smaps: the flags of the file's own shared mapping, never a neighbour's.
    const std::string theirs = "9f00-af00 r--s 00000000 00:2a 123456 /a\nSize: 4 kB\nVmFlags: rd sh mr ";
    const std::string next = "af00-bf00 rw-p 00000000 00:00 0\nSize: 4 kB\nVmFlags: rd wr mr mw me ac\n";
    EXPECT_TRUE(DW_SmapsMayWrite(theirs + "mw me\n" + next, id));
    EXPECT_FALSE(DW_SmapsMayWrite(theirs + "me\n" + next, id));
    EXPECT_FALSE(DW_SmapsMayWrite("9f00-af00 r--p 00000000 00:2a 123456 /a\nVmFlags: rd mr mw me\n", id));
    EXPECT_FALSE(DW_SmapsMayWrite("9f00-af00 r--s 00000000 00:2a 9 /a\nVmFlags: rd sh mr mw me\n", id));
}

// The program's path as its mappings show it: its line of the maps text by
// either identity, whole past a page, a line break turned back.
TEST(DecoyOpenWatch, AProgramsPathIsTakenFromTheLineOfItsOwnMapping) {
    const SDecoyOpenTarget target{SDecoyFileId{makedev(0, 0x2a), 123456}, SDecoyFileId{makedev(8, 1), 77}};
    const std::string deep = "/tmp/w" + [] {
        std::string s;
        for (int i = 0; i < 25; ++i) s += "/" + std::string(200, 'd');
        return s;
    }() + "/prog";
    const std::string exact = "/" + std::string(DECOY_PROGRAM_PATH_MAX - 1, 'd');
    const std::string tooDeep = exact + "d";
    const auto Line = [](const char* at, const char* dev, const char* ino, const std::string& path) {
        return std::string(at) + " r-xp 00001000 " + dev + " " + ino + "                          " + path + "\n";
    };
    const std::string heap = "55d0c2a6f000-55d0c2a90000 rw-p 00000000 00:00 0                          [heap]\n";
    struct Case {
        const char* what;
        std::string maps;
        bool whole;
        bool found;
        std::string path, literal;
    };
    const Case cases[] = {
        {"longer than a page", heap + Line("55d0c2a4e000-55d0c2a6f000", "00:2a", "123456", deep), true, true, deep, ""},
        {"by the identity its mappings show", Line("55d0-56d0", "08:01", "77", "/home/a/prog"), true, true,
         "/home/a/prog", ""},
        {"the first of its mappings", Line("55d0-56d0", "00:2a", "123456", "/a/first") +
                                          Line("56d0-57d0", "00:2a", "123456", "/a/second"),
         true, true, "/a/first", ""},
        {"a blank in the name", Line("55d0-56d0", "00:2a", "123456", "/home/a/my prog"), true, true,
         "/home/a/my prog", ""},
        {"gone", Line("55d0-56d0", "00:2a", "123456", "/home/a/prog (deleted)"), true, true,
         "/home/a/prog (deleted)", ""},
        {"a line break in the name", Line("55d0-56d0", "00:2a", "123456", "/home/a/x\\012y\\012"), true, true,
         "/home/a/x\ny\n", "/home/a/x\\012y\\012"},
        {"other escapes are literal", Line("55d0-56d0", "00:2a", "123456", "/home/a/x\\011\\\\y"), true, true,
         "/home/a/x\\011\\\\y", ""},
        {"another inode", Line("55d0-56d0", "00:2a", "123457", "/home/a/prog"), true, false, "", ""},
        {"another device", Line("55d0-56d0", "00:2b", "123456", "/home/a/prog"), true, false, "", ""},
        {"the mapped inode on the stat device", Line("55d0-56d0", "00:2a", "77", "/home/a/prog"), true, false, "", ""},
        {"no path", "55d0-56d0 r-xp 00001000 00:2a 123456\n", true, false, "", ""},
        {"not absolute", Line("55d0-56d0", "00:2a", "123456", "prog"), true, false, "", ""},
        {"longer than taken", Line("55d0-56d0", "00:2a", "123456", tooDeep), true, false, "", ""},
        {"as long as taken", Line("55d0-56d0", "00:2a", "123456", exact), true, true, exact, ""},
        {"cut in its line", Line("55d0-56d0", "00:2a", "123456", deep).substr(0, 300), false, false, "", ""},
        {"last line whole without its break", heap + "55d0-56d0 r-xp 00001000 00:2a 123456 /a/p", true, true, "/a/p",
         ""},
        {"empty", "", true, false, "", ""},
    };
    for (const Case& c : cases) {
        std::string path = "stale", literal = "stale";
        ASSERT_EQ(c.found, DW_MapsPathOf(c.maps, c.whole, target, path, literal)) << c.what;
        if (!c.found) continue;
        EXPECT_EQ(c.path, path) << c.what;
        EXPECT_EQ(c.literal, literal) << c.what;
    }
}

// A program run from a folder deeper than a page: its link cannot name it,
// its mapping does, whole.
TEST(DecoyOpenWatch, AProgramDeeperThanAPageIsNamedByItsMapping) {
    q8test::TempDir tmp;
    const std::string name(200, 'd');
    struct Chain {
        std::vector<q8::UniqueFd> levels;
        std::string name;
        pid_t child = -1;
        ~Chain() {
            if (child > 0) {
                (void)kill(child, SIGKILL);
                (void)waitpid(child, nullptr, 0);
            }
            if (levels.empty()) return;
            (void)unlinkat(levels.back().get(), "prog", 0);
            for (size_t i = levels.size() - 1; i > 0; --i)
                (void)unlinkat(levels[i - 1].get(), name.c_str(), AT_REMOVEDIR);
        }
    } chain;
    chain.name = name;
    chain.levels.emplace_back(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(chain.levels.back());
    std::string path = tmp.path();
    while (path.size() <= 4096 + 300) {
        ASSERT_EQ(0, mkdirat(chain.levels.back().get(), name.c_str(), 0755));
        q8::UniqueFd next(openat(chain.levels.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next);
        chain.levels.push_back(std::move(next));
        path += "/" + name;
    }
    path += "/prog";
    {
        // A copy of sleep (a program of its own, not a link to the system's).
        q8::UniqueFd in(open("/bin/sleep", O_RDONLY | O_CLOEXEC));
        q8::UniqueFd out(openat(chain.levels.back().get(), "prog", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(in);
        ASSERT_TRUE(out);
        char buf[65536];
        ssize_t n;
        while ((n = read(in.get(), buf, sizeof buf)) > 0) ASSERT_EQ(n, write(out.get(), buf, static_cast<size_t>(n)));
        ASSERT_EQ(0, n);
    }
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    q8::UniqueFd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
    const int nDeep = chain.levels.back().get();
    chain.child = fork();
    ASSERT_LE(0, chain.child);
    if (chain.child == 0) {
        char* const argv[] = {const_cast<char*>("prog"), const_cast<char*>("60"), nullptr};
        if (fchdir(nDeep) == 0) (void)execv("./prog", argv);
        _exit(127);
    }
    writeEnd.reset();
    // The pipe closes on exec (or at the child's end).
    char c;
    ASSERT_EQ(0, read(readEnd.get(), &c, 1));
    const std::string proc = "/proc/" + std::to_string(chain.child);
    struct stat st {};
    ASSERT_EQ(0, stat((proc + "/exe").c_str(), &st));
    struct stat want {};
    ASSERT_EQ(0, fstatat(nDeep, "prog", &want, AT_SYMLINK_NOFOLLOW));
    ASSERT_EQ(want.st_ino, st.st_ino) << "the child runs the copy";
    char link[8192];
    ASSERT_EQ(-1, readlink((proc + "/exe").c_str(), link, sizeof link));
    EXPECT_EQ(ENAMETOOLONG, errno);
    std::string got, literal;
    ASSERT_TRUE(DW_ProgramPathOf(proc, st, got, literal));
    EXPECT_EQ(path, got);
    EXPECT_EQ("", literal);
    // Another file's identity is not found in its maps.
    struct stat other = st;
    other.st_ino += 1;
    EXPECT_FALSE(DW_ProgramPathOf(proc, other, got, literal));
}

// This process holding a file of its own in each way, and what that shows.
// A decoy of 64 KiB at path, its target learnt through a descriptor for
// writing only, as the decoys' are.
void MakeDecoy(const std::string& path, SDecoyOpenTarget& id) {
    q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(0, ftruncate(fd.get(), 65536));
    ASSERT_EQ(0, DW_OpenTargetOf(fd.get(), id));
}

TEST(DecoyOpenWatch, AnOpenerIsToldByWhatItHoldsOfTheFile) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    ASSERT_NO_FATAL_FAILURE(MakeDecoy(path, id));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ((SDecoyFileId{st.st_dev, st.st_ino}), id.id);
    EXPECT_EQ(st.st_ino, id.mapped.ino) << "the file's own inode, whatever device its mappings show";
    const long nPage = sysconf(_SC_PAGESIZE);
    const pid_t self = getpid();
    EXPECT_EQ(EDecoyOpener::kReadOnly, Access(self, id)) << "nothing held";
    // Whether anybody holds it for writing, through a descriptor of the
    // test's own for reading alone.
    q8::UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    q8::UniqueFd test;
    ASSERT_EQ(0, DW_WriteTestFdOf(reader.get(), id, test));
    EXPECT_EQ(O_RDONLY, fcntl(test.get(), F_GETFL) & O_ACCMODE);
    EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get())) << "nothing held";

    struct Case {
        const char* what;
        int openFlags;
        int prot;     // 0: no mapping, the descriptor kept
        int mapFlags;
        EDecoyOpener shows;
        EDecoyWriters writers;
    };
    const Case cases[] = {
        {"open for reading", O_RDONLY, 0, 0, EDecoyOpener::kReadOnly, EDecoyWriters::kNone},
        {"open for writing", O_WRONLY, 0, 0, EDecoyOpener::kWrites, EDecoyWriters::kSome},
        {"open for both", O_RDWR, 0, 0, EDecoyOpener::kWrites, EDecoyWriters::kSome},
        {"a writable shared mapping, its descriptor closed", O_RDWR, PROT_READ | PROT_WRITE, MAP_SHARED,
         EDecoyOpener::kWrites, EDecoyWriters::kSome},
        {"a read-only shared mapping that may be made writable", O_RDWR, PROT_READ, MAP_SHARED,
         EDecoyOpener::kWrites, EDecoyWriters::kSome},
        {"a shared mapping of a descriptor for reading", O_RDONLY, PROT_READ, MAP_SHARED, EDecoyOpener::kReadOnly,
         EDecoyWriters::kNone},
        {"a private writable mapping (stores never reach the file)", O_RDWR, PROT_READ | PROT_WRITE, MAP_PRIVATE,
         EDecoyOpener::kReadOnly, EDecoyWriters::kSome},
        {"a private writable mapping of a descriptor for reading", O_RDONLY, PROT_READ | PROT_WRITE, MAP_PRIVATE,
         EDecoyOpener::kReadOnly, EDecoyWriters::kNone},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd(open(path.c_str(), c.openFlags | O_CLOEXEC));
        ASSERT_TRUE(fd) << c.what;
        void* map = MAP_FAILED;
        if (c.prot != 0) {
            map = mmap(nullptr, static_cast<size_t>(nPage), c.prot, c.mapFlags, fd.get(), 0);
            ASSERT_NE(MAP_FAILED, map) << c.what;
            if (c.mapFlags == MAP_PRIVATE) static_cast<char*>(map)[0] = 'x';  // copied, never stored
            fd.reset();
        }
        EXPECT_EQ(c.shows, Access(self, id)) << c.what;
        EXPECT_EQ(c.writers, DW_WritersOf(test.get())) << c.what;
        if (map != MAP_FAILED) {
            ASSERT_EQ(0, munmap(map, static_cast<size_t>(nPage)));
        }
        fd.reset();
        EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get())) << c.what << ", given up";
    }
    // Another file open for writing says nothing of this one.
    q8::UniqueFd other(open((tmp / "other").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(other);
    EXPECT_EQ(EDecoyOpener::kReadOnly, Access(self, id));
    EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get()));

    // A process that has ended and been reaped.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(0);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(EDecoyOpener::kGone, Access(child, id));
}

// Whatever thread holds it: a process whose first thread has ended (its
// own folder then shows no descriptors and no maps) and whose other thread
// holds the file for writing, or a thread holding a table of its own, is a
// writer; one holding it for reading alone so is a reader.
TEST(DecoyOpenWatch, AWriterIsToldWhicheverOfItsThreadsHoldsTheFile) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    ASSERT_NO_FATAL_FAILURE(MakeDecoy(path, id));
    enum class EHow { kDescriptor, kMapping, kReading };
    struct Case {
        const char* what;
        bool bFirstEnds;  // else a thread of its own unshares its table and holds the file there
        EHow how;
        EDecoyOpener shows;
        int nSharing = 0;  // threads more that share the first's table (started first)
    };
    const Case cases[] = {
        {"first thread ended, a descriptor for writing", true, EHow::kDescriptor, EDecoyOpener::kWrites},
        {"first thread ended, a writable shared mapping", true, EHow::kMapping, EDecoyOpener::kWrites},
        {"first thread ended, a descriptor for reading", true, EHow::kReading, EDecoyOpener::kReadOnly},
        {"a thread's own table, a descriptor for writing", false, EHow::kDescriptor, EDecoyOpener::kWrites},
        {"a thread's own table, a descriptor for reading", false, EHow::kReading, EDecoyOpener::kReadOnly},
        {"a thread's own table behind 64 sharing the first's", false, EHow::kDescriptor, EDecoyOpener::kWrites, 64},
        {"first thread ended, 64 more sharing its table", true, EHow::kDescriptor, EDecoyOpener::kWrites, 64},
    };
    for (const Case& c : cases) {
        int ready[2];
        ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const auto hold = [&] {
                const int fd = open(path.c_str(), c.how == EHow::kReading ? O_RDONLY : O_RDWR);
                if (fd < 0) _exit(1);
                if (c.how == EHow::kMapping) {
                    if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
                    (void)close(fd);
                }
            };
            if (c.bFirstEnds) hold();
            for (int n = 0; n < c.nSharing; ++n)
                std::thread([] {
                    for (;;) pause();
                }).detach();
            std::thread([&] {
                if (!c.bFirstEnds) {
                    if (unshare(CLONE_FILES) != 0) _exit(1);
                    hold();
                }
                (void)!write(ready[1], "y", 1);
                for (;;) pause();
            }).detach();
            // The first thread ends alone (its process goes on); or stays,
            // holding nothing of the file.
            if (c.bFirstEnds) syscall(SYS_exit, 0);
            for (;;) pause();
        }
        (void)close(ready[1]);
        char ch = 0;
        EXPECT_EQ(1, read(ready[0], &ch, 1)) << c.what;
        (void)close(ready[0]);
        if (c.bFirstEnds) {
            // Its first thread's end shows in its state.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            for (;;) {
                std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
                std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
                const size_t close = text.rfind(')');
                if ((close != std::string::npos && text.compare(close + 2, 1, "Z") == 0) ||
                    std::chrono::steady_clock::now() > until)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        EXPECT_EQ(c.shows, Access(child, id)) << c.what;
        (void)kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
    }
}

// A maps line longer than a read piece (a file mapped from a path deeper
// than 64 KiB, which the kernel shows whole) hides nothing behind it: the
// look reads on, past it.
// A descriptor for writing handed on, while a look is under way, from a
// thread it listed to a thread made since (which unshares a copy of the
// table before the first closes its own and ends) is still seen: the
// threads are listed again once those listed were walked.
TEST(DecoyOpenWatch, ADescriptorHandedOnToAThreadMadeDuringTheLookIsSeen) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    ASSERT_NO_FATAL_FAILURE(MakeDecoy(path, id));
    int gate[2], ready[2];
    ASSERT_EQ(0, pipe2(gate, O_CLOEXEC));
    ASSERT_EQ(0, pipe2(ready, O_CLOEXEC));
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto say = [&](char c) {
            if (write(ready[1], &c, 1) != 1) _exit(1);
        };
        std::atomic<int> nStep{0};
        // Listed first: a table of its own, long enough for a look to be
        // broken off in it.
        std::thread([&] {
            const int fd = unshare(CLONE_FILES) == 0 ? open(path.c_str(), O_RDONLY) : -1;
            for (int n = 0; fd >= 0 && n < 640; ++n)
                if (fcntl(fd, F_DUPFD, 0) < 0) _exit(1);
            if (fd < 0) _exit(1);
            ++nStep;
            for (;;) pause();
        }).detach();
        while (nStep < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The holder: hands its descriptor on when told, and ends.
        std::thread([&] {
            const int fd = unshare(CLONE_FILES) == 0 ? open(path.c_str(), O_WRONLY) : -1;
            if (fd < 0) _exit(1);
            ++nStep;
            char c = 0;
            if (read(gate[0], &c, 1) != 1) _exit(1);
            std::thread([&] {
                if (unshare(CLONE_FILES) != 0) _exit(1);
                ++nStep;
                for (;;) pause();
            }).detach();
            while (nStep < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            (void)close(fd);
            say('d');
        }).detach();
        while (nStep < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        say('y');
        for (;;) pause();
    }
    (void)close(gate[0]);
    (void)close(ready[1]);
    struct SEnd {
        pid_t nPid;
        int nGate, nReady;
        ~SEnd() {
            (void)kill(nPid, SIGKILL);
            int status = 0;
            (void)waitpid(nPid, &status, 0);
            (void)close(nGate);
            (void)close(nReady);
        }
    } end{child, gate[1], ready[0]};
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('y', c);
    EXPECT_EQ(EDecoyOpener::kWrites, Access(child, id)) << "held by the holder";
    CDecoyLook look(child, id);
    SDecoyLookBuffer buffer;
    std::optional<EDecoyOpener> result = look.Step(buffer, std::chrono::steady_clock::time_point{});
    ASSERT_FALSE(result) << "broken off in the first thread's table, its threads listed";
    ASSERT_EQ(1, write(gate[1], "h", 1));
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('d', c) << "handed on";
    for (size_t n = 0; !result && n < 100000; ++n) result = look.Step(buffer, std::chrono::steady_clock::time_point{});
    EXPECT_EQ(std::optional<EDecoyOpener>(EDecoyOpener::kWrites), result) << "held by a thread made since the listing";
}

TEST(DecoyOpenWatch, AMapsLineLongerThanAPieceHidesNothingBehindIt) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    ASSERT_NO_FATAL_FAILURE(MakeDecoy(path, id));
    // Folders of 250-character names, as deep as make its path longer than
    // a piece (removed here: too deep for a removal by path).
    const std::string name(250, 'd');
    std::vector<q8::UniqueFd> dirs;
    dirs.emplace_back(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dirs.back());
    struct Remover {
        std::vector<q8::UniqueFd>& dirs;
        const std::string& name;
        ~Remover() {
            if (!dirs.empty()) (void)unlinkat(dirs.back().get(), "f", 0);
            for (size_t n = dirs.size(); n > 1; --n) (void)unlinkat(dirs[n - 2].get(), name.c_str(), AT_REMOVEDIR);
        }
    } remover{dirs, name};
    for (size_t depth = 0; depth * (name.size() + 1) <= SDecoyLookBuffer::kPiece + 4096; ++depth) {
        ASSERT_EQ(0, mkdirat(dirs.back().get(), name.c_str(), 0700));
        dirs.emplace_back(openat(dirs.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dirs.back());
    }
    q8::UniqueFd deep(openat(dirs.back().get(), "f", O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(deep);
    ASSERT_EQ(0, ftruncate(deep.get(), 4096));
    // Its line first in the maps text (by address), the decoy's behind it:
    // both placed in a reservation of the test's own (four pages, the
    // decoy's two past the deep file's).
    void* const reserved = mmap(nullptr, 4 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(MAP_FAILED, reserved);
    char* const low = static_cast<char*>(reserved);
    void* far = mmap(low, 4096, PROT_READ, MAP_SHARED | MAP_FIXED, deep.get(), 0);
    ASSERT_EQ(static_cast<void*>(low), far);
    const pid_t self = getpid();
    EXPECT_EQ(EDecoyOpener::kReadOnly, Access(self, id)) << "a reader with a long line is a reader";
    q8::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    void* map = mmap(low + 2 * 4096, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd.get(), 0);
    ASSERT_EQ(static_cast<void*>(low + 2 * 4096), map);
    fd.reset();
    EXPECT_EQ(EDecoyOpener::kWrites, Access(self, id)) << "a writable mapping behind it";
    ASSERT_EQ(0, munmap(reserved, 4 * 4096));
}

// Tables are read as far as the kernel lets a process have them: a writable
// shared mapping behind more read-only mappings than fill 4 MiB of maps text,
// or a descriptor for writing behind more than 65,536 for reading, is seen
// (a writer cannot hide it behind a bound of the monitor's), and a reader
// holding as many is a reader.
TEST(DecoyOpenWatch, TablesAreReadAsFarAsTheKernelAllows) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    ASSERT_NO_FATAL_FAILURE(MakeDecoy(path, id));
    const size_t nPage = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const pid_t self = getpid();
    // Read-only mappings of another file low in the address space, each its
    // own line, more than fill 4 MiB of maps text: they come first.
    const std::string filler = tmp / "filler-with-a-name-long-enough-to-fill-the-maps-text-soon";
    q8::UniqueFd ffd(open(filler.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(ffd);
    ASSERT_EQ(0, ftruncate(ffd.get(), static_cast<off_t>(3 * nPage)));
    const size_t nLine = 60 + filler.size();  // less than a line takes: more than enough lines
    const size_t nMaps = (4u << 20) / nLine + 2000;
    std::vector<void*> maps;
    maps.reserve(nMaps);
    auto unmapAll = [&] {
        for (void* m : maps) (void)munmap(m, nPage);
        maps.clear();
    };
    for (size_t n = 0; n < nMaps; ++n) {
        // Two pages apart, offsets alternating, so neighbours never merge.
        void* want = reinterpret_cast<void*>(0x10000000 + n * 2 * nPage);
        void* m = mmap(want, nPage, PROT_READ, MAP_PRIVATE | MAP_FIXED_NOREPLACE, ffd.get(),
                       static_cast<off_t>((n % 2) * 2 * nPage));
        if (m == MAP_FAILED) break;
        maps.push_back(m);
    }
    if (maps.size() < nMaps) {
        unmapAll();
        GTEST_SKIP() << "only " << maps.size() << " mappings allowed here";
    }
    {
        q8::UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(reader);
        size_t nSlices = 0;
        EXPECT_EQ(EDecoyOpener::kReadOnly, Access(self, id, &nSlices)) << "a reader with very many mappings";
        EXPECT_LT(10u, nSlices) << "its maps read a piece at a time";
        // A writable shared mapping after them (higher up).
        q8::UniqueFd rw(open(path.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(rw);
        void* high = mmap(nullptr, nPage, PROT_READ | PROT_WRITE, MAP_SHARED, rw.get(), 0);
        ASSERT_NE(MAP_FAILED, high);
        rw.reset();
        ASSERT_GT(reinterpret_cast<uintptr_t>(high), reinterpret_cast<uintptr_t>(maps.back()));
        EXPECT_EQ(EDecoyOpener::kWrites, Access(self, id)) << "a writable mapping behind them";
        ASSERT_EQ(0, munmap(high, nPage));
    }
    unmapAll();
}

TEST(DecoyOpenWatch, DescriptorsAreWalkedAsFarAsTheKernelAllows) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    SDecoyOpenTarget id;
    {
        q8::UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(fd);
        ASSERT_EQ(0, DW_OpenTargetOf(fd.get(), id));
    }
    const pid_t self = getpid();
    constexpr size_t kMany = 65536 + 1024;
    EXPECT_GE(DW_FdsBound(), kMany);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit more = old;
    more.rlim_cur = more.rlim_max = std::max<rlim_t>(old.rlim_max, kMany + 1024);
    if (setrlimit(RLIMIT_NOFILE, &more) != 0) GTEST_SKIP() << "no descriptor limit above 65,536";
    std::vector<q8::UniqueFd> fds;
    q8::UniqueFd reader(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    while (fds.size() < kMany) {
        fds.emplace_back(fcntl(reader.get(), F_DUPFD_CLOEXEC, 0));
        ASSERT_TRUE(fds.back());
    }
    EXPECT_EQ(EDecoyOpener::kReadOnly, Access(self, id)) << "a reader with very many descriptors";
    // The highest descriptor, walked last.
    q8::UniqueFd writer(fcntl(q8::UniqueFd(open(path.c_str(), O_WRONLY | O_CLOEXEC)).get(), F_DUPFD_CLOEXEC,
                              static_cast<int>(kMany + 512)));
    ASSERT_TRUE(writer);
    EXPECT_EQ(EDecoyOpener::kWrites, Access(self, id)) << "a descriptor for writing behind them";
    writer.reset();
    fds.clear();
    reader.reset();
    EXPECT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
}

// A child that opens path with flags (or takes a descriptor passed over
// sock when path is empty), optionally maps it shared and writable and
// closes its descriptor, or passes it on over sock and closes it; it says
// 'y' on ready and holds what it has until killed.
class Holding {
    // One byte and room for one descriptor.
    struct SMessage {
        char c = 'f';
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        iovec iov{&c, 1};
        msghdr msg{nullptr, 0, &iov, 1, control, sizeof control, 0};
    };

public:
    enum EHow { kKeep, kMapAndClose, kPassAndClose };
    Holding(const std::string& path, int nFlags, EHow how, int nSock = -1) {
        int ready[2];
        EXPECT_EQ(0, pipe2(ready, O_CLOEXEC));
        m_pid = fork();
        if (m_pid == 0) {
            (void)close(ready[0]);
            int fd = -1;
            if (!path.empty()) {
                fd = open(path.c_str(), nFlags | O_CLOEXEC);
            } else {
                SMessage m;
                if (recvmsg(nSock, &m.msg, MSG_CMSG_CLOEXEC) == 1 && CMSG_FIRSTHDR(&m.msg) != nullptr)
                    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&m.msg)), sizeof fd);
            }
            if (fd < 0) _exit(1);
            if (how == kMapAndClose) {
                if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
                (void)close(fd);
            } else if (how == kPassAndClose) {
                SMessage m;
                cmsghdr* cm = CMSG_FIRSTHDR(&m.msg);
                cm->cmsg_level = SOL_SOCKET;
                cm->cmsg_type = SCM_RIGHTS;
                cm->cmsg_len = CMSG_LEN(sizeof(int));
                std::memcpy(CMSG_DATA(cm), &fd, sizeof fd);
                if (sendmsg(nSock, &m.msg, 0) != 1) _exit(1);
                (void)close(fd);
            }
            if (write(ready[1], "y", 1) != 1) _exit(1);
            for (;;) pause();
        }
        (void)close(ready[1]);
        char c = 0;
        EXPECT_EQ(1, read(ready[0], &c, 1));
        EXPECT_EQ('y', c);
        (void)close(ready[0]);
    }
    ~Holding() {
        if (m_pid <= 0) return;
        (void)kill(m_pid, SIGKILL);
        int status = 0;
        (void)waitpid(m_pid, &status, 0);
    }

private:
    pid_t m_pid = -1;
};

// A file of 64 KiB at path made with mode, and a descriptor of it for
// DW_WritersOf.
void MakeTested(const std::string& path, mode_t mode, q8::UniqueFd& test) {
    SDecoyOpenTarget target;
    {
        q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        ASSERT_TRUE(fd);
        ASSERT_EQ(0, ftruncate(fd.get(), 65536));
        ASSERT_EQ(0, DW_OpenTargetOf(fd.get(), target));
    }
    q8::UniqueFd decoy(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(decoy);
    ASSERT_EQ(0, DW_WriteTestFdOf(decoy.get(), target, test));
}

// Held by another process, however it came to hold it (held by this one:
// AnOpenerIsToldByWhatItHoldsOfTheFile).
TEST(DecoyOpenWatch, WritersAreToldByTheInodesOpenFilesWhoeverHoldsThem) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    q8::UniqueFd test;
    ASSERT_NO_FATAL_FAILURE(MakeTested(path, 0600, test));
    // Held by another process, however it came to hold it.
    {
        Holding other(path, O_RDWR, Holding::kKeep);
        EXPECT_EQ(EDecoyWriters::kSome, DW_WritersOf(test.get())) << "another's descriptor for both";
    }
    {
        Holding other(path, O_RDWR, Holding::kMapAndClose);
        EXPECT_EQ(EDecoyWriters::kSome, DW_WritersOf(test.get())) << "another's shared mapping, descriptor closed";
    }
    {
        Holding other(path, O_RDONLY, Holding::kKeep);
        EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get())) << "another's descriptor for reading";
    }
    {
        int pair[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair));
        q8::UniqueFd a(pair[0]), b(pair[1]);
        // (The helper first: its descriptor waits in the socket for the receiver.)
        Holding helper(path, O_RDWR, Holding::kPassAndClose, a.get());
        Holding receiver("", 0, Holding::kKeep, b.get());
        EXPECT_EQ(EDecoyWriters::kSome, DW_WritersOf(test.get())) << "a descriptor for both passed on, the opener's closed";
    }
    EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get())) << "all gone";
}

// On an overlay the test is made through the file beneath, which a writable
// shared mapping holds once the descriptor it was made through is closed
// (the overlay's own file counts descriptors alone): found through the upper
// folder; where that cannot be reached (a mount over it here; another
// namespace's elsewhere), through a mapping of the monitor's own, on a
// kernel that maps the file beneath; on one that maps the overlay's own
// file (from 6.6), nothing leads there, and the test says it counts
// descriptors alone (its caller looks for the mappings at each close).
TEST(DecoyOpenWatch, AnOverlaysWritersAreToldThroughTheFileBeneath) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (mounts)";
    q8test::TempDir tmp;
    const std::string base = tmp / "ov";
    ASSERT_EQ(0, mkdir(base.c_str(), 0700));
    const pid_t nPid = fork();
    if (nPid == 0) {
        // Each step's number is the child's exit status when it fails.
        if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(10);
        if (mount("tmpfs", base.c_str(), "tmpfs", 0, "mode=0700") != 0) _exit(11);
        for (const char* sub : {"/lower", "/upper", "/upper/u", "/work", "/merged"})
            if (mkdir((base + sub).c_str(), 0755) != 0) _exit(12);
        const std::string options =
            "lowerdir=" + base + "/lower,upperdir=" + base + "/upper/u,workdir=" + base + "/work";
        if (mount("overlay", (base + "/merged").c_str(), "overlay", 0, options.c_str()) != 0) _exit(77);
        const std::string path = base + "/merged/decoy.jpg";
        SDecoyOpenTarget target;
        {
            q8::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
            if (!fd || ftruncate(fd.get(), 65536) != 0 || DW_OpenTargetOf(fd.get(), target) != 0) _exit(13);
        }
        const bool bMapsBeneath = !(target.mapped == target.id);
        // Told of a mapping whose descriptor is closed (bCounted), or of
        // descriptors alone: nobody, a descriptor for writing, then its
        // mapping alone, then nobody again.
        const auto told = [&](int nTest, bool bCounted) {
            if (DW_WritersOf(nTest) != EDecoyWriters::kNone) return false;
            q8::UniqueFd writer(open(path.c_str(), O_RDWR | O_CLOEXEC));
            void* p = writer ? mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, writer.get(), 0) : MAP_FAILED;
            if (p == MAP_FAILED || DW_WritersOf(nTest) != EDecoyWriters::kSome) return false;
            writer.reset();
            const EDecoyWriters eMapped = DW_WritersOf(nTest);
            (void)munmap(p, 4096);
            return eMapped == (bCounted ? EDecoyWriters::kSome : EDecoyWriters::kNone) &&
                   DW_WritersOf(nTest) == EDecoyWriters::kNone;
        };
        q8::UniqueFd decoy(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        q8::UniqueFd test;
        bool bCounted = false;
        if (!decoy || DW_WriteTestFdOf(decoy.get(), target, test, &bCounted) != 0 || !bCounted) _exit(14);
        if (!told(test.get(), true)) _exit(15);
        // Its upper folder out of reach.
        if (mount("tmpfs", (base + "/upper").c_str(), "tmpfs", 0, "mode=0700") != 0) _exit(16);
        if (DW_WriteTestFdOf(decoy.get(), target, test, &bCounted) != 0) _exit(17);
        if (bCounted != bMapsBeneath) _exit(18);
        if (!told(test.get(), bCounted)) _exit(19);
        // A caller that cannot make up for the mappings gets no test.
        q8::UniqueFd none;
        if (!bMapsBeneath && DW_WriteTestFdOf(decoy.get(), target, none) != ENOTSUP) _exit(20);
        _exit(0);
    }
    ASSERT_GT(nPid, 0);
    int status = 0;
    ASSERT_EQ(nPid, waitpid(nPid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no overlay mount here";
    EXPECT_EQ(0, WEXITSTATUS(status)) << "failed at step " << WEXITSTATUS(status);
}

// Where the test cannot be made it says so (and its caller looks): a
// descriptor with write access (it would count itself), a file that is no
// regular file, a file system without leases, a caller that may not lease.
TEST(DecoyOpenWatch, WritersThatCannotBeToldAreUnknown) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    q8::UniqueFd rw(open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(rw);
    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    q8::UniqueFd pr(pipeFds[0]), pw(pipeFds[1]);
    q8::UniqueFd dir(open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    q8::UniqueFd proc(open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(dir);
    ASSERT_TRUE(proc);
    struct Case {
        const char* what;
        int fd;
    };
    const Case cases[] = {
        {"a descriptor for both", rw.get()},
        {"a pipe", pr.get()},
        {"a folder", dir.get()},
        {"a file of a file system without leases (proc)", proc.get()},
        {"no descriptor", -1},
    };
    for (const Case& c : cases) EXPECT_EQ(EDecoyWriters::kUnknown, DW_WritersOf(c.fd)) << c.what;
    rw.reset();
    if (geteuid() != 0) GTEST_SKIP() << "the lease refused to another user needs root";
    // Not the file's owner, without CAP_LEASE: refused, not "nobody".
    q8::UniqueFd ro(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(ro);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        _exit(DW_WritersOf(ro.get()) == EDecoyWriters::kUnknown ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another user's lease";
}

// While the test's lease is held (an instant), an open for writing waits for
// it (one that may not wait is refused) and the kernel signals the holder:
// the holder lives on, and the opener goes on once the lease is given up.
TEST(DecoyOpenWatch, AWritersOpenRacingTheLeaseEndsNobodyAndWaitsOnlyForIt) {
    q8test::TempDir tmp;
    const std::string path = tmp / "decoy.jpg";
    q8::UniqueFd test;
    ASSERT_NO_FATAL_FAILURE(MakeTested(path, 0666, test));
    // Held as the test holds it, for longer; not the first lease of the
    // descriptor (the kernel forgets the signal set as one is given up).
    ASSERT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get()));
    ASSERT_EQ(EDecoyWriters::kNone, DW_TakeReadLease(test.get()));
    const pid_t impatient = fork();
    ASSERT_GE(impatient, 0);
    if (impatient == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        _exit(fd < 0 && errno == EWOULDBLOCK ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(impatient, waitpid(impatient, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "an open that may not wait is refused";
    const pid_t patient = fork();
    ASSERT_GE(patient, 0);
    if (patient == 0) {
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : 1);
    }
    // It waits while the lease is held (the kernel's wait is far longer).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0, waitpid(patient, &status, WNOHANG)) << "the open did not wait for the lease";
    ASSERT_EQ(0, fcntl(test.get(), F_SETLEASE, F_UNLCK));
    ASSERT_EQ(patient, waitpid(patient, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the open went on once the lease was given up";
    // (This process was signalled twice, by default to its end.)
    EXPECT_EQ(EDecoyWriters::kNone, DW_WritersOf(test.get()));
}

TEST(DecoyOpenWatch, AnOverlaysUpperPathIsReadFromItsMountLine) {
    struct Case {
        const char* line;
        const char* path;
        const char* upper;  // nullptr: none
        const char* below;
    };
    const Case cases[] = {
        {"36 25 0:45 / /home rw,relatime shared:1 - overlay overlay rw,lowerdir=/home,upperdir=/run/s/home/upper,"
         "workdir=/run/s/home/work,uuid=on",
         "/home/alice/1_2/ab.jpg", "/run/s/home/upper", "/alice/1_2/ab.jpg"},
        {"36 25 0:45 / /home rw - overlay overlay rw,upperdir=/u/,workdir=/w", "/home/a.jpg", "/u/", "/a.jpg"},
        {"36 25 0:45 /sub /mnt rw - overlay overlay rw,upperdir=/u,workdir=/w", "/mnt/a.jpg", "/u", "/sub/a.jpg"},
        {"36 25 0:45 / / rw - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w", "/opt/a.jpg", "/u", "/opt/a.jpg"},
        {"36 25 0:45 / /mnt/a\\040b rw master:3 shared:4 - overlay ov rw,upperdir=/u\\054v\\134w,workdir=/w",
         "/mnt/a b/x.jpg", "/u,v\\w", "/x.jpg"},
        {"36 25 0:45 / /home rw - overlay overlay rw,upperdir=/u\\0", "/home/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home rw - overlay overlay rw,lowerdir=/a:/b", "/home/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home rw - overlay overlay rw,upperdir=rel/u,workdir=/w", "/home/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home rw - overlay overlay rw,upperdir=/u", "/homes/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home rw - overlay overlay rw,upperdir=/u", "/home", nullptr, nullptr},
        {"36 25 8:1 / /home rw - ext4 /dev/sda1 rw,upperdir=/u", "/home/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home rw shared:1 overlay overlay rw,upperdir=/u", "/home/a.jpg", nullptr, nullptr},
        {"36 25 0:45 / /home", "/home/a.jpg", nullptr, nullptr},
        {"", "/home/a.jpg", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        std::string upper, below;
        const bool ok = DW_OverlayUpperPathOf(c.line, c.path, upper, below);
        EXPECT_EQ(c.upper != nullptr, ok) << c.line;
        if (c.upper != nullptr && ok) {
            EXPECT_EQ(c.upper, upper) << c.line;
            EXPECT_EQ(c.below, below) << c.line;
        }
    }
}

}  // namespace
