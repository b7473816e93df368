// The daemons' pid file lock: created, a stale file taken over and rewritten,
// a folder or a link at the path refused, a held file left as it is.

#include "daemon/core/pid_lock.h"

#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

TEST(CPidLock, CreatesOrTakesOverAStaleFileAndRemovesIt) {
    TempDir dir;
    const std::string path = dir / "q8mdd.pid";
    for (const char* stale : {"", "123456789012345\nold text that is longer\n"}) {
        SCOPED_TRACE(stale);
        if (*stale != '\0') WriteFile(path, stale);
        CPidLock lock;
        ASSERT_EQ(PID_LOCK_OK, lock.Lock(path, 0644));
        EXPECT_TRUE(lock.IsLocked());
        ASSERT_EQ(0, lock.Write("4242"));
        EXPECT_EQ("4242", ReadFile(path));
        struct stat st {};
        ASSERT_EQ(0, stat(path.c_str(), &st));
        EXPECT_EQ(0644u, st.st_mode & 07777);
        lock.Remove();
        EXPECT_FALSE(lock.IsLocked());
        EXPECT_FALSE(fs::exists(path));
    }
}

TEST(CPidLock, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    ASSERT_TRUE(fs::create_directory(dir / "dir.pid"));
    WriteFile(dir / "elsewhere", "keep");
    ASSERT_EQ(0, symlink((dir / "elsewhere").c_str(), (dir / "link.pid").c_str()));
    struct Case {
        const char* name;
        CPidLock::EFailure failure;
    } const cases[] = {
        {"dir.pid", CPidLock::EFailure::NOT_REGULAR},
        {"link.pid", CPidLock::EFailure::NOT_REGULAR},
        {"no/such/folder.pid", CPidLock::EFailure::OPEN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CPidLock lock;
        EXPECT_EQ(PID_LOCK_FAILED, lock.Lock(dir / c.name, 0644));
        EXPECT_EQ(c.failure, lock.GetFailure());
        EXPECT_FALSE(lock.IsLocked());
    }
    EXPECT_EQ("keep", ReadFile(dir / "elsewhere"));
}

TEST(CPidLock, ASecondHolderIsRefusedAndTouchesNothing) {
    TempDir dir;
    const std::string path = dir / "q8mdd.pid";
    CPidLock first;
    ASSERT_EQ(PID_LOCK_OK, first.Lock(path, 0644));
    ASSERT_EQ(0, first.Write("31337"));
    struct stat before {};
    ASSERT_EQ(0, stat(path.c_str(), &before));

    // Locks belong to the open file, so a second object of this process
    // stands for a second daemon.
    CPidLock second;
    EXPECT_EQ(PID_LOCK_HELD, second.Lock(path, 0644));
    EXPECT_EQ(31337, second.HolderPid());
    EXPECT_FALSE(second.IsLocked());
    second.Remove();  // nothing of the first one's goes
    struct stat after {};
    ASSERT_EQ(0, stat(path.c_str(), &after));
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ("31337", ReadFile(path));

    // Once the first is gone, the next one takes the path.
    first.Remove();
    CPidLock third;
    EXPECT_EQ(PID_LOCK_OK, third.Lock(path, 0644));
    third.Remove();
}

}  // namespace
