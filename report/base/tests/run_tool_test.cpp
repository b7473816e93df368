/*
 * Drives RunTool and RunToolToFile against small shell scripts written into a scratch tool folder.
 * ToolDir writes each script and hands out settings naming that folder and a timeout; each case
 * then checks the return value, the error code and sub-code, and the text captured or written to a
 * file.
 */
#include "report/base/run_tool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

class ToolDir {
public:
    void Add(const char* name, const char* body) const {
        const std::string path = m_dir.file(name);
        // The "e" mode of glibc opens with close-on-exec, so the script's descriptor is not
        // inherited by processes started while it is open.
        FILE* f = fopen(path.c_str(), "we");
        ASSERT_NE(f, nullptr);
        fprintf(f, "#!/bin/sh\n%s\n", body);
        fclose(f);
        // Mode 0755 lets the script be run by name.
        chmod(path.c_str(), 0755);
    }
    // Tools are looked up in the scratch folder; the timeout is in milliseconds, 10 seconds by
    // default.
    XelToolSettings Settings(int timeoutMs = 10000) const { return {m_dir.path().c_str(), timeoutMs}; }

private:
    xeltest::TempDir m_dir;
};

TEST(RunTool, ArgumentsReachTheToolUnchanged) {
    ToolDir tools;
    tools.Add("args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    // Arguments go to the tool as a list with no shell between, so separators, substitutions,
    // spaces and an empty string arrive as written.
    const char* const argv[] = {"args", "eth0; touch /tmp/x", "$(id)", "a b", "", nullptr};
    CXelString8 out;
    XelErrorInfo error;
    EXPECT_EQ(RunTool(argv, &out, 0, tools.Settings(), &error), 0u);
    EXPECT_EQ(error.m_nCode, 0);
    EXPECT_STREQ(out.c_str(), "[eth0; touch /tmp/x][$(id)][a b][]");
}

TEST(RunTool, OutcomesAndLineModes) {
    ToolDir tools;
    // Prints three lines and a blank one, then exits with its first argument or 0.
    tools.Add("lines", "printf 'one\\ntwo\\nthree\\n\\n'; exit ${1:-0}");
    tools.Add("noisy", "echo out; echo err >&2");
    CXelString8 out;
    XelErrorInfo error;
    struct Case {
        const char* const argv[3];
        uint32_t options;
        uint32_t result;
        int32_t code;
        uint32_t sub;
        const char* output;
    } const cases[] = {
        {{"lines", nullptr, nullptr}, 0, 0, 0, 0, "one\ntwo\nthree"},
        {{"lines", nullptr, nullptr}, XEL_RUN_RAW, 0, 0, 0, "one\ntwo\nthree\n\n"},
        {{"lines", nullptr, nullptr}, XEL_RUN_HEAD, 0, 0, 0, "one"},
        {{"lines", nullptr, nullptr}, XEL_RUN_TAIL, 0, 0, 0, "three"},
        {{"lines", "3", nullptr}, 0, 0, XEL_RUN_E_EXIT, 3, "one\ntwo\nthree"},
        {{"lines", nullptr, nullptr}, 5, 0, 0, 0, "one\nt"},  // a capture limit of 5 bytes
        {{"noisy", nullptr, nullptr}, 0, 0, 0, 0, "out"},
        {{"noisy", nullptr, nullptr}, XEL_RUN_STDERR_TO_OUT, 0, 0, 0, "out\nerr"},
        {{"missing", nullptr, nullptr}, 0, ENOENT, XEL_RUN_E_START, ENOENT, ""},
        {{"/no/such/tool", nullptr, nullptr}, 0, ENOENT, XEL_RUN_E_START, ENOENT, ""},
    };
    // Default output loses trailing line ends, which XEL_RUN_RAW keeps; a nonzero exit still
    // returns 0 with the status as sub-code and the output kept; a tool that cannot start returns
    // ENOENT and captures nothing.
    for (const auto& c : cases) {
        EXPECT_EQ(RunTool(c.argv, &out, c.options, tools.Settings(), &error), c.result) << c.argv[0];
        EXPECT_EQ(error.m_nCode, c.code) << c.argv[0] << " " << c.options;
        EXPECT_EQ(error.m_nSubCode, c.sub) << c.argv[0] << " " << c.options;
        EXPECT_STREQ(out.c_str(), c.output) << c.argv[0] << " " << c.options;
    }
}

TEST(RunTool, HungToolIsKilledWithItsChildren) {
    ToolDir tools;
    // The background child holds the output open after the tool itself is gone.
    tools.Add("hang", "sleep 30 &\necho started");
    const char* const argv[] = {"hang", nullptr};
    CXelString8 out;
    XelErrorInfo error;
    // The tool itself prints and ends at once, yet after 200 ms the call gives up with ETIME; the
    // sub-code repeats the timeout and the text names the tool.
    EXPECT_EQ(RunTool(argv, &out, 0, tools.Settings(200), &error), static_cast<uint32_t>(ETIME));
    EXPECT_EQ(error.m_nCode, XEL_RUN_E_TIMEOUT);
    EXPECT_EQ(error.m_nSubCode, 200u);
    EXPECT_STREQ(error.m_szText, "hang: killed after 200 ms");
}

// The file form: the output reaches the file whole (past the capture limit of the
// captured form), standard error only when asked, and a link at the name is refused.
TEST(RunTool, OutputIntoAFile) {
    ToolDir tools;
    xeltest::TempDir dir;
    // Writes 70000 'x' bytes, one line to standard error, and exits with its first argument or 0.
    tools.Add("big", "head -c 70000 /dev/zero | tr '\\0' x; echo err >&2; exit ${1:-0}");
    const std::string out = dir.file("out.txt");
    const char* const plain[] = {"big", nullptr};
    XelErrorInfo error;
    ASSERT_EQ(RunToolToFile(plain, out.c_str(), 0, tools.Settings(), &error), 0u);
    EXPECT_EQ(error.m_nCode, 0);
    EXPECT_EQ(xeltest::ReadFile(out), std::string(70000, 'x'));
    struct stat st {};
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const char* const failing[] = {"big", "4", nullptr};
    // A nonzero exit still returns 0 from the call; the status shows only in the error fields.
    ASSERT_EQ(RunToolToFile(failing, out.c_str(), XEL_RUN_STDERR_TO_OUT, tools.Settings(), &error), 0u);
    EXPECT_EQ(error.m_nCode, XEL_RUN_E_EXIT);
    EXPECT_EQ(error.m_nSubCode, 4u);
    EXPECT_EQ(xeltest::ReadFile(out), std::string(70000, 'x') + "err\n") << "truncated, then both streams";

    const std::string link = dir.file("link.txt");
    const std::string target = dir.write("target.txt", "keep");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // A link at the output name is refused with ELOOP and reported as a start failure, and the
    // link's target keeps its text.
    EXPECT_EQ(RunToolToFile(plain, link.c_str(), 0, tools.Settings(), &error), static_cast<uint32_t>(ELOOP));
    EXPECT_EQ(error.m_nCode, XEL_RUN_E_START);
    EXPECT_EQ(xeltest::ReadFile(target), "keep");

    const char* const missing[] = {"missing", nullptr};
    // An unknown tool returns ENOENT in the file form too.
    EXPECT_EQ(RunToolToFile(missing, out.c_str(), 0, tools.Settings(), &error), static_cast<uint32_t>(ENOENT));

    tools.Add("hang", "sleep 30");
    const char* const hang[] = {"hang", nullptr};
    // The timeout applies to the file form the same way, returning ETIME.
    EXPECT_EQ(RunToolToFile(hang, out.c_str(), 0, tools.Settings(200), &error), static_cast<uint32_t>(ETIME));
    EXPECT_EQ(error.m_nCode, XEL_RUN_E_TIMEOUT);
}

}  // namespace
