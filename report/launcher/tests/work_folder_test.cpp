#include "report/launcher/work_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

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
        std::vector<std::string> freed;
        EXPECT_EQ(0, report::OpenWorkFolder(work, geteuid(), fd, why, freed)) << why;
        EXPECT_TRUE(fd.valid());
        EXPECT_EQ(std::vector<std::string>{}, freed);
    }
    umask(old);
    struct stat st {};
    ASSERT_EQ(0, lstat(work.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(0700u, st.st_mode & 07777);
}

// Whatever stands at the name that is not the launcher's own folder is moved
// out of the way, named, and never entered or followed; the launcher's own
// folder open to others (it may hold a started report) is refused as it is.
TEST(WorkFolder, MovesAsideWhatIsNotItsOwnAndChangesNothingThere) {
    TempDir dir;
    const std::string work = dir / "q8mdreport";
    const std::string target = dir / "target";
    struct Case {
        const char* szName;
        void (*plant)(const std::string& work, const std::string& target);
        bool bAsRootOnly;
        const char* szFreed;  // the start of the line naming it; nullptr: refused
    } cases[] = {
        {"link to a private folder",
         [](const std::string& w, const std::string& t) {
             ASSERT_EQ(0, mkdir(t.c_str(), 0700));
             ASSERT_EQ(0, symlink(t.c_str(), w.c_str()));
         },
         false, ": a symbolic link of uid "},
        {"dangling link", [](const std::string& w, const std::string& t) { ASSERT_EQ(0, symlink(t.c_str(), w.c_str())); },
         false, ": a symbolic link of uid "},
        {"file", [](const std::string& w, const std::string&) { WriteFile(w, "kept"); }, false,
         ": a regular file of uid "},
        {"own folder open to others",
         [](const std::string& w, const std::string&) {
             ASSERT_EQ(0, mkdir(w.c_str(), 0700));
             ASSERT_EQ(0, chmod(w.c_str(), 0755));
         },
         false, nullptr},
        {"folder of another user, with a file",
         [](const std::string& w, const std::string&) {
             ASSERT_EQ(0, mkdir(w.c_str(), 0700));
             WriteFile(w + "/theirs", "kept");
             ASSERT_EQ(0, chown(w.c_str(), 65534, 65534));
         },
         true, ": a folder of uid 65534 was in the way; moved aside to "},
        {"empty folder of another user",
         [](const std::string& w, const std::string&) {
             ASSERT_EQ(0, mkdir(w.c_str(), 0777));
             ASSERT_EQ(0, chown(w.c_str(), 65534, 65534));
         },
         true, ": an empty folder of uid 65534 was in the way; removed"},
    };
    for (const Case& c : cases) {
        if (c.bAsRootOnly && geteuid() != 0) continue;
        SCOPED_TRACE(c.szName);
        c.plant(work, target);
        struct stat before {};
        ASSERT_EQ(0, lstat(work.c_str(), &before));
        struct stat st {};
        const bool bTargetBefore = stat(target.c_str(), &st) == 0;
        q8::UniqueFd fd;
        std::string why;
        std::vector<std::string> freed;
        const int rc = report::OpenWorkFolder(work, geteuid(), fd, why, freed);
        if (c.szFreed == nullptr) {
            EXPECT_NE(0, rc);
            EXPECT_FALSE(why.empty());
            EXPECT_FALSE(fd.valid());
            EXPECT_EQ(std::vector<std::string>{}, freed);
        } else {
            EXPECT_EQ(0, rc) << why;
            EXPECT_TRUE(fd.valid());
            ASSERT_EQ(1u, freed.size());
            EXPECT_EQ(0u, freed[0].find(work + c.szFreed)) << freed[0];
            // The new folder is the launcher's own and private.
            ASSERT_EQ(0, lstat(work.c_str(), &st));
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(geteuid(), st.st_uid);
            EXPECT_EQ(0700u, st.st_mode & 07777);
            EXPECT_FALSE(st.st_dev == before.st_dev && st.st_ino == before.st_ino);
            // What was moved keeps what it held, at the name the line gives.
            const size_t at = freed[0].find(" moved aside to ");
            if (at != std::string::npos) {
                const std::string aside = freed[0].substr(at + 16);
                struct stat moved {};
                ASSERT_EQ(0, lstat(aside.c_str(), &moved)) << aside;
                EXPECT_EQ(before.st_ino, moved.st_ino);
                std::error_code ec;
                std::filesystem::remove_all(aside, ec);
            }
        }
        // Nothing made through a link: not its target, nor anything in it.
        EXPECT_EQ(bTargetBefore, stat(target.c_str(), &st) == 0);
        EXPECT_TRUE(!bTargetBefore || std::filesystem::is_empty(target));
        fd.reset();
        std::error_code ec;
        std::filesystem::remove_all(work, ec);
        (void)rmdir(target.c_str());
        // No fresh folder is left beside the name.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) ADD_FAILURE() << e.path();
    }
}

}  // namespace
