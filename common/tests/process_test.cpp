#include "common/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Process, ExitStatusesAsAShellReportsThem) {
    struct Case {
        std::vector<std::string> argv;
        bool path;
        int status;
    } cases[] = {
        {{"/bin/true"}, false, 0},
        {{"/bin/sh", "-c", "exit 3"}, false, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, 128 + 15},
        {{"/nonexistent/prog"}, false, 127},
        {{"true"}, true, 0},
        {{}, false, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "<empty>" : c.argv.back());
        EXPECT_EQ(c.status, q8::RunProcess(c.argv, c.path));
    }
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    std::string dir = ::testing::TempDir() + "q8_process.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    std::string out = dir + "/args";
    // A shell would split, expand and run the second command.
    std::string tricky = "a b;touch " + out + ".pwned $(id)";
    ASSERT_EQ(0, q8::RunProcess({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out}));
    std::ifstream f(out);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tricky, got);
    std::ifstream pwned(out + ".pwned");
    EXPECT_FALSE(pwned.good());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Process, OutputAndErrorGoToTheGivenDescriptor) {
    std::string dir = ::testing::TempDir() + "q8_process.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    const std::string out = dir + "/out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t pid = q8::SpawnProcess({"/bin/sh", "-c", "echo to-out; echo to-err >&2; exit 4"}, false, fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(4, q8::WaitProcess(pid));
    ::close(fd);
    std::ifstream f(out);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ("to-out\nto-err\n", got);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A program started in a folder with its input from a descriptor reads that input
// there, and dies with the process that started it, SIGKILL included.
TEST(Process, InAFolderFromAnInputAndDyingWithItsParent) {
    std::string dir = ::testing::TempDir() + "q8_process.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    int in[2];
    ASSERT_EQ(0, ::pipe2(in, O_CLOEXEC));
    const pid_t pid = q8::SpawnProcessIn({"/bin/sh", "-c", "cat > here; exit 5"}, false, in[0], folder);
    ASSERT_GT(pid, 0);
    ::close(in[0]);
    ASSERT_EQ(3, ::write(in[1], "fed", 3));
    ::close(in[1]);
    EXPECT_EQ(5, q8::WaitProcess(pid));
    std::ifstream f(dir + "/here");
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ("fed", got);

    // This process takes the orphan, so its end can be seen: a middle process
    // starts a long sleep, says its pid and is killed.
    ASSERT_EQ(0, ::prctl(PR_SET_CHILD_SUBREAPER, 1));
    int said[2];
    ASSERT_EQ(0, ::pipe2(said, O_CLOEXEC));
    const pid_t middle = ::fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
        const pid_t sleeper = q8::SpawnProcessIn({"/bin/sleep", "60"}, false, -1, folder);
        (void)!::write(said[1], &sleeper, sizeof(sleeper));
        ::pause();
        ::_exit(0);
    }
    ::close(said[1]);
    pid_t sleeper = -1;
    ASSERT_EQ(static_cast<ssize_t>(sizeof(sleeper)), ::read(said[0], &sleeper, sizeof(sleeper)));
    ::close(said[0]);
    ASSERT_GT(sleeper, 0);
    // Once the sleep runs, whatever the child set before its exec holds.
    for (int i = 0; i < 1000; ++i) {
        std::ifstream cmd("/proc/" + std::to_string(sleeper) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        if (text.rfind("/bin/sleep", 0) == 0) break;
        ::usleep(10000);
    }
    ASSERT_EQ(0, ::kill(middle, SIGKILL));
    EXPECT_EQ(128 + SIGKILL, q8::WaitProcess(middle));
    EXPECT_EQ(128 + SIGKILL, q8::WaitProcess(sleeper)) << "the program outlived its parent";
    (void)::prctl(PR_SET_CHILD_SUBREAPER, 0);
    ::close(folder);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A process's start time is read past the last ")" of its stat text: a name
// that holds blanks, parentheses and digits of its own moves nothing; a text
// cut short or out of form gives none.
TEST(Process, AStartTimeIsReadAfterTheNameWhateverItHolds) {
    const std::string fields = " S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242 19 20\n";
    const struct {
        std::string text;
        bool found;
        unsigned long long start;
    } cases[] = {
        {"123 (q8mdd)" + fields, true, 424242},
        {"123 (a b) 1 2 3 (x)" + fields, true, 424242},
        {"123 ())" + fields, true, 424242},
        {"123 (q8mdd) S 1 2 3", false, 0},                       // cut short
        {"123 q8mdd S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 424242", false, 0},  // no name
        {"123 (q8mdd) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 42x4 19", false, 0},
        {"123 (q8mdd) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 99999999999999999999999 19", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        unsigned long long n = 0;
        EXPECT_EQ(q8::ParseProcStartTime(c.text, n), c.found) << c.text;
        if (c.found) {
            EXPECT_EQ(n, c.start) << c.text;
        }
    }
    unsigned long long mine = 0;
    std::ifstream in("/proc/self/stat");
    const std::string self((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(q8::ParseProcStartTime(self, mine));
    EXPECT_EQ(q8::ProcessStartTime(::getpid()), mine);
    EXPECT_EQ(q8::ProcessStartTime(0), 0u);
}

// A process is known by the program file it runs and by who runs it, never by
// a name: a copy of the program at another path is another file.
TEST(Process, AProgramIsKnownByItsFileAndItsUser) {
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_TRUE(q8::RunsProgramAs(::getpid(), self, ::geteuid()));
    EXPECT_FALSE(q8::RunsProgramAs(::getpid(), self, ::geteuid() + 1));
    EXPECT_FALSE(q8::RunsProgramAs(::getpid(), "/bin/sh", ::geteuid()));
    char tmpl[] = "/tmp/runs-program-test.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(tmpl));
    const std::string copy = std::string(tmpl) + "/copy";
    std::filesystem::copy_file(self, copy);
    EXPECT_FALSE(q8::RunsProgramAs(::getpid(), copy, ::geteuid()));
    std::filesystem::remove_all(tmpl);
    EXPECT_FALSE(q8::RunsProgramAs(0, self, ::geteuid()));
}

}  // namespace

// The soft limit on descriptors goes up to the hard one, whatever it was
// below it; at the hard limit already, nothing changes. Run in a child, so
// that this process keeps its own limits.
TEST(Process, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    struct rlimit lim {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_NOFILE, &lim));
    if (lim.rlim_max < 64) GTEST_SKIP() << "a hard limit below 64";
    for (const rlim_t nSoft : {rlim_t{32}, lim.rlim_max}) {
        SCOPED_TRACE(nSoft);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit lower = lim;
            lower.rlim_cur = nSoft;
            unsigned long nOut = 0;
            struct rlimit now {};
            const bool ok = ::setrlimit(RLIMIT_NOFILE, &lower) == 0 && q8::RaiseOpenFileLimit(nOut) == 0 &&
                            ::getrlimit(RLIMIT_NOFILE, &now) == 0 && now.rlim_cur == lim.rlim_max &&
                            now.rlim_max == lim.rlim_max && nOut == static_cast<unsigned long>(lim.rlim_max);
            ::_exit(ok ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
}
