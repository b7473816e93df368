#include "common/safe_path_walk.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 65534;  // nobody

// A tree in a private folder below the system's temporary folder. The folder
// itself is root's and 0700, so links root makes directly in it are trusted;
// its parent (/tmp, 1777) is a real folder and only entered, never a link
// that would need vouching for. The world-writable case is built inside the
// tree (pub, 1777) so that the test writes nowhere else.
class SafePathWalk : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "links of other owners need root";
        std::string tmpl = (fs::temp_directory_path() / "q8walk-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_root = tmpl;
        // The walk must reach the test's own folder: a temporary folder named
        // through a user's link would make every case below meaningless.
        q8::UniqueFd fd;
        q8::SPathWalkStop stop;
        ASSERT_EQ(q8::EPathWalk::kOk, q8::OpenFolderRefusingUserLinks(m_root, fd, &stop)) << stop.Text();

        Dir("real/sub", 0755);
        File("real/file");
        Dir("trusted", 0755);
        Link("trusted/rel", "../real");
        Link("trusted/abs", m_root + "/real");
        Link("trusted/chain", "rel");
        Link("trusted/dotdot", "../real/sub/..");
        Dir("pub", 01777);
        Link("pub/l", m_root + "/real");
        Dir("grp", 0775);
        Link("grp/l", m_root + "/real");
        Link("trusted/byuser", m_root + "/real", kUser);
        Dir("userdir", 0755, kUser);
        Link("userdir/l", m_root + "/real");
        Link("trusted/toUserLink", "../userdir/l");
        Link("trusted/loopA", "loopB");
        Link("trusted/loopB", "loopA");
        Link("userlink", m_root + "/real", kUser);
        // Root's own folders below folders others can change.
        Dir("pub/in", 0755);
        Dir("grp/in", 0755);
        Dir("userdir/in", 0755);
        Dir("usersticky", 01777, kUser);
        Dir("usersticky/in", 0755);
        Dir("real/open", 0777);
        Dir("real/grpw", 0770);
        Dir("real/mine", 0700);
        Dir("real/theirs", 0700, kUser);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }
    void Dir(const std::string& rel, mode_t mode, uid_t uid = 0) {
        fs::create_directories(m_root + "/" + rel);
        ASSERT_EQ(0, chmod((m_root + "/" + rel).c_str(), mode));
        ASSERT_EQ(0, chown((m_root + "/" + rel).c_str(), uid, uid));
    }
    void File(const std::string& rel) { std::ofstream(m_root + "/" + rel) << "x"; }
    void Link(const std::string& rel, const std::string& target, uid_t uid = 0) {
        ASSERT_EQ(0, symlink(target.c_str(), (m_root + "/" + rel).c_str()));
        ASSERT_EQ(0, lchown((m_root + "/" + rel).c_str(), uid, uid));
    }
    ino_t Inode(const std::string& rel) {
        struct stat st {};
        EXPECT_EQ(0, stat((m_root + "/" + rel).c_str(), &st)) << rel;
        return st.st_ino;
    }
    std::string m_root;
};

TEST_F(SafePathWalk, LinkShapes) {
    using q8::EPathWalk;
    struct Case {
        const char* what;
        const char* rel;       // below the test folder
        EPathWalk expected;
        const char* reaches;   // for kOk: the real folder reached
    };
    const Case cases[] = {
        {"plain folders", "real/sub", EPathWalk::kOk, "real/sub"},
        {"relative link by root in a root folder", "trusted/rel/sub", EPathWalk::kOk, "real/sub"},
        {"absolute link by root in a root folder", "trusted/abs", EPathWalk::kOk, "real"},
        {"chain of root links", "trusted/chain/sub", EPathWalk::kOk, "real/sub"},
        {"link target with ..", "trusted/dotdot", EPathWalk::kOk, "real"},
        {".. in the path", "real/sub/../sub", EPathWalk::kOk, "real/sub"},
        {"root link in a world-writable sticky folder", "pub/l", EPathWalk::kUserLink, nullptr},
        {"root link in a group-writable folder", "grp/l", EPathWalk::kUserLink, nullptr},
        {"link owned by a user", "trusted/byuser", EPathWalk::kUserLink, nullptr},
        {"root link in a user's folder", "userdir/l", EPathWalk::kUserLink, nullptr},
        {"root link leading to a user's link", "trusted/toUserLink", EPathWalk::kUserLink, nullptr},
        {"user link as the last name", "userlink", EPathWalk::kUserLink, nullptr},
        {"missing name", "real/none/sub", EPathWalk::kMissing, nullptr},
        {"file on the way", "real/file/sub", EPathWalk::kNotFolder, nullptr},
        {"file as the folder", "real/file", EPathWalk::kNotFolder, nullptr},
        {"loop of root links", "trusted/loopA", EPathWalk::kTooManyLinks, nullptr},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        q8::SPathWalkStop stop;
        EXPECT_EQ(c.expected, q8::OpenFolderRefusingUserLinks(m_root + "/" + c.rel, fd, &stop))
            << c.what << ": " << stop.Text();
        EXPECT_EQ(c.expected == EPathWalk::kOk, fd.valid()) << c.what;
        if (c.reaches != nullptr && fd) {
            struct stat st {};
            ASSERT_EQ(0, fstat(fd.get(), &st));
            EXPECT_EQ(Inode(c.reaches), st.st_ino) << c.what;
        }
        if (c.expected == EPathWalk::kUserLink) {
            // The log names the link that stopped the walk.
            EXPECT_NE(std::string::npos, stop.Text().find(m_root)) << stop.Text();
        }
    }
}

TEST_F(SafePathWalk, ParentAndName) {
    using q8::EPathWalk;
    struct Case {
        std::string path;
        EPathWalk expected;
        const char* name;
        const char* parent;  // below the test folder; "" for "/"
    };
    const Case cases[] = {
        {m_root + "/real/file", EPathWalk::kOk, "file", "real"},
        {m_root + "/trusted/rel/file", EPathWalk::kOk, "file", "real"},
        {m_root + "/pub/l/file", EPathWalk::kUserLink, "", nullptr},
        {m_root + "/real/missing", EPathWalk::kOk, "missing", "real"},
        {"/etc", EPathWalk::kOk, "etc", ""},
        {"/", EPathWalk::kBadPath, "", nullptr},
        {m_root + "/real/", EPathWalk::kBadPath, "", nullptr},
        {m_root + "/real/..", EPathWalk::kBadPath, "", nullptr},
        {"", EPathWalk::kBadPath, "", nullptr},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        std::string name = "stale";
        EXPECT_EQ(c.expected, q8::OpenParentRefusingUserLinks(c.path, fd, name)) << c.path;
        EXPECT_EQ(c.name, name) << c.path;
        if (c.parent != nullptr && fd) {
            struct stat st {}, want {};
            ASSERT_EQ(0, fstat(fd.get(), &st));
            ASSERT_EQ(0, stat(*c.parent ? (m_root + "/" + c.parent).c_str() : "/", &want));
            EXPECT_EQ(want.st_ino, st.st_ino) << c.path;
        }
    }
}

// What a path leads to, followed through links root vouches for at its end
// too: the folder that holds it and its name, never a link; a user's link at
// the end or on the way stops the walk.
TEST_F(SafePathWalk, EntryAtTheEndOfTrustedLinks) {
    using q8::EPathWalk;
    Link("trusted/tofile", "../real/file");
    Link("trusted/tofileabs", m_root + "/real/file");
    Link("trusted/tochain", "tofile");
    Link("trusted/toUserLinkFile", "../userdir/lf");
    Link("userdir/lf", m_root + "/real/file");
    Link("filelink", m_root + "/real/file", kUser);
    struct Case {
        std::string rel;
        EPathWalk expected;
        const char* name;
        const char* parent;  // below the test folder
    };
    const Case cases[] = {
        {"real/file", EPathWalk::kOk, "file", "real"},
        {"real/sub", EPathWalk::kOk, "sub", "real"},
        {"trusted/tofile", EPathWalk::kOk, "file", "real"},
        {"trusted/tofileabs", EPathWalk::kOk, "file", "real"},
        {"trusted/tochain", EPathWalk::kOk, "file", "real"},
        {"trusted/rel", EPathWalk::kOk, "real", ""},
        {"real/missing", EPathWalk::kMissing, "", nullptr},
        {"filelink", EPathWalk::kUserLink, "", nullptr},
        {"userlink", EPathWalk::kUserLink, "", nullptr},
        {"trusted/toUserLinkFile", EPathWalk::kUserLink, "", nullptr},
        {"pub/l/file", EPathWalk::kUserLink, "", nullptr},
        {"trusted/loopA", EPathWalk::kTooManyLinks, "", nullptr},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        std::string name = "stale";
        q8::SPathWalkStop stop;
        EXPECT_EQ(c.expected, q8::ResolveEntryRefusingUserLinks(m_root + "/" + c.rel, fd, name, &stop))
            << c.rel << ": " << stop.Text();
        EXPECT_EQ(c.name, name) << c.rel;
        EXPECT_EQ(c.parent != nullptr, fd.valid()) << c.rel;
        if (c.parent != nullptr && fd) {
            struct stat st {}, want {};
            ASSERT_EQ(0, fstat(fd.get(), &st));
            ASSERT_EQ(0, stat(*c.parent ? (m_root + "/" + c.parent).c_str() : m_root.c_str(), &want));
            EXPECT_EQ(want.st_ino, st.st_ino) << c.rel;
        }
    }
}

// Whether every folder on the way keeps a user's entries where she put them:
// root's or hers, and open to no one else unless sticky; the first that does
// not is named. Links root vouches for are followed and their folders judged.
TEST_F(SafePathWalk, FoldersThatKeepAUsersEntries) {
    struct Case {
        std::string rel;
        uid_t uid;
        bool kept;
        const char* notKept;  // below the test folder: the first folder that does not
    };
    const Case cases[] = {
        {"real/sub", kUser, true, nullptr},
        {"real/sub", 0, true, nullptr},
        {"userdir/in", kUser, true, nullptr},
        {"userdir/in", 0, false, "userdir"},
        {"usersticky/in", 0, false, "usersticky"},
        {"usersticky/in", kUser, true, nullptr},
        {"pub/in", kUser, true, nullptr},
        {"grp/in", kUser, false, "grp"},
        {"real/open", kUser, false, "real/open"},
        {"real/theirs", 1234, false, "real/theirs"},
        {"trusted/rel/sub", kUser, true, nullptr},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        bool bKept = !c.kept;
        q8::SPathWalkStop stop, notKept;
        ASSERT_EQ(q8::EPathWalk::kOk, q8::OpenFolderNotingKeeper(c.uid, m_root + "/" + c.rel, fd, bKept, &stop, &notKept))
            << c.rel << ": " << stop.Text();
        EXPECT_EQ(c.kept, bKept) << c.rel << " for " << c.uid;
        if (c.notKept != nullptr) { EXPECT_EQ(m_root + "/" + c.notKept, notKept.strAt) << c.rel; }
    }
}

// A path longer than a system call takes whole is walked only when the
// caller allows it, and then reaches the very file, link checks and all.
TEST_F(SafePathWalk, PathLongerThanAPageOnlyWithALongerBound) {
    using q8::EPathWalk;
    const std::string name(200, 'd');
    // Removed from the bottom up through the folders' descriptors: no path
    // names the deep end whole, so the fixture's own removal could not.
    struct Chain {
        std::vector<q8::UniqueFd> levels;
        std::string name;
        ~Chain() {
            if (levels.empty()) return;
            (void)unlinkat(levels.back().get(), "prog", 0);
            (void)unlinkat(levels.back().get(), "up", 0);
            for (size_t i = levels.size() - 1; i > 0; --i)
                (void)unlinkat(levels[i - 1].get(), name.c_str(), AT_REMOVEDIR);
        }
    } chain;
    chain.name = name;
    chain.levels.emplace_back(open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(chain.levels.back().valid());
    std::string path = m_root;
    while (path.size() <= q8::SAFE_WALK_PATH_MAX + 300) {
        ASSERT_EQ(0, mkdirat(chain.levels.back().get(), name.c_str(), 0755));
        q8::UniqueFd next(openat(chain.levels.back().get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(next.valid());
        chain.levels.push_back(std::move(next));
        path += "/" + name;
    }
    const int nDeep = chain.levels.back().get();
    q8::UniqueFd file(openat(nDeep, "prog", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
    ASSERT_TRUE(file.valid());
    struct stat want {};
    ASSERT_EQ(0, fstat(file.get(), &want));
    // A user's link deep down stops the long walk as it stops a short one.
    ASSERT_EQ(0, symlinkat(m_root.c_str(), nDeep, "up"));
    ASSERT_EQ(0, fchownat(nDeep, "up", kUser, kUser, AT_SYMLINK_NOFOLLOW));
    const size_t nLong = 2 * path.size();
    struct Case {
        const char* what;
        std::string path;
        size_t nMax;
        EPathWalk expected;
    };
    const Case cases[] = {
        {"default bound", path + "/prog", q8::SAFE_WALK_PATH_MAX, EPathWalk::kBadPath},
        {"longer bound", path + "/prog", nLong, EPathWalk::kOk},
        {"bound one short of the folder", path + "/prog", path.size() - 1, EPathWalk::kBadPath},
        {"bound just the folder", path + "/prog", path.size(), EPathWalk::kOk},
        {"user link deep down", path + "/up/real/file", nLong, EPathWalk::kUserLink},
    };
    for (const Case& c : cases) {
        q8::UniqueFd dir;
        std::string leaf;
        EXPECT_EQ(c.expected, q8::OpenParentRefusingUserLinks(c.path, dir, leaf, nullptr, nullptr, c.nMax)) << c.what;
        if (c.expected != EPathWalk::kOk) continue;
        struct stat st {};
        ASSERT_EQ(0, fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW)) << c.what;
        EXPECT_EQ(want.st_ino, st.st_ino) << c.what;
        EXPECT_EQ(want.st_dev, st.st_dev) << c.what;
    }
}

// A relative path starts at the working folder itself: the folder the
// process is in, whatever its name leads to meanwhile.
TEST_F(SafePathWalk, RelativePathsStartAtTheWorkingFolder) {
    q8::UniqueFd saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(saved.valid());
    ASSERT_EQ(0, chdir(m_root.c_str()));
    q8::UniqueFd parent, folder, refused;
    std::string name;
    const q8::EPathWalk eParent = q8::OpenParentRefusingUserLinks("trusted/rel/file", parent, name);
    const q8::EPathWalk eBare = q8::OpenParentRefusingUserLinks("file", folder, name);
    const q8::EPathWalk eRefused = q8::OpenFolderRefusingUserLinks("pub/l", refused);
    ASSERT_EQ(0, fchdir(saved.get()));
    EXPECT_EQ(q8::EPathWalk::kOk, eParent);
    EXPECT_EQ(q8::EPathWalk::kOk, eBare);
    EXPECT_EQ("file", name);
    EXPECT_EQ(q8::EPathWalk::kUserLink, eRefused);
    struct stat st {};
    ASSERT_EQ(0, fstat(parent.get(), &st));
    EXPECT_EQ(Inode("real"), st.st_ino);
    ASSERT_EQ(0, fstat(folder.get(), &st));
    EXPECT_EQ(Inode("."), st.st_ino);
}

// Whether anybody but root could have changed a folder on the way. Walked
// from the test's own folder (root's, 0700) as the working folder, so that
// where the system keeps its temporary folders does not matter.
TEST_F(SafePathWalk, RootOnlyChainOfFolders) {
    struct Case {
        const char* what;
        const char* path;  // relative to the test folder
        bool rootOnly;
    };
    const Case cases[] = {
        {"the working folder itself", "file", true},
        {"root's 0755 folders", "real/sub/file", true},
        {"through a link root vouches for", "trusted/rel/sub/file", true},
        {"a sticky world-writable folder", "pub/file", false},
        {"root's folder in a sticky world-writable folder", "pub/in/file", false},
        {"root's folder in a group-writable folder", "grp/in/file", false},
        {"root's folder in a user's folder", "userdir/in/file", false},
        {"back out of root's folders into a user's", "real/../userdir/in/file", false},
    };
    q8::UniqueFd saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(saved.valid());
    ASSERT_EQ(0, chdir(m_root.c_str()));
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        std::string name;
        bool rootOnly = !c.rootOnly;
        EXPECT_EQ(q8::EPathWalk::kOk, q8::OpenParentRefusingUserLinks(c.path, fd, name, nullptr, &rootOnly))
            << c.what;
        EXPECT_EQ(c.rootOnly, rootOnly) << c.what;
    }
    // A walk that does not reach its folder never says root-only.
    q8::UniqueFd fd;
    std::string name;
    bool rootOnly = true;
    EXPECT_EQ(q8::EPathWalk::kMissing, q8::OpenParentRefusingUserLinks("real/none/file", fd, name, nullptr, &rootOnly));
    EXPECT_FALSE(rootOnly);
    ASSERT_EQ(0, fchdir(saved.get()));
}

TEST_F(SafePathWalk, TrustRule) {
    struct Case {
        const char* dir;
        const char* name;
        bool trusted;
    };
    const Case cases[] = {
        {"trusted", "rel", true},    {"pub", "l", false},     {"grp", "l", false},
        {"trusted", "byuser", false}, {"userdir", "l", false}, {"real", "file", false},  // not a link
        {"trusted", "none", false},
    };
    for (const Case& c : cases) {
        q8::UniqueFd dir(open((m_root + "/" + c.dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir.valid()) << c.dir;
        EXPECT_EQ(c.trusted, q8::IsLinkTrusted(dir.get(), c.name)) << c.dir << "/" << c.name;
    }
}

// A folder root keeps its own files in: refused when it, or any folder on
// the way, lets someone else change what the path leads to. Sticky folders
// on the way are fine as long as root's folder is the one in them.
TEST_F(SafePathWalk, PrivateFolderAndTheFoldersOnItsWay) {
    // The test folder itself is reached that way (root's 0700, in the
    // system's sticky temporary folder): every case below starts there.
    {
        q8::UniqueFd fd;
        q8::SPathWalkStop stop;
        ASSERT_EQ(q8::EPathWalk::kOk, q8::OpenPrivateFolder(m_root, fd, &stop))
            << "the temporary folder lies below a folder others can change: " << stop.Text();
    }
    struct Case {
        const char* what;
        const char* path;     // relative to the test folder
        q8::EPathWalk result;
        const char* stopsAt;  // the folder refused, relative to the test folder
    };
    const Case cases[] = {
        {"root's 0700 folder", "real/mine", q8::EPathWalk::kOk, ""},
        {"root's 0755 folders", "real/sub", q8::EPathWalk::kOk, ""},
        {"through a link root vouches for", "trusted/rel/mine", q8::EPathWalk::kOk, ""},
        {"root's folder in root's sticky world-writable folder", "pub/in", q8::EPathWalk::kOk, ""},
        {"a sticky world-writable folder itself", "pub", q8::EPathWalk::kNotPrivate, "pub"},
        {"a world-writable folder", "real/open", q8::EPathWalk::kNotPrivate, "real/open"},
        {"a group-writable folder", "real/grpw", q8::EPathWalk::kNotPrivate, "real/grpw"},
        {"a user's 0700 folder", "real/theirs", q8::EPathWalk::kNotPrivate, "real/theirs"},
        {"root's folder in a user's folder", "userdir/in", q8::EPathWalk::kNotPrivate, "userdir"},
        {"root's folder in a user's sticky folder", "usersticky/in", q8::EPathWalk::kNotPrivate, "usersticky"},
        {"root's folder in a group-writable folder", "grp/in", q8::EPathWalk::kNotPrivate, "grp"},
        {"through a user's link", "userlink/mine", q8::EPathWalk::kUserLink, "userlink"},
        {"a missing folder", "real/none", q8::EPathWalk::kMissing, "real/none"},
    };
    for (const Case& c : cases) {
        q8::UniqueFd fd;
        q8::SPathWalkStop stop;
        EXPECT_EQ(c.result, q8::OpenPrivateFolder(m_root + "/" + c.path, fd, &stop)) << c.what << ": " << stop.Text();
        EXPECT_EQ(c.result == q8::EPathWalk::kOk, fd.valid()) << c.what;
        if (c.result == q8::EPathWalk::kOk) {
            struct stat st {};
            ASSERT_EQ(0, fstat(fd.get(), &st)) << c.what;
            EXPECT_EQ(Inode(c.path), st.st_ino) << c.what;
        } else {
            EXPECT_EQ(m_root + "/" + c.stopsAt, stop.strAt) << c.what;
        }
    }
    // Only an absolute path: a relative one would leave the folders above
    // the working folder unchecked.
    q8::UniqueFd saved(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(0, chdir(m_root.c_str()));
    q8::UniqueFd fd;
    EXPECT_EQ(q8::EPathWalk::kBadPath, q8::OpenPrivateFolder("real/mine", fd));
    ASSERT_EQ(0, fchdir(saved.get()));
}

// "/proc/self/fd/N" names the folder open as N: the walk goes to that folder
// itself, not along the path its link shows, so renaming the folder and
// putting a user's link at its old name changes nothing the walk reaches.
TEST_F(SafePathWalk, ProcSelfFdLeadsToTheOpenFolderItself) {
    q8::UniqueFd held(open((m_root + "/real").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const ino_t sub = Inode("real/sub");
    ASSERT_EQ(0, rename((m_root + "/real").c_str(), (m_root + "/moved").c_str()));
    Link("real", m_root + "/userdir", kUser);
    const std::string self = "/proc/self/fd/" + std::to_string(held.get());
    q8::UniqueFd fd;
    q8::SPathWalkStop stop;
    bool bRootOnly = false;
    ASSERT_EQ(q8::EPathWalk::kOk, q8::OpenFolderRefusingUserLinks(self + "/sub", fd, &stop, &bRootOnly)) << stop.Text();
    struct stat st {};
    ASSERT_EQ(0, fstat(fd.get(), &st));
    EXPECT_EQ(sub, st.st_ino);
    // The same path by name stops at her link.
    EXPECT_EQ(q8::EPathWalk::kUserLink, q8::OpenFolderRefusingUserLinks(m_root + "/real/sub", fd, &stop));
    // A link of the kernel's for another user's process is not followed.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgid(kUser) != 0 || setuid(kUser) != 0) _exit(1);
        pause();
        _exit(0);
    }
    std::string cwd = "/proc/" + std::to_string(child) + "/cwd";
    for (int i = 0; i < 200; ++i) {
        struct stat link {};
        if (lstat(cwd.c_str(), &link) == 0 && link.st_uid == kUser) break;
        usleep(10000);
    }
    EXPECT_NE(q8::EPathWalk::kOk, q8::OpenFolderRefusingUserLinks(cwd, fd, &stop));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

}  // namespace
