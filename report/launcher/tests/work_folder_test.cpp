#include "report/launcher/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "daemon/core/tests/temp_dir.h"

namespace {

using q8test::TempDir;
using q8test::WriteFile;

TEST(WorkFolder, MadePrivateWhenMissingAndAcceptedAgain) {
    TempDir dir;
    const std::string work = dir / "q8mdreport";
    const mode_t old = umask(0);
    for (int i = 0; i < 2; ++i) {
        q8::UniqueFd fd;
        std::string why;
        EXPECT_EQ(0, report::OpenWorkFolder(work, geteuid(), fd, why)) << why;
        EXPECT_TRUE(fd.valid());
    }
    umask(old);
    struct stat st {};
    ASSERT_EQ(0, lstat(work.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

TEST(WorkFolder, RefusesWhatCouldBeAnothersAndChangesNothing) {
    TempDir dir;
    const std::string work = dir / "q8mdreport";
    const std::string target = dir / "target";
    struct Case {
        const char* szName;
        void (*plant)(const std::string& work, const std::string& target);
        bool bAsRootOnly;
    } cases[] = {
        {"link to a private folder",
         [](const std::string& w, const std::string& t) {
             ASSERT_EQ(0, mkdir(t.c_str(), 0700));
             ASSERT_EQ(0, symlink(t.c_str(), w.c_str()));
         },
         false},
        {"dangling link", [](const std::string& w, const std::string& t) { ASSERT_EQ(0, symlink(t.c_str(), w.c_str())); },
         false},
        {"file", [](const std::string& w, const std::string&) { WriteFile(w, ""); }, false},
        {"folder open to others",
         [](const std::string& w, const std::string&) {
             ASSERT_EQ(0, mkdir(w.c_str(), 0700));
             ASSERT_EQ(0, chmod(w.c_str(), 0755));
         },
         false},
        {"folder of another user",
         [](const std::string& w, const std::string&) {
             ASSERT_EQ(0, mkdir(w.c_str(), 0700));
             ASSERT_EQ(0, chown(w.c_str(), 65534, 65534));
         },
         true},
    };
    for (const Case& c : cases) {
        if (c.bAsRootOnly && geteuid() != 0) continue;
        SCOPED_TRACE(c.szName);
        c.plant(work, target);
        struct stat st {};
        const bool bTargetBefore = stat(target.c_str(), &st) == 0;
        q8::UniqueFd fd;
        std::string why;
        EXPECT_NE(0, report::OpenWorkFolder(work, geteuid(), fd, why));
        EXPECT_FALSE(why.empty());
        EXPECT_FALSE(fd.valid());
        // Nothing made through a link: not its target, nor anything in it.
        EXPECT_EQ(bTargetBefore, stat(target.c_str(), &st) == 0);
        EXPECT_TRUE(!bTargetBefore || std::filesystem::is_empty(target));
        (void)unlink(work.c_str());
        (void)rmdir(work.c_str());
        (void)rmdir(target.c_str());
    }
}

}  // namespace
