#include "common/download_lock.h"

#include "common/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

class DownloadLock : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/download-lock-test.XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(tmpl));
        m_work = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(m_work, ec);
        (void)::unsetenv(q8::kDownloadLockFdEnv);
    }
    std::string m_work;
};

TEST_F(DownloadLock, TheFollowLockIsSeenWhileHeld) {
    // No file yet: nobody follows, and asking makes none.
    EXPECT_FALSE(q8::DownloadFollowed(m_work));
    EXPECT_FALSE(fs::exists(m_work + "/" + q8::kDownloadFollowName));
    q8::UniqueFd follow, second;
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeFollowLock(m_work, follow));
    EXPECT_TRUE(q8::DownloadFollowed(m_work));
    EXPECT_EQ(q8::EDownloadLock::kBusy, q8::TakeFollowLock(m_work, second));
    follow.reset();
    EXPECT_FALSE(q8::DownloadFollowed(m_work));
    EXPECT_EQ(q8::EDownloadLock::kTaken, q8::TakeFollowLock(m_work, second));
}

TEST_F(DownloadLock, OneHolderAtATimeAndOnlyAFileOfItsOwn) {
    q8::UniqueFd first, second;
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), first));
    struct stat st {};
    ASSERT_EQ(0, ::stat((m_work + "/" + q8::kDownloadLockName).c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    // Busy while held, within the wait too; taken once let go.
    EXPECT_EQ(q8::EDownloadLock::kBusy, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(120), second));
    EXPECT_FALSE(second);
    first.reset();
    EXPECT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), second));
    second.reset();

    // A link or a folder at the name is no lock file of this program's.
    struct Case {
        const char* what;
        void (*make)(const std::string& path);
    } cases[] = {
        {"link", [](const std::string& path) { ASSERT_EQ(0, ::symlink("/etc/passwd", path.c_str())); }},
        {"folder", [](const std::string& path) { ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)); }},
    };
    for (const Case& c : cases) {
        const std::string path = m_work + "/" + q8::kDownloadLockName;
        fs::remove_all(path);
        c.make(path);
        EXPECT_EQ(q8::EDownloadLock::kFailed, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), first))
            << c.what;
    }
}

TEST_F(DownloadLock, OnlyTheHandedLockOfThisWorkFolderIsAdopted) {
    q8::UniqueFd held, adopted;
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), held));
    const std::string fd = std::to_string(held.get());
    // Another folder's lock file, a number that is no descriptor, no number.
    const std::string other = m_work + "/other";
    ASSERT_EQ(0, ::mkdir(other.c_str(), 0700));
    for (const char* value : {"999", "x", "2"}) {
        ASSERT_EQ(0, ::setenv(q8::kDownloadLockFdEnv, value, 1));
        EXPECT_EQ(q8::EDownloadLock::kBusy, q8::AdoptDownloadLock(m_work, adopted)) << value;
        EXPECT_EQ(nullptr, ::getenv(q8::kDownloadLockFdEnv));
    }
    ASSERT_EQ(0, ::setenv(q8::kDownloadLockFdEnv, fd.c_str(), 1));
    EXPECT_EQ(q8::EDownloadLock::kBusy, q8::AdoptDownloadLock(other, adopted));
    // The descriptor that holds it, of the folder named.
    ASSERT_EQ(0, ::setenv(q8::kDownloadLockFdEnv, fd.c_str(), 1));
    EXPECT_EQ(q8::EDownloadLock::kTaken, q8::AdoptDownloadLock(m_work, adopted));
    EXPECT_EQ(held.get(), adopted.get());
    (void)adopted.release();  // the same descriptor: held closes it
    // A descriptor of the lock file that does not hold it is not adopted
    // while another holds it.
    q8::UniqueFd other_open(::open((m_work + "/" + q8::kDownloadLockName).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other_open);
    ASSERT_EQ(0, ::setenv(q8::kDownloadLockFdEnv, std::to_string(other_open.get()).c_str(), 1));
    EXPECT_EQ(q8::EDownloadLock::kBusy, q8::AdoptDownloadLock(m_work, adopted));
}

TEST_F(DownloadLock, AHandedDescriptorOutlivesItsStartersCopy) {
    // The agent's way: the child holds the lock, handed as descriptor 3 with
    // its number in the environment, once the starter has closed its own.
    q8::UniqueFd held;
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), held));
    const std::string script = "[ \"$" + std::string(q8::kDownloadLockFdEnv) + "\" = 3 ] && flock -n 3 && sleep 0.5";
    const pid_t pid = q8::SpawnProcessHanding({"/bin/sh", "-c", script}, held.get(), q8::kDownloadLockHandedFd,
                                              std::string(q8::kDownloadLockFdEnv) + "=3");
    ASSERT_GT(pid, 0);
    held.reset();
    q8::UniqueFd mine;
    EXPECT_EQ(q8::EDownloadLock::kBusy, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(100), mine));
    EXPECT_EQ(0, q8::WaitProcess(pid));
    EXPECT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), mine));
    mine.reset();

    // The lock held under the very number it is handed as.
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(m_work, std::chrono::milliseconds(0), held));
    const int saved = ::fcntl(q8::kDownloadLockHandedFd, F_DUPFD_CLOEXEC, 20);
    ASSERT_GE(::dup3(held.get(), q8::kDownloadLockHandedFd, O_CLOEXEC), 0);
    held.reset();
    const pid_t again = q8::SpawnProcessHanding({"/bin/sh", "-c", script}, q8::kDownloadLockHandedFd,
                                                q8::kDownloadLockHandedFd, std::string(q8::kDownloadLockFdEnv) + "=3");
    ASSERT_GT(again, 0);
    EXPECT_EQ(0, q8::WaitProcess(again));
    if (saved >= 0) {
        (void)::dup3(saved, q8::kDownloadLockHandedFd, O_CLOEXEC);
        (void)::close(saved);
    } else {
        (void)::close(q8::kDownloadLockHandedFd);
    }
}

}  // namespace
