// The agent takes an update's copy step for the resident daemon only when it
// can carry it: the downloader there to run, its settings, and the work
// folder's lock held for it; otherwise it says why and holds nothing.

#include "agentd/msg.h"
#include "daemon/core/command_id.h"
#include "daemon/core/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/unique_fd.h"

namespace {

// Whether another open file of the folder can take its lock now.
bool Lockable(const std::string& strDir) {
    q8::UniqueFd fd(::open(strDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

TEST(AgentCopy, TakenOnlyWhenItCanBeCarried) {
    q8test::TempDir tmp;
    const std::string dir = tmp / "dovrin";
    const std::string work = agent::DownloaderWork(dir);
    // Lays the downloader folder out whole; each case then takes one thing away.
    auto layOut = [&] {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir + "/bin");
        std::filesystem::create_directories(dir + "/conf");
        std::filesystem::create_directories(work);
        q8test::WriteFile(agent::DownloaderProgram(dir), "#!/bin/sh\n");
        ASSERT_EQ(0, ::chmod(agent::DownloaderProgram(dir).c_str(), 0755));
        q8test::WriteFile(agent::DownloaderConfig(dir), "x");
    };
    q8::UniqueFd held;  // the lock another holds in the last case
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* why;  // "" when it is taken
    } cases[] = {
        {"all there", [] {}, ""},
        {"no downloader", [&] { ::unlink(agent::DownloaderProgram(dir).c_str()); }, "cannot be run"},
        {"not a program", [&] { ::chmod(agent::DownloaderProgram(dir).c_str(), 0644); }, "no program"},
        {"no settings", [&] { ::unlink(agent::DownloaderConfig(dir).c_str()); }, "settings"},
        {"no work folder", [&] { ::rmdir(work.c_str()); }, "cannot be locked"},
        {"work folder locked",
         [&] {
             held.reset(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             ASSERT_EQ(0, ::flock(held.get(), LOCK_EX));
         },
         "stayed locked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        layOut();
        c.change();
        std::string why;
        const int rc = agent::TakeCopy(dir, why);
        if (*c.why == '\0') {
            ASSERT_EQ(0, rc) << why;
            EXPECT_GE(agent::g_nCopyLock, 0);
            EXPECT_FALSE(Lockable(work)) << "held for the copy step";
            agent::ReleaseCopy();
            EXPECT_EQ(-1, agent::g_nCopyLock);
            EXPECT_TRUE(Lockable(work)) << "let go";
        } else {
            EXPECT_EQ(-1, rc);
            EXPECT_NE(std::string::npos, why.find(c.why)) << why;
            EXPECT_EQ(-1, agent::g_nCopyLock);
        }
        held.reset();
    }
}

// On the go, the hand-over is marked in the work folder the agent holds
// locked, and nowhere else: none without a copy step taken, and none when
// it cannot be made (the folder gone from under its lock); the copy step is
// then not handed over.
TEST(AgentCopy, TheGoIsMarkedInTheLockedWorkFolder) {
    q8test::TempDir tmp;
    const std::string dir = tmp / "dovrin";
    const std::string work = agent::DownloaderWork(dir);
    const std::string aside = work + ".aside";
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/conf");
    q8test::WriteFile(agent::DownloaderProgram(dir), "#!/bin/sh\n");
    ASSERT_EQ(0, ::chmod(agent::DownloaderProgram(dir).c_str(), 0755));
    q8test::WriteFile(agent::DownloaderConfig(dir), "x");
    std::string why;
    EXPECT_FALSE(agent::MarkHandOver(why)) << "no copy step taken";
    auto marked = [](const std::string& folder) {
        return std::filesystem::is_regular_file(folder + "/" + DOVRIN_COPY_REQUESTED_NAME);
    };
    struct Case {
        const char* name;
        std::function<void()> change;  // once the copy step is taken
        bool bMarked;
        bool bInWork, bAside;  // where the mark is
    } cases[] = {
        {"its folder", [] {}, true, true, false},
        {"its folder moved aside, another at its path",
         [&] {
             std::filesystem::rename(work, aside);
             std::filesystem::create_directories(work);
         },
         true, false, true},
        {"its folder gone", [&] { std::filesystem::remove(work); }, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(work);
        std::filesystem::remove_all(aside);
        std::filesystem::create_directories(work);
        ASSERT_EQ(0, agent::TakeCopy(dir, why)) << why;
        c.change();
        why.clear();
        EXPECT_EQ(c.bMarked, agent::MarkHandOver(why)) << why;
        EXPECT_EQ(c.bInWork, marked(work));
        EXPECT_EQ(c.bAside, marked(aside));
        if (!c.bMarked) {
            EXPECT_NE(std::string::npos, why.find("cannot be written")) << why;
        }
        agent::ReleaseCopy();
    }
}

}  // namespace
