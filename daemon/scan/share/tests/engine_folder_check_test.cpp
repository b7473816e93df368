/*
 * Checks RefusedEngineFiles, which gives one sentence for the engine folder if root does not own
 * it or group or others may write it. It also gives one sentence for each file in the folder that
 * is a symbolic link, is not owned by root, or is writable by group or others. Each test gets a
 * fresh folder that TearDown removes, and File writes a one-byte file with a given mode and owner.
 * Setting other owners needs root, so both tests skip without it.
 */
#include "daemon/scan/share/engine_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

class EngineFolderCheck : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = ::testing::TempDir() + "/q8_engine_XXXXXX";
        // mkdtemp fills in the XXXXXX in place, hence data(); the chmod gives the folder a mode
        // that passes the folder check.
        ASSERT_NE(nullptr, ::mkdtemp(m_dir.data()));
        ASSERT_EQ(0, ::chmod(m_dir.c_str(), 0755));
    }
    void TearDown() override { fs::remove_all(m_dir); }
    void File(const char* name, mode_t mode, uid_t owner = 0) {
        std::ofstream(m_dir + "/" + name) << "x";
        ASSERT_EQ(0, ::chown((m_dir + "/" + name).c_str(), owner, owner));
        ASSERT_EQ(0, ::chmod((m_dir + "/" + name).c_str(), mode));
    }
    std::string m_dir;
};

TEST_F(EngineFolderCheck, NamesEveryFileTheEngineRefuses) {
    if (::geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    // Root-owned 0644 and 0600 files pass; the 0664 and 0757 modes let others write, and uid 65534
    // is not root.
    File("oxa_sig.dat", 0664);
    File("optionx.scd", 0644);
    File("oxa_mmgr.so", 0757);
    File("moduler.scd", 0600);
    File("oxa_mmgr.cfg", 0644, 65534);
    // The engine opens none of its files through a link; a writable folder
    // is no file of the engine.
    fs::create_symlink(m_dir + "/optionx.scd", m_dir + "/link.dat");
    fs::create_directory(m_dir + "/sub");
    ASSERT_EQ(0, ::chmod((m_dir + "/sub").c_str(), 0777));

    // Sentences come in name order, each with the full path, the mode in octal where it is the
    // reason, and the command that would remedy it.
    const std::vector<std::string> expected = {
        "Engine file " + m_dir + "/link.dat is a symbolic link: the engine refuses it (put the file itself there)",
        "Engine file " + m_dir + "/oxa_mmgr.cfg is owned by uid 65534, not root: the engine refuses it (chown root)",
        "Engine file " + m_dir + "/oxa_mmgr.so is writable by group or others (mode 0757): the engine refuses it "
                                 "(chmod go-w)",
        "Engine file " + m_dir + "/oxa_sig.dat is writable by group or others (mode 0664): the engine refuses it "
                                 "(chmod go-w)",
    };
    EXPECT_EQ(expected, RefusedEngineFiles(m_dir));
    // A folder that does not exist gives an empty list, not a sentence.
    EXPECT_TRUE(RefusedEngineFiles(m_dir + "/missing").empty());
}

TEST_F(EngineFolderCheck, NamesTheFolderItself) {
    if (::geteuid() != 0) GTEST_SKIP() << "folders of other owners need root";
    File("oxa_sig.dat", 0644);
    struct Case {
        uid_t owner;
        mode_t mode;
        std::string sentence;
    } cases[] = {
        {65534, 0755, " is owned by uid 65534, not root: the engine refuses its files (chown root)"},
        {0, 0775, " is writable by group or others (mode 0775): the engine refuses its files (chmod go-w)"},
    };
    // Each case changes only the owner or only the mode, so each folder sentence is seen alone.
    for (const Case& c : cases) {
        ASSERT_EQ(0, ::chown(m_dir.c_str(), c.owner, c.owner));
        ASSERT_EQ(0, ::chmod(m_dir.c_str(), c.mode));
        EXPECT_EQ(std::vector<std::string>{"Engine folder " + m_dir + c.sentence}, RefusedEngineFiles(m_dir));
    }
    // Back to root and 0755, the folder sentence goes and nothing else is refused.
    ASSERT_EQ(0, ::chown(m_dir.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(m_dir.c_str(), 0755));
    EXPECT_TRUE(RefusedEngineFiles(m_dir).empty());
}

}  // namespace
