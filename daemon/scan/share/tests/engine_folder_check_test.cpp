#include "daemon/scan/share/engine_folder_check.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(EngineFolderCheck, NamesEveryFileOthersMayWrite) {
    std::string strDir = ::testing::TempDir() + "/q8_engine_XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(strDir.data()));
    struct File {
        const char* name;
        mode_t mode;
    } files[] = {{"oxa_sig.dat", 0664}, {"optionx.scd", 0644}, {"oxa_mmgr.so", 0757}, {"moduler.scd", 0600}};
    for (const File& f : files) {
        std::ofstream(strDir + "/" + f.name) << "x";
        ASSERT_EQ(0, ::chmod((strDir + "/" + f.name).c_str(), f.mode));
    }
    // A link to a writable file is followed (the loader follows it too); a
    // writable folder is no file of the engine.
    fs::create_symlink(strDir + "/oxa_sig.dat", strDir + "/link.dat");
    fs::create_directory(strDir + "/sub");
    ASSERT_EQ(0, ::chmod((strDir + "/sub").c_str(), 0777));

    const std::vector<std::string> expected = {
        "Engine file " + strDir + "/link.dat is writable by group or others (mode 0664): the engine refuses it (chmod go-w)",
        "Engine file " + strDir + "/oxa_mmgr.so is writable by group or others (mode 0757): the engine refuses it (chmod go-w)",
        "Engine file " + strDir + "/oxa_sig.dat is writable by group or others (mode 0664): the engine refuses it (chmod go-w)",
    };
    EXPECT_EQ(expected, RefusedEngineFiles(strDir));
    EXPECT_TRUE(RefusedEngineFiles(strDir + "/missing").empty());
    fs::remove_all(strDir);
}

}  // namespace
