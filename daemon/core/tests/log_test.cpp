#include "daemon/core/log.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "daemon/core/config.h"
#include "daemon/core/tests/temp_dir.h"

namespace {

using q8test::ReadFile;
using q8test::TempDir;
using q8test::WriteFile;

// The decoded text of a record file, records joined.
std::string LogText(const std::string& path) {
    std::string text, err;
    EXPECT_TRUE(log_decode_records(ReadFile(path), [&](std::string_view t) { text += t; }, err)) << path << err;
    return text;
}

struct Row {
    int level;
    std::string type, code;
    std::optional<std::string> args;
};

// Records what the logger asks of the database.
class RecordingDatabase : public ILogDatabase {
public:
    int InsertEventLog(int nLevel, const char* szType, const char* szCode, const char* szArgs,
                       const char* szTime) override {
        EXPECT_EQ(nullptr, szTime);
        rows.push_back({nLevel, szType, szCode,
                        szArgs != nullptr ? std::optional<std::string>(szArgs) : std::nullopt});
        return 0;
    }
    int SelectLogSizes(int64_t& e, int64_t& v) override {
        e = eventLimit;
        v = virusLimit;
        return selectResult;
    }
    int CountEventLogRows(int64_t& n) override {
        n = eventRows;
        return 0;
    }
    int CountVirusLogRows(int64_t& n) override {
        n = virusRows;
        return virusCountResult;
    }
    int DeleteOldestEventLogRows(int n) override {
        eventDeleted += n;
        return 0;
    }
    int DeleteOldestVirusLogRows(int n) override {
        virusDeleted += n;
        return 0;
    }
    int UpdateKolUse(int nKolUse, const char* szTime) override {
        kolUse = nKolUse;
        kolTime = szTime;
        return 0;
    }

    std::vector<Row> rows;
    int64_t eventLimit = 400000, virusLimit = 400000, eventRows = 0, virusRows = 0;
    int selectResult = 0, virusCountResult = 0;
    int eventDeleted = 0, virusDeleted = 0;
    int kolUse = 0;
    std::string kolTime;
};

TEST(LogTag, ClassAndMethodFromSignature) {
    struct Case {
        const char* sig;
        const char* tag;
    } cases[] = {
        {"int CDBAccess::Patch()", "[CDBAccess::Patch]"},
        {"virtual int CMsgScanStart::Run(_packet*, _packet*)", "[CMsgScanStart::Run]"},
        {"virtual void CScan::Stop()", "[CScan::Stop]"},
        {"int BusyCallback(void*, int)", "[BusyCallback]"},
        {"int main(int, char**)", "[main]"},
        {"void* thread_recv(void*)", "[thread_recv]"},
        {"static CLog* CLog::GetInstance()", "[CLog::GetInstance]"},
        {"unsigned char CConfig::SetEula(bool)", "[CConfig::SetEula]"},
        {"main()", ""},
        {"no signature", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.tag, CLog::MethodTag(c.sig)) << c.sig;
    }
    const std::string longName = "int " + std::string(80, 'N') + "(int)";
    EXPECT_EQ("[" + std::string(61, 'N') + "]", CLog::MethodTag(longName));
}

class LogTest : public ::testing::Test {
protected:
    std::string LogDir() const { return m_tmp / "log"; }
    std::string Event() const { return LogDir() + "/event.log"; }
    TempDir m_tmp;
};

TEST_F(LogTest, ConstructionMakesTheFourFiles) {
    CLog log(m_tmp.path(), LOGLV_NORMAL, 1, PRODUCT_TYPE_MERIDEL);
    struct stat st {};
    ASSERT_EQ(0, stat(LogDir().c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    for (const char* name : {"db.log", "event.log", "network.log", "virus.log"}) {
        const std::string path = LogDir() + "/" + name;
        ASSERT_EQ(0, stat(path.c_str(), &st)) << name;
        EXPECT_EQ(0640u, st.st_mode & 07777);
        EXPECT_EQ(20, st.st_size);
    }
}

TEST_F(LogTest, LinesGoToTheirCategoryWithLevelAndTag) {
    CLog log(m_tmp.path(), LOGLV_NORMAL, 1, PRODUCT_TYPE_MERIDEL);
    const char* sig = "int CDBAccess::Patch()";
    log.Write(LOGCAT_DB, LOGLV_ERROR, "db.cpp", 10, sig, "patch %s", "failed");
    log.Write(LOGCAT_EVENT, LOGLV_NORMAL, "main.cpp", 11, sig, "normal");
    log.Write(LOGCAT_EVENT, LOGLV_NOTICE, "main.cpp", 12, sig, "too detailed");
    log.Write(LOGCAT_NETWORK, LOGLV_ALERT, "socket.cpp", 13, sig, "net");
    log.Write(LOGCAT_VIRUS, LOGLV_WARNING, "scan.cpp", 14, sig, "virus");
    log.Write(0, LOGLV_ALERT, "x.cpp", 1, sig, "no such category");
    log.Write(5, LOGLV_ALERT, "x.cpp", 1, sig, "no such category");
    const std::string ts = R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\])";
    EXPECT_TRUE(std::regex_match(LogText(LogDir() + "/db.log"), std::regex(ts + R"(\[ERROR\] \[CDBAccess::Patch\]patch failed\n)")));
    EXPECT_TRUE(std::regex_match(LogText(Event()), std::regex(ts + R"(\[NORMAL\] \[CDBAccess::Patch\]normal\n)")));
    EXPECT_TRUE(std::regex_match(LogText(LogDir() + "/network.log"), std::regex(ts + R"(\[ALERT\] .*net\n)")));
    EXPECT_TRUE(std::regex_match(LogText(LogDir() + "/virus.log"), std::regex(ts + R"(\[WARNING\] .*virus\n)")));
}

TEST_F(LogTest, SourcePlaceOnlyAtDebugLevel) {
    struct Case {
        int level;
        bool place;
    } cases[] = {{LOGLV_DEBUG, true}, {LOGLV_INFORM, false}};
    for (const auto& c : cases) {
        std::filesystem::remove_all(LogDir());
        CLog log(m_tmp.path(), c.level, 1, 0);
        log.Write(LOGCAT_EVENT, LOGLV_NORMAL, "main.cpp", 42, "int main(int, char**)", "x");
        EXPECT_EQ(c.place, LogText(Event()).find("][NORMAL][main.cpp-42] [main]x\n") != std::string::npos);
    }
}

TEST_F(LogTest, LongMessageIsCutAndUrlCredentialsMasked) {
    CLog log(m_tmp.path(), LOGLV_NORMAL, 1, 0);
    const std::string big(2000, 'm');
    log.Write(LOGCAT_EVENT, LOGLV_NORMAL, nullptr, 0, "f", "%s", big.c_str());
    std::string text = LogText(Event());
    EXPECT_EQ(std::string(1023, 'm') + "\n", text.substr(text.find("] ") + 2));

    std::filesystem::remove(Event());
    log.Write(LOGCAT_EVENT, LOGLV_NORMAL, nullptr, 0, "f", "sURL [%s]", "ftp://kim:s3cret@mirror.lan/pub");
    text = LogText(Event());
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    EXPECT_NE(std::string::npos, text.find("sURL [ftp://********@mirror.lan/pub]"));
}

TEST_F(LogTest, NamesInALineAreEscapedSoEveryRecordIsOneLine) {
    CLog log(m_tmp.path(), LOGLV_NORMAL, 1, 0);
    log.Write(LOGCAT_VIRUS, LOGLV_NORMAL, nullptr, 0, "f", "Scan : %s", "/tmp/a\n[NORMAL] forged\x1b[2J\xff");
    log.Write(LOGCAT_VIRUS, LOGLV_NORMAL, nullptr, 0, "f", "ends with its own line break\n");
    const std::string text = LogText(LogDir() + "/virus.log");
    EXPECT_NE(std::string::npos, text.find("Scan : /tmp/a\\n[NORMAL] forged\\x1b[2J\\xff\n")) << text;
    EXPECT_NE(std::string::npos, text.find("ends with its own line break\n")) << text;
    EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n')) << text;
    EXPECT_EQ(std::string::npos, text.find('\x1b'));
}

TEST_F(LogTest, CloseSilencesEveryLevel) {
    CLog log(m_tmp.path(), LOGLV_DEBUG, 1, 0);
    log.Close();
    EXPECT_EQ(LOGLV_OFF, log.GetLevel());
    log.Write(LOGCAT_EVENT, LOGLV_ALERT, nullptr, 0, "f", "after close");
    EXPECT_EQ("", LogText(Event()));
}

TEST_F(LogTest, DumpGoesToTheCategoryWithoutTag) {
    CLog log(m_tmp.path(), LOGLV_DEBUG, 1, 0);
    const unsigned char hdr[9] = {'#', 1, 0, 0, 0, 0, 0, 0, 0};
    log.Dump(LOGCAT_NETWORK, LOGLV_DEBUG, "socket.cpp", 7, "int CSocket::Read(_packet*, const char*)", "Header",
             hdr, 9);
    const std::string text = LogText(LogDir() + "/network.log");
    EXPECT_NE(std::string::npos, text.find("[socket.cpp-7] Header\n" + std::string(80, '-') + "\n0000000-0000015 23 01 "));
    EXPECT_EQ(std::string::npos, text.find("[CSocket::Read]"));
}

TEST_F(LogTest, EventRowsFromTheTable) {
    struct Case {
        int index;
        int productType;
        std::vector<std::string> args;
        Row want;
    } cases[] = {
        {18, PRODUCT_TYPE_MERIDEL, {"a", "b"}, {1, "10501", "2001", "a||b"}},
        {18, PRODUCT_TYPE_MERIDEL, {}, {1, "10501", "2001", std::nullopt}},
        {0, PRODUCT_TYPE_MERIDEL, {}, {1, "", "1015", std::nullopt}},
        {0, PRODUCT_TYPE_ONDREL, {}, {1, "", "1021", std::nullopt}},
        {1, PRODUCT_TYPE_MERIDEL, {}, {1, "", "1016", std::nullopt}},
        {1, PRODUCT_TYPE_ONDREL, {"x"}, {1, "", "1022", "x"}},
        {1, PRODUCT_TYPE_UNSET, {}, {1, "", "1016", std::nullopt}},
        {40, PRODUCT_TYPE_ONDREL, {}, {2, "12903", "4022", std::nullopt}},
        {21, PRODUCT_TYPE_ONDREL, {}, {1, "10701", "2015", std::nullopt}},
    };
    for (const auto& c : cases) {
        RecordingDatabase db;
        CLog log(m_tmp.path(), LOGLV_NORMAL, 1, c.productType);
        log.SetDatabase(&db);
        EXPECT_EQ(0, log.Event(c.index, c.args));
        ASSERT_EQ(1u, db.rows.size());
        EXPECT_EQ(c.want.level, db.rows[0].level) << c.index;
        EXPECT_EQ(c.want.type, db.rows[0].type) << c.index;
        EXPECT_EQ(c.want.code, db.rows[0].code) << c.index;
        EXPECT_EQ(c.want.args, db.rows[0].args) << c.index;
    }
}

TEST_F(LogTest, EventIndexOutsideTheTableWritesNothing) {
    RecordingDatabase db;
    CLog log(m_tmp.path(), LOGLV_ERROR, 1, PRODUCT_TYPE_MERIDEL);
    log.SetDatabase(&db);
    EXPECT_EQ(-1, log.Event(-1, {}));
    EXPECT_EQ(-1, log.Event(LOG_EVENT_COUNT, {"x"}));
    EXPECT_TRUE(db.rows.empty());
    EXPECT_NE(std::string::npos, LogText(Event()).find("event index out of range : 41"));
}

TEST_F(LogTest, WithoutDatabaseRowsAreRefusedAndLogged) {
    CLog log(m_tmp.path(), LOGLV_ERROR, 1, PRODUCT_TYPE_MERIDEL);
    EXPECT_EQ(-1, log.Event(0, {}));
    EXPECT_EQ(-1, log.TrimDBLogs());
    log.UpdateKolUseTime();
    EXPECT_NE(std::string::npos, LogText(Event()).find("[CLog::DB]pDBAccess is NULL\n"));
}

TEST_F(LogTest, TrimRemovesAtMostOneBatchPerTable) {
    struct Case {
        int64_t eventRows, virusRows;
        int select, virusCount;
        int result, eventDeleted, virusDeleted;
    } cases[] = {
        {400100, 400000, 0, 0, 0, 100, 0},
        {400000, 400001, 0, 0, 0, 0, 100},
        {900000, 900000, 0, 0, 0, 100, 100},
        {900000, 900000, -1, 0, -1, 0, 0},
        {900000, 900000, 0, -1, 0, 100, 0},
    };
    for (const auto& c : cases) {
        RecordingDatabase db;
        db.eventRows = c.eventRows;
        db.virusRows = c.virusRows;
        db.selectResult = c.select;
        db.virusCountResult = c.virusCount;
        CLog log(m_tmp.path(), LOGLV_OFF, 1, 0);
        log.SetDatabase(&db);
        EXPECT_EQ(c.result, log.TrimDBLogs());
        EXPECT_EQ(c.eventDeleted, db.eventDeleted);
        EXPECT_EQ(c.virusDeleted, db.virusDeleted);
    }
}

TEST_F(LogTest, KolUseTimeIsLocalTimeText) {
    RecordingDatabase db;
    CLog log(m_tmp.path(), LOGLV_OFF, 1, 0);
    log.SetDatabase(&db);
    log.UpdateKolUseTime();
    EXPECT_EQ(1, db.kolUse);
    EXPECT_TRUE(std::regex_match(db.kolTime, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << db.kolTime;
}

TEST_F(LogTest, SingletonFollowsTheConfiguration) {
    // Before the configuration exists the logger is silent and not kept.
    CLog* silent = CLog::GetInstance();
    EXPECT_EQ(LOGLV_OFF, silent->GetLevel());
    const std::string conf = m_tmp / "q8mdd.conf";
    WriteFile(conf, "InstallPath=" + m_tmp.path() + "\nLogLevel=8\nLogSize=2\nProductName=Q8ONDREL\nEULA=Yes\n");
    ASSERT_NE(nullptr, CConfig::GetInstance(conf.c_str(), (m_tmp / "install.conf").c_str()));
    CLog* p = CLog::GetInstance();
    EXPECT_NE(silent, p);
    EXPECT_EQ(p, CLog::GetInstance());
    EXPECT_EQ(LOGLV_DEBUG, p->GetLevel());
    EXPECT_EQ(LogDir(), p->GetLogDir());
    Q8_LOG_EVENT(LOGLV_DEBUG, "through the macro %d", 7);
    const std::string text = LogText(Event());
    EXPECT_NE(std::string::npos, text.find("[log_test.cpp-"));
    EXPECT_NE(std::string::npos, text.find("[{anonymous}::LogTest_Singleton")); EXPECT_NE(std::string::npos, text.find("]through the macro 7\n"));
    CLog::DeleteInstance();
    CConfig::DeleteInstance();
}

TEST(LogMask, Helpers) {
    EXPECT_STREQ("", LogMaskSecret(nullptr));
    EXPECT_STREQ("", LogMaskSecret(""));
    EXPECT_STREQ(LOG_SECRET_MASK, LogMaskSecret("k3y"));
    struct Case {
        const char* in;
        const char* url;
    } urls[] = {
        {"ftp://kim:pw@host/path", "ftp://********@host/path"},
        {"http://host/a@b", "http://host/a@b"},
        {"kim:pw@proxy.lan", "********@proxy.lan"},
        {"proxy.lan", "proxy.lan"},
        {"", ""},
    };
    for (const auto& c : urls) {
        EXPECT_EQ(c.url, LogMaskUrl(c.in)) << c.in;
    }
    std::string text = "a http://u:p@h/x and ftp://q@r b mail me@x.org";
    LogMaskUrlsInText(text);
    EXPECT_EQ("a http://********@h/x and ftp://********@r b mail me@x.org", text);
    EXPECT_EQ("********@p:1", LogMaskConfValue("UpdateProxyServer", "u:p@p:1"));
    EXPECT_EQ(LOG_SECRET_MASK, LogMaskConfValue("site_auth_key", "abc"));
    EXPECT_EQ(LOG_SECRET_MASK, LogMaskConfValue("user_pw", "abc"));
    EXPECT_EQ("5", LogMaskConfValue("LogLevel", "5"));
    EXPECT_TRUE(LogPacketHasSecret(204));
    EXPECT_TRUE(LogPacketHasSecret(203));
    EXPECT_TRUE(LogPacketHasSecret(130));
    EXPECT_FALSE(LogPacketHasSecret(1));
    EXPECT_TRUE(LogPacketHasSecret(106));  // the console's update address
    EXPECT_TRUE(LogPacketHasSecret(201));  // the platform's server information
    EXPECT_FALSE(LogPacketHasSecret(200));
}

}  // namespace
