#include "platform/dovrin/update_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/dovrin/tests/dovrin_test_support.h"

using namespace dovrin;
using namespace dovrin_test;

namespace {

struct SFile {
    std::string content;
    mode_t mode;
    uid_t owner;
};

const std::vector<std::string> kFiles = {"conf/q8mdd.conf", "lib/libnew.so", "system/oxa/oxa_mmgr.so"};

void ExpectFile(const std::string& path, const SFile& want) {
    EXPECT_EQ(ReadFile(path), want.content) << path;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 07777, want.mode) << path;
    EXPECT_EQ(st.st_uid, want.owner) << path;
}

// An install tree with two files an update replaces and one it leaves alone,
// and the update.
class UpdateInstall : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(dir / "install/system/oxa/oxa_mmgr.so", "old module", 0755);
        WriteFile(dir / "install/conf/q8mdd.conf", "old conf", 0640, Root() ? kNobody : 0);
        WriteFile(dir / "install/bin/q8scan", "scanner", 0755);
        WriteFile(dir / "stage/system/oxa/oxa_mmgr.so", "new module", 0755);
        WriteFile(dir / "stage/conf/q8mdd.conf", "new conf", 0644);
        WriteFile(dir / "stage/lib/libnew.so", "new library", 0755);
    }

    CTempDir dir;
    CUpdateInstall install{dir / "stage", dir / "install", dir / "backup"};
    std::string why;
};

void ExpectOldTree(const CTempDir& dir) {
    ExpectFile(dir / "install/system/oxa/oxa_mmgr.so", {"old module", 0755, 0});
    ExpectFile(dir / "install/conf/q8mdd.conf", {"old conf", 0640, Root() ? kNobody : 0});
    ExpectFile(dir / "install/bin/q8scan", {"scanner", 0755, 0});
    EXPECT_FALSE(fs::exists(dir / "install/lib/libnew.so"));
}

TEST_F(UpdateInstall, AnUpdateGoesInWholeAndComesOutWhole) {
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    EXPECT_EQ(install.Installed(), kFiles);
    ExpectFile(dir / "install/system/oxa/oxa_mmgr.so", {"new module", 0755, 0});
    ExpectFile(dir / "install/conf/q8mdd.conf", {"new conf", 0644, 0});
    ExpectFile(dir / "install/lib/libnew.so", {"new library", 0755, 0});
    // Until the update holds, what it replaced is kept.
    EXPECT_EQ(ReadFile(dir / "backup/system/oxa/oxa_mmgr.so"), "old module");

    ASSERT_TRUE(install.Restore(why)) << why;
    ExpectOldTree(dir);
    EXPECT_FALSE(fs::exists(dir / "backup"));
}

TEST_F(UpdateInstall, AFileThatCannotGoInTakesBackWhatWentInBeforeIt) {
    // The last target is a folder: no file replaces it.
    fs::remove(dir / "install/system/oxa/oxa_mmgr.so");
    ASSERT_TRUE(fs::create_directory(dir / "install/system/oxa/oxa_mmgr.so"));
    EXPECT_FALSE(install.Apply(kFiles, why));
    EXPECT_NE(why.find("oxa_mmgr.so is not a regular file"), std::string::npos) << why;
    EXPECT_EQ(ReadFile(dir / "install/conf/q8mdd.conf"), "new conf");
    ASSERT_TRUE(install.Restore(why)) << why;
    EXPECT_EQ(ReadFile(dir / "install/conf/q8mdd.conf"), "old conf");
    EXPECT_FALSE(fs::exists(dir / "install/lib/libnew.so"));
    EXPECT_TRUE(fs::is_directory(dir / "install/system/oxa/oxa_mmgr.so"));
}

TEST_F(UpdateInstall, AStagedFileRootDoesNotVouchForNeverGoesIn) {
    if (!Root()) GTEST_SKIP() << "files of other owners need root";
    ASSERT_EQ(::chown((dir / "stage/lib/libnew.so").c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(install.Apply(kFiles, why));
    EXPECT_NE(why.find("lib/libnew.so is owned by uid 65534, not root"), std::string::npos) << why;
    ASSERT_TRUE(install.Restore(why)) << why;
    ExpectOldTree(dir);
}

TEST_F(UpdateInstall, ACommittedUpdateStaysAndDropsItsBackup) {
    ASSERT_TRUE(install.Apply(kFiles, why)) << why;
    install.Commit();
    EXPECT_FALSE(fs::exists(dir / "backup"));
    EXPECT_EQ(ReadFile(dir / "install/system/oxa/oxa_mmgr.so"), "new module");
    // Nothing is left to take back.
    ASSERT_TRUE(install.Restore(why)) << why;
    EXPECT_EQ(ReadFile(dir / "install/system/oxa/oxa_mmgr.so"), "new module");
}

}  // namespace
