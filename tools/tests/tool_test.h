#pragma once
// What the tests of the tools share: a folder of the test's own and a run of a
// tool of the build as a program.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "daemon/core/tests/temp_dir.h"

namespace tooltest {

struct Result {
    int status;       // exit status, -1 when the tool did not exit
    std::string out;  // standard output
};

// Runs build/bin/<tool> with args (shell words) and reads its standard output.
inline Result Run(const std::string& tool, const std::string& args) {
    const std::string cmd = std::string(Q8_BINARY_DIR) + "/bin/" + tool + " " + args;
    Result r{-1, {}};
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return r;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) {
        r.out.append(buf, n);
    }
    const int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

// A fresh folder in the temporary folder for each test, removed after it.
class ToolTest : public ::testing::Test {
protected:
    q8test::TempDir m_tmp;
    const std::string m_dir = m_tmp.path();
};

}  // namespace tooltest
