/*
 * Runs shell command lines through RunCommand and checks the captured text, the error codes and
 * the guards that keep outside text as data. Exec wraps each call and gathers the return value,
 * output and error fields into one Outcome, so the cases can be table driven.
 */
#include "report/base/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "report/base/error.h"
#include "report/base/path.h"
#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::ReadFile;
using xeltest::TempDir;

struct Outcome {
    uint32_t rc;
    std::string out;
    int32_t code;
    uint32_t sub;
};

Outcome Exec(const std::string& cmd, uint32_t options, const char* name = nullptr) {
    // Starting from "stale" shows that the call replaces the output, even when the result is
    // empty.
    CXelString8 out("stale");
    XelErrorInfo err;
    uint32_t rc = RunCommand(cmd.c_str(), &out, options, name, &err);
    return {rc, out.c_str(), err.m_nCode, err.m_nSubCode};
}

TEST(RunCommand, CaptureFiltersAndPostProcessing) {
    TempDir dir;
    std::string osRelease = dir.write("os-release", "PRETTY_NAME=\"Ubuntu 22.04\"\nNAME=\"Ubuntu\"\nID=ubuntu\n");
    std::string lsb = dir.write("lsb", "LSB Version:\tcore\nDistributor ID:\tUbuntu\nRelease:\t22.04\n");
    struct Case {
        std::string cmd;
        uint32_t options;
        const char* name;
        std::string out;
    } cases[] = {
        {"cat " + osRelease, 0x80210000, "NAME", "Ubuntu"},
        {"cat " + osRelease, 0x10000, "NAME", "\"Ubuntu\""},
        {"cat " + osRelease, 0x10000, "VERSION", ""},
        {"cat " + lsb, 0x80110000, "Distributor ID", "Ubuntu"},
        {"cat " + lsb, 0x40110000, "Release", "22.04\n"},
        {"printf 'one\\ntwo\\n'", 0, nullptr, "one\\ntwo"},
        {"printf 'one\\ntwo\\n'", 0x40000000, nullptr, "one\ntwo\n"},
        {"printf 'one\\ntwo\\n'", 0x20000, nullptr, "one"},
        {"printf 'one\\ntwo\\n'", 0x30000, nullptr, "two"},
        {"printf 'a\\\\b\\tc\\r'", 0, nullptr, "a\\\\b\\tc\\r"},
        {"printf \"'a'\"", 0x200000, nullptr, "a"},
        {"printf \"'\"", 0x200000, nullptr, "'"},
        {"printf '\"a'", 0x200000, nullptr, "\"a"},
        {"{ echo out; echo err >&2; }", 0x20000000, nullptr, "out\\nerr"},
        {"{ echo out; echo err >&2; }", 0, nullptr, "out"},
    };
    // With options 0, trailing line ends are dropped, inner ones come back as the two characters
    // \n, backslashes, tabs and carriage returns are escaped, and standard error is left out; the
    // other rows pick a line, a key's value or unquoted text.
    for (const Case& c : cases) {
        Outcome o = Exec(c.cmd, c.options, c.name);
        EXPECT_EQ(o.rc, 0u) << c.cmd;
        EXPECT_EQ(o.out, c.out) << c.cmd << " / " << std::hex << c.options;
        EXPECT_EQ(o.code, 0) << c.cmd;
    }
}

TEST(RunCommand, OutcomeCodes) {
    Outcome missing = Exec("no-such-command-xel", 0);
    // A command the shell cannot find still returns 0; the failure shows as error code 22 with the
    // shell status 127 as sub-code.
    EXPECT_EQ(missing.rc, 0u);
    EXPECT_EQ(missing.out, "");
    EXPECT_EQ(missing.code, 22);
    EXPECT_EQ(missing.sub, 127u);
    Outcome exit3 = Exec("echo partial; exit 3", 0);
    EXPECT_EQ(exit3.out, "partial");
    EXPECT_EQ(exit3.code, 22);
    EXPECT_EQ(exit3.sub, 3u);
    // Death by a signal gives code 23 with the signal number, and output printed before it is
    // kept.
    Outcome killed = Exec("echo before; kill -9 $$", 0);
    EXPECT_EQ(killed.out, "before");
    EXPECT_EQ(killed.code, 23);
    EXPECT_EQ(killed.sub, static_cast<uint32_t>(SIGKILL));
    CXelString8 out;
    XelErrorInfo err;
    // Passing this option with a null name makes the call itself return 22, with error code 16.
    EXPECT_EQ(RunCommand("echo x", &out, 0x10000, nullptr, &err), 22u);
    EXPECT_EQ(err.m_nCode, 16);
    EXPECT_EQ(err.m_nSubCode, 22u);
    EXPECT_EQ(RunCommand("echo x", &out, 0x40000, nullptr, &err), 22u);
    EXPECT_EQ(RunCommand("true", nullptr, 0, nullptr, &err), 0u);  // runs without capture
    EXPECT_EQ(err.m_nCode, 0);
}

TEST(RunCommand, LimitKeepsWholePiecesAndDrainsThePipe) {
    // 100 lines of 99 characters plus a line end: 40 fit in 4096 bytes.
    Outcome o = Exec("for i in $(seq 1 100); do printf '%099d\\n' $i; done; exit 5", 0x40001000);
    // 40 lines of 100 bytes make 4000; the 41st would pass 4096, so it is dropped whole rather
    // than cut.
    EXPECT_EQ(o.out.size(), 4000u);
    // Offset 3900 starts the 40th line, whose 99 characters end in its number.
    EXPECT_EQ(o.out.substr(3900, 99), std::string(97, '0') + "40");
    EXPECT_EQ(o.code, 22);
    EXPECT_EQ(o.sub, 5u);  // the writer finished: nothing blocked on a full pipe
    // A million-byte writer still ends with code 0, so the pipe is read to its end after the limit
    // is reached.
    Outcome big = Exec("head -c 1000000 /dev/zero | tr '\\0' 'z'", 0x40000010);
    EXPECT_EQ(big.out.size(), 0u);  // the first 255-byte piece already passes 16 bytes
    EXPECT_EQ(big.code, 0);
}

TEST(RunCommand, OutsideTextRunsNothing) {
    TempDir dir;
    std::string marker = dir.file("pwned");
    // One string mixing ';', '#', quotes, $( ) and backticks, each of which would run touch if the
    // shell parsed it.
    std::string evil = dir.path() + "/a; touch " + marker + " #'$(touch " + marker + ")`touch " + marker + "`";
    CXelString8 quoted;
    XelShellQuote(quoted, evil.c_str());
    // XelShellQuote made it a single word, so printf hands it back byte for byte.
    Outcome o = Exec(std::string("printf '%s' ") + quoted.c_str(), 0x40000000);
    EXPECT_EQ(o.out, evil);  // one word, passed through as it is
    EXPECT_FALSE(FileExists(marker.c_str()));
    // Mode 4 quotes the target file the same way.
    std::string target = dir.path() + "/out $(id) `id` ';id'.txt";
    CXelString8 out;
    XelErrorInfo err;
    EXPECT_EQ(RunCommand("echo written", &out, 0x28040000, target.c_str(), &err), 0u);
    EXPECT_EQ(ReadFile(target), "written\n");
    EXPECT_FALSE(FileExists(marker.c_str()));
    // The key of mode 1 is matched as text, not as a pattern or program.
    std::string conf = dir.write("conf", "A.B=dot\nAxB=x\n");
    EXPECT_EQ(Exec("cat " + conf, 0x10000, "A.B").out, "dot");
    // A key carrying program text yields nothing and creates no marker.
    EXPECT_EQ(Exec("cat " + conf, 0x10000, ("A/; system(\"touch " + marker + "\"); /").c_str()).out, "");
    EXPECT_FALSE(FileExists(marker.c_str()));
}

}  // namespace
