/*
 * Runs the built q8logcat on files written in the test's folder and checks its stdout and exit
 * status. One test writes an encoded record log through the daemon's own log writers. Another
 * writes an init log in both forms: length-prefixed scrambled records, and plain text. The last
 * test checks that no argument gives status 1, and that missing, unreadable-format, truncated or
 * directory input gives 2.
 */
#include <fstream>
#include <string>

#include "daemon/core/log_file.h"
#include "engine-frontend/initlog_codec.h"
#include "tools/tests/tool_test.h"

namespace {

using tooltest::Result;

// Discards stderr so r.out holds only what q8logcat prints to stdout; args pass through the shell.
Result RunLogcat(const std::string& args) { return tooltest::Run("q8logcat", args + " 2>/dev/null"); }

using Q8LogcatTest = tooltest::ToolTest;

TEST_F(Q8LogcatTest, PrintsDecodedLinesOfARecordFile) {
    stLogFile rec;
    rec.nMode = LOG_MODE_ENCODED;
    rec.nSizeLimit = 1;
    rec.strName = "event.log";
    log_write_raw("first line\n", m_dir.c_str(), &rec);
    log_write_line(8, 5, "main.cpp", 42, "[main]second\n", m_dir.c_str(), &rec);
    log_close_file(&rec);

    const Result r = RunLogcat(m_dir + "/event.log");
    EXPECT_EQ(0, r.status);
    // The raw line must come out unchanged, and the next line must start with "[".
    const std::string head = "first line\n[";
    ASSERT_GT(r.out.size(), head.size());
    EXPECT_EQ(head, r.out.substr(0, head.size()));
    // Only the text from the end of the line's leading bracketed part onward is pinned, so it is
    // searched for rather than compared at a fixed offset.
    EXPECT_NE(std::string::npos, r.out.find("][NORMAL][main.cpp-42] [main]second\n"));
}

TEST_F(Q8LogcatTest, PrintsBothInitLogForms) {
    std::string scrambled;
    // Each record is a 4-byte length in host byte order followed by that many scrambled bytes,
    // with no newline. For example, "[init] module loaded" is 20 bytes, giving a length of 20 then
    // 20 bytes. The tool must print each record as a line.
    for (std::string line : {"[init] OxaInitializeA start", "[init] module loaded"}) {
        std::string out(line.size(), '\0');
        oxa::InitLog_Scramble(reinterpret_cast<const uint8_t*>(line.data()), line.size(),
                              reinterpret_cast<uint8_t*>(out.data()));
        const uint32_t n = static_cast<uint32_t>(out.size());
        scrambled.append(reinterpret_cast<const char*>(&n), 4);
        scrambled += out;
    }
    std::ofstream(m_dir + "/q8init2.log", std::ios::binary) << scrambled;
    std::ofstream(m_dir + "/q8init.log") << "[init] plain line\n";

    Result r = RunLogcat(m_dir + "/q8init2.log");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("[init] OxaInitializeA start\n[init] module loaded\n", r.out);
    r = RunLogcat(m_dir + "/q8init.log");
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("[init] plain line\n", r.out);
}

TEST_F(Q8LogcatTest, FailsOnUnknownDamagedOrMissingInput) {
    std::ofstream(m_dir + "/binary.bin", std::ios::binary) << std::string("\xff\xff\xff\x7f\0junk", 9);
    std::ofstream(m_dir + "/cut.log", std::ios::binary)
        << std::string("\x01\0\0\0", 4) << std::string(16, '\0') << std::string("\x10\0\0\0", 4) << "abcd";
    struct Case {
        std::string args;
        int status;
    } cases[] = {
        {"", 1},
        {m_dir + "/missing.log", 2},
        {m_dir + "/binary.bin", 2},
        {m_dir + "/cut.log", 2},
        {m_dir, 2},
    };
    // Each case's args are printed when its status does not match, to show which input failed.
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, RunLogcat(c.args).status) << c.args;
    }
}

}  // namespace
