/*
 * Tests the process helpers: reading a pid file, filling the six-X run of a temporary-name
 * template, creating temporary files, and starting a program without a shell. Files are written
 * inside a TempDir. The spawn test relies on the helper reaping its own child, so this process has
 * no waitable children left afterwards.
 */
#include "daemon/core/proc_util.h"

#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using q8test::TempDir;
using q8test::WriteFile;

// Forks a child that exits at once and reaps it, so the pid returned no longer names a running
// child.
pid_t EndedPid() {
    const pid_t pid = fork();
    if (pid == 0) {
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return pid;
}

TEST(CheckPidFile, NamesALiveProcessOtherThanTheCaller) {
    TempDir dir;
    const std::string prefix = dir.path() + "/";
    // The parent stays alive for the whole test and is not the caller, so it is the one case
    // expected to count as running.
    const pid_t live = getppid();
    const pid_t ended = EndedPid();
    struct Case {
        const char* name;
        std::string content;  // "<none>": no file
        int want;
        int wantPid;
    };
    const Case cases[] = {
        {"none", "<none>", 0, -7},
        {"self", std::to_string(getpid()), 0, getpid()},
        {"ended", std::to_string(ended), 0, ended},
        {"live", std::to_string(live) + "\n", 1, live},
        {"zero", "0", 0, 0},
        {"junk", "abc", 0, 0},
        {"negative", "-1", 0, -1},
        {"huge", "99999999999", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content != "<none>") {
            WriteFile(dir / (std::string(c.name) + ".pid"), c.content);
        }
        // -7 is the value the "none" case expects to find unchanged. Every other case expects the
        // call to write either the file's value or 0.
        int pid = -7;
        EXPECT_EQ(c.want, check_pid_file(c.name, &pid, prefix.c_str()));
        EXPECT_EQ(c.wantPid, pid);
    }
    // A folder of that name opens but cannot be read: not running.
    ASSERT_TRUE(fs::create_directory(dir / "folder.pid"));
    int pid = 0;
    EXPECT_EQ(0, check_pid_file("folder", &pid, prefix.c_str()));
}

TEST(TempTemplate, FillsTheSixXBeforeTheSuffix) {
    struct Case {
        const char* tmpl;
        int suffix;
        int want;
    };
    const Case cases[] = {
        {"/tmp/nameXXXXXX", 0, 0},     {"XXXXXX", 0, 0},       {"/tmp/dXXXXXX.jpg", 4, 0},
        {"/tmp/dXXXXX.jpg", 4, 1},     {"XXXXX", 0, 1},        {"abc", 0, 1},
        {"/tmp/XXXXXXab", 3, 1},       {"/tmp/XXXXXX", -1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tmpl);
        std::string s = c.tmpl;
        ASSERT_EQ(c.want, fill_temp_template(s.data(), c.suffix));
        if (c.want != 0) {
            EXPECT_EQ(c.tmpl, s);
            continue;
        }
        // Six X's sit just before the suffix. For "/tmp/dXXXXXX.jpg" with suffix 4, the length is
        // 16 and pos is 16-4-6=6, so only s[6] to s[11] may change.
        const size_t pos = s.size() - c.suffix - 6;
        EXPECT_EQ(std::string(c.tmpl, pos), s.substr(0, pos));
        EXPECT_EQ(std::string(c.tmpl + pos + 6), s.substr(pos + 6));
        for (size_t i = pos; i < pos + 6; ++i) {
            EXPECT_TRUE(isalnum(static_cast<unsigned char>(s[i]))) << s;
        }
    }
    // Two fills of the same template must differ, which rules out a fixed replacement string.
    std::string a = "fXXXXXX", b = "fXXXXXX";
    ASSERT_EQ(0, fill_temp_template(a.data(), 0));
    ASSERT_EQ(0, fill_temp_template(b.data(), 0));
    EXPECT_NE(a, b);
}

TEST(TempTemplate, MakeTempFileCreatesPrivateNewFiles) {
    TempDir dir;
    std::string first = dir / "qXXXXXX.tmp";
    std::string second = first;
    const int fd1 = make_temp_file(first.data(), 4);
    const int fd2 = make_temp_file(second.data(), 4);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_NE(first, second);
    struct stat st {};
    ASSERT_EQ(0, fstat(fd1, &st));
    // The new file must have mode 0600 and be closed across exec.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    EXPECT_TRUE(fcntl(fd1, F_GETFD) & FD_CLOEXEC);
    close(fd1);
    close(fd2);
    std::string bad = dir / "noX.tmp";
    // A template without six X's before the suffix is refused with -1.
    EXPECT_EQ(-1, make_temp_file(bad.data(), 4));
}

TEST(SpawnShell, StartsWithoutShellAndReapsTheChild) {
    TempDir dir;
    // A shell would split this name and run the part after ';'.
    const std::string marker = dir / "a b;touch x";
    ASSERT_EQ(0, spawn_shell({"/usr/bin/touch", marker}));
    // touch runs in a child, so the marker is polled for up to about ten seconds.
    for (int i = 0; i < 1000 && !fs::exists(marker); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(dir / "x"));
    // The child is reaped by the helper, not left for us to find.
    pid_t found = 0;
    // waitpid returns 0 while a child is still running, so polling goes on until it fails. ECHILD
    // then shows this process has no child left to reap.
    for (int i = 0; i < 1000; ++i) {
        found = waitpid(-1, nullptr, WNOHANG);
        if (found < 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(-1, found);
    EXPECT_EQ(ECHILD, errno);
    struct sigaction sa {};
    // After the spawn, the SIGCHLD disposition must be back to the default.
    ASSERT_EQ(0, sigaction(SIGCHLD, nullptr, &sa));
    EXPECT_EQ(SIG_DFL, sa.sa_handler);

    // A missing program comes back from the call as ENOENT, and an empty argument list fails.
    EXPECT_EQ(ENOENT, spawn_shell({dir / "no-such-program"}));
    EXPECT_NE(0, spawn_shell({}));
}

}  // namespace
