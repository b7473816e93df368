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

class DbSettingsTest : public DbTest {
protected:
    void SetUp() override { PatchMeridel(); }
};

TEST_F(DbSettingsTest, InfoRow) {
    int n = -1, nEvent = -1, nVirus = -1;
    ASSERT_EQ(0, Db().select_INFO_reserve_use(n));
    EXPECT_EQ(1, n);
    ASSERT_EQ(0, Db().update_INFO_dmz_use(0));
    ASSERT_EQ(0, Db().select_INFO_dmz_use(n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, Db().update_INFO_eventlogsize(1000));
    ASSERT_EQ(0, Db().update_INFO_viruslogsize(2000));
    ASSERT_EQ(0, Db().select_INFO_logsize(nEvent, nVirus));
    EXPECT_EQ(1000, nEvent);
    EXPECT_EQ(2000, nVirus);
    ASSERT_EQ(0, Db().update_INFO_quarsize(4000000));
    ASSERT_EQ(0, Db().select_INFO_quarsize(n));
    EXPECT_EQ(4000000, n);
    RawDb raw(m_path);
    raw.Exec("DELETE FROM info;");
    EXPECT_EQ(-1, Db().select_INFO_logsize(nEvent, nVirus));
}

TEST_F(DbSettingsTest, UpdateSourceFields) {
    RawDb raw(m_path);
    raw.Exec("UPDATE vupdate SET dir_path = '/mirror', user_url = 'http://u', user_id = 'bob', user_pw = NULL;");
    int n = -1;
    ASSERT_EQ(0, Db().select_VUPDATE_how2update(n));
    EXPECT_EQ(3, n);
    ASSERT_EQ(0, Db().select_VUPDATE_adv_patch(n));
    EXPECT_EQ(1, n);
    ASSERT_EQ(0, Db().select_VUPDATE_auto_check(n));
    EXPECT_EQ(1, n);
    ASSERT_EQ(0, Db().select_VUPDATE_reserve_check(n));
    EXPECT_EQ(0, n);
    ASSERT_EQ(0, Db().select_VUPDATE_auto_term(n));
    EXPECT_EQ(1, n);
    char szDir[2048] = {};
    ASSERT_EQ(0, Db().select_VUPDATE_dir_path(szDir, sizeof(szDir)));
    EXPECT_STREQ("/mirror", szDir);
    char szUrl[2048] = {}, szId[2048] = {}, szPw[2048] = "kept";
    ASSERT_EQ(0, Db().select_VUPDATE_url_id_pw(szUrl, szId, szPw, 2048));
    EXPECT_STREQ("http://u", szUrl);
    EXPECT_STREQ("bob", szId);
    EXPECT_STREQ("kept", szPw);  // a NULL column leaves the buffer
}

TEST_F(DbSettingsTest, EngineType) {
    int n = 9;
    ASSERT_EQ(0, Db().select_VUPDATE_EX_engine_type(n));
    EXPECT_EQ(0, n);
    RawDb raw(m_path);
    raw.Exec("UPDATE vupdate_ex SET value = '' WHERE name = 'engine_type';");
    n = 9;
    EXPECT_EQ(-1, Db().select_VUPDATE_EX_engine_type(n));
    EXPECT_EQ(9, n);
    raw.Exec("UPDATE vupdate_ex SET value = 'abc' WHERE name = 'engine_type';");
    ASSERT_EQ(0, Db().select_VUPDATE_EX_engine_type(n));
    EXPECT_EQ(0, n);
}

TEST_F(DbSettingsTest, AutomaticUpdatePeriod) {
    RawDb raw(m_path);
    struct Case {
        const char* szSet;  // SQL value of auto_cure_time
        int nHours;
        int nDue;
    } cases[] = {
        {"''", 1, 0},  // the installed default: never due
        {"DATETIME('now', 'localtime', '-3 hours')", 2, 1},
        {"DATETIME('now', 'localtime', '-3 hours')", 4, 0},
        {"'garbage'", 1, 0},
    };
    for (const auto& c : cases) {
        raw.Exec(std::string("UPDATE vupdate SET auto_cure_time = ") + c.szSet + ";");
        int n = -1;
        ASSERT_EQ(0, Db().select_VUPDATE_autoupdate_available(c.nHours, n)) << c.szSet;
        EXPECT_EQ(c.nDue, n) << c.szSet << " +" << c.nHours;
    }
}

TEST_F(DbSettingsTest, StampingThePeriodStart) {
    RawDb raw(m_path);
    ASSERT_EQ(0, Db().update_VUPDATE_auto_cure_time_ToCurrentTime(true));
    const std::string first = raw.One("SELECT auto_cure_time FROM vupdate");
    EXPECT_EQ(19u, first.size());
    raw.Exec("UPDATE vupdate SET auto_cure_time = '2000-01-01 00:00:00';");
    ASSERT_EQ(0, Db().update_VUPDATE_auto_cure_time_ToCurrentTime(true));
    EXPECT_EQ("2000-01-01 00:00:00", raw.One("SELECT auto_cure_time FROM vupdate"));
    ASSERT_EQ(0, Db().update_VUPDATE_auto_cure_time_ToCurrentTime(false));
    EXPECT_NE("2000-01-01 00:00:00", raw.One("SELECT auto_cure_time FROM vupdate"));
}

TEST_F(DbSettingsTest, ReservedUpdate) {
    RawDb raw(m_path);
    raw.Exec("UPDATE vupdate SET reserve_check = 0, reserve_cycle = 2, reserve_view_time = '2026-01-07 10:00:00', "
             "reserve_cure_time = DATETIME('now', 'localtime', '-1 minute');");
    int nCycle = 0;
    char szView[31] = {};
    ASSERT_EQ(0, Db().select_VUPDATE_resserve_vupdate_available(nCycle, szView, sizeof(szView)));
    EXPECT_EQ(2, nCycle);  // due even though reserved updates are off
    EXPECT_STREQ("2026-01-07 10:00:00", szView);
    ASSERT_EQ(0, Db().update_VUPDATE_reserve_cure_time("2999-01-01 00:00:00"));
    EXPECT_EQ(-1, Db().select_VUPDATE_resserve_vupdate_available(nCycle, szView, sizeof(szView)));
    bool bCheck = true;
    char szInfo[31] = {};
    ASSERT_EQ(0, Db().select_VUPDATE_reserve_info(bCheck, nCycle, szInfo, sizeof(szInfo)));
    EXPECT_FALSE(bCheck);
    EXPECT_STREQ("2026-01-07 10:00:00", szInfo);
}

TEST_F(DbSettingsTest, WholeUpdateRecordInOneTransaction) {
    VUPDATE st {};
    st.auto_check = 0;
    st.auto_term = 6;
    st.reserve_check = 1;
    st.reserve_cycle = 3;
    std::strcpy(st.reserve_view_time, "2010-01-15 01:00:00");
    std::strcpy(st.reserve_cure_time, "2026-02-15 01:00:00");
    st.adv_info = 0;
    st.adv_integrity = 1;
    st.engine_type = 2;
    st.how2update = 2;
    std::strcpy(st.user_url, "http://mirror.example/q8");
    st.adv_patch = 0;
    ASSERT_EQ(0, Db().update_VUPDATE(&st));
    RawDb raw(m_path);
    EXPECT_EQ("0|6|1|3|2010-01-15 01:00:00|2026-02-15 01:00:00|2|http://mirror.example/q8|0|0|1",
              raw.One("SELECT auto_check, auto_term, reserve_check, reserve_cycle, reserve_view_time, "
                      "reserve_cure_time, how2update, user_url, adv_patch, adv_info, adv_integrity FROM vupdate"));
    EXPECT_EQ("2", raw.One("SELECT value FROM vupdate_ex WHERE name = 'engine_type'"));

    ASSERT_EQ(0, Db().update_VUPDATE(1, 12, 1, std::string("http://other")));
    EXPECT_EQ("1|12|1|http://other", raw.One("SELECT auto_check, auto_term, how2update, user_url FROM vupdate"));
    ASSERT_EQ(0, Db().update_VUPDATE(0, 24, 3));
    EXPECT_EQ("0|24|3|http://other", raw.One("SELECT auto_check, auto_term, how2update, user_url FROM vupdate"));
}

TEST_F(DbSettingsTest, FailedUpdateRecordLeavesBothTables) {
    RawDb raw(m_path);
    raw.Exec("CREATE TRIGGER refuse BEFORE UPDATE ON vupdate BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const std::string before = raw.Dump();
    VUPDATE st {};
    st.engine_type = 5;
    EXPECT_EQ(-1, Db().update_VUPDATE(&st));
    EXPECT_EQ(before, raw.Dump());
    // The engine_type write fails after the first statement succeeded: both roll back.
    raw.Exec("DROP TRIGGER refuse; CREATE TRIGGER refuse_ex BEFORE UPDATE ON vupdate_ex BEGIN "
             "SELECT RAISE(ABORT, 'no'); END;");
    const std::string before2 = raw.Dump();
    st.auto_term = 99;
    EXPECT_EQ(-1, Db().update_VUPDATE(&st));
    EXPECT_EQ(before2, raw.Dump());
}

TEST_F(DbSettingsTest, ConsoleIndexAndRealTimeRow) {
    int64_t n = -1;
    ASSERT_EQ(0, Db().select_KOL_INFO_virus_log_index(n));
    EXPECT_EQ(0, n);
    // Positions past 2^31 and 2^32 come back whole.
    for (const int64_t nPos : {int64_t{77}, int64_t{2147483648}, int64_t{4294967297}}) {
        ASSERT_EQ(0, Db().update_KOL_INFO_virus_log_index(nPos));
        ASSERT_EQ(0, Db().select_KOL_INFO_virus_log_index(n));
        EXPECT_EQ(nPos, n);
    }

    REALTIME_CONFIG rt {};
    ASSERT_EQ(0, Db().select_REALTIME(&rt));
    EXPECT_EQ(1, rt.realtime_on);
    EXPECT_EQ(3, rt.realtime_on_check_interval);
    EXPECT_EQ(0, rt.decoy_on);
    REALTIME_CONFIG set {};
    int32_t* p = &set.realtime_on;
    for (int i = 0; i < 14; ++i) p[i] = 100 + i;  // the record is fourteen ints in column order
    ASSERT_EQ(0, Db().update_REALTIME(&set));
    REALTIME_CONFIG back {};
    ASSERT_EQ(0, Db().select_REALTIME(&back));
    EXPECT_EQ(0, std::memcmp(&set, &back, sizeof(set)));
    RawDb raw(m_path);
    EXPECT_EQ("100|101|102|103|104|105|106|107|108|109|110|111|112|113",
              raw.One("SELECT realtime_on, realtime_auto_restart, realtime_on_check_interval, realtime_target, "
                      "realtime_cure_option, realtime_runningprocess_cure_option, realtime_auto_cure, "
                      "realtime_move_quarantine, realtime_compress_use, decoy_on, decoy_cure_option, "
                      "decoy_runningprocess_cure_option, decoy_auto_cure, decoy_move_quarantine FROM realtime"));
    ASSERT_EQ(0, Db().update_REALTIME_ON(0));
    EXPECT_EQ("0|101", raw.One("SELECT realtime_on, realtime_auto_restart FROM realtime"));
    raw.Exec("DELETE FROM realtime;");
    EXPECT_EQ(-1, Db().select_REALTIME(&back));
}

TEST_F(DbLogTest, UpdateUrlCredentialsAreMaskedInTheLog) {
    PatchMeridel();
    ASSERT_EQ(0, Db().update_VUPDATE(1, 1, 2, std::string("http://joe:s3cret@mirror/x")));
    const std::string text = LogText("db.log");
    EXPECT_EQ(std::string::npos, text.find("s3cret"));
    EXPECT_NE(std::string::npos, text.find("[CDBAccess::update_VUPDATE][CDBAccess::update_VUPDATE] UPDATE vupdate"));
}

}  // namespace
