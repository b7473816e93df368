// The daemons' start-up lock and pid file: the lock taken on a file of its
// own that no other user can open, a stale pid file overwritten whoever holds
// it open or locked, a folder or a link at the pid file's path left alone, a
// lock folder or lock file others could change refused, and a held lock
// refused with the holder's pid only when that pid runs the program.

#include "daemon/core/pid_lock.h"

#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

constexpr uid_t USER = 65534;

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

// A process of an ordinary user: runs act (which may open and lock files),
// hands back what act returns, and keeps running with whatever it opened
// until the object goes.
class UserProcess {
public:
    explicit UserProcess(const std::function<std::string()>& act) {
        int report[2], hold[2];
        if (pipe2(report, O_CLOEXEC) != 0 || pipe2(hold, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            close(report[0]);
            close(hold[1]);
            if (setgroups(0, nullptr) != 0 || setgid(USER) != 0 || setuid(USER) != 0) _exit(2);
            const std::string text = act();
            (void)!write(report[1], text.data(), text.size());
            close(report[1]);
            char c;
            (void)!read(hold[0], &c, 1);  // returns when the test closes its end
            _exit(0);
        }
        close(report[1]);
        close(hold[0]);
        m_nHold = hold[1];
        char buf[512];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) m_strReport.append(buf, static_cast<size_t>(n));
        close(report[0]);
    }
    ~UserProcess() {
        if (m_nHold >= 0) close(m_nHold);
        if (m_pid > 0) (void)waitpid(m_pid, nullptr, 0);
    }
    UserProcess(const UserProcess&) = delete;
    UserProcess& operator=(const UserProcess&) = delete;

    pid_t Pid() const { return m_pid; }
    const std::string& Report() const { return m_strReport; }

private:
    pid_t m_pid = -1;
    int m_nHold = -1;
    std::string m_strReport;
};

// "ok", or the error of an open.
std::string OpenResult(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    close(fd);
    return "ok";
}

TEST(CPidLock, LocksAFileOfItsOwnAndWritesThePidFileOverAStaleOne) {
    TempDir dir;
    const std::string path = dir / "q8mdd.pid";
    const std::string lockPath = dir / "q8md/q8mdd.lock";
    for (const char* stale : {"", "123456789012345\nold text that is longer\n"}) {
        SCOPED_TRACE(stale);
        if (*stale != '\0') {
            WriteFile(path, stale);
            ASSERT_EQ(0, chmod(path.c_str(), 0600));
        }
        CPidLock lock;
        ASSERT_EQ(PID_LOCK_OK, lock.Lock(path, 0644));
        EXPECT_TRUE(lock.IsLocked());
        EXPECT_EQ(lockPath, lock.LockPath());
        EXPECT_EQ(0700u, ModeOf(dir / "q8md"));
        EXPECT_EQ(0600u, ModeOf(lockPath));
        EXPECT_EQ(*stale != '\0', fs::exists(path)) << "the pid file waits for Write";
        ASSERT_EQ(0, lock.Write("4242"));
        EXPECT_EQ("4242", ReadFile(path));
        EXPECT_EQ(0644u, ModeOf(path));
        lock.Remove();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_TRUE(fs::exists(lockPath)) << "the lock file stays for the next daemon";
    }
}

TEST(CPidLock, LeavesWhatIsNotARegularFileAtThePidFilesPath) {
    TempDir dir;
    ASSERT_TRUE(fs::create_directory(dir / "dir.pid"));
    WriteFile(dir / "elsewhere", "keep");
    ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), (dir / "link.pid").c_str()));
    for (const char* name : {"dir.pid", "link.pid"}) {
        SCOPED_TRACE(name);
        // Still locked: a second daemon stays out, though there is no pid file.
        CPidLock lock;
        ASSERT_EQ(PID_LOCK_OK, lock.Lock(dir / name, 0644));
        EXPECT_EQ(-1, lock.Write("4242"));
        EXPECT_EQ(CPidLock::EFailure::NOT_REGULAR, lock.GetFailure());
        CPidLock second;
        EXPECT_EQ(PID_LOCK_HELD, second.Lock(dir / name, 0644));
        lock.Remove();
        EXPECT_TRUE(fs::is_symlink(dir / "link.pid"));
        EXPECT_TRUE(fs::is_directory(dir / "dir.pid"));
    }
    EXPECT_EQ("keep", ReadFile(dir / "elsewhere"));

    CPidLock lock;
    EXPECT_EQ(PID_LOCK_FAILED, lock.Lock(dir / "no/such/folder.pid", 0644));
    EXPECT_EQ(CPidLock::EFailure::FOLDER, lock.GetFailure());
    EXPECT_EQ(ENOENT, lock.Errno());
    EXPECT_FALSE(lock.IsLocked());
}

// The pid file of a killed daemon, open and locked by an ordinary user in
// every way a reader can lock a file, keeps no daemon from starting; the
// user can neither open the lock file nor make the lock folder.
TEST(CPidLock, NoOtherUserCanTakeOrHoldTheLock) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    TempDir dir(q8test::ETempDir::kReachableByAll);
    ASSERT_EQ(0, chmod(dir.path().c_str(), 0755));  // others may reach the pid file, as in /run
    const std::string path = dir / "q8mdd.pid";
    UserProcess early([&] { return OpenResult(dir / "q8md", O_RDONLY | O_DIRECTORY) + ", " +
                                   (mkdir((dir / "q8md").c_str(), 0777) == 0 ? "made" : std::strerror(errno)); });
    EXPECT_EQ(std::string(std::strerror(ENOENT)) + ", " + std::strerror(EACCES), early.Report());
    {
        CPidLock killed;  // goes without Remove: its pid file stays, its lock goes
        ASSERT_EQ(PID_LOCK_OK, killed.Lock(path, 0644));
        ASSERT_EQ(0, killed.Write("31337"));
    }
    UserProcess user([&] {
        std::string text;
        const int shared = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        text += shared >= 0 && flock(shared, LOCK_SH | LOCK_NB) == 0 ? "flock" : std::strerror(errno);
        const int posix = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct flock fl {};
        fl.l_type = F_RDLCK;
        fl.l_whence = SEEK_SET;
        text += posix >= 0 && fcntl(posix, F_SETLK, &fl) == 0 ? ", fcntl" : std::string(", ") + std::strerror(errno);
        text += ", " + OpenResult(dir / "q8md/q8mdd.lock", O_RDONLY);
        text += ", " + OpenResult(dir / "q8md", O_RDONLY | O_DIRECTORY);
        return text;  // both descriptors stay open with their locks
    });
    EXPECT_EQ(std::string("flock, fcntl, ") + std::strerror(EACCES) + ", " + std::strerror(EACCES), user.Report());

    CPidLock lock;
    ASSERT_EQ(PID_LOCK_OK, lock.Lock(path, 0644));
    ASSERT_EQ(0, lock.Write("4242"));
    EXPECT_EQ("4242", ReadFile(path));
    lock.Remove();
}

// A lock folder or lock file that someone else could have made, changed or
// opened is not used: its lock might be held, or be taken, by them.
TEST(CPidLock, RefusesALockFolderOrFileOthersCouldChange) {
    TempDir root;
    struct Case {
        const char* name;
        std::function<void(const std::string& dir)> plant;
        const char* why;
    } const cases[] = {
        {"folder of another user",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/q8md").c_str(), 0700));
             ASSERT_EQ(0, chown((d + "/q8md").c_str(), USER, USER));
         },
         "owned by uid 65534"},
        {"folder others may write",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/q8md").c_str(), 0700));
             ASSERT_EQ(0, chmod((d + "/q8md").c_str(), 01777));
         },
         "writable by group or others"},
        {"link to a folder",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/elsewhere").c_str(), 0700));
             ASSERT_EQ(0, symlink((d + "/elsewhere").c_str(), (d + "/q8md").c_str()));
         },
         "is not a folder"},
        {"file in the folder's place", [](const std::string& d) { WriteFile(d + "/q8md", ""); }, "is not a folder"},
        {"lock file of another user",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/q8md").c_str(), 0700));
             WriteFile(d + "/q8md/q8mdd.lock", "");
             ASSERT_EQ(0, chmod((d + "/q8md/q8mdd.lock").c_str(), 0600));
             ASSERT_EQ(0, chown((d + "/q8md/q8mdd.lock").c_str(), USER, USER));
         },
         "owned by uid 65534"},
        {"lock file others may read",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/q8md").c_str(), 0700));
             WriteFile(d + "/q8md/q8mdd.lock", "");
             ASSERT_EQ(0, chmod((d + "/q8md/q8mdd.lock").c_str(), 0644));
         },
         "open to group or others (mode 0644)"},
        {"link as the lock file",
         [](const std::string& d) {
             ASSERT_EQ(0, mkdir((d + "/q8md").c_str(), 0700));
             WriteFile(d + "/target", "");
             ASSERT_EQ(0, chmod((d + "/target").c_str(), 0600));
             ASSERT_EQ(0, symlink((d + "/target").c_str(), (d + "/q8md/q8mdd.lock").c_str()));
         },
         "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = root / c.name;
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        c.plant(dir);
        CPidLock lock;
        EXPECT_EQ(PID_LOCK_FAILED, lock.Lock(dir + "/q8mdd.pid", 0644));
        EXPECT_EQ(CPidLock::EFailure::UNTRUSTED, lock.GetFailure());
        EXPECT_NE(std::string::npos, lock.Why().find(c.why)) << lock.Why();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_EQ(-1, lock.Write("4242"));
        EXPECT_FALSE(fs::exists(dir + "/q8mdd.pid"));
    }
}

// A second daemon is refused and touches nothing; it names the holder's pid
// only when the pid file names a process that runs this program as root.
TEST(CPidLock, ASecondHolderIsRefusedAndNamesOnlyALiveDaemonsPid) {
    TempDir dir;
    const std::string path = dir / "q8mdd.pid";
    // The processes are made before the lock is taken: a forked child would
    // share it.
    const pid_t ended = fork();  // a pid that no process has any more
    if (ended == 0) _exit(0);
    ASSERT_EQ(ended, waitpid(ended, nullptr, 0));
    const pid_t other = fork();  // a live process of another program
    if (other == 0) {
        execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(other, 0);
    struct Reap {
        pid_t pid;
        ~Reap() {
            kill(pid, SIGKILL);
            (void)waitpid(pid, nullptr, 0);
        }
    } reap{other};
    // Wait until the child runs sleep rather than a copy of this program.
    for (int i = 0; i < 1000 && RunsThisProgram(other); ++i) usleep(10000);
    ASSERT_FALSE(RunsThisProgram(other));

    struct Case {
        const char* name;
        pid_t named;
        bool named_back;
    };
    std::vector<Case> cases = {
        {"this program", getpid(), true},
        {"an ended process", ended, false},
        {"another program", other, false},
    };
    std::unique_ptr<UserProcess> user;
    if (geteuid() == 0) {
        user = std::make_unique<UserProcess>([] { return std::string("up"); });
        ASSERT_EQ("up", user->Report());
        cases.push_back({"this program run by another user", user->Pid(), false});
    }
    CPidLock first;
    ASSERT_EQ(PID_LOCK_OK, first.Lock(path, 0644));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = std::to_string(c.named);
        ASSERT_EQ(0, first.Write(text));
        struct stat before {};
        ASSERT_EQ(0, stat(path.c_str(), &before));
        // Locks belong to the open file, so a second object of this process
        // stands for a second daemon.
        CPidLock second;
        EXPECT_EQ(PID_LOCK_HELD, second.Lock(path, 0644));
        EXPECT_EQ(c.named_back ? c.named : 0, second.HolderPid());
        EXPECT_FALSE(second.IsLocked());
        EXPECT_EQ(-1, second.Write("1"));
        second.Remove();  // nothing of the first one's goes
        struct stat after {};
        ASSERT_EQ(0, stat(path.c_str(), &after));
        EXPECT_EQ(before.st_ino, after.st_ino);
        EXPECT_EQ(text, ReadFile(path));
    }

    // Once the first is gone, the next one takes the lock.
    first.Remove();
    CPidLock third;
    EXPECT_EQ(PID_LOCK_OK, third.Lock(path, 0644));
    third.Remove();
}

}  // namespace
