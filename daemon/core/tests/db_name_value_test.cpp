#include "daemon/core/db_access.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbLogTest;
using q8test::DbTest;
using q8test::RawDb;

class DbNameValueTest : public DbLogTest {
protected:
    void SetUp() override { PatchMeridel(); }
};

TEST_F(DbNameValueTest, GenericAccessServesTwoTablesOnly) {
    int n = 5;
    ASSERT_EQ(0, Db().select_NAME_VALUE_Int("info_ex", "tvnprod_register_product", n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, Db().replace_INFO_EX("tvnprod_register_product", 1));
    ASSERT_EQ(0, Db().select_NAME_VALUE_Int("info_ex", "tvnprod_register_product", n));
    EXPECT_EQ(1, n);

    ASSERT_EQ(0, Db().replace_NAME_VALUE_Int("vupdate_ex", "engine_type", 3));
    char sz[16] = {};
    ASSERT_EQ(0, Db().select_NAME_VALUE_String("vupdate_ex", "engine_type", sz, sizeof(sz)));
    EXPECT_STREQ("3", sz);

    ASSERT_EQ(0, Db().update_NAME_VALUE_String("info_ex", "filemon_urgent_off", "1"));  // missing: no row added
    RawDb raw(m_path);
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM info_ex WHERE name = 'filemon_urgent_off'"));
    ASSERT_EQ(0, Db().replace_NAME_VALUE_String("info_ex", "filemon_urgent_off", "1"));
    ASSERT_EQ(0, Db().update_NAME_VALUE_String("info_ex", "filemon_urgent_off", "0"));
    EXPECT_EQ("0", raw.One("SELECT value FROM info_ex WHERE name = 'filemon_urgent_off'"));
    EXPECT_EQ(-1, Db().select_NAME_VALUE_Int("info_ex", "nosuch", n));

    const std::string before = raw.Dump();
    n = 42;
    EXPECT_EQ(-1, Db().select_NAME_VALUE_Int("info", "quarantine_path", n));
    EXPECT_EQ(42, n);
    EXPECT_EQ(-1, Db().replace_NAME_VALUE_Int("info", "x", 1));
    EXPECT_EQ(-1, Db().replace_NAME_VALUE_String("key_info", "site_auth_key", "k"));
    EXPECT_EQ(-1, Db().update_NAME_VALUE_String("rux_info", "AgentUid", "u"));
    EXPECT_EQ(-1, Db().select_NAME_VALUE_String(nullptr, "x", sz, sizeof(sz)));
    EXPECT_EQ(before, raw.Dump());
    const std::string text = LogText("db.log");
    EXPECT_NE(std::string::npos, text.find("unknown table: info [quarantine_path]"));
    EXPECT_NE(std::string::npos, text.find("unknown table: info [x=1]"));
    EXPECT_NE(std::string::npos, text.find("unknown table: rux_info [AgentUid=u]"));
}

TEST_F(DbNameValueTest, PlatformRows) {
    int64_t n = -1;
    ASSERT_EQ(0, Db().select_RUX_INFO_event_log2_code_index(n));
    EXPECT_EQ(0, n);
    // Positions past 2^31 and 2^32 come back whole.
    for (const int64_t nPos : {int64_t{345}, int64_t{2147483648}, int64_t{4294967297}}) {
        ASSERT_EQ(0, Db().update_RUX_INFO_event_log2_code_index(nPos));
        ASSERT_EQ(0, Db().select_RUX_INFO_event_log2_code_index(n));
        EXPECT_EQ(nPos, n);
    }
    RawDb raw(m_path);
    EXPECT_EQ("4294967297", raw.One("SELECT value FROM rux_info WHERE name = 'event_log2_code_index'"));
    raw.Exec("UPDATE rux_info SET value = '' WHERE name = 'event_log2_code_index';");
    n = -1;
    ASSERT_EQ(0, Db().select_RUX_INFO_event_log2_code_index(n));
    EXPECT_EQ(0, n);

    ASSERT_EQ(0, Db().replace_RUX_INFO("AgentUid", "agent-1"));
    char sz[64] = {};
    ASSERT_EQ(0, Db().select_RUX_INFO("AgentUid", sz, sizeof(sz)));
    EXPECT_STREQ("agent-1", sz);
}

stRuxSetHwInfoReq HwInfo(const char* platform) {
    stRuxSetHwInfoReq st {};
    std::strncpy(st.CpuName, "Xeon", sizeof(st.CpuName));
    std::strncpy(st.TotalMem, "16G", sizeof(st.TotalMem));
    std::strncpy(st.TotalSwp, "2G", sizeof(st.TotalSwp));
    std::memcpy(st.OsPlatform, platform, std::min(std::strlen(platform), sizeof(st.OsPlatform)));
    std::strncpy(st.OsName, "Debian", sizeof(st.OsName));
    std::strncpy(st.OsRelease, "12", sizeof(st.OsRelease));
    std::memset(st.HostName, 'h', sizeof(st.HostName));  // fills its field, no terminator
    std::strncpy(st.AgentHwHash, "abc", sizeof(st.AgentHwHash));
    return st;
}

TEST_F(DbNameValueTest, HardwareDescription) {
    const char* const SELECT = "SELECT group_concat(name || '=' || value, ',') FROM (SELECT name, value FROM rux_info "
                               "WHERE name IN ('OsPlatform', 'OsName', 'OsRelease', 'CpuName', 'TotalMem', "
                               "'TotalSwp', 'HostName', 'AgentHwHash') ORDER BY rowid)";
    stRuxSetHwInfoReq stLinux = HwInfo("Linux");
    ASSERT_EQ(0, Db().update_RUX_INFO(&stLinux));
    RawDb raw(m_path);
    const std::string host(sizeof(stLinux.HostName), 'h');
    EXPECT_EQ("OsPlatform=Linux,OsName=Debian,OsRelease=12,CpuName=Xeon,TotalMem=16G,TotalSwp=2G,HostName=" + host +
                  ",AgentHwHash=abc",
              raw.One(SELECT));

    stRuxSetHwInfoReq other = HwInfo("Solaris");
    std::strncpy(other.OsRelease, "11", sizeof(other.OsRelease));
    std::strncpy(other.CpuName, "Sparc", sizeof(other.CpuName));
    std::strncpy(other.HostName, "sun", sizeof(other.HostName));
    ASSERT_EQ(0, Db().update_RUX_INFO(&other));
    EXPECT_EQ("OsPlatform=Solaris,OsName=Debian,OsRelease=12,CpuName=Xeon,TotalMem=16G,TotalSwp=2G,HostName=sun,"
              "AgentHwHash=abc",
              raw.One(SELECT));
    EXPECT_EQ("10", raw.One("SELECT COUNT(*) FROM rux_info"));  // only existing rows are updated
}

TEST_F(DbNameValueTest, SystemInformationWholeTable) {
    std::map<std::string, std::string> out;
    ASSERT_EQ(0, Db().select_SYSTEMINFO_all(out));
    EXPECT_TRUE(out.empty());
    ASSERT_EQ(0, Db().replace_SYSTEMINFO_multi({}));

    ASSERT_EQ(0, Db().replace_SYSTEMINFO_multi({{"os", "Linux"}, {"kernel_version", "6.1.0"}}));
    ASSERT_EQ(0, Db().select_SYSTEMINFO_all(out));
    EXPECT_EQ((std::map<std::string, std::string>{{"os", "Linux"}, {"kernel_version", "6.1.0"}}), out);
    char sz[32] = {};
    ASSERT_EQ(0, Db().select_SYSTEMINFO("os", sz, sizeof(sz)));
    EXPECT_STREQ("Linux", sz);

    // An empty name (it sorts first) stops the walk; a failing entry after
    // written ones rolls them back.
    RawDb raw(m_path);
    const std::string before = raw.Dump();
    EXPECT_EQ(-1, Db().replace_SYSTEMINFO_multi({{"", "x"}, {"os", "Other"}}));
    EXPECT_EQ(before, raw.Dump());
    raw.Exec("CREATE TRIGGER refuse BEFORE INSERT ON system_info WHEN NEW.name = 'zz' BEGIN "
             "SELECT RAISE(ABORT, 'no'); END;");
    const std::string beforeTrigger = raw.Dump();
    EXPECT_EQ(-1, Db().replace_SYSTEMINFO_multi({{"os", "Changed"}, {"zz", "1"}}));
    EXPECT_EQ(beforeTrigger, raw.Dump());
    EXPECT_NE(0, sqlite3_get_autocommit(Db().ConnectDB()));
    EXPECT_NE(std::string::npos, LogText("db.log").find("System information is invalid"));
}

TEST_F(DbNameValueTest, AdvancedScanOptionsAndKeys) {
    std::map<std::string, std::string> out;
    ASSERT_EQ(0, Db().select_SCAN_OPTION_ADV_all(out));
    EXPECT_EQ((std::map<std::string, std::string>{{"closed_network_use", "0"}, {"cloud_scan_use", "1"}}), out);
    ASSERT_EQ(0, Db().replace_SCAN_OPTION_ADV_all({{"cloud_scan_use", "0"}}));
    char sz[8] = {};
    ASSERT_EQ(0, Db().select_SCAN_OPTION_ADV("cloud_scan_use", sz, sizeof(sz)));
    EXPECT_STREQ("0", sz);
    ASSERT_EQ(0, Db().replace_SCAN_OPTION_ADV("closed_network_use", "1"));
    EXPECT_EQ(-1, Db().replace_SCAN_OPTION_ADV_all({{"", "1"}}));
    EXPECT_NE(std::string::npos, LogText("db.log").find("Advanced Scan Option is invalid"));

    ASSERT_EQ(0, Db().replace_KEYINFO("site_auth_key", "TopSecretKey123"));
    char szKey[64] = {};
    ASSERT_EQ(0, Db().select_KEYINFO("site_auth_key", szKey, sizeof(szKey)));
    EXPECT_STREQ("TopSecretKey123", szKey);
    EXPECT_EQ(std::string::npos, LogText("db.log").find("TopSecretKey123"));
}

TEST_F(DbNameValueTest, ResumeRows) {
    RESUME_SCAN st {};
    st.reserve_no = 0;
    st.scan_type = 1;
    std::strcpy(st.progress, "3/10");
    ASSERT_EQ(0, Db().replace_RESUME_SCAN(&st));
    st.reserve_no = 7;
    st.scan_type = 2;
    std::strcpy(st.progress, "5/9");
    ASSERT_EQ(0, Db().replace_RESUME_SCAN(&st));
    std::strcpy(st.progress, "6/9");
    ASSERT_EQ(0, Db().replace_RESUME_SCAN(&st));  // same key: replaced

    struct Case {
        int nScanType, nReserveNo, nResult;
        const char* szProgress;
    } cases[] = {
        {1, 99, 0, "3/10"},  // manual: by scan type whatever the number
        {2, 7, 0, "6/9"},    // scheduled: by schedule number
        {2, 8, -1, ""},
        {3, 0, -1, ""},
        {4, 7, -1, ""},
    };
    for (const auto& c : cases) {
        RESUME_SCAN out {};
        EXPECT_EQ(c.nResult, Db().select_RESUME_SCAN(c.nScanType, c.nReserveNo, &out)) << c.nScanType;
        EXPECT_STREQ(c.szProgress, out.progress) << c.nScanType;
    }
    RawDb raw(m_path);
    EXPECT_EQ("2", raw.One("SELECT COUNT(*) FROM resume_scan"));
}

}  // namespace
