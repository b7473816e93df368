#include "daemon/core/daemon.h"

#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

// What a daemonised test process saw, written atomically for the test to read.
void Report(const std::string& path, const std::string& pidFile) {
    char cwd[4096] = {};
    (void)!getcwd(cwd, sizeof cwd);
    const mode_t mask = umask(0);
    std::ostringstream out;
    out << getpid() << ' ' << getsid(0) << ' ' << std::oct << mask << std::dec << ' '
        << cwd << ' ' << ReadFile(pidFile) << '\n';
    WriteFile(path + ".tmp", out.str());
    (void)!rename((path + ".tmp").c_str(), path.c_str());
}

struct Seen {
    long pid = 0, sid = 0;
    unsigned mask = 0;
    std::string cwd, pidText;
};

bool WaitForReport(const std::string& path, Seen* seen) {
    for (int i = 0; i < 1000 && !fs::exists(path); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::istringstream in(ReadFile(path));
    in >> seen->pid >> seen->sid >> std::oct >> seen->mask >> std::dec >> seen->cwd >> seen->pidText;
    return static_cast<bool>(in);
}

// Exit status of a second daemon that found the pid file held.
constexpr int REFUSED = 3;

// A daemon started the way q8mdd starts: forks, the started process exits 0.
// The pid file's lock is taken before the fork and ends up with the daemon,
// so a second daemon is refused (it does not fork) until the first is gone.
TEST(CDaemon, ForksKeepsThePidFileLockAndLeadsItsOwnSessionInRoot) {
    TempDir dir;
    const std::string pidFile = dir / "q8mdd.pid";
    const std::string report = dir / "report";
    const std::string release = dir / "release";
    const std::string gone = dir / "gone";
    auto startDaemon = [&] {
        const pid_t child = fork();
        if (child == 0) {
            umask(0);
            auto* pDaemon = new CDaemon(pidFile.c_str());
            if (pDaemon->OtherRunning()) _exit(REFUSED);
            // Only the daemonised grandchild gets here.
            const bool ok = pDaemon->IsDaemon() && pDaemon->HasPidFile() && pDaemon->Forked();
            Report(report + (ok ? "" : ".bad"), pidFile);
            for (int i = 0; i < 1000 && !fs::exists(release); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            delete pDaemon;
            WriteFile(gone, fs::exists(pidFile) ? "pid file left" : "pid file removed");
            _exit(0);
        }
        int status = -1;
        EXPECT_EQ(child, waitpid(child, &status, 0));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    ASSERT_EQ(0, startDaemon());

    Seen seen;
    ASSERT_TRUE(WaitForReport(report, &seen)) << "the daemon did not report";
    EXPECT_EQ(seen.pid, seen.sid);
    EXPECT_EQ(027u, seen.mask);
    EXPECT_EQ("/", seen.cwd);
    EXPECT_EQ(std::to_string(seen.pid), seen.pidText);

    // The process that took the lock has ended; its daemon holds it still.
    EXPECT_EQ(REFUSED, startDaemon());
    CPidLock probe;
    EXPECT_EQ(PID_LOCK_HELD, probe.Lock(pidFile, 0644));
    EXPECT_EQ(seen.pid, probe.HolderPid());
    EXPECT_EQ(std::to_string(seen.pid), ReadFile(pidFile));

    WriteFile(release, "");
    for (int i = 0; i < 1000 && !fs::exists(gone); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("pid file removed", ReadFile(gone));
    EXPECT_EQ(PID_LOCK_OK, probe.Lock(pidFile, 0644));
    probe.Remove();
}

// A process whose parent is process 1 (here: the first process of a new pid
// namespace) stays in the foreground, keeps its session, mask and folder.
TEST(CDaemon, ChildOfProcessOneDoesNotFork) {
    TempDir dir;
    const std::string pidFile = dir / "q8mdd.pid";
    const std::string report = dir / "report";
    const std::string skipped = dir / "skipped";
    const pid_t outer = fork();
    ASSERT_GE(outer, 0);
    if (outer == 0) {
        if (unshare(CLONE_NEWPID) != 0) {
            WriteFile(skipped, "no pid namespace");
            _exit(0);
        }
        const pid_t init = fork();  // process 1 of the namespace
        if (init < 0) _exit(1);
        if (init == 0) {
            const pid_t inner = fork();
            if (inner < 0) _exit(1);
            if (inner == 0) {
                umask(022);
                CDaemon daemon(pidFile.c_str());
                Report(report, pidFile);
                _exit(0);
            }
            int st = 0;
            waitpid(inner, &st, 0);
            _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
        }
        int st = 0;
        waitpid(init, &st, 0);
        _exit(WIFEXITED(st) ? WEXITSTATUS(st) : 1);
    }
    int status = -1;
    ASSERT_EQ(outer, waitpid(outer, &status, 0));
    if (fs::exists(skipped)) {
        GTEST_SKIP() << "cannot create a pid namespace here";
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    Seen seen;
    ASSERT_TRUE(WaitForReport(report, &seen));
    EXPECT_EQ(2, seen.pid);  // the child of process 1 inside the namespace
    EXPECT_NE(seen.pid, seen.sid);
    EXPECT_EQ(022u, seen.mask);
    EXPECT_EQ(fs::current_path().string(), seen.cwd);
    EXPECT_EQ("2", seen.pidText);
}

}  // namespace
