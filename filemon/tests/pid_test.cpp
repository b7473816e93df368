// The monitor's pid file: created, a stale regular file overwritten, a folder
// or a link at the path refused, removed on request; held locked, so a second
// monitor is refused and leaves the file alone.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/pid.h"

namespace {

using fbmon::CPid;
using fbmon::PID_ALREADY_RUNNING;

TEST(FbPid, CreateOverwriteRefuseDelete) {
    q8test::TempDir tmp;
    const std::string want = std::to_string(getpid()) + "\n";
    {
        CPid pid;
        pid.SetFolder(tmp.path() + "/");
        q8test::WriteFile(tmp / "q8fbmond.pid", "99999\nold text that is longer\n");
        ASSERT_EQ(0, pid.CreatePidFile("q8fbmond"));
        EXPECT_EQ(want, q8test::ReadFile(tmp / "q8fbmond.pid"));
        EXPECT_EQ(-1, pid.CreatePidFile("q8fbmond")) << "already created";
        pid.DeletePidFile();
        struct stat st {};
        EXPECT_NE(0, lstat((tmp / "q8fbmond.pid").c_str(), &st));
    }
    {
        CPid pid;
        pid.SetFolder(tmp.path() + "/");
        ASSERT_EQ(0, mkdir((tmp / "dir.pid").c_str(), 0755));
        EXPECT_EQ(-1, pid.CreatePidFile("dir"));
        q8test::WriteFile(tmp / "victim", "keep");
        ASSERT_EQ(0, symlink((tmp / "victim").c_str(), (tmp / "link.pid").c_str()));
        EXPECT_EQ(-1, pid.CreatePidFile("link"));
        EXPECT_EQ("keep", q8test::ReadFile(tmp / "victim"));
        ASSERT_EQ(0, pid.CreatePidFile("fresh"));
        struct stat st {};
        ASSERT_EQ(0, stat((tmp / "fresh.pid").c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 0777);
    }
}

TEST(FbPid, ASecondHolderIsRefusedAndTouchesNothing) {
    q8test::TempDir tmp;
    const std::string path = tmp / "q8fbmond.pid";
    CPid first;
    first.SetFolder(tmp.path() + "/");
    ASSERT_EQ(0, first.CreatePidFile("q8fbmond"));
    const std::string text = q8test::ReadFile(path);
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));

    // Locks are per open file, so a second object of this process stands for
    // a second monitor.
    CPid second;
    second.SetFolder(tmp.path() + "/");
    EXPECT_EQ(PID_ALREADY_RUNNING, second.CreatePidFile("q8fbmond"));
    EXPECT_EQ(getpid(), second.RunningPid());
    EXPECT_FALSE(second.IsCreated());
    second.DeletePidFile();  // what a refused monitor may still call: the file stays
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(text, q8test::ReadFile(path));

    // Once the first is gone, the next one starts.
    first.DeletePidFile();
    EXPECT_NE(0, stat(path.c_str(), &after));
    CPid third;
    third.SetFolder(tmp.path() + "/");
    EXPECT_EQ(0, third.CreatePidFile("q8fbmond"));
    EXPECT_EQ(text, q8test::ReadFile(path));
    third.DeletePidFile();
}

}  // namespace
