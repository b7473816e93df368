// The suite's programs are told by identity (the root-owned files of the
// install tree's bin/ as this process reaches them), and a pid file protects
// only a process that runs one of them as root; a decoy's writer is spared
// only while it runs as root, whatever file it runs.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_decoyscanner.h"
#include "filemon/suite_programs.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

// Reads the entry without following a final link, so a link is seen as itself; if lstat fails, the
// test is marked failed and a zeroed stat comes back, so dev and inode compare as 0.
struct stat Lstat(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st;
}

// A failed ASSERT here returns only from this helper; the calling test goes on and notices nothing
// unless it checks for a fatal failure.
void Copy(const std::string& from, const std::string& to, mode_t mode) {
    const std::string cmd = "cp '" + from + "' '" + to + "'";
    ASSERT_EQ(0, std::system(cmd.c_str()));
    ASSERT_EQ(0, chmod(to.c_str(), mode));
}

// A process running program (its argument "60"), ended with the test.
class Running {
public:
    // The child gets the argument "60" (sixty seconds of sleep for the /bin/sleep copies used
    // here) and exits 127 if exec fails.
    explicit Running(const std::string& program) {
        m_pid = fork();
        if (m_pid == 0) {
            execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
            _exit(127);
        }
        // Until it runs the program (the fork runs this test's own until then).
        const std::string exe = "/proc/" + std::to_string(m_pid) + "/exe";
        const struct stat want = Lstat(program);
        // Polls up to 1000 times, 10 ms apart (about ten seconds), until /proc/<pid>/exe has the
        // program's device and inode; until the exec, the child still runs this test's binary. If
        // it never matches, the loop just ends and the object is built anyway.
        for (int i = 0; i < 1000; ++i) {
            struct stat st {};
            if (stat(exe.c_str(), &st) == 0 && st.st_ino == want.st_ino && st.st_dev == want.st_dev) break;
            usleep(10000);
        }
    }
    // SIGKILL and then waitpid reap the child, so no sleeping process or zombie is left after the
    // test.
    ~Running() {
        (void)kill(m_pid, SIGKILL);
        (void)waitpid(m_pid, nullptr, 0);
    }
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid;
};

// Runs only as effective root, because the cases need root-owned files and chown. SetUp saves
// CUtil's file settings before any test changes them; TearDown restores them only when root, since
// a skipped SetUp saved nothing.
class SuiteProgramsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root (root-owned programs)";
        ASSERT_EQ(0, mkdir((m_tmp / "bin").c_str(), 0755));
        m_saved = CUtil::GetInstance()->Files();
        // bin/ is still empty at this point; each test calls SetInstallPath again after placing
        // its files.
        CSuitePrograms::GetInstance()->SetInstallPath(m_tmp.path());
    }
    void TearDown() override {
        CSuitePrograms::GetInstance()->SetInstallPath("");
        if (geteuid() == 0) CUtil::GetInstance()->SetFiles(m_saved);
    }

    q8test::TempDir m_tmp;
    SUtilFiles m_saved;
};

TEST_F(SuiteProgramsTest, ProgramsAreToldByIdentityNeverByPath) {
    const std::string scan = m_tmp / "bin/q8scan";
    Copy("/bin/sleep", scan, 0755);
    const std::string writable = m_tmp / "bin/q8mdd";
    Copy("/bin/sleep", writable, 0775);  // group-writable: anybody of the group could have put it
    const std::string usersOwn = m_tmp / "bin/q8md-agentd";
    Copy("/bin/sleep", usersOwn, 0755);
    // Owned by uid 1500, so the file is not root's even though its mode is 0755.
    ASSERT_EQ(0, chown(usersOwn.c_str(), 1500, 1500));
    const std::string copy = m_tmp / "q8scan";
    Copy(scan, copy, 0755);
    // The link in bin/ is checked through its target, /bin/sleep, which is outside the install
    // tree and must not count.
    ASSERT_EQ(0, symlink("/bin/sleep", (m_tmp / "bin/tvnrpt").c_str()));
    // A hard link has the same device and inode as bin/q8scan, so it must count although its name
    // is outside bin/.
    ASSERT_EQ(0, link(scan.c_str(), (m_tmp / "q8scan-link").c_str()));

    CSuitePrograms::GetInstance()->SetInstallPath(m_tmp.path());  // read anew
    struct Case {
        const char* what;
        std::string path;
        bool suite;
    } cases[] = {
        {"root's program in bin/", scan, true},
        {"the same file by another name", m_tmp / "q8scan-link", true},
        {"a copy of it elsewhere, same bytes", copy, false},
        {"group-writable in bin/", writable, false},
        {"a user's file in bin/", usersOwn, false},
        {"what a link in bin/ points at", "/bin/sleep", false},
    };
    for (const Case& c : cases) {
        const struct stat st = Lstat(c.path);
        // Only device and inode are passed, so the result cannot depend on the path used to reach
        // the file.
        EXPECT_EQ(c.suite, CSuitePrograms::GetInstance()->IsSuiteProgram(st.st_dev, st.st_ino)) << c.what;
    }
    // No install path: nothing is the suite's.
    CSuitePrograms::GetInstance()->SetInstallPath("");
    const struct stat st = Lstat(scan);
    EXPECT_FALSE(CSuitePrograms::GetInstance()->IsSuiteProgram(st.st_dev, st.st_ino));
}

TEST_F(SuiteProgramsTest, APidFileProtectsOnlyTheSuitesProgramRunAsRoot) {
    const std::string daemon = m_tmp / "bin/q8mdd";
    Copy("/bin/sleep", daemon, 0755);
    const std::string other = m_tmp / "sleep";
    Copy("/bin/sleep", other, 0755);
    CSuitePrograms::GetInstance()->SetInstallPath(m_tmp.path());
    // suite and unnamed run the same root-owned file in bin/, and stranger runs a copy outside it;
    // the cases tell apart the pid file naming a process and the program that process runs.
    Running suite(daemon), stranger(other), unnamed(daemon);
    const std::string pidFile = m_tmp / "q8mdd.pid";
    SUtilFiles files = m_saved;
    files.vecSuitePidFiles = {pidFile};
    CUtil::GetInstance()->SetFiles(files);
    struct Case {
        const char* what;
        pid_t named;   // the pid the pid file names
        pid_t asked;   // the pid asked about
        bool protect;
    } cases[] = {
        {"the daemon its pid file names", suite.pid(), suite.pid(), true},
        {"a stale pid file naming somebody else's program", stranger.pid(), stranger.pid(), false},
        {"the suite's program its pid file does not name", suite.pid(), unnamed.pid(), false},
    };
    // The pid file is rewritten for each case, so each check reads the pid named by that case.
    for (const Case& c : cases) {
        FILE* f = std::fopen(pidFile.c_str(), "w");
        ASSERT_NE(nullptr, f);
        std::fprintf(f, "%d\n", static_cast<int>(c.named));
        std::fclose(f);
        EXPECT_EQ(c.protect, CUtil::GetInstance()->IsProtectedPid(c.asked)) << c.what;
    }
    // Pid 1 and this process are protected whatever the pid file says.
    EXPECT_TRUE(CUtil::GetInstance()->IsProtectedPid(1));
    EXPECT_TRUE(CUtil::GetInstance()->IsProtectedPid(getpid()));
}

TEST_F(SuiteProgramsTest, AWriterIsSparedOnlyWhileItRunsTheSuitesProgramAsRoot) {
    const std::string scan = m_tmp / "bin/q8scan";
    Copy("/bin/sleep", scan, 0755);
    const std::string daemon = m_tmp / "bin/q8mdd";
    Copy("/bin/sleep", daemon, 0755);
    const std::string other = m_tmp / "sleep";
    Copy("/bin/sleep", other, 0755);
    CSuitePrograms::GetInstance()->SetInstallPath(m_tmp.path());
    Running running(daemon);
    const std::string pidFile = m_tmp / "q8mdd.pid";
    SUtilFiles files = m_saved;
    files.vecSuitePidFiles = {pidFile};
    CUtil::GetInstance()->SetFiles(files);
    FILE* f = std::fopen(pidFile.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fprintf(f, "%d\n", static_cast<int>(running.pid()));
    std::fclose(f);
    // Pid 4242 is arbitrary: the writer's program comes from stProgram, not from /proc, so no
    // process with that pid has to exist.
    constexpr uid_t kAlice = 1500;
    struct Case {
        const char* what;
        pid_t pid;
        std::string program;  // what the writer runs, by its file's identity
        uid_t real, effective;
        bool spared;
    } cases[] = {
        {"root running the suite's program", 4242, scan, 0, 0, true},
        {"alice running the suite's program (a library of hers preloaded)", 4242, scan, kAlice, kAlice, false},
        {"alice's process become root in effect only", 4242, scan, kAlice, 0, false},
        {"root's process running as alice in effect", 4242, scan, 0, kAlice, false},
        {"root running another copy of the same bytes", 4242, other, 0, 0, false},
        {"the daemon its pid file names, as alice would read", running.pid(), other, kAlice, kAlice, false},
        {"the daemon its pid file names, run as root", running.pid(), daemon, 0, 0, true},
        {"pid 1, whoever it is", 1, other, kAlice, kAlice, true},
        {"the monitor itself", getpid(), other, kAlice, kAlice, true},
    };
    for (const Case& c : cases) {
        SDecoyWriter w;
        w.nPid = c.pid;
        w.stProgram = Lstat(c.program);
        w.bIdentityKnown = true;
        // Only the real and effective uids come from the case; the remaining members repeat the
        // effective uid.
        w.ids = SDecoyIds{c.real, c.effective, {c.effective}, c.effective};
        EXPECT_EQ(c.spared, CFanotifyDecoyScanner::GetInstance()->DS_Spared(w)) << c.what;
    }
}

}  // namespace
