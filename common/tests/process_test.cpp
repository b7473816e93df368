#include "common/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

TEST(Process, ExitStatusesAsAShellReportsThem) {
    struct Case {
        std::vector<std::string> argv;
        bool path;
        int status;
    } cases[] = {
        {{"/bin/true"}, false, 0},
        {{"/bin/sh", "-c", "exit 3"}, false, 3},
        {{"/bin/sh", "-c", "kill -TERM $$"}, false, 128 + 15},
        {{"/nonexistent/prog"}, false, 127},
        {{"true"}, true, 0},
        {{}, false, 127},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argv.empty() ? "<empty>" : c.argv.back());
        EXPECT_EQ(c.status, q8::RunProcess(c.argv, c.path));
    }
}

TEST(Process, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    std::string dir = ::testing::TempDir() + "q8_process.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    std::string out = dir + "/args";
    // A shell would split, expand and run the second command.
    std::string tricky = "a b;touch " + out + ".pwned $(id)";
    ASSERT_EQ(0, q8::RunProcess({"/bin/sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", tricky, out}));
    std::ifstream f(out);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(tricky, got);
    std::ifstream pwned(out + ".pwned");
    EXPECT_FALSE(pwned.good());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

TEST(Process, OutputAndErrorGoToTheGivenDescriptor) {
    std::string dir = ::testing::TempDir() + "q8_process.XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(dir.data()));
    const std::string out = dir + "/out";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const pid_t pid = q8::SpawnProcess({"/bin/sh", "-c", "echo to-out; echo to-err >&2; exit 4"}, false, fd);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(4, q8::WaitProcess(pid));
    ::close(fd);
    std::ifstream f(out);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ("to-out\nto-err\n", got);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
