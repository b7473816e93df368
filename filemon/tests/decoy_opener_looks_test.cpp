// The looks at decoys' openers: one look per process however many opens it
// makes while it waits, the users served in turn (one user's many openers
// never ahead of another's one), each user's queue bounded, a reader looked
// at once more a moment later and never handed on, and an opener that can
// write handed back through the ready descriptor, with the look thread too.
// No look while nobody holds the decoy open for writing; while somebody does,
// her looks in the order they became due, in full.

#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/decoy_opener_looks.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

// Forks a child that runs body with the read end of a gate pipe and the
// write end of a ready pipe (the test keeps the others, in gate and ready),
// and nothing else of the test's own (its descriptor of the decoy for
// writing among them): what it holds is what it opens.
pid_t ForkWithPipes(q8::UniqueFd& gate, q8::UniqueFd& ready, const std::function<void(int g, int r)>& body) {
    int gatePipe[2];
    EXPECT_EQ(0, pipe2(gatePipe, O_CLOEXEC));
    int readyPipe[2];
    EXPECT_EQ(0, pipe2(readyPipe, O_CLOEXEC));
    const pid_t nPid = fork();
    if (nPid == 0) {
        // (Moved past both first: the test may hold many descriptors.)
        const int nAbove = std::max(gatePipe[0], readyPipe[1]) + 1;
        const int g = fcntl(gatePipe[0], F_DUPFD, nAbove);
        const int r = fcntl(readyPipe[1], F_DUPFD, nAbove);  // (past g: all below g was taken)
        if (g < 0 || r <= g) _exit(1);
        (void)close_range(3, static_cast<unsigned>(g - 1), 0);
        if (r > g + 1) (void)close_range(static_cast<unsigned>(g + 1), static_cast<unsigned>(r - 1), 0);
        (void)close_range(static_cast<unsigned>(r + 1), ~0u, 0);
        body(g, r);
        _exit(0);
    }
    (void)close(gatePipe[0]);
    (void)close(readyPipe[1]);
    gate.reset(gatePipe[1]);
    ready.reset(readyPipe[0]);
    return nPid;
}

// A child holding the file open with flags until it is destroyed; with
// nThenFlags, it opens it again so when told to (Then).
class Holder {
public:
    Holder(const std::string& path, int nFlags, int nThenFlags = -1) {
        m_pid = ForkWithPipes(m_gate, m_ready, [&](int g, int r) {
            const int fd = open(path.c_str(), nFlags);
            char c = fd >= 0 ? 'y' : 'n';
            if (write(r, &c, 1) != 1) _exit(1);
            if (read(g, &c, 1) == 1 && nThenFlags >= 0) {
                c = open(path.c_str(), nThenFlags) >= 0 ? 'y' : 'n';
                if (write(r, &c, 1) != 1) _exit(1);
                (void)!read(g, &c, 1);
            }
        });
        Ready();
    }
    // Opens the file again with its later flags.
    void Then() {
        const char c = 't';
        ASSERT_EQ(1, write(m_gate.get(), &c, 1));
        Ready();
    }
    ~Holder() {
        // (Its gate may be held by a later holder too, forked with it open.)
        if (m_pid > 0) (void)kill(m_pid, SIGKILL);
        int status = 0;
        if (m_pid > 0) (void)waitpid(m_pid, &status, 0);
    }
    pid_t Pid() const { return m_pid; }

private:
    void Ready() {
        char c = 0;
        EXPECT_EQ(1, read(m_ready.get(), &c, 1));
        EXPECT_EQ('y', c);
    }

    pid_t m_pid = -1;
    q8::UniqueFd m_gate;
    q8::UniqueFd m_ready;
};

// A process of uid that holds the file without being an opener the looks
// are told of: for reading, or for writing through a descriptor or a shared
// mapping alone (its descriptor closed); when undumpable, /proc shows it as
// root's. Forked on: a child inherits what it holds, and it ends.
class Keeper {
public:
    enum class EHow { kRead, kDescriptor, kMapping };
    Keeper(const std::string& path, uid_t uid, EHow how, bool bUndumpable = false) {
        m_pid = ForkWithPipes(m_gate, m_ready, [&](int g, int r) {
            const int fd = open(path.c_str(), how == EHow::kRead ? O_RDONLY : O_RDWR);
            if (fd < 0) _exit(1);
            if (how == EHow::kMapping) {
                if (mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) == MAP_FAILED) _exit(1);
                (void)close(fd);
            }
            if (bUndumpable && prctl(PR_SET_DUMPABLE, 0) != 0) _exit(1);
            if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
            pid_t nPid = getpid();
            if (write(r, &nPid, sizeof nPid) != sizeof nPid) _exit(1);
            char c = 0;
            if (read(g, &c, 1) != 1) _exit(0);
            // Forked on: the child keeps what it inherited, and says who it is.
            nPid = fork();
            if (nPid == 0) {
                for (;;) pause();
            }
            (void)!write(r, &nPid, sizeof nPid);
        });
        pid_t nPid = 0;
        EXPECT_EQ(static_cast<ssize_t>(sizeof nPid), read(m_ready.get(), &nPid, sizeof nPid)) << "set up";
    }
    // Forks a child that holds what it holds and ends; the child's pid.
    pid_t ForkOnAndEnd() {
        const char c = 'f';
        EXPECT_EQ(1, write(m_gate.get(), &c, 1));
        EXPECT_EQ(static_cast<ssize_t>(sizeof m_child), read(m_ready.get(), &m_child, sizeof m_child));
        int status = 0;
        EXPECT_EQ(m_pid, waitpid(m_pid, &status, 0));
        m_pid = -1;
        return m_child;
    }
    ~Keeper() {
        for (pid_t nPid : {m_pid, m_child})
            if (nPid > 0) (void)kill(nPid, SIGKILL);
        int status = 0;
        if (m_pid > 0) (void)waitpid(m_pid, &status, 0);
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    pid_t m_child = -1;
    q8::UniqueFd m_gate;
    q8::UniqueFd m_ready;
};

class DecoyOpenerLooks : public ::testing::Test {
protected:
    void SetUp() override {
        m_fd.reset(open(m_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        ASSERT_TRUE(m_fd);
        ASSERT_EQ(0, ftruncate(m_fd.get(), 65536));
        ASSERT_EQ(0, DW_OpenTargetOf(m_fd.get(), m_target));
    }
    SDecoyOpener Opener(pid_t pid) {
        SDecoyOpener o;
        o.nPid = pid;
        o.pidfd.reset(PidfdOpen(pid));
        EXPECT_TRUE(o.pidfd);
        o.target = m_target;
        return o;
    }
    // Runs the looks due until none is queued (second looks and sweeps
    // included).
    static void RunAll(CDecoyOpenerLooks& looks) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (looks.RunDue(); (looks.QueuedCount() > 0 || looks.SweepCount() > 0) &&
                             std::chrono::steady_clock::now() < until;
             looks.RunDue())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(0u, looks.QueuedCount());
        ASSERT_EQ(0u, looks.SweepCount());
    }
    void RunAll() { RunAll(m_looks); }
    // Runs the looks due until nPid is found able to write (a sweep goes on
    // while its holder lives); every pid found by then.
    static std::set<pid_t> RunUntilFound(CDecoyOpenerLooks& looks, pid_t nPid) {
        std::set<pid_t> found;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (found.count(nPid) == 0 && std::chrono::steady_clock::now() < until) {
            looks.RunDue();
            for (const SDecoyOpener& o : looks.TakeWriters()) found.insert(o.nPid);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return found;
    }
    // A test descriptor of the decoy (the fixture's own descriptor for
    // writing closed) and looks made with the real test.
    std::unique_ptr<CDecoyOpenerLooks> TestedLooks(int* pTests = nullptr) {
        m_fd.reset();
        q8::UniqueFd decoy(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
        EXPECT_EQ(0, DW_WriteTestFdOf(decoy.get(), m_target, m_test));
        return std::make_unique<CDecoyOpenerLooks>([this, pTests](const SDecoyHandle&) {
            if (pTests != nullptr) ++*pTests;
            return DW_WritersOf(m_test.get());
        });
    }
    // Readers of the decoy, each looked at (twice, as readers), which then
    // hold it for writing too: a look at one of them again finds it writing.
    std::vector<std::unique_ptr<Holder>> LookedAtReaders(uid_t uid, size_t n) {
        std::vector<std::unique_ptr<Holder>> out;
        for (size_t i = 0; i < n; ++i) {
            out.push_back(std::make_unique<Holder>(m_path, O_RDONLY, O_WRONLY));
            m_looks.Queue(uid, Opener(out.back()->Pid()));
        }
        RunAll();
        EXPECT_TRUE(m_looks.TakeWriters().empty());
        for (const auto& h : out) h->Then();
        return out;
    }
    static std::vector<pid_t> Pids(const std::vector<SDecoyOpener>& v) {
        std::vector<pid_t> out;
        for (const SDecoyOpener& o : v) out.push_back(o.nPid);
        return out;
    }

    q8test::TempDir m_tmp;
    std::string m_path = m_tmp / "decoy.jpg";
    q8::UniqueFd m_fd;
    q8::UniqueFd m_test;
    SDecoyOpenTarget m_target;
    CDecoyOpenerLooks m_looks;
};

TEST_F(DecoyOpenerLooks, UsersAreServedInTurnAndEachProcessIsLookedAtOnce) {
    std::vector<std::unique_ptr<Holder>> alice;
    for (int n = 0; n < 3; ++n) alice.push_back(std::make_unique<Holder>(m_path, O_WRONLY));
    Holder bob(m_path, O_RDWR);
    const uid_t kAlice = 51001, kBob = 51002;
    for (const auto& h : alice) {
        m_looks.Queue(kAlice, Opener(h->Pid()));
        m_looks.Queue(kAlice, Opener(h->Pid()));  // a second open of hers while the look waits
    }
    m_looks.Queue(kBob, Opener(bob.Pid()));
    EXPECT_EQ(4u, m_looks.QueuedCount());
    EXPECT_TRUE(m_looks.IsQueued(bob.Pid()));
    m_looks.RunDue();
    EXPECT_EQ(0u, m_looks.QueuedCount());
    pollfd p{m_looks.ReadyFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 0)) << "ready once an opener that can write was found";
    // (Bob, whose first look came after alice's were queued, goes ahead of
    // hers: a user who has not looked for a while goes first.)
    const std::vector<pid_t> expected{bob.Pid(), alice[0]->Pid(), alice[1]->Pid(), alice[2]->Pid()};
    EXPECT_EQ(expected, Pids(m_looks.TakeWriters())) << "bob's one look is not behind all of alice's";
    EXPECT_TRUE(m_looks.TakeWriters().empty());
    EXPECT_EQ(0, poll(&p, 1, 0)) << "not ready once taken";
}

TEST_F(DecoyOpenerLooks, AReaderIsLookedAtOnceMoreAndNeverHandedOn) {
    Holder reader(m_path, O_RDONLY);
    m_looks.Queue(51001, Opener(reader.Pid()));
    m_looks.RunDue();
    EXPECT_TRUE(m_looks.IsQueued(reader.Pid())) << "its second look waits";
    // A new open of it meanwhile is served by that look.
    m_looks.Queue(51001, Opener(reader.Pid()));
    EXPECT_EQ(1u, m_looks.QueuedCount());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_looks.QueuedCount() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        m_looks.RunDue();
    }
    EXPECT_EQ(0u, m_looks.QueuedCount()) << "no third look";
    EXPECT_TRUE(m_looks.TakeWriters().empty());
}

TEST_F(DecoyOpenerLooks, EachUsersQueueIsBoundedAndTheFewestQueuedKeepTheirShare) {
    // Pids whose processes are not there: queued, then found gone.
    pid_t pid = 4000000;
    auto queue = [&](uid_t uid) {
        SDecoyOpener o;
        o.nPid = pid++;
        m_looks.Queue(uid, std::move(o));
    };
    const auto held = [&] { return m_looks.QueuedCount() - m_looks.QueuedByPidCount(); };
    for (size_t n = 0; n <= DECOY_LOOKS_QUEUED_PER_USER_MAX; ++n) queue(51001);
    EXPECT_EQ(DECOY_LOOKS_QUEUED_PER_USER_MAX, held()) << "one past her bound";
    EXPECT_EQ(1u, m_looks.QueuedByPidCount()) << "one past her bound waits by its pid";
    EXPECT_TRUE(m_looks.IsQueued(pid - 1));
    // Users enough to fill the whole queue, each to her bound.
    uid_t uid = 51002;
    // (Bounded: a queue that counts wrong fails here, not hangs.)
    while (held() < DECOY_LOOKS_QUEUED_MAX && uid < 51002 + DECOY_LOOKS_QUEUED_MAX) {
        for (size_t n = 0; n < DECOY_LOOKS_QUEUED_PER_USER_MAX; ++n) queue(uid);
        ++uid;
    }
    EXPECT_EQ(DECOY_LOOKS_QUEUED_MAX, held());
    const size_t nByPid = m_looks.QueuedByPidCount();
    // One more user's opener: one of the others' gives way, to wait by pid.
    const pid_t newcomer = pid;
    queue(uid);
    EXPECT_EQ(DECOY_LOOKS_QUEUED_MAX, held());
    EXPECT_EQ(nByPid + 1, m_looks.QueuedByPidCount());
    EXPECT_TRUE(m_looks.IsQueued(newcomer)) << "a user with nothing queued is never shut out";
    m_looks.RunDue();
    EXPECT_EQ(0u, m_looks.QueuedCount());
    EXPECT_TRUE(m_looks.TakeWriters().empty());
}

// A user's new opener is looked at before her processes looked at already,
// however many of those open again; those again in the order they were
// last looked at; and a new opener that opened once before one seen opening
// again while its look waited.
TEST_F(DecoyOpenerLooks, ANewOpenerGoesBeforeRepeatsOfItsUser) {
    const uid_t kAlice = 51001;
    const auto repeats = LookedAtReaders(kAlice, 2 * DECOY_LOOKS_FRONT_IN_ROW);
    // Her repeats open again, then a new one, then another new one that
    // opens again while its look waits.
    for (const auto& h : repeats) m_looks.Queue(kAlice, Opener(h->Pid()));
    Holder again(m_path, O_WRONLY);
    m_looks.Queue(kAlice, Opener(again.Pid()));
    Holder writer(m_path, O_RDWR);
    m_looks.Queue(kAlice, Opener(writer.Pid()));
    EXPECT_TRUE(m_looks.OpensAgain(again.Pid()));
    EXPECT_FALSE(m_looks.OpensAgain(getpid())) << "not queued";
    m_looks.RunDue();
    const std::vector<pid_t> found = Pids(m_looks.TakeWriters());
    ASSERT_EQ(repeats.size() + 2, found.size());
    EXPECT_EQ(writer.Pid(), found[0]) << "the new opener first";
    EXPECT_EQ(again.Pid(), found[1]) << "then the new one that opened again";
    std::vector<pid_t> expected;
    for (const auto& h : repeats) expected.push_back(h->Pid());
    // The front taken DECOY_LOOKS_FRONT_IN_ROW times in a row: then the one
    // waiting longest, her first repeat, which is also the front then.
    EXPECT_EQ(expected, std::vector<pid_t>(found.begin() + 2, found.end())) << "the least lately looked at first";
}

// A stream of new openers delays a user's repeat, never stops it: after
// DECOY_LOOKS_FRONT_IN_ROW of them, the look waiting longest.
TEST_F(DecoyOpenerLooks, RepeatsAreNotStarvedByNewOpeners) {
    const uid_t kAlice = 51001;
    const auto repeat = LookedAtReaders(kAlice, 1);
    m_looks.Queue(kAlice, Opener(repeat[0]->Pid()));
    std::vector<std::unique_ptr<Holder>> fresh;
    for (size_t n = 0; n < 3 * DECOY_LOOKS_FRONT_IN_ROW; ++n) {
        fresh.push_back(std::make_unique<Holder>(m_path, O_WRONLY));
        m_looks.Queue(kAlice, Opener(fresh.back()->Pid()));
    }
    m_looks.RunDue();
    const std::vector<pid_t> found = Pids(m_looks.TakeWriters());
    ASSERT_EQ(fresh.size() + 1, found.size());
    const auto at = std::find(found.begin(), found.end(), repeat[0]->Pid());
    ASSERT_NE(found.end(), at);
    EXPECT_EQ(DECOY_LOOKS_FRONT_IN_ROW, static_cast<size_t>(at - found.begin()))
        << "new openers first, then the repeat once that many went ahead of it";
    // The new openers in the order of their opens.
    std::vector<pid_t> fresh_found(found.begin(), found.end());
    fresh_found.erase(fresh_found.begin() + (at - found.begin()));
    std::vector<pid_t> expected;
    for (const auto& h : fresh) expected.push_back(h->Pid());
    EXPECT_EQ(expected, fresh_found);
}

// However many of her processes open a decoy, each is looked at: a writer
// opening after more readers than her queue holds with their pidfds is
// found all the same (by its pid).
TEST_F(DecoyOpenerLooks, NoOpenerIsLeftWithoutALook) {
    const uid_t kAlice = getuid();
    std::vector<std::unique_ptr<Holder>> readers;
    for (size_t n = 0; n < DECOY_LOOKS_QUEUED_PER_USER_MAX + 6; ++n) {
        readers.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
        m_looks.Queue(kAlice, Opener(readers.back()->Pid()));
    }
    Holder writer(m_path, O_WRONLY);
    m_looks.Queue(kAlice, Opener(writer.Pid()));
    EXPECT_TRUE(m_looks.IsQueued(writer.Pid()));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<pid_t> found;
    while (m_looks.QueuedCount() > 0 && std::chrono::steady_clock::now() < until) {
        m_looks.RunDue();
        for (pid_t p : Pids(m_looks.TakeWriters())) found.push_back(p);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(0u, m_looks.QueuedCount());
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), writer.Pid())) << "the writer behind her readers";
    for (const auto& r : readers) EXPECT_EQ(found.end(), std::find(found.begin(), found.end(), r->Pid()));
}

TEST_F(DecoyOpenerLooks, TheLookThreadHandsAWriterBack) {
    ASSERT_TRUE(m_looks.Start(-1, {}));
    EXPECT_TRUE(m_looks.Running());
    Holder writer(m_path, O_WRONLY);
    m_looks.Queue(51001, Opener(writer.Pid()));
    pollfd p{m_looks.ReadyFd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 30000));
    const std::vector<pid_t> expected{writer.Pid()};
    EXPECT_EQ(expected, Pids(m_looks.TakeWriters()));
    m_looks.Stop();
    EXPECT_FALSE(m_looks.Running());
}

// A look that lasts (a process of hers with huge tables) holds up her own
// looks alone: another user's writer is found by another thread meanwhile,
// and no other look of hers is made while it lasts.
TEST_F(DecoyOpenerLooks, ALookThatLastsHoldsUpOnlyItsOwnUsersLooks) {
    Holder slow(m_path, O_RDONLY), hers(m_path, O_RDONLY);
    Holder writer(m_path, O_RDWR);
    std::atomic<bool> bRelease{false}, bInSlow{false}, bHersDuringSlow{false};
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        if (handle.nType == 1) {
            bInSlow = true;
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!bRelease && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            bInSlow = false;
        } else if (handle.nType == 3 && bInSlow) {
            bHersDuringSlow = true;
        }
        return EDecoyWriters::kUnknown;
    });
    ASSERT_TRUE(looks.Start(-1, {}));
    const auto queue = [&](uid_t uid, pid_t pid, int nTag) {
        SDecoyOpener o = Opener(pid);
        o.handle.nType = nTag;
        looks.Queue(uid, std::move(o));
    };
    queue(51001, slow.Pid(), 1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!bInSlow && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(bInSlow) << "her look began";
    queue(51001, hers.Pid(), 3);
    queue(51002, writer.Pid(), 2);
    pollfd p{looks.ReadyFd(), POLLIN, 0};
    EXPECT_EQ(1, poll(&p, 1, 5000)) << "bob's writer is found while her look lasts";
    EXPECT_TRUE(bInSlow);
    const std::vector<pid_t> found{writer.Pid()};
    EXPECT_EQ(found, Pids(looks.TakeWriters()));
    bRelease = true;
    looks.Stop();
    EXPECT_FALSE(bHersDuringSlow) << "her other look waited for her first";
}

// nCount idle processes of uid's (a process group), until destroyed.
class Crowd {
public:
    Crowd(uid_t uid, int nCount) {
        q8::UniqueFd gate;
        m_pid = ForkWithPipes(gate, m_ready, [&](int, int r) {
            if (setpgid(0, 0) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(1);
            for (int n = 0; n < nCount; ++n) {
                const pid_t nPid = fork();
                if (nPid < 0) _exit(1);
                if (nPid == 0) {
                    for (;;) pause();
                }
            }
            const char c = 'r';
            (void)!write(r, &c, 1);
            for (;;) pause();
        });
        char c = 0;
        EXPECT_EQ(1, read(m_ready.get(), &c, 1)) << "crowd set up";
    }
    ~Crowd() {
        (void)kill(-m_pid, SIGKILL);
        (void)kill(m_pid, SIGKILL);
        int status = 0;
        (void)waitpid(m_pid, &status, 0);
    }
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
    q8::UniqueFd m_ready;
};

// A sweep's list of a user's processes, read a slice at a time: hers
// whether /proc shows them as hers or (not dumpable, on a kernel that shows
// such a process as root's) as root's; another user's not-dumpable processes
// are not hers. What each entry took to read is kept by the user whose
// process it is (root's own by the user swept); a list of every user's
// processes names each one's user.
TEST_F(DecoyOpenerLooks, AUsersProcessesAreListedASliceAtATimeEachEntryAtItsUsersCost) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kAlice = 51031, kBob = 51032;
    Keeper bobs(m_path, kBob, Keeper::EHow::kRead), bobsHidden(m_path, kBob, Keeper::EHow::kRead, true);
    std::vector<std::unique_ptr<Keeper>> alices;
    for (int n = 0; n < 3; ++n)
        alices.push_back(std::make_unique<Keeper>(m_path, kAlice, Keeper::EHow::kRead, true));
    Crowd alicesCrowd(kAlice, 50);
    struct Case {
        uid_t nUid;
        const char* what;
    };
    for (const Case& c : {Case{kBob, "bob's"}, Case{DECOY_EVERY_USER, "everybody's"}}) {
        CDecoyProcessList list(c.nUid, getpid());
        std::map<uid_t, std::chrono::nanoseconds> costs;
        size_t nSlices = 1;
        for (; !list.Step(std::chrono::steady_clock::time_point{}); ++nSlices)
            for (const auto& [uid, cost] : list.TakeCosts()) costs[uid] += cost;
        for (const auto& [uid, cost] : list.TakeCosts()) costs[uid] += cost;
        EXPECT_LT(1u, nSlices) << "broken off on its way: " << c.what;
        std::map<pid_t, uid_t> listed;
        ASSERT_EQ(list.Pids().size(), list.Uids().size());
        for (size_t n = 0; n < list.Pids().size(); ++n) listed[list.Pids()[n]] = list.Uids()[n];
        EXPECT_EQ(0u, listed.count(getpid())) << "never its own";
        if (c.nUid == kBob) {
            const std::map<pid_t, uid_t> want{{bobs.Pid(), kBob}, {bobsHidden.Pid(), kBob}};
            EXPECT_EQ(want, listed) << "his, shown as his or as root's";
        } else {
            for (const auto& k : alices) EXPECT_EQ(kAlice, listed[k->Pid()]) << "hers, not dumpable";
            EXPECT_EQ(kBob, listed[bobsHidden.Pid()]);
            EXPECT_EQ(kAlice, listed[alicesCrowd.Pid()]);
            EXPECT_LT(50u, listed.size()) << "every process";
        }
        // Alice's idle processes cost a list of bob's: hers to pay.
        EXPECT_LT(0, costs[kAlice].count()) << c.what;
        EXPECT_LT(0, costs[kBob].count()) << c.what;
        EXPECT_EQ(0u, costs.count(0)) << "root's own are nobody's: " << c.what;
    }
}

// A look is made a slice at a time: while one at a process of hers with
// huge tables goes on (threads holding tables of their own, 40,000
// descriptors in all, the one for writing held by the last), another user's
// writer queued after it is found in between, on the same thread; and hers
// is found once her look is over.
TEST_F(DecoyOpenerLooks, ALookIsMadeASliceAtATimeBetweenTheOthers) {
    rlimit limit{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &limit));
    const size_t nPer = std::min<size_t>(50000, limit.rlim_max - 64);
    const size_t nTables = (40000 + nPer - 1) / nPer;
    q8::UniqueFd gate, ready;
    const pid_t heavy = ForkWithPipes(gate, ready, [&](int g, int r) {
        const rlimit more{nPer + 64, nPer + 64};
        if (setrlimit(RLIMIT_NOFILE, &more) != 0) _exit(1);
        std::atomic<size_t> nMade{0};
        std::atomic<bool> bFailed{false};
        for (size_t t = 0; t < nTables; ++t) {
            // Each in turn, the last made last (its thread walked last).
            std::thread([&, t] {
                int fd = -1;
                if (unshare(CLONE_FILES) != 0 || (fd = open(m_path.c_str(), O_RDONLY)) < 0) bFailed = true;
                for (size_t n = 1; !bFailed && n < nPer; ++n)
                    if (fcntl(fd, F_DUPFD, 0) < 0) bFailed = true;
                if (t + 1 == nTables && !bFailed && open(m_path.c_str(), O_WRONLY) < 0) bFailed = true;
                ++nMade;
                for (;;) pause();
            }).detach();
            while (nMade <= t) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        char c = bFailed ? 'n' : 'y';
        if (write(r, &c, 1) != 1) _exit(1);
        (void)!read(g, &c, 1);
    });
    struct SEnd {
        pid_t nPid;
        ~SEnd() {
            (void)kill(nPid, SIGKILL);
            int status = 0;
            (void)waitpid(nPid, &status, 0);
        }
    } end{heavy};
    char c = 0;
    ASSERT_EQ(1, read(ready.get(), &c, 1));
    ASSERT_EQ('y', c) << "its tables made";
    Holder bob(m_path, O_RDWR);
    m_looks.Queue(51001, Opener(heavy));
    m_looks.Queue(51002, Opener(bob.Pid()));
    std::vector<pid_t> found;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (found.size() < 2 && std::chrono::steady_clock::now() < until) {
        m_looks.RunDue();
        for (const SDecoyOpener& o : m_looks.TakeWriters()) found.push_back(o.nPid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<pid_t> inOrder{bob.Pid(), heavy};
    EXPECT_EQ(inOrder, found) << "bob's writer between the slices of her look, hers at its end";
}

// Spins until this thread has spent d of processor time.
void Spend(std::chrono::nanoseconds d) {
    const auto cpu = [] {
        timespec ts{};
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    };
    const auto until = cpu() + d;
    while (cpu() < until) {
    }
}

// An idle look thread sleeps: the opens are read once as it starts and then
// only when the opens' descriptor has something to read. Opens that keep
// coming (the descriptor stays readable: nothing here empties it) are read
// by the pool within the reading's share, however many threads it has; and
// a reading that costs more than that share pays for is still made once
// every longest pause.
TEST_F(DecoyOpenerLooks, IdleThreadsReadTheOpensOnlyWhenThereAreAnyAndWithinTheirShare) {
    struct Case {
        const char* what;
        std::chrono::microseconds cost;  // of one reading
        int nMin;                        // readings in a second, at least
    };
    const Case cases[] = {
        // (Paid back within the longest pause: 10 ms apart at least.)
        {"a reading of 20 us", std::chrono::microseconds(20), 1},
        {"a reading of 200 us", std::chrono::microseconds(200), 1},
        // (Past what its share pays back in the longest pause: read at
        // that pause all the same; on a busy machine the pauses run late.)
        {"a reading of 2 ms", std::chrono::microseconds(2000), 3},
    };
    for (const Case& c : cases) {
        q8::UniqueFd opens(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        ASSERT_TRUE(opens);
        std::atomic<int> nReads{0};
        CDecoyOpenerLooks looks;
        // Whether there was anything to read (nothing here reads it).
        ASSERT_TRUE(looks.Start(opens.get(), [&] {
            Spend(c.cost);
            ++nReads;
            pollfd entry{opens.get(), POLLIN, 0};
            return poll(&entry, 1, 0) > 0 ? EDecoyOpensRead::kHarmless : EDecoyOpensRead::kNothing;
        }));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_LE(nReads.load(), 1) << c.what << ": read without any opens";
        const int nBefore = nReads.load();
        const uint64_t nOne = 1;
        ASSERT_EQ(static_cast<ssize_t>(sizeof nOne), write(opens.get(), &nOne, sizeof nOne));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (nReads.load() == nBefore && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_LT(nBefore, nReads.load()) << c.what << ": opens to read are read";
        const auto from = std::chrono::steady_clock::now();
        const int nFrom = nReads.load();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const int nRead = nReads.load() - nFrom;
        const auto elapsed = std::chrono::steady_clock::now() - from;
        looks.Stop();
        // One reading a pause that pays its cost back at the share (at most
        // the longest pause), and the one under way as the second began.
        const auto pause = std::clamp<std::chrono::nanoseconds>(
            std::chrono::nanoseconds(static_cast<long long>(
                static_cast<double>(std::chrono::nanoseconds(c.cost).count()) / DECOY_OPENS_READ_SHARE)),
            std::chrono::milliseconds(5), DECOY_OPENS_PAUSE_MAX);
        EXPECT_LE(nRead, static_cast<int>(elapsed / pause) + 2) << c.what << ": read past the share";
        EXPECT_LE(c.nMin, nRead) << c.what << ": opens that keep coming are read";
    }
}

// The test before each look decides: "nobody" is no look at all (not even a
// second one, though the opener could write), anything else a look in full.
TEST_F(DecoyOpenerLooks, NoOpenerIsLookedAtWhileNobodyHoldsItsDecoyForWriting) {
    {
        Holder writer(m_path, O_RDWR);
        struct Case {
            const char* what;
            EDecoyWriters test;
            bool found;
            int nTests;  // "somebody" (or "cannot tell") calls for a sweep of her processes too, which asks again
        };
        const Case cases[] = {
            {"nobody", EDecoyWriters::kNone, false, 1},
            {"somebody", EDecoyWriters::kSome, true, 2},
            {"cannot tell", EDecoyWriters::kUnknown, true, 2},  // (its sweep, once)
        };
        for (const Case& c : cases) {
            int nTests = 0;
            CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
                ++nTests;
                return c.test;
            });
            looks.Queue(51001, Opener(writer.Pid()));
            looks.RunDue();
            EXPECT_EQ(c.nTests, nTests) << c.what;
            EXPECT_EQ(0u, looks.QueuedCount()) << c.what << ": no second look";
            EXPECT_EQ(c.found ? 1u : 0u, looks.TakeWriters().size()) << c.what;
        }
    }
    // With the real test: a reader, while nobody writes, costs one test.
    m_fd.reset();  // (the fixture's own, for both)
    Holder reader(m_path, O_RDONLY);
    q8::UniqueFd decoy(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    q8::UniqueFd test;
    ASSERT_EQ(0, DW_WriteTestFdOf(decoy.get(), m_target, test));
    int nTests = 0;
    CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
        ++nTests;
        return DW_WritersOf(test.get());
    });
    looks.Queue(51001, Opener(reader.Pid()));
    looks.RunDue();
    EXPECT_EQ(1, nTests);
    EXPECT_EQ(0u, looks.QueuedCount()) << "no second look";
    EXPECT_TRUE(looks.TakeWriters().empty());
}

// While her writer holds the decoy open for writing, her readers' tests say
// somebody does: the readers queued before its open are looked at in full
// before it, those after behind it (the new ones in the order their looks
// became due), and it is found.
TEST_F(DecoyOpenerLooks, AWriterHoldingTheDecoyIsReachedAfterTheLooksQueuedBeforeIt) {
    m_fd.reset();
    q8::UniqueFd decoy(open(m_path.c_str(), O_RDONLY | O_CLOEXEC));
    q8::UniqueFd test;
    ASSERT_EQ(0, DW_WriteTestFdOf(decoy.get(), m_target, test));
    std::vector<int> tested;
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        tested.push_back(handle.nType);
        return DW_WritersOf(test.get());
    });
    std::vector<std::unique_ptr<Holder>> before, after;
    for (int n = 0; n < 3; ++n) before.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
    Holder writer(m_path, O_RDWR);
    for (int n = 0; n < 3; ++n) after.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
    int nTag = 0;
    const auto queue = [&](pid_t pid) {
        SDecoyOpener o = Opener(pid);
        o.handle.nType = ++nTag;
        looks.Queue(51001, std::move(o));
    };
    for (const auto& h : before) queue(h->Pid());
    queue(writer.Pid());
    for (const auto& h : after) queue(h->Pid());
    looks.RunDue();
    // (Then second looks of the readers, should they have become due.)
    const std::vector<int> expected{1, 2, 3, 4, 5, 6, 7};
    ASSERT_GE(tested.size(), expected.size());
    EXPECT_EQ(expected, std::vector<int>(tested.begin(), tested.begin() + 7)) << "each in the order queued";
    const std::vector<pid_t> found{writer.Pid()};
    EXPECT_EQ(found, Pids(looks.TakeWriters()));
    // A reader looked at in full is looked at again: its second look waits,
    // or was made already on a slow machine (its decoy tested by its look,
    // by the sweep its look called for, and by its second look: three times
    // at least; twice without it).
    for (int nReader = 0; nReader < 3; ++nReader)
        EXPECT_TRUE(looks.IsQueued(before[static_cast<size_t>(nReader)]->Pid()) ||
                    std::count(tested.begin(), tested.end(), nReader + 1) >= 3)
            << "reader " << nReader + 1 << " is looked at again";
}

// A look tells what its process holds of its own decoy: an open of another
// decoy while it waits is a look of its own (one opening a decoy for reading,
// then another for writing, is found), and repeated opens of either are
// served by its look.
TEST_F(DecoyOpenerLooks, AnOpenOfAnotherDecoyIsALookOfItsOwn) {
    Holder writer(m_path, O_RDWR);
    std::vector<int> tested;
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        tested.push_back(handle.nType);
        return handle.nType == 2 ? EDecoyWriters::kSome : EDecoyWriters::kNone;
    });
    for (int nDecoy : {1, 2, 1, 2}) {
        SDecoyOpener o = Opener(writer.Pid());
        o.handle.nType = nDecoy;
        looks.Queue(51001, std::move(o));
    }
    EXPECT_EQ(2u, looks.QueuedCount()) << "one look per decoy";
    EXPECT_TRUE(looks.OpensAgain(writer.Pid(), [] {
        SDecoyHandle h;
        h.nType = 2;
        return h;
    }()));
    EXPECT_FALSE(looks.OpensAgain(writer.Pid())) << "no look of a third decoy";
    looks.RunDue();
    // (The second's look calls for a sweep of her processes, which asks again.)
    const std::vector<int> expected{1, 2, 2};
    EXPECT_EQ(expected, tested);
    const std::vector<SDecoyOpener> found = looks.TakeWriters();
    ASSERT_EQ(1u, found.size()) << "the writer of the second decoy";
    EXPECT_EQ(2, found[0].handle.nType);
}

// Her readers only tested (nobody wrote) go behind a new opener once
// somebody does: a loop of her readers never goes ahead of a new writer.
TEST_F(DecoyOpenerLooks, ReadersOnlyTestedGoBehindANewOpener) {
    EDecoyWriters now = EDecoyWriters::kNone;
    std::vector<int> tested;
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        tested.push_back(handle.nType);
        return now;
    });
    std::vector<std::unique_ptr<Holder>> readers;
    for (int n = 0; n < 3; ++n) readers.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
    Holder writer(m_path, O_RDWR);
    const auto queue = [&](pid_t pid, int nTag) {
        SDecoyOpener o = Opener(pid);
        o.handle.nType = nTag;
        looks.Queue(51001, std::move(o));
    };
    for (int n = 0; n < 3; ++n) queue(readers[n]->Pid(), n + 1);
    looks.RunDue();
    EXPECT_EQ(0u, looks.QueuedCount()) << "only tested";
    now = EDecoyWriters::kSome;
    tested.clear();
    for (int n = 0; n < 3; ++n) queue(readers[n]->Pid(), n + 1);
    queue(writer.Pid(), 4);
    looks.RunDue();
    ASSERT_FALSE(tested.empty());
    EXPECT_EQ(4, tested[0]) << "the new opener first";
    const std::vector<pid_t> found{writer.Pid()};
    EXPECT_EQ(found, Pids(looks.TakeWriters()));
}

// Somebody holds the decoy for writing who never opened it as far as the
// looks are told (a descriptor or mapping inherited from an opener, or
// passed over a socket by one gone by now): the look at an opener, even one
// gone, calls for a sweep of its user's processes, which finds the holder
// however it holds the file, /proc showing it as root's too.
TEST_F(DecoyOpenerLooks, AHolderThatNeverOpenedTheDecoyIsFoundAmongItsUsersProcesses) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kUid = 51077;
    struct Case {
        const char* what;
        Keeper::EHow how;
        bool bUndumpable;
    };
    const Case cases[] = {
        {"a descriptor for writing", Keeper::EHow::kDescriptor, false},
        {"a shared mapping alone", Keeper::EHow::kMapping, false},
        {"an undumpable process's mapping", Keeper::EHow::kMapping, true},
    };
    for (const Case& c : cases) {
        auto looks = TestedLooks();
        Keeper holder(m_path, kUid, c.how, c.bUndumpable);
        // The opener that handed its descriptor on, gone before its look.
        const pid_t nGone = fork();
        if (nGone == 0) _exit(0);
        int status = 0;
        ASSERT_EQ(nGone, waitpid(nGone, &status, 0));
        SDecoyOpener gone;
        gone.nPid = nGone;
        gone.target = m_target;
        looks->Queue(kUid, std::move(gone));
        const std::set<pid_t> expected{holder.Pid()};
        EXPECT_EQ(expected, RunUntilFound(*looks, holder.Pid())) << c.what;
    }
}

// An opener found writing forks a child that inherits its mapping and ends:
// the child, forked after its user's processes were first swept, is found
// by a later round.
TEST_F(DecoyOpenerLooks, AChildForkedAfterASweepIsFoundByTheNextRound) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kUid = 51078;
    auto looks = TestedLooks();
    Keeper opener(m_path, kUid, Keeper::EHow::kMapping);
    looks->Queue(kUid, Opener(opener.Pid()));
    looks->RunDue();
    std::vector<pid_t> found = Pids(looks->TakeWriters());
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(opener.Pid(), found[0]);
    EXPECT_EQ(1u, looks->SweepCount()) << "her processes swept, and again while the decoy is held";
    const pid_t nChild = opener.ForkOnAndEnd();
    EXPECT_EQ(1u, RunUntilFound(*looks, nChild).count(nChild)) << "the child is found";
}

// A test that counts descriptors alone (an overlay's own file, its file
// beneath out of reach) says nobody while a process holds a shared mapping
// made through a descriptor closed since: a gone opener's sweep, asking it,
// finds nothing, and the sweep that the descriptor's close calls for finds
// the holder whatever it says, once.
TEST_F(DecoyOpenerLooks, ASweepForAMappingTheTestDoesNotCountIsMadeWhateverItSays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kUid = 51084;
    m_fd.reset();
    int nTests = 0;
    CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
        ++nTests;
        return EDecoyWriters::kNone;
    });
    Keeper holder(m_path, kUid, Keeper::EHow::kMapping);
    looks.QueueGone(kUid, m_target, SDecoyHandle{});
    RunAll(looks);
    EXPECT_EQ(1, nTests);
    EXPECT_TRUE(looks.TakeWriters().empty()) << "told nobody";
    looks.SweepFor(kUid, m_target, SDecoyHandle{});
    const std::set<pid_t> expected{holder.Pid()};
    EXPECT_EQ(expected, RunUntilFound(looks, holder.Pid()));
    RunAll(looks);
    EXPECT_EQ(0u, looks.SweepCount()) << "once";
}

// Only the opener's user's processes are swept: another user's holder is
// left to her own looks; her processes are swept again and again while the
// decoy is held, and no more once nobody holds it.
TEST_F(DecoyOpenerLooks, OnlyItsUsersProcessesAreSweptAndOnlyWhileTheDecoyIsHeld) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kUid = 51079, kOther = 51080;
    int nTests = 0;
    auto looks = TestedLooks(&nTests);
    auto holder = std::make_unique<Keeper>(m_path, kOther, Keeper::EHow::kDescriptor);
    Keeper reader(m_path, kUid, Keeper::EHow::kRead);
    looks->Queue(kUid, Opener(reader.Pid()));
    // Each round asks as it starts and as it ends, and looks at her reader;
    // rounds are paced by her budget (a busy machine's process list costs
    // more of it): three rounds at least are waited for, however long they
    // take.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (nTests < 3 * 3 && std::chrono::steady_clock::now() < deadline) {
        looks->RunDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(nTests, 3 * 3) << "swept again and again";
    EXPECT_TRUE(looks->TakeWriters().empty()) << "neither her reader nor another's holder";
    EXPECT_EQ(1u, looks->SweepCount()) << "still sweeping her processes while the decoy is held";
    holder.reset();
    RunAll(*looks);
    EXPECT_TRUE(looks->TakeWriters().empty());
}

// A reader of another user's decoy (root's backup, say) while somebody holds
// it for writing: the processes of the user it was planted for are swept
// too, charged to the reader.
TEST_F(DecoyOpenerLooks, AReaderOfAnothersDecoyHasTheDecoysUserSweptToo) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kReader = 51082, kOwner = 51083;
    auto looks = TestedLooks();
    Keeper holder(m_path, kOwner, Keeper::EHow::kMapping);
    Keeper reader(m_path, kReader, Keeper::EHow::kRead);
    SDecoyOpener opener = Opener(reader.Pid());
    opener.decoyUser = kOwner;
    looks->Queue(kReader, std::move(opener));
    const std::set<pid_t> expected{holder.Pid()};
    EXPECT_EQ(expected, RunUntilFound(*looks, holder.Pid()));
}

// An opener gone before its open was read, its user unknown by then: while
// somebody holds the decoy for writing, the processes of the user the decoy
// was planted for are swept (from a budget of their own); while nobody does,
// it costs one test.
TEST_F(DecoyOpenerLooks, AnOpenerGoneBeforeItsOpenWasReadHasTheDecoysUserSwept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kUid = 51081;
    int nTests = 0;
    auto looks = TestedLooks(&nTests);
    looks->QueueGone(kUid, m_target, SDecoyHandle{});
    RunAll(*looks);
    EXPECT_EQ(1, nTests) << "nobody holds it";
    Keeper holder(m_path, kUid, Keeper::EHow::kDescriptor);
    looks->QueueGone(kUid, m_target, SDecoyHandle{});
    looks->QueueGone(kUid, m_target, SDecoyHandle{});  // one sweep serves both
    EXPECT_EQ(1u, looks->SweepCount());
    const std::set<pid_t> expected{holder.Pid()};
    EXPECT_EQ(expected, RunUntilFound(*looks, holder.Pid()));
}

// A thread's processor time spent in a busy loop (what a costly look
// costs), so that what it is charged is known.
void Spin(std::chrono::milliseconds cpu) {
    timespec start{};
    (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    for (;;) {
        timespec now{};
        (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        if ((now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec) >=
            std::chrono::nanoseconds(cpu).count())
            return;
    }
}

// A sweep is charged to the user whose processes it looks at, whoever's
// open (or gone opener's) called for it: once alice's costly sweeps have
// spent her budget, carol's gone opener has her own processes swept at
// once, and her holder found.
TEST_F(DecoyOpenerLooks, ASweepIsChargedToTheUserItSweeps) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kAlice = 51091, kCarol = 51092;
    std::atomic<int> nAlices{0};
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        if (handle.nType == 1) {
            ++nAlices;
            Spin(std::chrono::milliseconds(30));
        }
        return EDecoyWriters::kSome;
    });
    std::vector<std::unique_ptr<Keeper>> alices;
    for (int n = 0; n < 4; ++n) alices.push_back(std::make_unique<Keeper>(m_path, kAlice, Keeper::EHow::kRead));
    Keeper carols(m_path, kCarol, Keeper::EHow::kMapping);
    SDecoyHandle hers, carolsDecoy;
    hers.nType = 1;
    carolsDecoy.nType = 2;
    looks.QueueGone(kAlice, m_target, hers);
    // Her sweeps go on until her budget (a burst of DECOY_LOOK_BURST) is spent.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const auto spentPast = DECOY_LOOK_BURST + std::chrono::milliseconds(30);
    while (nAlices.load() * std::chrono::milliseconds(30) <= spentPast && std::chrono::steady_clock::now() < deadline) {
        looks.RunDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(nAlices.load() * std::chrono::milliseconds(30), spentPast) << "alice's sweeps made";
    looks.QueueGone(kCarol, m_target, carolsDecoy);
    looks.RunDue();
    const std::vector<pid_t> found = Pids(looks.TakeWriters());
    EXPECT_NE(found.end(), std::find(found.begin(), found.end(), carols.Pid()))
        << "carol's sweep waited for alice's budget";
}

// What listing the processes costs a sweep of carol's is charged to the
// users whose processes it lists: bob's crowd of idle processes is his to
// pay, not carol's, whoever's sweep lists them. (Bob's debt is looked at as
// the looks after a list begin, in each round while the decoy is held,
// until it is seen: a charge he has paid back is forgotten with him.)
TEST_F(DecoyOpenerLooks, ASweepsListIsChargedToTheUsersWhoseProcessesItLists) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kBob = 51095, kCarol = 51096;
    Crowd bobs(kBob, 100);
    Keeper carols(m_path, kCarol, Keeper::EHow::kMapping);
    CDecoyOpenerLooks* pLooks = nullptr;
    std::atomic<bool> bCharged{false};
    CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
        const std::optional<std::chrono::nanoseconds> budget = pLooks->BudgetOf(kBob);
        if (budget && *budget < std::chrono::nanoseconds(DECOY_LOOK_BURST)) bCharged = true;
        return EDecoyWriters::kSome;
    });
    pLooks = &looks;
    looks.QueueGone(kCarol, m_target, SDecoyHandle{});
    std::set<pid_t> found;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((!bCharged.load() || found.count(carols.Pid()) == 0) && std::chrono::steady_clock::now() < deadline) {
        looks.RunDue();
        for (const SDecoyOpener& o : looks.TakeWriters()) found.insert(o.nPid);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(1u, found.count(carols.Pid()));
    EXPECT_TRUE(bCharged.load()) << "bob was charged nothing";
}

// The opener of a decoy planted for nobody (a shared folder's) ended before
// its open was read, or the process that closed it for writing: whose it
// was cannot be told, so every user's processes are swept (each user's part
// in her own queue, at her own cost): dave's holder is found among them.
TEST_F(DecoyOpenerLooks, AGoneOpenerOfADecoyForNobodyHasEveryUsersProcessesSwept) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kDave = 51097, kErin = 51098;
    struct Case {
        bool bClosed;  // closed for writing (made whatever the test says)
        const char* what;
    };
    for (const Case& c : {Case{false, "gone opener"}, Case{true, "closed for writing"}}) {
        auto looks = TestedLooks();
        Crowd erins(kErin, 20);
        Keeper daves(m_path, kDave, Keeper::EHow::kMapping);
        if (c.bClosed)
            looks->SweepFor(DECOY_EVERY_USER, m_target, SDecoyHandle{});
        else
            looks->QueueGone(DECOY_EVERY_USER, m_target, SDecoyHandle{});
        const std::set<pid_t> expected{daves.Pid()};
        EXPECT_EQ(expected, RunUntilFound(*looks, daves.Pid())) << c.what;
    }
}

// A sweep of every user's processes does not wait for one user's part:
// bob's looks, queued by its first round while his budget is spent, wait for
// it, and carol's holder, made after that round, is found by the next one
// meanwhile.
TEST_F(DecoyOpenerLooks, ASweepOfEveryUsersProcessesGoesOnWhileOnesPartWaits) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (processes of other users)";
    const uid_t kBob = 51101, kCarol = 51102;
    std::atomic<int> nBobs{0};
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        if (handle.nType == 1) {
            ++nBobs;
            Spin(std::chrono::milliseconds(60));
        }
        return EDecoyWriters::kSome;
    });
    Crowd bobs(kBob, 40);
    SDecoyHandle his, shared;
    his.nType = 1;
    shared.nType = 2;
    // Bob's own sweeps spend his budget, and more.
    looks.QueueGone(kBob, m_target, his);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (nBobs.load() * std::chrono::milliseconds(60) <= DECOY_LOOK_BURST + std::chrono::milliseconds(60) &&
           std::chrono::steady_clock::now() < deadline) {
        looks.RunDue();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(nBobs.load() * std::chrono::milliseconds(60), DECOY_LOOK_BURST + std::chrono::milliseconds(60));
    // (His sweeps go on while his decoy is held: his budget stays spent.)
    looks.QueueGone(DECOY_EVERY_USER, m_target, shared);
    looks.RunDue();
    Keeper carols(m_path, kCarol, Keeper::EHow::kMapping);
    const std::set<pid_t> found = RunUntilFound(looks, carols.Pid());
    EXPECT_EQ(1u, found.count(carols.Pid())) << "the next round waited for bob's part";
}

// A user who has not looked for a while goes ahead of the users whose
// looks go on: queued while alice's and bob's are being made, dave's first
// look is the next one made.
TEST_F(DecoyOpenerLooks, AUsersFirstLookGoesAheadOfOthersOngoingLooks) {
    std::vector<std::unique_ptr<Holder>> holders;
    for (int n = 0; n < 7; ++n) holders.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
    std::vector<int> tested;
    CDecoyOpenerLooks* pLooks = nullptr;
    const pid_t nDaves = holders[6]->Pid();
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        tested.push_back(handle.nType);
        // Dave's open comes as the first of the others' looks is made.
        if (tested.size() == 1) {
            SDecoyOpener o = Opener(nDaves);
            o.handle.nType = 100;
            pLooks->Queue(51103, std::move(o));
        }
        return EDecoyWriters::kNone;
    });
    pLooks = &looks;
    for (int n = 0; n < 6; ++n) {
        SDecoyOpener o = Opener(holders[static_cast<size_t>(n)]->Pid());
        o.handle.nType = n + 1;
        looks.Queue(n < 3 ? 51101 : 51102, std::move(o));
    }
    looks.RunDue();
    ASSERT_EQ(7u, tested.size());
    EXPECT_EQ(100, tested[1]) << "dave's look came after " << tested[1];
}

// A user with nothing queued goes ahead of the users whose looks go on,
// though she is still known (her budget not whole again since her last
// look): queued as the first of alice's and bob's looks is made, carol's
// sweep is the next one made.
TEST_F(DecoyOpenerLooks, AUsersFirstSweepInAWhileGoesAheadOfOthersOngoingLooks) {
    const uid_t kCarol = 51111;
    std::vector<std::unique_ptr<Holder>> holders;
    for (int n = 0; n < 7; ++n) holders.push_back(std::make_unique<Holder>(m_path, O_RDONLY));
    std::vector<int> tested;
    CDecoyOpenerLooks* pLooks = nullptr;
    CDecoyOpenerLooks looks([&](const SDecoyHandle& handle) {
        tested.push_back(handle.nType);
        if (handle.nType == 50) Spin(std::chrono::milliseconds(20));  // (her budget not whole for a while)
        if (tested.size() == 2) {
            SDecoyHandle hers;
            hers.nType = 100;
            pLooks->QueueGone(kCarol, m_target, hers);
        }
        return EDecoyWriters::kNone;
    });
    pLooks = &looks;
    SDecoyOpener first = Opener(holders[6]->Pid());
    first.handle.nType = 50;
    looks.Queue(kCarol, std::move(first));
    looks.RunDue();
    ASSERT_EQ(std::vector<int>{50}, tested);
    for (int n = 0; n < 6; ++n) {
        SDecoyOpener o = Opener(holders[static_cast<size_t>(n)]->Pid());
        o.handle.nType = n + 1;
        looks.Queue(n < 3 ? 51112 : 51113, std::move(o));
    }
    looks.RunDue();
    ASSERT_EQ(8u, tested.size());
    EXPECT_EQ(100, tested[2]) << "carol's sweep came after " << tested[2];
}

// However many users look, the pool's looks together cost at most its
// share of a processor (each user's share and burst scaled down as their
// number grows), where each user alone could spend DECOY_LOOK_BURST at once.
TEST_F(DecoyOpenerLooks, ThePoolsLooksTogetherKeepWithinItsShare) {
    constexpr size_t kUsers = 20;
    constexpr auto kLook = std::chrono::milliseconds(5);
    std::atomic<int> nLooks{0};
    CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
        ++nLooks;
        Spin(kLook);
        return EDecoyWriters::kNone;
    });
    // Each user's looks at processes that are not there: looked at by pid,
    // tested, and charged alike.
    for (size_t nUser = 0; nUser < kUsers; ++nUser)
        for (int n = 0; n < 40; ++n) {
            SDecoyOpener o;
            o.nPid = 4000000 + static_cast<pid_t>(nUser * 100 + static_cast<size_t>(n));
            o.target = m_target;
            looks.Queue(static_cast<uid_t>(52000 + nUser), std::move(o));
        }
    const auto start = std::chrono::steady_clock::now();
    looks.RunDue();
    const double dWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double dSpent = nLooks.load() * std::chrono::duration<double>(kLook).count();
    // The pool's share over the time taken, its bursts (2 s of it) and one
    // look's overdraw per user: well below what the users' own bursts at
    // DECOY_LOOK_SHARE each would have let them spend at once.
    const double dBound = DECOY_LOOK_POOL_SHARE * (dWall + 2.0) + kUsers * 0.005;
    EXPECT_LE(dSpent, dBound) << nLooks.load() << " looks in " << dWall << " s";
}

// The voluntary context switches of the threads of this process not in
// before (the look threads started since).
long LookThreadSwitches(const std::set<std::string>& before) {
    long n = 0;
    q8::UniqueFd tasks(open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* dir = tasks ? fdopendir(tasks.release()) : nullptr;
    if (dir == nullptr) return -1;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name[0] == '.' || before.count(name) != 0) continue;
        FILE* f = fopen(("/proc/self/task/" + name + "/status").c_str(), "re");
        if (f == nullptr) continue;
        char line[256];
        while (fgets(line, sizeof line, f) != nullptr)
            if (std::strncmp(line, "voluntary_ctxt_switches:", 24) == 0) n += std::atol(line + 24);
        (void)fclose(f);
    }
    (void)closedir(dir);
    return n;
}

std::set<std::string> Tasks() {
    std::set<std::string> out;
    DIR* dir = opendir("/proc/self/task");
    while (const dirent* entry = dir != nullptr ? readdir(dir) : nullptr)
        if (entry->d_name[0] != '.') out.insert(entry->d_name);
    if (dir != nullptr) (void)closedir(dir);
    return out;
}

// A look queued wakes one idle look thread, not the pool: opens one at a
// time cost about one thread's wake each, however many threads wait.
TEST_F(DecoyOpenerLooks, AQueuedLookWakesOneThreadNotThePool) {
    std::atomic<int> nTests{0};
    CDecoyOpenerLooks looks([&](const SDecoyHandle&) {
        ++nTests;
        return EDecoyWriters::kNone;
    });
    const std::set<std::string> before = Tasks();
    ASSERT_TRUE(looks.Start(-1, {}));
    // Idle: every thread waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Holder reader(m_path, O_RDONLY);
    constexpr int kOpens = 40;
    const long nFrom = LookThreadSwitches(before);
    for (int n = 0; n < kOpens; ++n) {
        SDecoyOpener o = Opener(reader.Pid());
        o.handle.nType = n;  // (a look of its own each)
        looks.Queue(51111, std::move(o));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (nTests.load() <= n && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_GT(nTests.load(), n) << "look " << n << " made";
    }
    const long nSwitches = LookThreadSwitches(before) - nFrom;
    looks.Stop();
    // One wake per look, and one timed wait of the first thread now and
    // then; the whole pool woken would be DECOY_LOOK_THREADS a look.
    EXPECT_LE(nSwitches, 2 * kOpens) << "woken " << nSwitches << " times for " << kOpens << " looks";
}

}  // namespace
