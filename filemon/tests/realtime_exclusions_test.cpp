// The real-time handler's exclusions: a folder that does not exist yet is kept
// by its path and applies once it is made, an empty folder text never becomes
// "/", a file is no folder; decoy files are left out by path and identity only
// (their folders are not); and the mounts a monitor confined by its setting
// marks.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"

namespace {

using namespace fbmon;

bool Excluded(CFanRealTimeFileEvtHandler& h, const std::string& path) {
    bool b = false;
    EXPECT_EQ(0, h.Fan_CheckExceptTargetToScan(path.c_str(), b));
    return b;
}

TEST(RealTimeExclusions, AFolderThatDoesNotExistYetIsKeptByPath) {
    q8test::TempDir tmp;
    CFanRealTimeFileEvtHandler h;
    const std::string later = tmp / "later";
    const std::string file = tmp / "plain";
    q8test::WriteFile(file, "x");
    EXPECT_EQ(0, h.Fan_AddExceptTargetToScan(EXCEPT_DIR, later.c_str()));
    EXPECT_EQ(0, h.Fan_AddExceptTargetToScan(EXCEPT_DIR, file.c_str()));  // a file: not a folder exclusion
    EXPECT_EQ(-1, h.Fan_AddExceptTargetToScan(EXCEPT_DIR, ""));

    ASSERT_EQ(0, mkdir(later.c_str(), 0755));
    q8test::WriteFile(later + "/x.com", "x");
    struct Case {
        std::string path;
        bool bExcluded;
    };
    const Case cases[] = {
        {later + "/x.com", true},
        {later + "/sub/y.com", true},
        {later + "more/x.com", false},  // a prefix of the name is not the folder
        {file + "/x", false},
        {file, false},
        {"/etc/passwd", false},  // the empty text excluded nothing, least of all "/"
    };
    for (const Case& c : cases) EXPECT_EQ(c.bExcluded, Excluded(h, c.path)) << c.path;
}

TEST(RealTimeExclusions, DecoyFilesNotTheirFolders) {
    q8test::TempDir tmp;
    CFanRealTimeFileEvtHandler h;
    const std::string decoy = tmp / "AbC123.jpg";
    const std::string stash = tmp / "eicar.com";
    q8test::WriteFile(decoy, "decoy");
    q8test::WriteFile(stash, "x");
    ASSERT_EQ(0, h.Fan_AddExceptDecoyFile(decoy.c_str()));
    EXPECT_EQ(-1, h.Fan_AddExceptDecoyFile((tmp / "gone.jpg").c_str()));

    struct stat stDecoy {}, stStash {};
    ASSERT_EQ(0, stat(decoy.c_str(), &stDecoy));
    ASSERT_EQ(0, stat(stash.c_str(), &stStash));
    EXPECT_TRUE(h.Fan_CheckExceptDecoyFile(decoy.c_str(), stDecoy));
    EXPECT_FALSE(h.Fan_CheckExceptDecoyFile(stash.c_str(), stStash)) << "a file beside the decoys is scanned";
    EXPECT_FALSE(Excluded(h, stash)) << "the folder is no exclusion";
    // Another file put in the decoy's place is not the decoy.
    ASSERT_EQ(0, unlink(decoy.c_str()));
    ASSERT_EQ(0, rename(stash.c_str(), decoy.c_str()));
    struct stat stNow {};
    ASSERT_EQ(0, stat(decoy.c_str(), &stNow));
    EXPECT_FALSE(h.Fan_CheckExceptDecoyFile(decoy.c_str(), stNow));

    h.Fan_ClearExceptDecoyFiles();
    EXPECT_FALSE(h.Fan_CheckExceptDecoyFile(decoy.c_str(), stDecoy));
}

TEST(RealTimeExclusions, MountsToMark) {
    const char* const kSandbox = "/tmp:/run:/etc:/root:/opt:/home";
    struct Case {
        const char* szDir;
        const char* szOnly;
        bool bMark;
    };
    const Case cases[] = {
        {"/", nullptr, true},        {"/proc", nullptr, false},      {"/proc/sys/fs/binfmt_misc", nullptr, true},
        {"/sys", nullptr, true},     {"/", kSandbox, false},         {"/tmp", kSandbox, true},
        {"/home", kSandbox, true},   {"/tmp/repo", kSandbox, false},  // a checkout bound below /tmp stays out
        {"/work", kSandbox, false},  {"/proc", "/proc", false},      {"/ho", kSandbox, false},
        {"/tmp", "", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.bMark, CFanRealTimeFileEvtHandler::Fan_IsMountToMark(c.szDir, c.szOnly))
            << c.szDir << " " << (c.szOnly != nullptr ? c.szOnly : "(all)");
}

}  // namespace
