#include "daemon/scan/share/file_remove.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class FileRemove : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/q8_file_remove.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
    }
    std::vector<ERemoveStep> Remove(const std::string& path, bool* pOk) {
        std::vector<ERemoveStep> steps;
        *pOk = RemoveFileClearingImmutable(path.c_str(), [&](ERemoveStep e) { steps.push_back(e); });
        return steps;
    }
    std::string m_dir;
};

TEST_F(FileRemove, PlainFileGoesAtOnce) {
    const std::string path = m_dir + "/a";
    std::ofstream(path) << "x";
    bool ok = false;
    EXPECT_EQ(Remove(path, &ok), std::vector<ERemoveStep>{ERemoveStep::kRemoved});
    EXPECT_TRUE(ok);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(FileRemove, SymlinkIsRemovedNotItsTarget) {
    const std::string target = m_dir + "/target";
    const std::string link = m_dir + "/link";
    std::ofstream(target) << "x";
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    bool ok = false;
    (void)Remove(link, &ok);
    EXPECT_TRUE(ok);
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
    EXPECT_TRUE(fs::exists(target));
}

TEST_F(FileRemove, MissingFileReportsEachStep) {
    bool ok = true;
    EXPECT_EQ(Remove(m_dir + "/none", &ok),
              (std::vector<ERemoveStep>{ERemoveStep::kRemoveFailed, ERemoveStep::kOpenFailed}));
    EXPECT_FALSE(ok);
}

// Needs root and a file system with inode flags (ext4, xfs, btrfs; not tmpfs).
TEST_F(FileRemove, ImmutableFileIsDeletedOnTheSecondTry) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    const std::string dir = std::string(Q8_BINARY_DIR) + "/q8_file_remove_immutable";
    fs::create_directories(dir);
    const std::string path = dir + "/immutable";
    std::ofstream(path) << "x";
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
    bool ok = false;
    EXPECT_EQ(Remove(path, &ok),
              (std::vector<ERemoveStep>{ERemoveStep::kRemoveFailed, ERemoveStep::kGetFlagsOk, ERemoveStep::kSetFlagsOk,
                                        ERemoveStep::kSecondRemoved}));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(fs::exists(path));
    fs::remove_all(dir);
}

}  // namespace
