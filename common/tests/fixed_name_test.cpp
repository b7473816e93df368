#include "common/fixed_name.h"
#include "common/tests/reachable_dir.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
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

}  // namespace
