/*
 * Tests CCommonConfig, which holds a file as its raw lines. Loading then saving reproduces the
 * bytes, GetValue reads the first line with the exact key followed by '=', and SetValue replaces
 * that line or appends a new one. Loads add to the lines already held, failed loads and saves
 * leave those lines as they were, and SaveConf keeps an existing file's mode.
 */
#include "daemon/core/common_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

class CommonConfigTest : public ::testing::Test {
protected:
    std::string File() const { return m_tmp / "q8mdd.conf"; }
    TempDir m_tmp;
    CCommonConfig m_conf;
};

TEST_F(CommonConfigTest, LoadThenSaveIsByteIdentical) {
    // The inputs include a line over 600 bytes, CR LF endings, a last line without an end, an
    // embedded NUL and an empty file. All must come back byte for byte, so no line may be trimmed,
    // split or given a terminator on save.
    const std::string files[] = {
        "A=1\nLong=" + std::string(600, 'x') + "\n# comment\n\n  indented=1\n",
        "A=1\r\nB=2\r\n",
        "Last=no line end",
        std::string("Nul=a\0b\n", 8),
        "",
    };
    for (const auto& data : files) {
        WriteFile(File(), data);
        ASSERT_EQ(CCONF_OK, m_conf.LoadConf(File().c_str()));
        const std::string out = m_tmp / "out.conf";
        ASSERT_EQ(CCONF_OK, m_conf.SaveConf(out.c_str()));
        EXPECT_EQ(data, ReadFile(out));
        ASSERT_EQ(CCONF_OK, m_conf.UnLoadConf());
        EXPECT_TRUE(m_conf.Lines().empty());
    }
}

TEST_F(CommonConfigTest, GetValueRules) {
    // Traced through the cases: a key line must start at column zero without '#', the first of
    // duplicate keys wins, and a trailing CR is dropped from the value. "Tail=" with no line end
    // is not found.
    WriteFile(File(), "Empty=\n#Hidden=1\n Blank=1\nTen=0123456789\nCrlf=v\r\nDup=first\nDup=second\nLong=" +
                          std::string(300, 'l') + "\nTail=");
    ASSERT_EQ(CCONF_OK, m_conf.LoadConf(File().c_str()));
    struct Case {
        const char* key;
        unsigned size;
        int rc;
        std::string value;
    } cases[] = {
        {"Empty", 64, CCONF_OK, ""},
        {"Ten", 64, CCONF_OK, "0123456789"},
        {"Ten", 5, CCONF_OK, "0123"},
        {"Crlf", 64, CCONF_OK, "v"},
        {"Dup", 64, CCONF_OK, "first"},
        {"Long", 1024, CCONF_OK, std::string(300, 'l')},
        {"Tail", 64, CCONF_ERR_KEY_NOT_PRESENT, ""},  // '=' at the very end, no line end
        {"Hidden", 64, CCONF_ERR_KEY_NOT_PRESENT, ""},
        {"Blank", 64, CCONF_ERR_KEY_NOT_PRESENT, ""},
        {"Missing", 64, CCONF_ERR_KEY_NOT_PRESENT, ""},
        {"Ten", 0, CCONF_ERR_ARGUMENT, ""},
        {nullptr, 64, CCONF_ERR_ARGUMENT, ""},
    };
    for (const auto& c : cases) {
        // The buffer is zeroed for each case, so a failing call can be checked to have left it
        // empty. With size 5, "Ten" yields four characters plus the terminator.
        char buf[1024] = {};
        EXPECT_EQ(c.rc, m_conf.GetValue(c.key, buf, c.size)) << (c.key ? c.key : "null");
        EXPECT_EQ(c.value, buf) << (c.key ? c.key : "null");
    }
    EXPECT_EQ(CCONF_ERR_ARGUMENT, m_conf.GetValue("Ten", nullptr, 4));
}

TEST_F(CommonConfigTest, SetValueReplacesFirstOrAppends) {
    // SetValue changes only the first line with the key, leaving later duplicates and commented
    // lines alone. When it appends, a last line without a line end gets one first, and a matching
    // last line is rewritten with one.
    struct Case {
        std::string before;
        const char* key;
        std::string value;
        std::string after;
    } cases[] = {
        {"A=1\nK=old\nK=two\n", "K", "new", "A=1\nK=new\nK=two\n"},
        {"A=1\n", "K", "v", "A=1\nK=v\n"},
        {"#K=1\n", "K", "v", "#K=1\nK=v\n"},
        {"A=1", "K", "v", "A=1\nK=v\n"},
        // The key's own empty last line is replaced: given a line end and left in
        // front, it would hide the new value from every reader.
        {"K=", "K", "v", "K=v\n"},
        {"", "K", std::string(300, 'v'), "K=" + std::string(300, 'v') + "\n"},
        {"K=last", "K", "v", "K=v\n"},
    };
    for (const auto& c : cases) {
        WriteFile(File(), c.before);
        CCommonConfig conf;
        ASSERT_EQ(CCONF_OK, conf.LoadConf(File().c_str()));
        EXPECT_EQ(CCONF_OK, conf.SetValue(c.key, c.value.c_str()));
        ASSERT_EQ(CCONF_OK, conf.SaveConf(File().c_str()));
        EXPECT_EQ(c.after, ReadFile(File())) << c.before;
        CCommonConfig back;
        // A second object loads the saved file, so the value is checked as a fresh reader sees it
        // rather than from the lines in memory.
        ASSERT_EQ(CCONF_OK, back.LoadConf(File().c_str()));
        std::string strValue;
        EXPECT_EQ(CCONF_OK, back.GetValue(c.key, strValue)) << c.before;
        EXPECT_EQ(c.value, strValue) << c.before;
    }
}

TEST_F(CommonConfigTest, SetValueRefusesTextThatIsNotOneLine) {
    WriteFile(File(), "A=1\n");
    ASSERT_EQ(CCONF_OK, m_conf.LoadConf(File().c_str()));
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"A", "x\nEULA=No"}, {"A", "x\r"}, {"B", "\n"}, {"A\nB", "1"}, {"A=B", "1"}, {"", "1"},
                 {nullptr, "1"},      {"A", nullptr}};
    // Line breaks in the key or value, '=' in the key, an empty key, and a null key or value are
    // all refused. The line count checked afterwards shows that no refused call changed the lines.
    for (const auto& c : cases) {
        EXPECT_EQ(CCONF_ERR_ARGUMENT, m_conf.SetValue(c.key, c.value));
    }
    ASSERT_EQ(1u, m_conf.Lines().size());
    EXPECT_EQ("A=1\n", m_conf.Lines()[0]);
}

TEST_F(CommonConfigTest, LoadAppendsAndFailuresKeepTheLines) {
    WriteFile(File(), "A=1\n");
    WriteFile(m_tmp / "b.conf", "B=2\n");
    ASSERT_EQ(CCONF_OK, m_conf.LoadConf(File().c_str()));
    ASSERT_EQ(CCONF_OK, m_conf.LoadConf((m_tmp / "b.conf").c_str()));
    // A missing path and a directory both give CCONF_ERR_OPEN, yet the lines from both earlier
    // loads survive, as the GetValue and save below show.
    EXPECT_EQ(CCONF_ERR_OPEN, m_conf.LoadConf((m_tmp / "missing").c_str()));
    EXPECT_EQ(CCONF_ERR_OPEN, m_conf.LoadConf(m_tmp.path().c_str()));
    EXPECT_EQ(CCONF_ERR_ARGUMENT, m_conf.LoadConf(nullptr));
    EXPECT_EQ(CCONF_ERR_OPEN, m_conf.SaveConf((m_tmp / "no/such/dir.conf").c_str()));
    EXPECT_EQ(CCONF_ERR_ARGUMENT, m_conf.SaveConf(nullptr));
    char buf[8];
    EXPECT_EQ(CCONF_OK, m_conf.GetValue("B", buf, sizeof(buf)));
    EXPECT_STREQ("2", buf);
    ASSERT_EQ(CCONF_OK, m_conf.SaveConf(File().c_str()));
    EXPECT_EQ("A=1\nB=2\n", ReadFile(File()));
}

TEST_F(CommonConfigTest, SaveKeepsModeAndLeavesNoTemporaryFile) {
    WriteFile(File(), "A=1\n");
    ASSERT_EQ(0, chmod(File().c_str(), 0604));
    ASSERT_EQ(CCONF_OK, m_conf.LoadConf(File().c_str()));
    ASSERT_EQ(CCONF_OK, m_conf.SetValue("A", "2"));
    ASSERT_EQ(CCONF_OK, m_conf.SaveConf(File().c_str()));
    struct stat st {};
    ASSERT_EQ(0, stat(File().c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 07777);
    const std::string fresh = m_tmp / "new.conf";
    ASSERT_EQ(CCONF_OK, m_conf.SaveConf(fresh.c_str()));
    ASSERT_EQ(0, stat(fresh.c_str(), &st));
    // A newly created file gets 0640, while saving over an existing file kept its 0604.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(m_tmp.path())) {
        ++n;
    }
    // Only the two configuration files remain in the folder, so no temporary file outlives a save.
    EXPECT_EQ(2u, n);
}

TEST(CommonConfigSingleton, IsOneObject) {
    EXPECT_NE(nullptr, CCommonConfig::GetInstance());
    EXPECT_EQ(CCommonConfig::GetInstance(), CCommonConfig::GetInstance());
}

}  // namespace
