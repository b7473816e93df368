#include "daemon/core/log_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

std::vector<std::string> Records(const std::string& path) {
    std::vector<std::string> out;
    std::string err;
    EXPECT_TRUE(log_decode_records(ReadFile(path), [&](std::string_view t) { out.emplace_back(t); }, err)) << err;
    return out;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(0, lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_dir = m_tmp / "log";
        m_rec.nMode = LOG_MODE_ENCODED;
        m_rec.nSizeLimit = 1;
        m_rec.strName = "event.log";
    }
    void TearDown() override { log_close_file(&m_rec); }

    std::string File() const { return m_dir + "/event.log"; }

    TempDir m_tmp;
    std::string m_dir;
    stLogFile m_rec;
};

TEST_F(LogFileTest, OpenCreatesFolderAndHeaderWithModes) {
    stLogFile rec;
    rec.strName = "event.log";
    ASSERT_TRUE(log_open_file(m_dir.c_str(), &rec));
    EXPECT_EQ(-1, rec.fd);
    EXPECT_EQ(LOG_MODE_ENCODED, rec.nMode);
    const std::string want("\x01\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20);
    EXPECT_EQ(want, ReadFile(File()));
    EXPECT_EQ(0750u, ModeOf(m_dir));
    EXPECT_EQ(0640u, ModeOf(File()));

    // An existing file is only read: its header mode comes back.
    WriteFile(m_dir + "/other.log", std::string("\x07\0\0\0", 4) + std::string(16, '\0') + "tail");
    stLogFile other;
    other.strName = "other.log";
    ASSERT_TRUE(log_open_file(m_dir.c_str(), &other));
    EXPECT_EQ(7, other.nMode);
    EXPECT_EQ(24u, ReadFile(m_dir + "/other.log").size());

    // A header cut short counts as failure.
    WriteFile(m_dir + "/short.log", std::string(10, '\0'));
    stLogFile shortRec;
    shortRec.strName = "short.log";
    EXPECT_FALSE(log_open_file(m_dir.c_str(), &shortRec));
}

TEST_F(LogFileTest, OpenFixesModesOfOwnRegularFilesOnly) {
    ASSERT_EQ(0, mkdir(m_dir.c_str(), 0750));
    WriteFile(m_dir + "/db.log", "x");
    ASSERT_EQ(0, chmod((m_dir + "/db.log").c_str(), 0644));
    ASSERT_EQ(0, mkdir((m_dir + "/sub").c_str(), 0755));
    WriteFile(m_tmp / "outside", "x");
    ASSERT_EQ(0, chmod((m_tmp / "outside").c_str(), 0604));
    ASSERT_EQ(0, symlink((m_tmp / "outside").c_str(), (m_dir + "/link.log").c_str()));
    ASSERT_EQ(0, mkfifo((m_dir + "/fifo").c_str(), 0600));

    ASSERT_TRUE(log_open_file(m_dir.c_str(), &m_rec));  // must not block on the FIFO
    EXPECT_EQ(0640u, ModeOf(m_dir + "/db.log"));
    EXPECT_EQ(0640u, ModeOf(File()));
    EXPECT_EQ(0755u, ModeOf(m_dir + "/sub"));
    EXPECT_EQ(0604u, ModeOf(m_tmp / "outside"));
    EXPECT_EQ(0600u, ModeOf(m_dir + "/fifo"));
}

TEST_F(LogFileTest, LineIsPrefixRecordThenTextRecord) {
    struct Case {
        int conf;
        const char* file;
        int line;
        const char* wantPrefix;
    } cases[] = {
        {8, "scan.cc", 120, R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[DEBUG\]\[scan\.cc-120\] )"},
        {7, "scan.cc", 120, R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[DEBUG\] )"},
        {8, nullptr, 120, R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[DEBUG\] )"},
        {8, "scan.cc", 0, R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[DEBUG\] )"},
    };
    for (const auto& c : cases) {
        (void)unlink(File().c_str());
        log_close_file(&m_rec);
        log_write_line(c.conf, 8, c.file, c.line, "[A::B]hello\n", m_dir.c_str(), &m_rec);
        const auto recs = Records(File());
        ASSERT_EQ(2u, recs.size());
        EXPECT_TRUE(std::regex_match(recs[0], std::regex(c.wantPrefix))) << recs[0];
        EXPECT_EQ("[A::B]hello\n", recs[1]);
    }
}

TEST_F(LogFileTest, RecordLayoutAndEmptyText) {
    log_write_raw("x", m_dir.c_str(), &m_rec);
    log_write_raw("", m_dir.c_str(), &m_rec);  // no record at all
    const std::string data = ReadFile(File());
    ASSERT_EQ(20u + 4 + 4, data.size());
    EXPECT_EQ(std::string("\x04\0\0\0", 4), data.substr(20, 4));
    EXPECT_EQ("==", data.substr(26, 2));
    EXPECT_EQ((std::vector<std::string>{"x"}), Records(File()));
}

TEST_F(LogFileTest, OtherHeaderModeGetsNoRecords) {
    ASSERT_EQ(0, mkdir(m_dir.c_str(), 0750));
    const std::string header = std::string("\x02\0\0\0", 4) + std::string(16, '\0');
    WriteFile(File(), header);
    stLogFile rec;
    rec.strName = "event.log";
    rec.nSizeLimit = 1;
    ASSERT_TRUE(log_open_file(m_dir.c_str(), &rec));
    EXPECT_EQ(2, rec.nMode);
    log_write_raw("text", m_dir.c_str(), &rec);
    log_close_file(&rec);
    EXPECT_EQ(header, ReadFile(File()));
}

TEST_F(LogFileTest, RotatesOnlyPastTheLimit) {
    struct Case {
        off_t size;
        bool rotated;
    } cases[] = {{LOG_SIZE_UNIT, false}, {LOG_SIZE_UNIT + 1, true}};
    for (const auto& c : cases) {
        log_close_file(&m_rec);
        (void)unlink((File() + ".2").c_str());
        (void)unlink(File().c_str());
        ASSERT_TRUE(log_open_file(m_dir.c_str(), &m_rec));
        WriteFile(File() + ".2", "old generation");
        ASSERT_EQ(0, truncate(File().c_str(), c.size));
        log_write_raw("line", m_dir.c_str(), &m_rec);
        struct stat st {};
        ASSERT_EQ(0, stat(File().c_str(), &st));
        if (c.rotated) {
            EXPECT_EQ(static_cast<off_t>(c.size), static_cast<off_t>(ReadFile(File() + ".2").size()));
            EXPECT_EQ((std::vector<std::string>{"line"}), Records(File()));
        } else {
            EXPECT_EQ("old generation", ReadFile(File() + ".2"));
            EXPECT_EQ(c.size + 4 + 8, st.st_size);
        }
    }
}

TEST_F(LogFileTest, RecreatesRemovedFolderAndFile) {
    log_write_raw("first", m_dir.c_str(), &m_rec);
    ASSERT_GE(m_rec.fd, 0);
    std::filesystem::remove_all(m_dir);
    log_write_raw("second", m_dir.c_str(), &m_rec);
    EXPECT_EQ((std::vector<std::string>{"second"}), Records(File()));
    EXPECT_EQ(0750u, ModeOf(m_dir));
    log_close_file(&m_rec);
    ASSERT_EQ(0, unlink(File().c_str()));
    log_write_raw("third", m_dir.c_str(), &m_rec);
    EXPECT_EQ((std::vector<std::string>{"third"}), Records(File()));
}

TEST_F(LogFileTest, DumpRowsShowHexAndPrintableBytes) {
    unsigned char data[20];
    for (int i = 0; i < 20; ++i) {
        data[i] = static_cast<unsigned char>(i == 16 ? 'A' : i == 17 ? 0x14 : i == 18 ? 0x13 : i);
    }
    log_write_dump(5, 8, "socket.cpp", 10, "Recv Header", data, 20, m_dir.c_str(), &m_rec);
    auto recs = Records(File());
    const std::string rule = std::string(80, '-') + "\n";
    ASSERT_EQ(6u, recs.size());
    EXPECT_EQ("Recv Header\n", recs[1]);
    EXPECT_EQ(rule, recs[2]);
    EXPECT_EQ("0000000-0000015 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ................\n", recs[3]);
    EXPECT_EQ("0000016-0000031 41 14 13 13 " + std::string(36, ' ') + "A\x14..\n", recs[4]);
    EXPECT_EQ(rule, recs[5]);

    (void)unlink(File().c_str());
    log_close_file(&m_rec);
    log_write_dump(5, 8, nullptr, 0, "Empty", nullptr, 0, m_dir.c_str(), &m_rec);
    recs = Records(File());
    ASSERT_EQ(4u, recs.size());
    EXPECT_EQ("Empty\n", recs[1]);
    EXPECT_EQ(rule, recs[2]);
    EXPECT_EQ(rule, recs[3]);
}

TEST(LogDecode, RefusesDamagedFiles) {
    const std::string header = std::string("\x01\0\0\0", 4) + std::string(16, '\0');
    struct Case {
        std::string data;
        size_t delivered;
    } cases[] = {
        {"", 0},
        {std::string("\x02\0\0\0", 4) + std::string(16, '\0'), 0},
        {header + std::string("\x04\0\0", 3), 0},
        {header + std::string("\x00\0\0\0", 4), 0},
        {header + std::string("\x08\0\0\0", 4) + "abcd", 0},
        {header + std::string("\x04\0\0\0", 4) + "eA==" + std::string("\x04\0\0\0", 4) + "e!==", 1},
    };
    for (const auto& c : cases) {
        size_t n = 0;
        std::string err;
        EXPECT_FALSE(log_decode_records(c.data, [&](std::string_view) { ++n; }, err));
        EXPECT_FALSE(err.empty());
        EXPECT_EQ(c.delivered, n);
    }
}

}  // namespace
