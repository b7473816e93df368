#include "daemon/scan/share/scanned_file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace
