#include "daemon/core/db_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbLogTest;
using q8test::DbTest;
using q8test::RawDb;

class DbReserveTest : public DbTest {
protected:
    void SetUp() override { PatchMeridel(); }

    // A schedule row; cure_time relative to now in SQLite's modifier form.
    void AddReserve(int no, const char* name, int cycle, const char* cureOffset, int status, int type,
                    int scanOption = 0) {
        RawDb raw(m_path);
        raw.Exec("INSERT INTO reserve (no, scan_option_no, name, cycle, view_time, cure_time, status, type) VALUES (" +
                 std::to_string(no) + ", '" + std::to_string(scanOption) + "', '" + name + "', " +
                 std::to_string(cycle) + ", '2026-01-07 10:00:00', DATETIME('now', 'localtime', '" + cureOffset +
                 "'), " + std::to_string(status) + ", " + std::to_string(type) + ");");
    }
};

TEST_F(DbReserveTest, DueWaitingAndRunningSchedules) {
    AddReserve(1, "future", 1, "+1 hour", 0, 1);
    AddReserve(2, "running", 1, "-1 hour", 1, 1);
    AddReserve(3, "once", 4, "-1 hour", 0, 1, 7);
    AddReserve(4, "console", 2, "-1 minute", 0, 2);

    RESERVE st {};
    ASSERT_EQ(0, Db().select_RESERVE_available(&st));
    EXPECT_EQ(3, st.no);  // the first due waiting row; a once-schedule too
    EXPECT_EQ(7, st.scan_option_no);
    EXPECT_STREQ("once", st.name);
    EXPECT_EQ(4, st.cycle);
    EXPECT_STREQ("2026-01-07 10:00:00", st.view_time);

    RESERVE stKol {};
    ASSERT_EQ(0, Db().select_RESERVE_kol_available(&stKol));
    EXPECT_EQ(4, stKol.no);

    std::vector<int> handed;
    ASSERT_EQ(0, Db().select_RESERVE_not_available([&](const RESERVE& r) {
        handed.push_back(r.no);
        EXPECT_STREQ("2026-01-07 10:00:00", r.view_time);
        EXPECT_STREQ("", r.name);
    }));
    EXPECT_EQ((std::vector<int>{2, 4}), handed);  // running rows too, never a once-schedule

    RESERVE stRunning {};
    ASSERT_EQ(0, Db().select_RESERVE_by_status(1, &stRunning));
    EXPECT_EQ(2, stRunning.no);
    EXPECT_EQ(-1, Db().select_RESERVE_by_status(9, &stRunning));

    ASSERT_EQ(0, Db().update_RESERVE_set_status_zero());
    RawDb raw(m_path);
    EXPECT_EQ("0", raw.One("SELECT SUM(status) FROM reserve"));
}

TEST_F(DbReserveTest, NothingDue) {
    AddReserve(1, "future", 1, "+1 day", 0, 2);
    RESERVE st {};
    st.no = 55;
    EXPECT_EQ(-1, Db().select_RESERVE_available(&st));
    EXPECT_EQ(-1, Db().select_RESERVE_kol_available(&st));
    EXPECT_EQ(55, st.no);
    int nCalls = 0;
    EXPECT_EQ(-1, Db().select_RESERVE_not_available([&](const RESERVE&) { ++nCalls; }));
    EXPECT_EQ(0, nCalls);
}

TEST_F(DbReserveTest, DayPastTheMonthEndIsReadAsALaterDay) {
    // 2026-02-31 is read as 2026-03-03; both lie in the past here, so the row is due.
    RawDb raw(m_path);
    raw.Exec("INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) "
             "VALUES ('0', 'm', 3, '2010-01-31 10:00:00', '2026-02-31 10:00:00', 0, 1);");
    RESERVE st {};
    EXPECT_EQ(0, Db().select_RESERVE_available(&st));
    // A day past the end of a month far ahead is not due.
    raw.Exec("UPDATE reserve SET cure_time = '2999-02-31 10:00:00';");
    EXPECT_EQ(-1, Db().select_RESERVE_available(&st));
}

TEST_F(DbReserveTest, LookupsByNameCountAndOldest) {
    AddReserve(1, "daily", 1, "+3 hour", 0, 2, 11);
    AddReserve(2, "weekly", 2, "+1 hour", 0, 2, 12);
    AddReserve(3, "mine", 1, "+10 minute", 0, 1, 13);

    RESERVE st {};
    ASSERT_EQ(0, Db().select_RESERVE_by_name("weekly", 2, &st));
    EXPECT_EQ(2, st.no);
    RESERVE stMiss {};
    EXPECT_EQ(0, Db().select_RESERVE_by_name("weekly", 1, &stMiss));
    EXPECT_EQ(0, stMiss.no);  // a miss leaves the zeroed record

    int n = -1;
    ASSERT_EQ(0, Db().select_RESERVE_type_kol_count(n));
    EXPECT_EQ(2, n);
    ASSERT_EQ(0, Db().select_RESERVE_max_no(n));
    EXPECT_EQ(3, n);

    // The oldest console schedule, never the user's own earlier one.
    int nNo = 0, nOption = 0;
    ASSERT_EQ(0, Db().select_RESERVE_old_no_scanoption_no(nNo, nOption));
    EXPECT_EQ(2, nNo);
    EXPECT_EQ(12, nOption);

    std::vector<st_RESERVE> list;
    ASSERT_EQ(0, Db().select_RESERVE_list_by_manager(list));
    ASSERT_EQ(2u, list.size());
    EXPECT_STREQ("daily", list[0].name);
    EXPECT_STREQ("weekly", list[1].name);
}

TEST_F(DbReserveTest, WritersAndFolders) {
    RESERVE st {};
    st.scan_option_no = 4;
    std::strcpy(st.name, "nightly");
    st.cycle = 1;
    std::strcpy(st.view_time, "2010-01-01 02:00:00");
    std::strcpy(st.cure_time, "2026-01-02 02:00:00");
    st.type = 2;
    ASSERT_EQ(0, Db().insert_RESERVE(&st));
    RawDb raw(m_path);
    EXPECT_EQ("1|4|nightly|1|2010-01-01 02:00:00|2026-01-02 02:00:00|0|2", raw.One("SELECT * FROM reserve"));
    st.no = 1;
    std::strcpy(st.name, "renamed");
    st.status = 1;
    ASSERT_EQ(0, Db().update_RESERVE(&st));
    ASSERT_EQ(0, Db().update_RESERVE_cure_time(1, "2026-01-03 02:00:00"));
    ASSERT_EQ(0, Db().update_RESERVE_status(1, 0));
    EXPECT_EQ("renamed|2026-01-03 02:00:00|0", raw.One("SELECT name, cure_time, status FROM reserve"));

    EXPECT_EQ(-1, Db().select_DIR_reserve_no(1, nullptr));  // no folders yet
    ASSERT_EQ(0, Db().insert_DIR_reserve_no(1, "/home"));
    ASSERT_EQ(0, Db().insert_DIR_reserve_no(1, "/srv"));
    std::vector<std::string> paths;
    ASSERT_EQ(0, Db().select_DIR_reserve_no(1, [&](const char* sz) { paths.push_back(sz); }));
    EXPECT_EQ((std::vector<std::string>{"/home", "/srv"}), paths);
    ASSERT_EQ(0, Db().update_DIR_reserve_no(1, "/opt"));
    EXPECT_EQ("/opt,/opt", raw.One("SELECT group_concat(path) FROM dir"));
}

TEST_F(DbReserveTest, CascadeDeletes) {
    RawDb raw(m_path);
    raw.Exec("INSERT INTO scan_option (no, target) VALUES (21, 1), (22, 1), (23, 1);"
             "INSERT INTO reserve VALUES (1, '21', 'a', 1, 'v', 'c', 0, 2), (2, '22', 'b', 1, 'v', 'c', 0, 2), "
             "(3, '23', 'c', 1, 'v', 'c', 0, 1);"
             "INSERT INTO dir (reserve_no, path) VALUES (1, '/a'), (2, '/b'), (3, '/c');"
             "INSERT INTO resume_scan VALUES (1, '1/2', 2), (2, '1/2', 2), (3, '1/2', 2);");
    ASSERT_EQ(0, Db().delete_RESERVE_no(1));
    EXPECT_EQ("2,3|22,23|/b,/c|2,3",
              raw.One("SELECT (SELECT group_concat(no) FROM reserve), (SELECT group_concat(no) FROM scan_option "
                      "WHERE no > 1), (SELECT group_concat(path) FROM dir), (SELECT group_concat(reserve_no) FROM "
                      "resume_scan)"));
    ASSERT_EQ(0, Db().delete_RESERVE_no(99));  // four empty deletes
    ASSERT_EQ(0, Db().delete_RESERVE_type(2));
    EXPECT_EQ("3|23|/c|3",
              raw.One("SELECT (SELECT group_concat(no) FROM reserve), (SELECT group_concat(no) FROM scan_option "
                      "WHERE no > 1), (SELECT group_concat(path) FROM dir), (SELECT group_concat(reserve_no) FROM "
                      "resume_scan)"));
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM scan_option WHERE no = 1"));
}

TEST_F(DbReserveTest, FailedCascadeStepRollsBackEverything) {
    RawDb raw(m_path);
    raw.Exec("INSERT INTO scan_option (no, target) VALUES (21, 1);"
             "INSERT INTO reserve VALUES (1, '21', 'a', 1, 'v', 'c', 0, 2);"
             "INSERT INTO dir (reserve_no, path) VALUES (1, '/a');"
             "CREATE TRIGGER keep_resume BEFORE DELETE ON resume_scan BEGIN SELECT RAISE(ABORT, 'no'); END;"
             "INSERT INTO resume_scan VALUES (1, '1/2', 2);");
    const std::string before = raw.Dump();
    EXPECT_EQ(-1, Db().delete_RESERVE_no(1));
    EXPECT_EQ(before, raw.Dump());
    EXPECT_NE(0, sqlite3_get_autocommit(Db().ConnectDB()));
}

TEST_F(DbReserveTest, ServerInformationRow) {
    ASSERT_EQ(0, Db().update_SERVER_INFO_install_date("20210102123000"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_engine_version(nullptr));
    ASSERT_EQ(0, Db().update_SERVER_INFO_product_name("Q8 Meridel"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_product_version("1.0.0(Build 7)"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_install_path("/opt/q8"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_servername("host1"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_kol_use(1, "2026-01-01 00:00:00"));
    ASSERT_EQ(0, Db().update_SERVER_INFO_last_scan_date());
    RawDb raw(m_path);
    EXPECT_EQ("2021-01-02 12:30:00||Q8 Meridel|1.0.0(Build 7)|/opt/q8|host1|1|2026-01-01 00:00:00",
              raw.One("SELECT install_date, engine_version, product_name, product_version, install_path, "
                      "server_name, kol_use, kol_time FROM server_info"));
    EXPECT_EQ(-1, Db().update_SERVER_INFO_install_date("20210102"));
    EXPECT_EQ(-1, Db().update_SERVER_INFO_install_date(nullptr));
    EXPECT_EQ("2021-01-02 12:30:00", raw.One("SELECT install_date FROM server_info"));

    char szLast[32] = {};
    ASSERT_EQ(0, Db().select_SERVER_INFO_last_scan_date(szLast, sizeof(szLast)));
    EXPECT_EQ(19u, std::strlen(szLast));
    std::string strVersion = "old";
    ASSERT_EQ(0, Db().update_SERVER_INFO_engine_version("3.1"));
    ASSERT_EQ(0, Db().select_SERVER_INFO_engine_version(strVersion));
    EXPECT_EQ("3.1", strVersion);
    int nPort = 0;
    ASSERT_EQ(0, Db().select_SERVER_INFO_port(nPort));
    EXPECT_EQ(80, nPort);
}

TEST_F(DbReserveTest, ProductTypeIsThirtyTwoOrSixtyFour) {
    struct Case {
        const char* sz;
        int nResult;
    } cases[] = {{"64", 0}, {"32", 0}, {"6", -1}, {"128", -1}, {"", -1}, {"64 ", -1}, {nullptr, -1}};
    RawDb raw(m_path);
    for (const auto& c : cases) {
        raw.Exec("UPDATE server_info SET product_type = 'x';");
        EXPECT_EQ(c.nResult, Db().update_SERVER_INFO_product_type(c.sz)) << (c.sz ? c.sz : "null");
        EXPECT_EQ(c.nResult == 0 ? c.sz : "x", raw.One("SELECT product_type FROM server_info"));
    }
}

// The quarantine trim removes backup files through the opened folder only.
class QuarantineTrimTest : public DbLogTest {
protected:
    void SetUp() override {
        PatchMeridel();
        m_quar = m_tmp / "quarantine";
        ::mkdir(m_quar.c_str(), 0700);
        ASSERT_EQ(0, Db().update_INFO_quarantine_path(m_quar.c_str()));  // no trailing '/'
    }
    void AddRow(const char* backup) {
        RawDb raw(m_path);
        raw.Exec(std::string("INSERT INTO quarantine (file_name, backup_file) VALUES ('f', ") +
                 (backup ? "'" + std::string(backup) + "'" : "NULL") + ");");
    }
    bool Exists(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0;
    }
    std::string m_quar;
};

TEST_F(QuarantineTrimTest, RemovesTheOldestFilesAndRows) {
    for (const char* name : {"q1", "q2", "q3"}) {
        q8test::WriteFile(m_quar + "/" + name, "x");
        AddRow(name);
    }
    AddRow(nullptr);
    ASSERT_EQ(0, Db().delete_QUARANTINE(2));
    EXPECT_FALSE(Exists(m_quar + "/q1"));
    EXPECT_FALSE(Exists(m_quar + "/q2"));
    EXPECT_TRUE(Exists(m_quar + "/q3"));
    RawDb raw(m_path);
    EXPECT_EQ("q3,NULL", raw.One("SELECT group_concat(IFNULL(backup_file, 'NULL')) FROM quarantine"));
    EXPECT_NE(std::string::npos, LogText("event.log").find("Removed quarantine file : " + m_quar + "/q1"));
    // Fewer rows than asked: what there is goes.
    ASSERT_EQ(0, Db().delete_QUARANTINE(10));
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM quarantine"));
}

TEST_F(QuarantineTrimTest, NamesThatLeaveTheFolderAreRefusedButRowsGo) {
    q8test::WriteFile(m_tmp / "victim", "keep");
    ::mkdir((m_quar + "/sub").c_str(), 0700);
    q8test::WriteFile(m_quar + "/sub/inner", "keep");
    AddRow("../victim");
    AddRow("sub/inner");
    AddRow("..");
    AddRow("gone-already");
    ASSERT_EQ(0, Db().delete_QUARANTINE(10));
    EXPECT_TRUE(Exists(m_tmp / "victim"));
    EXPECT_TRUE(Exists(m_quar + "/sub/inner"));
    RawDb raw(m_path);
    EXPECT_EQ("0", raw.One("SELECT COUNT(*) FROM quarantine"));
    const std::string text = LogText("event.log");
    EXPECT_NE(std::string::npos, text.find("Refused quarantine file name : ../victim"));
    EXPECT_NE(std::string::npos, text.find("Failed to remove quarantine file : " + m_quar + "/gone-already ("));
}

TEST_F(QuarantineTrimTest, NoQuarantinePathRemovesNothing) {
    RawDb raw(m_path);
    raw.Exec("DELETE FROM info;");
    AddRow("q1");
    EXPECT_EQ(-1, Db().delete_QUARANTINE(10));
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM quarantine"));
}

// Inside a caller's transaction the cascade neither commits nor rolls back:
// the caller's rollback undoes it, and the caller's own commit still works.
TEST_F(DbReserveTest, CascadeInsideACallersTransactionStaysPartOfIt) {
    RawDb raw(m_path);
    raw.Exec("INSERT INTO scan_option (no, target) VALUES (21, 1);"
             "INSERT INTO reserve VALUES (1, '21', 'a', 1, 'v', 'c', 0, 2);"
             "INSERT INTO dir (reserve_no, path) VALUES (1, '/a');"
             "INSERT INTO resume_scan VALUES (1, '1/2', 2);");
    const std::string before = raw.Dump();
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_DEFERRED));
    ASSERT_EQ(0, Db().delete_RESERVE_no(1));
    EXPECT_EQ(0, sqlite3_get_autocommit(Db().ConnectDB())) << "the caller's transaction is still open";
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_ROLLBACK));
    EXPECT_EQ(before, raw.Dump());

    ASSERT_EQ(0, Db().Transaction(TRANSACTION_BEGIN_DEFERRED));
    ASSERT_EQ(0, Db().delete_RESERVE_type(2));
    ASSERT_EQ(0, Db().Transaction(TRANSACTION_COMMIT));
    EXPECT_EQ("0|0|0", raw.One("SELECT (SELECT COUNT(*) FROM reserve), (SELECT COUNT(*) FROM dir), "
                               "(SELECT COUNT(*) FROM scan_option WHERE no = 21)"));
}

}  // namespace
