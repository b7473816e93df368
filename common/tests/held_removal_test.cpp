#include "common/held_removal.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

namespace fs = std::filesystem;
using q8::EHeldRemoval;

class HeldRemoval : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "held_removal.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        m_dir = tmpl;
        m_fd.reset(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_fd);
    }
    void TearDown() override { fs::remove_all(m_dir); }
    std::string Path(const std::string& name) const { return m_dir + "/" + name; }
    ino_t Make(const std::string& name, const std::string& data) {
        std::ofstream(Path(name)) << data;
        struct stat st {};
        EXPECT_EQ(0, lstat(Path(name).c_str(), &st));
        return st.st_ino;
    }
    ino_t InodeAt(const std::string& name) const {
        struct stat st {};
        return lstat(Path(name).c_str(), &st) == 0 ? st.st_ino : 0;
    }
    std::vector<std::string> Names() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(m_dir)) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    std::string m_dir;
    q8::UniqueFd m_fd;
};

TEST_F(HeldRemoval, OnlyTheEntryMeantIsRemoved) {
    struct Case {
        const char* name;
        bool make;        // an entry at the name to begin with
        bool meant;       // it is the one meant
        EHeldRemoval result;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {"the entry meant", true, true, EHeldRemoval::kRemoved, {}},
        {"another entry", true, false, EHeldRemoval::kOther, {"f"}},
        {"no entry", false, true, EHeldRemoval::kGone, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(Path("f"));
        const ino_t ino = c.make ? Make("f", "x") : 0;
        EXPECT_EQ(c.result, q8::RemoveEntryHeld(m_fd.get(), "f", [&](int, const char*, const struct stat&) { return c.meant; }));
        EXPECT_EQ(c.left, Names());
        if (!c.left.empty()) {
            EXPECT_EQ(ino, InodeAt("f"));
        }
    }
}

// The entry looked at is swapped for another between the look and the
// removal (its user renamed it away, somebody made a file at the name): the
// one that took the name stays at it, untouched.
TEST_F(HeldRemoval, AnEntrySwappedInAfterTheLookIsPutBack) {
    const ino_t meant = Make("f", "meant");
    ino_t theirs = 0;
    int nLooks = 0;
    const EHeldRemoval e = q8::RemoveEntryHeld(m_fd.get(), "f", [&](int, const char*, const struct stat& st) {
        if (++nLooks == 1) {
            EXPECT_EQ(0, rename(Path("f").c_str(), Path("moved").c_str()));
            theirs = Make("f", "theirs");
        }
        return st.st_ino == meant;
    });
    EXPECT_EQ(EHeldRemoval::kOther, e);
    EXPECT_EQ(2, nLooks);
    EXPECT_EQ(theirs, InodeAt("f"));
    EXPECT_EQ(meant, InodeAt("moved"));
    EXPECT_EQ((std::vector<std::string>{"f", "moved"}), Names());
}

// The name is taken while the entry is held: it goes back beside it, never
// over what took the name, and never kept in the hold folder by names made
// beside it in advance (whoever took the name may have made those too).
TEST_F(HeldRemoval, AnEntryWhoseNameWasTakenGoesBackBesideIt) {
    for (const int nMadeBefore : {0, 64}) {
        SCOPED_TRACE(nMadeBefore);
        fs::remove_all(m_dir);
        ASSERT_TRUE(fs::create_directory(m_dir));
        m_fd.reset(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<std::string> before;
        for (int n = 1; n <= nMadeBefore; ++n) {
            before.push_back("f.q8-kept-" + std::to_string(n));
            Make(before.back(), "in the way");
        }
        const ino_t first = Make("f", "first");
        ino_t taker = 0;
        int nLooks = 0;
        const EHeldRemoval e = q8::RemoveEntryHeld(m_fd.get(), "f", [&](int, const char*, const struct stat&) {
            if (++nLooks == 1) return true;
            taker = Make("f", "taker");
            return false;
        });
        EXPECT_EQ(EHeldRemoval::kOther, e);
        EXPECT_EQ(taker, InodeAt("f"));
        std::vector<std::string> names = Names(), beside;
        for (const std::string& name : names) {
            if (name != "f" && std::find(before.begin(), before.end(), name) == before.end()) beside.push_back(name);
        }
        ASSERT_EQ(1u, beside.size()) << "nothing but the entry beside its name, no hold folder left";
        EXPECT_EQ(0u, beside[0].rfind("f.q8-kept-", 0)) << beside[0];
        EXPECT_EQ(first, InodeAt(beside[0]));
        EXPECT_EQ(names.size(), before.size() + 2);
    }
}

// What the entry's folder hands down to a folder made in it (a default ACL
// that takes every right from the owner, its set-group-id bit) keeps no
// removal from going ahead, and leaves nothing of root's behind.
TEST_F(HeldRemoval, WhatTheFolderHandsDownIsUndone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* name;
        std::function<int()> set;  // 0, or -1 with errno
    };
    const std::vector<Case> cases = {
        {"default ACL user::---",
         [&] {
             // (The kernel's form of an ACL: a version, then tag, rights, id.)
             const uint16_t tags[] = {0x01, 0x04, 0x20};  // owner, group, others
             std::string acl(4, '\0');
             const uint32_t version = 2;
             std::memcpy(acl.data(), &version, 4);
             for (uint16_t tag : tags) {
                 char e[8] = {};
                 const uint32_t id = UINT32_MAX;
                 std::memcpy(e, &tag, 2);
                 std::memcpy(e + 4, &id, 4);
                 acl.append(e, 8);
             }
             return setxattr(m_dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0);
         }},
        {"set-group-id folder", [&] { return chown(m_dir.c_str(), 0, 4242) == 0 ? chmod(m_dir.c_str(), 02775) : -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(m_dir);
        ASSERT_EQ(0, mkdir(m_dir.c_str(), 0755));
        m_fd.reset(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(m_fd);
        if (c.set() != 0) {
            if (errno == ENOTSUP) continue;  // (a file system without ACLs)
            FAIL() << std::strerror(errno);
        }
        Make("f", "x");
        EXPECT_EQ(EHeldRemoval::kRemoved,
                  q8::RemoveEntryHeld(m_fd.get(), "f", [](int, const char*, const struct stat&) { return true; }));
        EXPECT_EQ(std::vector<std::string>{}, Names());
    }
}

// Where no folder can be made beside the entry (a file system with no inode
// left), nothing is moved or removed: the caller is told so. Run in a child
// that mounts a tmpfs of few inodes in a namespace of its own.
TEST_F(HeldRemoval, WithoutRoomForAHoldFolderNothingIsTouched) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=1m,nr_inodes=16,mode=0700") != 0)
            _exit(77);
        q8::UniqueFd dir(open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::ofstream(Path("f")) << "x";
        for (int i = 0; i < 64; ++i) {
            const int fd = open(Path("fill" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) break;
            close(fd);
        }
        const EHeldRemoval e = q8::RemoveEntryHeld(dir.get(), "f", [](int, const char*, const struct stat&) { return true; });
        struct stat st {};
        _exit(e == EHeldRemoval::kNoHold && lstat(Path("f").c_str(), &st) == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs of its own";
    EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
