#include "common/fixed_name.h"
#include "common/tests/reachable_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <vector>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;
constexpr uid_t kOther = 65533;

// A sticky folder every user may write, as /tmp is, holding the fixed name
// "n". Entries of other users need root to be made.
class FixedName : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "entries of other users need root";
        // Other users act in it (and must reach it), whatever TMPDIR is.
        m_dir = q8test::MakeReachableTempDir("q8fixed");
        ASSERT_FALSE(m_dir.empty());
        ASSERT_EQ(0, ::chmod(m_dir.c_str(), 01777));
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
    }
    std::string Name() const { return m_dir + "/n"; }
    // Names in the folder besides "n".
    std::set<std::string> Others() const {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(m_dir)) {
            if (e.path().filename() != "n") names.insert(e.path().filename().string());
        }
        return names;
    }
    static void Socket(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        ::close(fd);
    }
    // A listening socket of root's bound at path, open while the descriptor is.
    static int Listening(const std::string& path) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        EXPECT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
        EXPECT_EQ(0, ::listen(fd, 4));
        return fd;
    }
    // True when a connection to path reaches the listener fd (and no other).
    static bool ReachesListener(const std::string& path, int fd) {
        const int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        const bool bConnected = ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
        ::close(c);
        if (!bConnected) return false;
        const int flags = ::fcntl(fd, F_GETFL);
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        const int a = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        (void)::fcntl(fd, F_SETFL, flags);
        if (a < 0) return false;
        ::close(a);
        return true;
    }
    static ino_t Inode(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
    // Runs fn in a child process of uid (and gid) user; its result is the exit status.
    static int AsUser(uid_t user, const std::function<int()>& fn) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (::setgid(user) != 0 || ::setuid(user) != 0) ::_exit(100);
            ::_exit(fn());
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
        return WEXITSTATUS(status);
    }

    std::string m_dir;
};

// Each kind of entry a user can leave at the name, and what becomes of it
// when the caller's own entry is a socket of root's.
TEST_F(FixedName, WhatStandsAtTheNameIsRemovedOnlyWhenItIsOursOrAnEmptyFolder) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // at the path, still root's
        uid_t owner;
        q8::EFreeName result;
        const char* tag;  // of the new name, when moved aside
    } cases[] = {
        {"nothing", [](const std::string&) {}, 0, q8::EFreeName::kFree, nullptr},
        {"our stale socket", [](const std::string& p) { Socket(p); }, 0, q8::EFreeName::kStaleRemoved, nullptr},
        {"an empty folder", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0755)); }, kUser,
         q8::EFreeName::kRemoved, nullptr},
        {"a folder holding a file",
         [](const std::string& p) {
             ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
             std::ofstream(p + "/kept") << "theirs";
         },
         kUser, q8::EFreeName::kMovedAside, "dir"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0644)); }, kUser,
         q8::EFreeName::kMovedAside, "fifo"},
        {"a link", [](const std::string& p) { ASSERT_EQ(0, ::symlink("/etc/passwd", p.c_str())); }, kUser,
         q8::EFreeName::kMovedAside, "link"},
        {"a user's socket", [](const std::string& p) { Socket(p); }, kUser, q8::EFreeName::kMovedAside, "sock"},
        {"a file of root's", [](const std::string& p) { std::ofstream(p) << "x"; }, 0, q8::EFreeName::kMovedAside,
         "file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(Name());
        if (c.owner != 0) {
            ASSERT_EQ(0, ::lchown(Name().c_str(), c.owner, c.owner));
        }
        const q8::SFreedName freed = q8::FreeFixedName(Name(), {S_IFSOCK});
        EXPECT_EQ(c.result, freed.eResult);
        EXPECT_FALSE(fs::exists(fs::symlink_status(Name()))) << "the name is free";
        if (c.tag == nullptr) {
            EXPECT_EQ(std::set<std::string>{}, Others()) << "nothing else is left";
            EXPECT_EQ("", freed.strMovedTo);
            continue;
        }
        // Beside it, under a name that says what it was, as it was.
        const std::set<std::string> others = Others();
        ASSERT_EQ(1u, others.size());
        const std::string aside = *others.begin();
        EXPECT_TRUE(std::regex_match(aside, std::regex(std::string("n\\.") + c.tag + "-[0-9]{14}-[0-9a-f]{6}")))
            << aside;
        EXPECT_EQ(m_dir + "/" + aside, freed.strMovedTo);
        EXPECT_EQ(c.owner, freed.uid);
        struct stat st {};
        ASSERT_EQ(0, ::lstat(freed.strMovedTo.c_str(), &st));
        EXPECT_EQ(c.owner, st.st_uid);
        EXPECT_EQ(st.st_mode & S_IFMT, freed.type);
        if (S_ISDIR(st.st_mode)) {
            std::ifstream in(freed.strMovedTo + "/kept");
            EXPECT_EQ("theirs", std::string(std::istreambuf_iterator<char>(in), {}));
        }
        fs::remove_all(freed.strMovedTo);
    }
    // The link was moved, not followed.
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(FixedName, OurOwnFileIsRemovedOrKeptAsTheCallerSays) {
    for (bool bKeep : {false, true}) {
        SCOPED_TRACE(bKeep ? "kept" : "removed");
        std::ofstream(Name()) << "stale";
        const q8::SFreedName freed = q8::FreeFixedName(Name(), {S_IFREG, bKeep});
        EXPECT_EQ(bKeep ? q8::EFreeName::kKept : q8::EFreeName::kStaleRemoved, freed.eResult);
        EXPECT_EQ(bKeep, fs::exists(Name()));
        EXPECT_EQ(std::set<std::string>{}, Others());
        EXPECT_EQ("", q8::DescribeFreedName(Name(), freed));
    }
    // Another user's regular file is never taken for ours.
    std::ofstream(Name()) << "theirs";
    ASSERT_EQ(0, ::chown(Name().c_str(), kUser, kUser));
    EXPECT_EQ(q8::EFreeName::kMovedAside, q8::FreeFixedName(Name(), {S_IFREG, true}).eResult);
    EXPECT_FALSE(fs::exists(Name()));
}

TEST_F(FixedName, EveryMoveGetsANameOfItsOwn) {
    std::set<std::string> moved;
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(0, ::mkdir(Name().c_str(), 0755));
        std::ofstream(Name() + "/f") << i;
        const q8::SFreedName freed = q8::FreeFixedName(Name(), {S_IFSOCK});
        ASSERT_EQ(q8::EFreeName::kMovedAside, freed.eResult);
        moved.insert(freed.strMovedTo);
    }
    EXPECT_EQ(5u, moved.size());
    EXPECT_EQ(5u, Others().size());
}

TEST_F(FixedName, TheLogLineNamesTypeOwnerAndOutcome) {
    ASSERT_EQ(0, ::mkdir(Name().c_str(), 0755));
    ASSERT_EQ(0, ::chown(Name().c_str(), kUser, kUser));
    q8::SFreedName freed = q8::FreeFixedName(Name(), {S_IFSOCK});
    EXPECT_EQ(Name() + ": an empty folder of uid 65534 was in the way; removed", q8::DescribeFreedName(Name(), freed));

    ASSERT_EQ(0, ::mkfifo(Name().c_str(), 0644));
    ASSERT_EQ(0, ::chown(Name().c_str(), kUser, kUser));
    freed = q8::FreeFixedName(Name(), {S_IFSOCK});
    EXPECT_EQ(Name() + ": a FIFO of uid 65534 was in the way; moved aside to " + freed.strMovedTo,
              q8::DescribeFreedName(Name(), freed));

    EXPECT_EQ("", q8::DescribeFreedName(Name(), q8::FreeFixedName(Name(), {S_IFSOCK})));
    freed = q8::FreeFixedName(m_dir + "/missing/n", {S_IFSOCK});
    EXPECT_EQ(q8::EFreeName::kFailed, freed.eResult);
    EXPECT_EQ(m_dir + "/missing/n: cannot be examined: No such file or directory",
              q8::DescribeFreedName(m_dir + "/missing/n", freed));
}

// In a sticky folder a process that is not root cannot move another user's
// entry: that is a failure, and the entry stays as it was.
TEST_F(FixedName, AnEntryThatCannotBeMovedIsAFailure) {
    ASSERT_EQ(0, ::mkdir(Name().c_str(), 0755));
    std::ofstream(Name() + "/f") << "theirs";
    ASSERT_EQ(0, ::chown(Name().c_str(), kUser, kUser));
    const std::string path = Name();
    EXPECT_EQ(0, AsUser(kOther, [&path] {
                  const q8::SFreedName freed = q8::FreeFixedName(path, {S_IFSOCK});
                  const std::string expected =
                      path + ": a folder of uid 65534 is in the way and cannot be moved aside: Operation not permitted";
                  return freed.eResult == q8::EFreeName::kFailed && freed.nErrno == EPERM &&
                                 q8::DescribeFreedName(path, freed) == expected
                             ? 0
                             : 1;
              }));
    EXPECT_TRUE(fs::is_directory(Name()));
    EXPECT_TRUE(fs::exists(Name() + "/f"));
    EXPECT_EQ(std::set<std::string>{}, Others());
}

// What may stand at the name when a server takes it with its socket, bound
// beside it under a new name: the server's socket gets the name in one step,
// and what stood there is dealt with as FreeFixedName deals with it.
TEST_F(FixedName, TakingTheNamePutsTheEntryThereAndWhatStoodThereAside) {
    int other = -1;  // the listener of another server of root's, while it runs
    struct Case {
        const char* what;
        std::function<void(const std::string&)> make;  // at the path, still root's
        uid_t owner;
        q8::EFreeName result;  // of what stood there; kFree: nothing did
        const char* tag;       // of the new name, when moved aside
        const char* text;      // of the log line, when moved aside
    } cases[] = {
        {"nothing", [](const std::string&) {}, 0, q8::EFreeName::kFree, nullptr, nullptr},
        {"our stale socket", [](const std::string& p) { Socket(p); }, 0, q8::EFreeName::kStaleRemoved, nullptr,
         nullptr},
        // No second server of ours runs (the start-up lock): a socket of
        // root's there is taken for a stale one, and the name leads to the new one.
        {"a live socket of another server of root's", [&other](const std::string& p) { other = Listening(p); }, 0,
         q8::EFreeName::kStaleRemoved, nullptr, nullptr},
        {"an empty folder", [](const std::string& p) { ASSERT_EQ(0, ::mkdir(p.c_str(), 0755)); }, kUser,
         q8::EFreeName::kRemoved, nullptr, nullptr},
        {"a folder holding a file",
         [](const std::string& p) {
             ASSERT_EQ(0, ::mkdir(p.c_str(), 0755));
             std::ofstream(p + "/kept") << "theirs";
         },
         kUser, q8::EFreeName::kMovedAside, "dir", "a folder"},
        {"a file", [](const std::string& p) { std::ofstream(p) << "theirs"; }, kUser, q8::EFreeName::kMovedAside,
         "file", "a regular file"},
        {"a link", [](const std::string& p) { ASSERT_EQ(0, ::symlink("/etc/passwd", p.c_str())); }, kUser,
         q8::EFreeName::kMovedAside, "link", "a symbolic link"},
        {"a user's socket", [](const std::string& p) { Socket(p); }, kUser, q8::EFreeName::kMovedAside, "sock",
         "a socket"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(0, ::mkfifo(p.c_str(), 0644)); }, kUser,
         q8::EFreeName::kMovedAside, "fifo", "a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make(Name());
        if (c.owner != 0) {
            ASSERT_EQ(0, ::lchown(Name().c_str(), c.owner, c.owner));
        }
        const std::string fresh = q8::FreshNameBeside(Name());
        const int ours = Listening(fresh);
        const ino_t ino = Inode(fresh);
        const q8::STakenName taken = q8::TakeFixedName(Name(), fresh, {S_IFSOCK});
        ASSERT_TRUE(taken.bTaken) << std::strerror(taken.nErrno);
        EXPECT_EQ(ino, Inode(Name())) << "the name is the entry made beside it";
        EXPECT_TRUE(ReachesListener(Name(), ours)) << "the renamed socket still leads to its listener";
        if (other >= 0) {
            EXPECT_FALSE(ReachesListener(Name(), other)) << "the other server no longer has the name";
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(fresh))) << "nothing is left at the new name";
        if (c.result == q8::EFreeName::kFree) {
            EXPECT_TRUE(taken.vecDisplaced.empty());
        } else {
            ASSERT_EQ(1u, taken.vecDisplaced.size());
            EXPECT_EQ(c.result, taken.vecDisplaced[0].eResult);
            EXPECT_EQ(c.owner, taken.vecDisplaced[0].uid);
        }
        const std::set<std::string> others = Others();
        if (c.tag == nullptr) {
            EXPECT_EQ(std::set<std::string>{}, others) << "nothing else is left";
        } else {
            // Beside it, under a name that says what it was, as it was, and logged so.
            ASSERT_EQ(1u, others.size());
            const std::string aside = *others.begin();
            EXPECT_TRUE(std::regex_match(aside, std::regex(std::string("n\\.") + c.tag + "-[0-9]{14}-[0-9a-f]{6}")))
                << aside;
            const q8::SFreedName& d = taken.vecDisplaced[0];
            EXPECT_EQ(m_dir + "/" + aside, d.strMovedTo);
            EXPECT_EQ(Name() + ": " + c.text + " of uid 65534 was in the way; moved aside to " + d.strMovedTo,
                      q8::DescribeFreedName(Name(), d));
            struct stat st {};
            ASSERT_EQ(0, ::lstat(d.strMovedTo.c_str(), &st));
            EXPECT_EQ(c.owner, st.st_uid);
            EXPECT_EQ(st.st_mode & S_IFMT, d.type);
            if (S_ISDIR(st.st_mode)) {
                std::ifstream in(d.strMovedTo + "/kept");
                EXPECT_EQ("theirs", std::string(std::istreambuf_iterator<char>(in), {}));
            } else if (S_ISREG(st.st_mode)) {
                std::ifstream in(d.strMovedTo);
                EXPECT_EQ("theirs", std::string(std::istreambuf_iterator<char>(in), {}));
            }
            fs::remove_all(d.strMovedTo);
        }
        ::close(ours);
        if (other >= 0) ::close(other);
        other = -1;
        ASSERT_EQ(0, ::unlink(Name().c_str()));
    }
    // The link was moved, not followed.
    EXPECT_TRUE(fs::exists("/etc/passwd"));
}

TEST_F(FixedName, NewNamesBesideAreUnguessableAndTheirOwn) {
    std::set<std::string> names;
    for (int i = 0; i < 100; ++i) {
        const std::string fresh = q8::FreshNameBeside(Name());
        ASSERT_EQ(Name() + ".new-", fresh.substr(0, Name().size() + 5));
        EXPECT_TRUE(std::regex_match(fresh.substr(Name().size() + 5), std::regex("[0-9a-f]{12}"))) << fresh;
        names.insert(fresh);
    }
    EXPECT_EQ(100u, names.size());
}

// One, then two loops of a user make a folder at the name again as soon as
// it is gone (one of them removing it again at once): every take succeeds,
// each on its first try or after the name went between its two renames.
TEST_F(FixedName, AUsersLoopNeverKeepsTheNameFromATake) {
    const std::string path = Name();
    for (const int nLoops : {1, 2}) {
        SCOPED_TRACE(nLoops);
        std::vector<pid_t> loops;
        for (int i = 0; i < nLoops; ++i) {
            const bool bRemoves = i == 1;
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                if (::setgid(kUser) != 0 || ::setuid(kUser) != 0) ::_exit(100);
                for (;;) {
                    if (::mkdir(path.c_str(), 0755) == 0 && bRemoves) (void)::rmdir(path.c_str());
                }
            }
            loops.push_back(pid);
        }
        int nDisplaced = 0;
        for (int round = 0; round < 200; ++round) {
            // Mostly the loops have the name again by now; now and then they are slower.
            if (round % 2 == 0) {
                for (int i = 0; i < 2000 && !fs::is_directory(fs::symlink_status(path)); ++i) ::usleep(1000);
            }
            const std::string fresh = q8::FreshNameBeside(path);
            const int fd = Listening(fresh);
            const q8::STakenName taken = q8::TakeFixedName(path, fresh, {S_IFSOCK});
            ASSERT_TRUE(taken.bTaken) << "round " << round << ": " << std::strerror(taken.nErrno);
            EXPECT_TRUE(ReachesListener(path, fd));
            for (const q8::SFreedName& d : taken.vecDisplaced) {
                EXPECT_EQ(q8::EFreeName::kRemoved, d.eResult) << q8::DescribeFreedName(path, d);
                ++nDisplaced;
            }
            ::close(fd);
            // What a stopping server does: its name is free again for the loops.
            ASSERT_EQ(0, ::unlink(path.c_str()));
        }
        for (pid_t pid : loops) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        EXPECT_GT(nDisplaced, 0) << "the loops had the name before some takes";
        std::error_code ec;
        fs::remove(path, ec);
        EXPECT_EQ(std::set<std::string>{}, Others()) << "no entry of a take is left behind";
    }
}

// Without the right to rename another user's entry in a sticky folder, the
// take fails at once, leaving both entries as they were; a new entry that is
// gone is a failure too.
TEST_F(FixedName, ATakeThatCannotBeDoneLeavesBothEntries) {
    ASSERT_EQ(0, ::mkdir(Name().c_str(), 0755));
    ASSERT_EQ(0, ::chown(Name().c_str(), kUser, kUser));
    const std::string path = Name();
    const std::string fresh = q8::FreshNameBeside(path);
    EXPECT_EQ(0, AsUser(kOther, [&path, &fresh] {
                  std::ofstream(fresh) << "mine";
                  const q8::STakenName taken = q8::TakeFixedName(path, fresh, {S_IFREG});
                  return !taken.bTaken && taken.nErrno == EPERM && taken.vecDisplaced.empty() ? 0 : 1;
              }));
    EXPECT_TRUE(fs::is_directory(Name()));
    struct stat st {};
    ASSERT_EQ(0, ::lstat(fresh.c_str(), &st));
    EXPECT_EQ(kOther, st.st_uid);
    ASSERT_EQ(0, ::unlink(fresh.c_str()));

    const q8::STakenName taken = q8::TakeFixedName(path, q8::FreshNameBeside(path), {S_IFSOCK});
    EXPECT_FALSE(taken.bTaken);
    EXPECT_EQ(ENOENT, taken.nErrno);
    EXPECT_TRUE(fs::is_directory(Name()));
    EXPECT_EQ(EINVAL, q8::TakeFixedName(path, "/elsewhere/n.new-0", {S_IFSOCK}).nErrno);
}

// What a daemon killed between its bind and its take leaves: its socket at
// a "<name>.new-<12 hex digits>" name. The next start removes those of its
// own user; what anyone else has at such names, what is not a socket, and
// names of any other pattern stay.
TEST_F(FixedName, AStartRemovesOnlyItsOwnStaleSocketsBesideTheName) {
    struct Entry {
        const char* name;
        bool socket;  // else a regular file
        uid_t owner;
        bool removed;
    };
    const Entry entries[] = {
        {"n.new-0123456789ab", true, 0, true},
        {"n.new-ffffffffffff", true, 0, true},
        {"n.new-0123456789ac", true, kUser, false},     // a user's socket
        {"n.new-0123456789ad", false, 0, false},        // not a socket
        {"n.new-0123456789a", true, 0, false},          // 11 digits
        {"n.new-0123456789abc", true, 0, false},        // 13 digits
        {"n.new-0123456789AB", true, 0, false},         // not as FreshNameBeside writes them
        {"n.sock-0123456789ab", true, 0, false},        // moved aside, not made by a start
        {"m.new-0123456789ab", true, 0, false},         // another name's
        {"n", true, 0, false},                          // the name itself
    };
    for (const Entry& e : entries) {
        const std::string path = m_dir + "/" + e.name;
        if (e.socket) {
            Socket(path);
        } else {
            std::ofstream(path) << "x";
        }
        ASSERT_EQ(0, ::lchown(path.c_str(), e.owner, e.owner));
    }
    const std::vector<std::string> removed = q8::RemoveStaleFreshNames(Name(), {S_IFSOCK});
    std::set<std::string> expected;
    for (const Entry& e : entries) {
        EXPECT_EQ(!e.removed, fs::exists(fs::symlink_status(m_dir + "/" + e.name))) << e.name;
        if (e.removed) expected.insert(m_dir + "/" + e.name);
    }
    EXPECT_EQ(expected, std::set<std::string>(removed.begin(), removed.end()));
    EXPECT_EQ(2u, removed.size());
    // The names FreshNameBeside makes are those it removes.
    const std::string fresh = q8::FreshNameBeside(Name());
    Socket(fresh);
    EXPECT_EQ(std::vector<std::string>{fresh}, q8::RemoveStaleFreshNames(Name(), {S_IFSOCK}));
}

}  // namespace
