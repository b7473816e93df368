// The system()-like runner: wait status, exit codes, the shell's 127, and
// SIGINT reaching the command but not the caller.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/shell_runner.h"

namespace {

using fbmon::ExecuteCommand;
using fbmon::ExecuteShell;

TEST(FbShellRunner, StatusesOfCommands) {
    EXPECT_EQ(1, ExecuteCommand(nullptr));
    EXPECT_EQ(0, ExecuteCommand("true"));
    const int n3 = ExecuteCommand("exit 3");
    ASSERT_TRUE(WIFEXITED(n3));
    EXPECT_EQ(3, WEXITSTATUS(n3));
    const int n127 = ExecuteCommand("/nonexistent/q8/program");
    ASSERT_TRUE(WIFEXITED(n127));
    EXPECT_EQ(127, WEXITSTATUS(n127));
    EXPECT_EQ(-1, ExecuteShell(nullptr));
}

TEST(FbShellRunner, InterruptReachesTheCommandNotTheCaller) {
    q8test::TempDir tmp;
    const std::string mark = tmp / "mark";
    // The command interrupts its caller; the caller survives, the shell dies of it.
    const std::string cmd = "kill -INT $PPID; sleep 0.3; echo survived > '" + mark + "'; kill -INT $$; sleep 5";
    const int n = ExecuteShell(cmd.c_str());
    ASSERT_TRUE(WIFSIGNALED(n)) << n;
    EXPECT_EQ(SIGINT, WTERMSIG(n));
    EXPECT_EQ("survived\n", q8test::ReadFile(mark));

    // A SIGINT the caller ignored stays ignored in the command.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGINT, &ignore, &old));
    const int nIgnored = ExecuteShell("kill -INT $$; exit 4");
    ASSERT_EQ(0, sigaction(SIGINT, &old, nullptr));
    ASSERT_TRUE(WIFEXITED(nIgnored));
    EXPECT_EQ(4, WEXITSTATUS(nIgnored));
}

}  // namespace
