#include "daemon/scan/share/scanned_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "common/tests/tmpfs_child.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody

std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A user's folder u/x holding the infected file "shadow" next to a folder of
// root's, etc, holding a precious file of the same name: the tree of the
// attack where x is swapped for a link to etc between the scan and the cure.
// The test's own folder is root's and 0700 (a link root makes in it is
// trusted); the world-writable case is built inside it.
class ScannedFile : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "files of another owner need root";
        std::string tmpl = (fs::temp_directory_path() / "q8scanned-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_root = tmpl;
        Dir("etc", 0755, 0);
        Write("etc/shadow", "precious");
        Dir("u", 0755, kUser);
        Dir("u/x", 0755, kUser);
        Write("u/x/shadow", "infected");
        Write("u/other", "other");
        Dir("pub", 01777, 0);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }
    std::string P(const std::string& rel) const { return m_root + "/" + rel; }
    void Dir(const std::string& rel, mode_t mode, uid_t uid) {
        ASSERT_EQ(0, mkdir(P(rel).c_str(), 0700));
        ASSERT_EQ(0, chmod(P(rel).c_str(), mode));
        ASSERT_EQ(0, chown(P(rel).c_str(), uid, uid));
    }
    void Write(const std::string& rel, const std::string& data) { std::ofstream(P(rel)) << data; }
    void Link(const std::string& rel, const std::string& target, uid_t uid) {
        ASSERT_EQ(0, symlink(target.c_str(), P(rel).c_str()));
        ASSERT_EQ(0, lchown(P(rel).c_str(), uid, uid));
    }
    SScannedFile Id(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(0, lstat(P(rel).c_str(), &st)) << rel;
        return {true, st.st_dev, st.st_ino};
    }
    // The user swaps the folder x for their own link to etc.
    void SwapForLinkToEtc() {
        fs::rename(P("u/x"), P("u/x.old"));
        Link("u/x", P("etc"), kUser);
    }

    // One shape of the path between the scan and the action on the file.
    struct Shape {
        const char* what;
        std::function<void(ScannedFile&)> change;  // after the scan, before the action
        const char* path;                          // relative, as the engine named the file
        bool acts;                                 // the scanned file is removed / opened
        const char* reason;                        // part of the refusal's reason
    };
    std::vector<Shape> Shapes() {
        return {
            {"plain", [](ScannedFile&) {}, "u/x/shadow", true, ""},
            {"folder linked by root in a root folder",
             [](ScannedFile& t) { t.Link("byroot", "u/x", 0); }, "byroot/shadow", true, ""},
            {"root link in a world-writable folder",
             [](ScannedFile& t) { t.Link("pub/l", t.P("u/x"), 0); }, "pub/l/shadow", false, "link root does not own"},
            {"link owned by a user", [](ScannedFile& t) { t.Link("u/ul", "x", kUser); }, "u/ul/shadow", false,
             "link root does not own"},
            {"folder swapped for a user's link after the scan", [](ScannedFile& t) { t.SwapForLinkToEtc(); },
             "u/x/shadow", false, "link root does not own: " },
            {"folder swapped for another real folder",
             [](ScannedFile& t) {
                 fs::rename(t.P("u/x"), t.P("u/x.old"));
                 t.Dir("u/x", 0755, kUser);
                 t.Write("u/x/shadow", "decoy");
             },
             "u/x/shadow", false, "not the file scanned"},
            {"name replaced by another file",
             [](ScannedFile& t) {
                 fs::rename(t.P("u/x/shadow"), t.P("u/x/kept"));
                 t.Write("u/x/shadow", "replacement");
             },
             "u/x/shadow", false, "not the file scanned"},
            {"name replaced by a hard link of another file",
             [](ScannedFile& t) {
                 fs::rename(t.P("u/x/shadow"), t.P("u/x/kept"));
                 ASSERT_EQ(0, link(t.P("u/other").c_str(), t.P("u/x/shadow").c_str()));
             },
             "u/x/shadow", false, "not the file scanned"},
            {"name replaced by a link to the scanned file",
             [](ScannedFile& t) {
                 fs::rename(t.P("u/x/shadow"), t.P("u/x/kept"));
                 t.Link("u/x/shadow", "kept", kUser);
             },
             "u/x/shadow", false, "not a regular file"},
        };
    }

    std::string m_root;
};

TEST_F(ScannedFile, RemovesOnlyTheScannedFile) {
    for (const Shape& s : Shapes()) {
        SCOPED_TRACE(s.what);
        TearDown();
        SetUp();
        const SScannedFile scanned = Id("u/x/shadow");
        s.change(*this);
        std::vector<ERemoveStep> steps;
        std::string why;
        const bool removed = RemoveScannedFile(P(s.path).c_str(), scanned, [&](ERemoveStep e, const std::string& w) {
            steps.push_back(e);
            if (e == ERemoveStep::kRefused) why = w;
        });
        EXPECT_EQ(s.acts, removed);
        // Root's file is never touched, whatever the path led to.
        EXPECT_EQ("precious", Read(P("etc/shadow")));
        if (s.acts) {
            EXPECT_EQ(std::vector<ERemoveStep>{ERemoveStep::kRemoved}, steps);
            EXPECT_FALSE(fs::exists(P("u/x/shadow")));
        } else {
            EXPECT_EQ(std::vector<ERemoveStep>{ERemoveStep::kRefused}, steps);
            EXPECT_NE(std::string::npos, why.find(s.reason)) << why;
            // Whatever the path names now is still there, and so is the scanned file.
            EXPECT_TRUE(fs::exists(fs::symlink_status(P(s.path))));
            const std::string kept = fs::exists(P("u/x.old")) ? "u/x.old/shadow"
                                     : fs::exists(P("u/x/kept")) ? "u/x/kept" : "u/x/shadow";
            EXPECT_EQ("infected", Read(P(kept)));
        }
        // The folder the name was moved into to be looked at is gone again.
        for (const auto& e : fs::directory_iterator(P("u/x")))
            EXPECT_EQ(std::string::npos, e.path().filename().string().find(".q8-removing-")) << e.path();
    }
}

TEST_F(ScannedFile, OpensOnlyTheScannedFile) {
    for (const Shape& s : Shapes()) {
        SCOPED_TRACE(s.what);
        TearDown();
        SetUp();
        const SScannedFile scanned = Id("u/x/shadow");
        s.change(*this);
        q8::UniqueFd fd;
        std::string why;
        EXPECT_EQ(s.acts ? 0 : -1, OpenScannedFile(P(s.path).c_str(), scanned, fd, why));
        EXPECT_EQ(s.acts, fd.valid());
        if (fd) {
            char buf[16] = {};
            EXPECT_EQ(8, read(fd.get(), buf, sizeof(buf)));
            EXPECT_EQ("infected", std::string(buf));
        } else {
            EXPECT_NE(std::string::npos, why.find(s.reason)) << why;
        }
    }
}

// Without the engine's word on the file, a copy still reads only what the
// path leads to without a user's link; a removal is refused outright.
TEST_F(ScannedFile, UnknownIdentity) {
    const SScannedFile unknown;
    q8::UniqueFd fd;
    std::string why;
    EXPECT_EQ(0, OpenScannedFile(P("u/x/shadow").c_str(), unknown, fd, why));
    SwapForLinkToEtc();
    EXPECT_EQ(-1, OpenScannedFile(P("u/x/shadow").c_str(), unknown, fd, why));
    EXPECT_FALSE(fd.valid());
    std::vector<ERemoveStep> steps;
    EXPECT_FALSE(RemoveScannedFile(P("u/x.old/shadow").c_str(), unknown,
                                   [&](ERemoveStep e, const std::string&) { steps.push_back(e); }));
    EXPECT_EQ(std::vector<ERemoveStep>{ERemoveStep::kRefused}, steps);
    EXPECT_EQ("infected", Read(P("u/x.old/shadow")));
}

TEST_F(ScannedFile, MissingFileOrFolderReportsEachStep) {
    const SScannedFile scanned = Id("u/x/shadow");
    for (const char* rel : {"u/x/none", "u/none/shadow"}) {
        std::vector<ERemoveStep> steps;
        EXPECT_FALSE(RemoveScannedFile(P(rel).c_str(), scanned,
                                       [&](ERemoveStep e, const std::string&) { steps.push_back(e); }))
            << rel;
        EXPECT_EQ((std::vector<ERemoveStep>{ERemoveStep::kRemoveFailed, ERemoveStep::kOpenFailed}), steps) << rel;
    }
    // A FIFO in the file's place is neither opened (it would block) nor removed.
    ASSERT_EQ(0, mkfifo(P("u/x/fifo").c_str(), 0600));
    q8::UniqueFd fd;
    std::string why;
    EXPECT_EQ(-1, OpenScannedFile(P("u/x/fifo").c_str(), scanned, fd, why));
    EXPECT_EQ("not a regular file", why);
    EXPECT_FALSE(RemoveScannedFile(P("u/x/fifo").c_str(), Id("u/x/fifo"), nullptr));
    EXPECT_TRUE(fs::exists(P("u/x/fifo")));
}

// Needs a file system with inode flags (ext4, xfs, btrfs; not tmpfs): the
// build folder's, in a folder of this test's own.
TEST(ScannedFileImmutable, DeletedOnTheSecondTry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    std::string tmpl = std::string(Q8_BINARY_DIR) + "/q8scanned-immutable-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
    const std::string dir = tmpl;
    const std::string path = dir + "/immutable";
    std::ofstream(path) << "x";
    struct stat st {};
    ASSERT_EQ(0, stat(path.c_str(), &st));
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int flags = 0;
    bool settable = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (settable) {
        flags |= FS_IMMUTABLE_FL;
        settable = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    close(fd);
    if (!settable) {
        fs::remove_all(dir);
        GTEST_SKIP() << "the build folder's file system has no immutable flag";
    }
    std::vector<ERemoveStep> steps;
    const bool ok = RemoveScannedFile(path.c_str(), {true, st.st_dev, st.st_ino},
                                      [&](ERemoveStep e, const std::string&) { steps.push_back(e); });
    EXPECT_EQ((std::vector<ERemoveStep>{ERemoveStep::kRemoveFailed, ERemoveStep::kGetFlagsOk, ERemoveStep::kSetFlagsOk,
                                        ERemoveStep::kSecondRemoved}),
              steps);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

// A folder of this test's own in the build folder (ext4, xfs, btrfs: inode
// flags and ACLs), removed at the end.
class BuildFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root";
        std::string tmpl = std::string(Q8_BINARY_DIR) + "/q8scanned-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        if (m_dir.empty()) return;
        // Flags a failed case left on would keep its files.
        for (const auto& e : fs::recursive_directory_iterator(m_dir, ec)) SetFlags(e.path().string(), 0, ~0);
        fs::remove_all(m_dir, ec);
    }
    // Sets the inode flags on and clears those off; false where the file
    // system has none.
    static bool SetFlags(const std::string& path, int on, int off) {
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        int flags = 0;
        if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
        flags = (flags | on) & ~(off & (FS_IMMUTABLE_FL | FS_APPEND_FL));
        return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
    static int Flags(const std::string& path) {
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
        int flags = 0;
        return fd && ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 ? flags & (FS_IMMUTABLE_FL | FS_APPEND_FL) : -1;
    }
    static SScannedFile IdOf(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
        return {true, st.st_dev, st.st_ino};
    }
    std::vector<std::string> Left() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(m_dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    std::string m_dir;
};

// What root clears to remove a file (its immutable or append-only flag) is
// back on it whenever the file stays: the removal refused because the file
// was opened for writing since its copy, or the name removed while another
// name keeps the file. Only a file gone for good keeps no flag to put back.
TEST_F(BuildFolder, FlagsClearedToRemoveArePutBackWhenTheFileStays) {
    struct Case {
        const char* what;
        int flag;
        bool hardLink;
        bool written;  // opened for writing since the fence was taken
        bool gone;
        ERemoveStep last;
    };
    const Case cases[] = {
        {"append-only, written since its copy", FS_APPEND_FL, false, true, false, ERemoveStep::kRefused},
        {"immutable, written since its copy", FS_IMMUTABLE_FL, false, true, false, ERemoveStep::kRefused},
        {"append-only, another name keeps it", FS_APPEND_FL, true, false, false, ERemoveStep::kNamesLeft},
        {"immutable, another name keeps it", FS_IMMUTABLE_FL, true, false, false, ERemoveStep::kNamesLeft},
        {"no flag, another name keeps it", 0, true, false, false, ERemoveStep::kNamesLeft},
        {"append-only, nothing else", FS_APPEND_FL, false, false, true, ERemoveStep::kSecondRemoved},
        {"no flag, written since its copy", 0, false, true, false, ERemoveStep::kRefused},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = m_dir + "/f" + std::to_string(n);
        const std::string other = m_dir + "/g" + std::to_string(n++);
        std::ofstream(path) << "infected";
        if (c.hardLink) {
            ASSERT_EQ(0, link(path.c_str(), other.c_str())) << c.what;
        }
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        q8::CWriteFence fence;
        std::string why;
        ASSERT_TRUE(fence.Take(fd.get(), why)) << c.what << ": " << why;
        if (c.written) {
            // A writer that does not wait: the fence is broken, nothing written.
            const pid_t pid = fork();
            if (pid == 0) _exit(open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) < 0 ? 0 : 1);
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what;
        }
        if (c.flag != 0 && !SetFlags(path, c.flag, 0)) GTEST_SKIP() << "the build folder's file system has no inode flags";
        std::vector<ERemoveStep> steps;
        const bool ok = RemoveScannedFile(path.c_str(), IdOf(path),
                                          [&](ERemoveStep e, const std::string&) { steps.push_back(e); }, &fence);
        EXPECT_EQ(c.gone, ok) << c.what;
        ASSERT_FALSE(steps.empty()) << c.what;
        EXPECT_EQ(c.last, steps.back()) << c.what;
        const std::string kept = c.hardLink ? other : path;
        if (!c.gone) {
            EXPECT_EQ(c.flag, Flags(kept)) << c.what << ": the flag is not back";
        }
        EXPECT_EQ(c.hardLink || !c.gone, fs::exists(kept)) << c.what;
        if (c.hardLink) {
            EXPECT_FALSE(fs::exists(path)) << c.what << ": its own name stays";
        }
        const bool putBack = std::find(steps.begin(), steps.end(), ERemoveStep::kFlagsPutBack) != steps.end();
        EXPECT_EQ(c.flag != 0 && !c.gone, putBack) << c.what;
        SetFlags(kept, 0, ~0);
    }
    // No folder of root's is left beside them.
    for (const std::string& name : Left()) EXPECT_EQ(std::string::npos, name.find(".q8-removing")) << name;
}

// A folder whose default ACL gives folders made in it no rights for their
// owner (user::---) and all of them to another user: root's folder beside
// the file comes out root's alone all the same, and goes again.
TEST_F(BuildFolder, HoldFolderIsRootsAloneWhateverTheFolderHandsDown) {
    const std::string dir = m_dir + "/acl";
    ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
    ASSERT_EQ(0, chown(dir.c_str(), kUser, kUser));
    // user::--- user:nobody:rwx group::--- mask::rwx other::---
    auto entry = [](uint16_t tag, uint16_t perm, uint32_t id) {
        std::string e(8, '\0');
        std::memcpy(e.data(), &tag, 2);
        std::memcpy(e.data() + 2, &perm, 2);
        std::memcpy(e.data() + 4, &id, 4);
        return e;
    };
    const uint32_t version = 2, none = 0xFFFFFFFFu;
    std::string acl(reinterpret_cast<const char*>(&version), 4);
    acl += entry(0x01, 0, none) + entry(0x02, 7, kUser) + entry(0x04, 0, none) + entry(0x10, 7, none) +
           entry(0x20, 0, none);
    if (setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "the build folder's file system keeps no ACL: " << std::strerror(errno);
    const std::string path = dir + "/f";
    std::ofstream(path) << "infected";
    std::vector<ERemoveStep> steps;
    std::string why;
    EXPECT_TRUE(RemoveScannedFile(path.c_str(), IdOf(path), [&](ERemoveStep e, const std::string& w) {
        steps.push_back(e);
        why += w;
    })) << why;
    EXPECT_EQ((std::vector<ERemoveStep>{ERemoveStep::kRemoved}), steps) << why;
    EXPECT_TRUE(fs::is_empty(dir));
    // The folder was made as her folder's owner would: this thread acts on
    // files as root again.
    EXPECT_EQ(0, setfsuid(static_cast<uid_t>(-1)));
    EXPECT_EQ(0, setfsgid(static_cast<gid_t>(-1)));
}

// With the file system's inodes used up no folder can be made beside the
// file: the name is removed through its folder's descriptor alone, and said
// so, where nobody but the folder's owner may write it; in a folder others
// may write (where another user could put a file of theirs at the name
// between the look and the removal) the file is kept and the cure fails.
TEST(ScannedFileNoInodes, RemovedWithoutAHoldFolderOnlyWhereNobodyElseWrites) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        mode_t mode;
        uid_t owner;
        bool removed;
    } cases[] = {
        {0700, 0, true},
        {0755, 4321, true},
        {01777, 4321, false},
        {0770, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << c.mode << std::dec << " file of " << c.owner);
        std::string tmpl = (fs::temp_directory_path() / "q8scanned-inodes-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        const std::string dir = tmpl;
        const int r = q8test::InSmallTmpfs(
            dir, 1 << 20,
            [&] {
                const std::string path = dir + "/f";
                std::ofstream(path) << "infected";
                if (chown(path.c_str(), c.owner, c.owner) != 0 || chmod(dir.c_str(), c.mode) != 0) return 7;
                for (int i = 0; i < 64; ++i) std::ofstream(dir + "/fill" + std::to_string(i)) << "";
                if (mkdir((dir + "/probe").c_str(), 0700) == 0 || errno != ENOSPC) return 2;  // not full
                struct stat st {};
                if (stat(path.c_str(), &st) != 0) return 3;
                std::vector<ERemoveStep> steps;
                const bool ok = RemoveScannedFile(path.c_str(), {true, st.st_dev, st.st_ino},
                                                  [&](ERemoveStep e, const std::string&) { steps.push_back(e); });
                const std::vector<ERemoveStep> expected =
                    c.removed ? std::vector<ERemoveStep>{ERemoveStep::kNoHoldFolder, ERemoveStep::kRemoved}
                              : std::vector<ERemoveStep>{ERemoveStep::kFailed};
                if (ok != c.removed || steps != expected) return 4;
                if (fs::exists(path) == c.removed) return 5;
                for (const auto& e : fs::directory_iterator(dir))
                    if (e.path().filename().string().find(".q8-removing") != std::string::npos) return 6;
                return 0;
            },
            ",nr_inodes=16");
        fs::remove_all(dir);
        if (r == q8test::kNoTmpfs) GTEST_SKIP() << "no tmpfs of its own";
        EXPECT_EQ(0, r);
    }
}

// A file held by no name is copied only into a folder its owner could have
// made its name in, judged by her own rights: not by the file's group, which
// a set-group-id folder hands to every file made in it.
TEST_F(ScannedFile, HeldFileFolderJudgedByItsOwnersOwnRights) {
    struct Case {
        const char* what;
        uid_t dirOwner;
        gid_t dirGroup;
        mode_t dirMode;
        bool taken;
    };
    constexpr uid_t kOther = 65533;
    constexpr gid_t kNotHers = 4242;  // no group of nobody's
    const Case cases[] = {
        {"her own folder", kUser, kUser, 0755, true},
        {"another's, group-writable for her own group", kOther, kUser, 0775, true},
        {"another's set-group-id folder of a group not hers", kOther, kNotHers, 02775, false},
        {"another's, writable by anybody", kOther, kNotHers, 0777, true},
        {"another's, not writable for her", kOther, kOther, 0755, false},
    };
    const q8::UniqueFd self(static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0)));
    if (!self) GTEST_SKIP() << "no pidfd: " << std::strerror(errno);
    int n = 0;
    for (const Case& c : cases) {
        const std::string rel = "held" + std::to_string(n++);
        Dir(rel, 0755, 0);
        ASSERT_EQ(0, chown(P(rel).c_str(), c.dirOwner, c.dirGroup));
        ASSERT_EQ(0, chmod(P(rel).c_str(), c.dirMode));
        const std::string path = P(rel + "/f");
        std::ofstream(path) << "infected";
        // Made in the folder, the file gets its group (as set-group-id hands it).
        ASSERT_EQ(0, chown(path.c_str(), kUser, c.dirGroup));
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        const SScannedFile scanned = Id(rel + "/f");
        ASSERT_EQ(0, unlink(path.c_str()));
        q8::UniqueFd out;
        std::string why;
        const SHeldFile held{getpid(), self.get(), fd.get()};
        EXPECT_EQ(c.taken ? 0 : -1, OpenHeldFile(held, scanned, path.c_str(), out, why)) << c.what << ": " << why;
    }
}

}  // namespace
