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

TEST(CDaemonPidFile, CreateOverwriteAndRefuse) {
    TempDir dir;
    const std::string path = dir / "q8mdd.pid";
    const std::string self = std::to_string(getpid());

    ASSERT_EQ(0, CDaemon::CreatePidFile(path.c_str()));
    EXPECT_EQ(self, ReadFile(path));
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);

    WriteFile(path, "123456789012345\n");  // stale file of a killed run, longer than ours
    ASSERT_EQ(0, CDaemon::CreatePidFile(path.c_str()));
    EXPECT_EQ(self, ReadFile(path));
    CDaemon::DeletePidFile(path.c_str());
    EXPECT_FALSE(fs::exists(path));

    const std::string asDir = dir / "dir.pid";
    ASSERT_TRUE(fs::create_directory(asDir));
    EXPECT_EQ(-1, CDaemon::CreatePidFile(asDir.c_str()));

    const std::string target = dir / "elsewhere";
    WriteFile(target, "keep");
    const std::string link = dir / "link.pid";
    ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
    EXPECT_EQ(-1, CDaemon::CreatePidFile(link.c_str()));
    EXPECT_EQ("keep", ReadFile(target));

    EXPECT_EQ(-1, CDaemon::CreatePidFile((dir / "no/such/dir.pid").c_str()));
}

TEST(CDaemon, ForksReturnsAtOnceAndLeadsItsOwnSessionInRoot) {
    TempDir dir;
    const std::string pidFile = dir / "q8mdd.pid";
    const std::string report = dir / "report";
    const std::string gone = dir / "gone";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        umask(0);
        auto* pDaemon = new CDaemon(pidFile.c_str());
        // Only the daemonised grandchild gets here.
        const bool ok = pDaemon->IsDaemon() && pDaemon->HasPidFile();
        Report(report + (ok ? "" : ".bad"), pidFile);
        delete pDaemon;
        WriteFile(gone, fs::exists(pidFile) ? "pid file left" : "pid file removed");
        _exit(0);
    }
    int status = -1;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    Seen seen;
    ASSERT_TRUE(WaitForReport(report, &seen)) << "the daemon did not report";
    EXPECT_NE(child, seen.pid);
    EXPECT_EQ(seen.pid, seen.sid);
    EXPECT_EQ(027u, seen.mask);
    EXPECT_EQ("/", seen.cwd);
    EXPECT_EQ(std::to_string(seen.pid), seen.pidText);
    for (int i = 0; i < 1000 && !fs::exists(gone); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ("pid file removed", ReadFile(gone));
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
