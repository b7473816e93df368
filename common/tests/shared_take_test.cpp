/*
 * Tests, run as root, how a folder opened with q8::CSharedFolder hands out its entries and how
 * q8::CopyTakenFile copies a taken file. Each test builds its own folders under a fresh base made
 * in SetUp, with chosen owners and modes. Populate fills a folder with one entry of each kind. The
 * test then opens the folder and asks for each entry by name, comparing the ETakeEntry result with
 * the bytes read or with a piece of the reason string. Whether the base itself counts as root's
 * alone is learned once in SetUp, and that decides which cases can run.
 */
#include "common/shared_take.h"
#include "common/tests/reachable_dir.h"
#include "common/tests/sparse_files.h"
#include "common/tests/tmpfs_child.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The uid given to user-owned entries; reason texts below spell it out ("of uid 65534"), so
// changing it means changing them too.
constexpr uid_t kUser = 65534;

// Reads at an offset equal to the bytes gathered so far, so the descriptor's own position is
// neither used nor moved; stops at end of file (0) or at the first error (-1), returning what it
// has.
std::string ReadFd(int fd) {
    std::string s;
    char buf[4096];
    for (ssize_t n; (n = pread(fd, buf, sizeof buf, static_cast<off_t>(s.size()))) > 0;) s.append(buf, n);
    return s;
}

// An unopenable path yields an empty string, which no taken entry's expected text equals.
std::string ReadPath(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Sets both uid and gid to owner, then the mode; an ASSERT failing here only returns from this
// helper, so the calling test goes on with the failure recorded.
void WriteFile(const std::string& path, const std::string& data, uid_t owner, mode_t mode) {
    std::ofstream(path, std::ios::binary) << data;
    ASSERT_EQ(0, chown(path.c_str(), owner, owner)) << path;
    ASSERT_EQ(0, chmod(path.c_str(), mode)) << path;
}

// Folders of each kind, made by root in a fresh folder under a base everyone
// passes through.
class SharedTake : public ::testing::Test {
protected:
    // Only root can chown entries to other owners, so the whole fixture skips otherwise; the base
    // is made 0755 so kUser can pass through it.
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "entries of other owners need root";
        m_root = q8test::MakeReachableTempDir("q8take");
        ASSERT_FALSE(m_root.empty());
        ASSERT_EQ(0, chmod(m_root.c_str(), 0755));
        std::string why;
        // Taken before any entries exist and kept for the root's-alone cases; the reason is not
        // used.
        m_bBaseRootsAlone = q8::IsRootsAloneFolder(m_root, why);
        // Root's files elsewhere, for links and second names to point at.
        ASSERT_EQ(0, mkdir((m_root + "/private").c_str(), 0700));
        // The target of every link.log that Populate makes.
        WriteFile(m_root + "/private/secret", "root only\n", 0, 0600);
    }
    void TearDown() override {
        std::error_code ec;
        if (!m_root.empty()) fs::remove_all(m_root, ec);
    }

    // Created 0700 and changed to its owner and mode afterwards; EXPECT rather than ASSERT lets it
    // still return the path after a failure.
    std::string MakeFolder(const std::string& name, uid_t owner, mode_t mode) {
        const std::string dir = m_root + "/" + name;
        EXPECT_EQ(0, mkdir(dir.c_str(), 0700));
        EXPECT_EQ(0, chown(dir.c_str(), owner, owner));
        EXPECT_EQ(0, chmod(dir.c_str(), mode));
        return dir;
    }

    // Every kind of entry a folder can hold, each under its own name.
    void Populate(const std::string& dir) {
        WriteFile(dir + "/root.log", "root's log\n", 0, 0600);
        WriteFile(dir + "/user.log", "a user's log\n", kUser, 0644);
        // A root-only file of its own, so that the second name is its only other one.
        const std::string secret = m_root + "/private/" + fs::path(dir).filename().string();
        WriteFile(secret, "root only\n", 0, 0600);
        ASSERT_EQ(0, link(secret.c_str(), (dir + "/hard.log").c_str()));
        ASSERT_EQ(0, symlink((m_root + "/private/secret").c_str(), (dir + "/link.log").c_str()));
        // lchown changes the link itself, not private/secret, so the reason reports uid 65534 for
        // the link.
        ASSERT_EQ(0, lchown((dir + "/link.log").c_str(), kUser, kUser));
        // A folder with a file inside, so refusal comes from its type, not from it being empty.
        ASSERT_EQ(0, mkdir((dir + "/folder.log").c_str(), 0700));
        WriteFile(dir + "/folder.log/inner", "inside\n", 0, 0600);
        ASSERT_EQ(0, mkfifo((dir + "/fifo.log").c_str(), 0600));
    }

    std::string m_root;
    bool m_bBaseRootsAlone = false;
};

TEST_F(SharedTake, EntriesTakenByFolderKind) {
    struct Expect {
        const char* name;
        q8::ETakeEntry result;
        const char* text;  // the data read, or a piece of the reason
    };
    // In a folder others can change, only a regular file of uid 0 with one name is taken. For
    // kMissing the text is empty, and find("") always returns 0, so only the result is really
    // checked.
    const std::vector<Expect> shared = {
        {"root.log", q8::ETakeEntry::kTaken, "root's log\n"},
        {"user.log", q8::ETakeEntry::kRefused, "a regular file of uid 65534"},
        {"hard.log", q8::ETakeEntry::kRefused, "a regular file of uid 0 with 2 names"},
        {"link.log", q8::ETakeEntry::kRefused, "a symbolic link of uid 65534"},
        {"folder.log", q8::ETakeEntry::kRefused, "a folder of uid 0"},
        {"fifo.log", q8::ETakeEntry::kRefused, "a FIFO of uid 0"},
        {"none.log", q8::ETakeEntry::kMissing, ""},
    };
    // In a folder only root can change, whatever root put there is root's
    // choice: files of any owner and any count of names; still never a link,
    // a folder or a FIFO.
    const std::vector<Expect> alone = {
        {"root.log", q8::ETakeEntry::kTaken, "root's log\n"},
        {"user.log", q8::ETakeEntry::kTaken, "a user's log\n"},
        {"hard.log", q8::ETakeEntry::kTaken, "root only\n"},
        {"link.log", q8::ETakeEntry::kRefused, "a symbolic link of uid 65534"},
        {"folder.log", q8::ETakeEntry::kRefused, "a folder of uid 0"},
        {"fifo.log", q8::ETakeEntry::kRefused, "a FIFO of uid 0"},
        {"none.log", q8::ETakeEntry::kMissing, ""},
    };
    // bAlone is both what IsRootsAlone must report and which table applies.
    struct Folder {
        const char* what;
        uid_t owner;
        mode_t mode;
        bool bAlone;
    };
    // The first four can be changed by someone other than root: the sticky and world-writable
    // folders, the group-writable one, and a folder kUser owns.
    for (const Folder& f : {Folder{"root's, sticky and open to all", 0, 01777, false},
                            Folder{"root's, open to all", 0, 0777, false},
                            Folder{"root's, open to its group", 0, 0775, false},
                            Folder{"a user's, closed to others", kUser, 0755, false},
                            Folder{"root's alone", 0, 0755, true}}) {
        SCOPED_TRACE(f.what);
        // A folder can be root's alone only if the base above it is, so this case is skipped with
        // a note rather than failed.
        if (f.bAlone && !m_bBaseRootsAlone) {
            std::cout << "skipped " << f.what << ": the test's base folder " << m_root << " is not root's alone\n";
            continue;
        }
        // The name is built from the decimal mode and owner, e.g. 01777 by root gives "f1023-0"
        // and 0755 by kUser gives "f493-65534", so each case gets its own folder.
        const std::string dir = MakeFolder(std::string("f") + std::to_string(f.mode) + "-" + std::to_string(f.owner),
                                           f.owner, f.mode);
        Populate(dir);
        q8::CSharedFolder folder;
        std::string why;
        ASSERT_EQ(0, folder.Open(dir, why)) << why;
        EXPECT_EQ(f.bAlone, folder.IsRootsAlone());
        for (const Expect& e : f.bAlone ? alone : shared) {
            SCOPED_TRACE(e.name);
            q8::UniqueFd fd;
            struct stat st {};
            // Cleared for each entry, since a reason left from an earlier entry could hold the
            // text searched for.
            why.clear();
            const q8::ETakeEntry r = folder.OpenEntry(e.name, fd, st, why);
            EXPECT_EQ(e.result, r) << why;
            // A taken entry must come with a descriptor and its exact bytes; any other result must
            // leave fd empty and explain itself.
            if (r == q8::ETakeEntry::kTaken) {
                ASSERT_TRUE(fd);
                EXPECT_EQ(e.text, ReadFd(fd.get()));
            } else {
                EXPECT_FALSE(fd);
                EXPECT_NE(std::string::npos, why.find(e.text)) << why;
            }
        }
    }
}

// Each name would reach something other than a plain entry of this folder; outside.log exists one
// level up, so "../outside.log" names a real file.
TEST_F(SharedTake, NamesThatLeaveTheFolderAreRefused) {
    const std::string dir = MakeFolder("names", 0, 01777);
    WriteFile(m_root + "/outside.log", "outside\n", 0, 0600);
    q8::CSharedFolder folder;
    std::string why;
    ASSERT_EQ(0, folder.Open(dir, why)) << why;
    for (const char* name : {"", ".", "..", "../outside.log", "sub/x"}) {
        q8::UniqueFd fd;
        struct stat st {};
        // The result and the empty descriptor are checked, not the reason, which is reused across
        // names.
        EXPECT_EQ(q8::ETakeEntry::kRefused, folder.OpenEntry(name, fd, st, why)) << name;
        EXPECT_FALSE(fd) << name;
    }
}

// Open reports an errno value: ELOOP for a kUser-owned link used as the folder or on the way to
// it, ENOENT for a missing path and ENOTDIR for a file. Each failure must leave a reason and Fd()
// at -1.
TEST_F(SharedTake, FolderReachedOnlyWithoutAUsersLink) {
    const std::string user = MakeFolder("user", kUser, 0755);
    const std::string target = MakeFolder("target", 0, 0755);
    WriteFile(target + "/root.log", "root's\n", 0, 0600);
    // A user's link as the folder itself, and as a folder on the way.
    ASSERT_EQ(0, symlink(target.c_str(), (m_root + "/as-folder").c_str()));
    ASSERT_EQ(0, lchown((m_root + "/as-folder").c_str(), kUser, kUser));
    // user/up points back at the base, so user/up/target reaches the real target folder only
    // through a link kUser owns.
    ASSERT_EQ(0, symlink(m_root.c_str(), (user + "/up").c_str()));
    ASSERT_EQ(0, lchown((user + "/up").c_str(), kUser, kUser));
    struct Case {
        std::string path;
        int err;
    };
    for (const Case& c : {Case{m_root + "/as-folder", ELOOP}, Case{user + "/up/target", ELOOP},
                          Case{m_root + "/missing", ENOENT}, Case{target + "/root.log", ENOTDIR}}) {
        q8::CSharedFolder folder;
        std::string why;
        EXPECT_EQ(c.err, folder.Open(c.path, why)) << c.path;
        EXPECT_FALSE(why.empty()) << c.path;
        EXPECT_EQ(-1, folder.Fd()) << c.path;
    }
}

// plain (0755) and closed (0700) root folders count; a missing path, the sticky and world-writable
// folders and kUser's folder do not.
TEST_F(SharedTake, RootsAloneNeedsEveryFolderOnTheWay) {
    if (!m_bBaseRootsAlone) GTEST_SKIP() << "the test's base folder " << m_root << " is not root's alone";
    const std::string user = MakeFolder("user", kUser, 0755);
    const std::string open = MakeFolder("open", 0, 0777);
    const std::string sticky = MakeFolder("sticky", 0, 01777);
    struct Case {
        std::string path;
        bool bAlone;
    };
    std::vector<Case> cases = {{MakeFolder("plain", 0, 0755), true}, {MakeFolder("closed", 0, 0700), true},
                               {m_root + "/missing", false}, {sticky, false}, {open, false}, {user, false}};
    // Each child is root's own 0755 folder, so only its parent decides whether it counts.
    for (const auto& [parent, mode] : {std::pair{user, 0755}, std::pair{open, 0755}, std::pair{sticky, 0755}}) {
        const std::string child = parent + "/child";
        ASSERT_EQ(0, mkdir(child.c_str(), static_cast<mode_t>(mode)));
        // The user owns or may rename entries of the folder above (not in the
        // sticky one, whose root entries stay where they are).
        cases.push_back({child, parent == sticky});
    }
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(c.bAlone, q8::IsRootsAloneFolder(c.path, why)) << c.path << ": " << why;
        // A reason is required only for a refusal.
        if (!c.bAlone) {
            EXPECT_FALSE(why.empty()) << c.path;
        }
    }
}

// q8md*.log must match names with '-' and '_' after the prefix, but not the dot-file, q8mdd.txt,
// q8init2.log or xq8md.log. The result must be in byte order ('-' before '_'), whatever order the
// folder gives.
TEST_F(SharedTake, ListMatchesLikeTheShell) {
    const std::string dir = MakeFolder("list", 0, 01777);
    for (const char* name : {"q8md_b.log", "q8md-a.log", ".q8md_hidden.log", "q8mdd.txt", "q8init2.log", "xq8md.log"})
        WriteFile(dir + "/" + name, "x", 0, 0600);
    ASSERT_EQ(0, mkdir((dir + "/q8md_dir.log").c_str(), 0700));
    q8::CSharedFolder folder;
    std::string why;
    ASSERT_EQ(0, folder.Open(dir, why)) << why;
    std::vector<std::string> names;
    ASSERT_TRUE(folder.List("q8md*.log", names));
    // Folders are listed too: taking is decided entry by entry.
    EXPECT_EQ((std::vector<std::string>{"q8md-a.log", "q8md_b.log", "q8md_dir.log"}), names);
    // names still holds three entries from the call above, so an empty result shows List replaces
    // the vector rather than adding to it.
    ASSERT_TRUE(folder.List("nothing*", names));
    EXPECT_TRUE(names.empty());
}

// Copies of sparse and plain files: the same bytes, holes kept, and the
// copy made only anew.
class CopyTaken : public SharedTake {
protected:
    // Opens the source read-only and the destination as a folder descriptor, then returns
    // CopyTakenFile's result (0, or an errno value such as EEXIST or ENOSPC); -1 only when this
    // setup fails.
    int Copy(const std::string& src, const std::string& destDir, const std::string& name, uint64_t& bytes) {
        q8::UniqueFd fd(open(src.c_str(), O_RDONLY | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0) return -1;
        q8::UniqueFd dir(open(destDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir) return -1;
        return q8::CopyTakenFile(fd.get(), st, dir.get(), name, bytes);
    }
};

TEST_F(CopyTaken, SparseShapesKeepTheirBytesAndHoles) {
    const std::string src = MakeFolder("src", 0, 0700), dst = MakeFolder("dst", 0, 0700);
    // Probed on the destination; allocation limits are checked only where holes survive.
    const bool bHoles = q8test::KeepsHoles(dst);
    for (const q8test::SSparseShape& shape : q8test::SparseShapes()) {
        SCOPED_TRACE(shape.what);
        // The file is named by the shape's index in the table, e.g. "3" for "hole at the end".
        const std::string from = src + "/" + std::to_string(&shape - &q8test::SparseShapes()[0]);
        ASSERT_TRUE(q8test::WriteSparse(from, shape));
        // 0640 differs from WriteSparse's 0644, so a copied mode can be told apart from a default
        // one.
        ASSERT_EQ(0, chmod(from.c_str(), 0640));
        const std::string name = fs::path(from).filename().string();
        uint64_t bytes = 0;
        ASSERT_EQ(0, Copy(from, dst, name, bytes));
        const std::string to = dst + "/" + name;
        EXPECT_EQ(q8test::Contents(shape), ReadPath(to));
        struct stat a {}, b {};
        ASSERT_EQ(0, stat(from.c_str(), &a));
        ASSERT_EQ(0, stat(to.c_str(), &b));
        EXPECT_EQ(0640u, b.st_mode & 07777);
        EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
        EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
        if (bHoles) {
            // No more room than the source's data in whole blocks, rounded up.
            EXPECT_LE(q8test::Allocated(to), q8test::Allocated(from) + 64 * 1024);
            // bytes must not exceed what the source really allocates; for "all hole" that may be
            // 0, so holes must not be counted as data.
            EXPECT_LE(bytes, q8test::Allocated(from));
        }
    }
}

// A 4 GiB file (4ull << 30) holding only "tail\n" at size - 5. The copy must keep the full size,
// allocate under 1 MiB, report at most 64 KiB, and read back the tail.
TEST_F(CopyTaken, HugeHoleCostsNothing) {
    const std::string src = MakeFolder("src", 0, 0700), dst = MakeFolder("dst", 0, 0700);
    if (!q8test::KeepsHoles(src) || !q8test::KeepsHoles(dst)) GTEST_SKIP() << "no holes here";
    const uint64_t size = 4ull << 30;
    ASSERT_TRUE(q8test::WriteSparse(src + "/big", {"4 GiB hole", size, {{size - 5, "tail\n"}}}));
    uint64_t bytes = 0;
    ASSERT_EQ(0, Copy(src + "/big", dst, "big", bytes));
    struct stat st {};
    ASSERT_EQ(0, stat((dst + "/big").c_str(), &st));
    EXPECT_EQ(static_cast<off_t>(size), st.st_size);
    EXPECT_LT(q8test::Allocated(dst + "/big"), q8test::kMiB);
    EXPECT_LE(bytes, 64u * 1024);
    q8::UniqueFd fd(open((dst + "/big").c_str(), O_RDONLY | O_CLOEXEC));
    char tail[5] = {};
    ASSERT_EQ(5, pread(fd.get(), tail, 5, static_cast<off_t>(size - 5)));
    EXPECT_EQ(std::string("tail\n"), std::string(tail, 5));
}

// The destination is world-writable, and each name is already taken: by a kUser file, by a link to
// root's file, and by a link to nothing. Each copy must give EEXIST without writing through the
// name, so the file and the target stay unchanged and the absent target is never created.
TEST_F(CopyTaken, MadeOnlyAnew) {
    const std::string src = MakeFolder("src", 0, 0700), dst = MakeFolder("dst", 0, 0777);
    WriteFile(src + "/f", "new data\n", 0, 0600);
    WriteFile(dst + "/existing", "kept\n", kUser, 0644);
    WriteFile(m_root + "/private/target", "root's target\n", 0, 0600);
    ASSERT_EQ(0, symlink((m_root + "/private/target").c_str(), (dst + "/link").c_str()));
    ASSERT_EQ(0, symlink((m_root + "/private/absent").c_str(), (dst + "/dangling").c_str()));
    for (const char* name : {"existing", "link", "dangling"}) {
        uint64_t bytes = 0;
        EXPECT_EQ(EEXIST, Copy(src + "/f", dst, name, bytes)) << name;
    }
    EXPECT_EQ("kept\n", ReadPath(dst + "/existing"));
    EXPECT_EQ("root's target\n", ReadPath(m_root + "/private/target"));
    EXPECT_FALSE(fs::exists(m_root + "/private/absent"));
}

TEST_F(CopyTaken, NoRoomLeavesNoPartialCopy) {
    const std::string src = MakeFolder("src", 0, 0700), dst = MakeFolder("dst", 0, 0700);
    // More data than a small file system holds once its reserve is kept.
    const std::string data = q8test::Varied(static_cast<size_t>(20 * q8test::kMiB));
    WriteFile(src + "/f", data, 0, 0600);
    // The lambda runs in the forked child, inside the private tmpfs; its result becomes the exit
    // status, 0 only for ENOSPC with no file left behind.
    const int rc = q8test::InSmallTmpfs(dst, 24 * q8test::kMiB, [&] {
        uint64_t bytes = 0;
        const int err = Copy(src + "/f", dst, "f", bytes);
        return err == ENOSPC && !fs::exists(dst + "/f") ? 0 : 1;
    });
    // kNoTmpfs means the child could not mount, not that the copy failed.
    if (rc == q8test::kNoTmpfs) GTEST_SKIP() << "no private tmpfs here";
    EXPECT_EQ(0, rc);
}

}  // namespace
