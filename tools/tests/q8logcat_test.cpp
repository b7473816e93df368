#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "daemon/core/log_file.h"
#include "engine-frontend/initlog_codec.h"

namespace {

struct Result {
    int status;
    std::string out;
};

Result RunLogcat(const std::string& args) {
    const std::string cmd = std::string(Q8_BINARY_DIR) + "/bin/q8logcat " + args + " 2>/dev/null";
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

class Q8LogcatTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (std::filesystem::temp_directory_path() / "q8logcat-XXXXXX").string();
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }
    std::string m_dir;
};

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
    const std::string head = "first line\n[";
    ASSERT_GT(r.out.size(), head.size());
    EXPECT_EQ(head, r.out.substr(0, head.size()));
    EXPECT_NE(std::string::npos, r.out.find("][NORMAL][main.cpp-42] [main]second\n"));
}

TEST_F(Q8LogcatTest, PrintsBothInitLogForms) {
    std::string scrambled;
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
    for (const auto& c : cases) {
        EXPECT_EQ(c.status, RunLogcat(c.args).status) << c.args;
    }
}

}  // namespace
