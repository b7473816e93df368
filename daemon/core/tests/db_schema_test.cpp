#include "daemon/core/db_access.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbLogTest;
using q8test::DbTest;
using q8test::RawDb;

// Columns of a table as "name TYPE[ NN][ =default]", in order.
std::string Columns(RawDb& raw, const std::string& table) {
    std::string out;
    for (const auto& row :
         raw.Rows("SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END || "
                  "IFNULL(' =' || dflt_value, '') FROM pragma_table_info('" + table + "')")) {
        if (!out.empty()) out += ", ";
        out += row;
    }
    return out;
}

const std::string SCAN_OPTION_HEAD =
    "no INTEGER NN, target INTEGER, extension_on INTEGER, extension TEXT, cure_option INTEGER, "
    "compress_option INTEGER, auto_cure INTEGER, move_quarantine INTEGER, compress_use INTEGER, cpu_usage INTEGER, "
    "period_use INTEGER, period INTEGER, resume_use INTEGER";
const std::string NAME_VALUE = "name TEXT NN, value TEXT";

const std::map<std::string, std::string> EXPECTED_TABLES = {
    {"virus_log",
     "no INTEGER NN, time TEXT NN, virus_name TEXT NN, status INTEGER NN, file_name TEXT NN, scan_type INTEGER NN =1"},
    {"vupdate",
     "no INTEGER NN, auto_check INTEGER, auto_term INTEGER, auto_cure_time TEXT, reserve_check INTEGER, "
     "reserve_cycle INTEGER, reserve_view_time TEXT, reserve_cure_time TEXT, how2update INTEGER, user_url TEXT, "
     "user_id TEXT, user_pw TEXT, dir_path TEXT, adv_patch INTEGER, adv_info INTEGER, adv_integrity INTEGER"},
    {"vupdate_ex", NAME_VALUE},
    {"dir", "no INTEGER NN, reserve_no INTEGER, user_list_no INTEGER, path TEXT NN"},
    {"user_list", "no INTEGER NN, name TEXT NN"},
    {"resume_scan", "reserve_no INTEGER, progress TEXT, scan_type INTEGER"},
    {"dmz", "no INTEGER NN, type INTEGER NN, value TEXT, whoset INTERGER"},
    {"statistics", "no INTEGER NN, time TEXT NN"},
    {"reserve",
     "no INTEGER NN, scan_option_no TEXT NN, name TEXT NN, cycle INTEGER NN, view_time TEXT NN, cure_time TEXT NN, "
     "status INTEGER, type INTEGER"},
    {"scan_option", SCAN_OPTION_HEAD + ", filesize_use INTEGER =0, filesize INTEGER =1000"},
    {"quarantine",
     "no INTEGER NN, time TEXT, file_time TEXT, file_name TEXT, file_path TEXT, file_size INTEGER, userid TEXT, "
     "groupid TEXT, virus_name TEXT, status INTEGER, target INTEGER, backup_file TEXT, permission TEXT, encode TEXT, "
     "backup_disk_size INTEGER, source_path BLOB, log_pending INTEGER"},
    {"scan_result",
     "no INTEGER NN, code INTEGER, status INTEGER, name TEXT, path BLOB, scan_type INTEGER, time TEXT, "
     "quarantine_no INTEGER"},
    {"quarantine_weight", "no INTEGER NN, total INTEGER NN"},
    {"temp_dmz",
     "no INTEGER NN, type INTEGER NN, value TEXT, whoset INTERGER, session TEXT, sess_status INTEGER, dmz_no INTEGER"},
    {"temp_reserve",
     "no INTEGER NN, scan_option_no TEXT NN, name TEXT NN, cycle INTEGER NN, view_time TEXT NN, cure_time TEXT NN, "
     "status INTEGER, type INTEGER, session TEXT, sess_status INTEGER, reserve_no INTEGER"},
    {"temp_dir",
     "no INTEGER NN, reserve_no INTEGER, user_list_no INTEGER, path TEXT NN, session TEXT, sess_status INTEGER, "
     "dir_no INTEGER"},
    {"temp_user_list", "no INTEGER NN, name TEXT NN, session TEXT, sess_status INTEGER, user_list_no INTEGER"},
    {"temp_scan_option", SCAN_OPTION_HEAD + ", filesize_use INTEGER, filesize INTEGER"},
    {"kol_info", "no INTEGER NN, virus_log_index INTEGER, event_log_index INTEGER"},
    {"rux_info", NAME_VALUE},
    {"info",
     "no INTEGER NN, quarantine_path TEXT, quarantine_size INTEGER, virus_log_size INTEGER, event_log_size INTEGER, "
     "reserve_use INTEGER, dmz_use INTEGER, scan_vailable INTEGER, quarantine_update INTEGER"},
    {"info_ex", NAME_VALUE},
    {"event_log", "no INTEGER NN, type TEXT, time TEXT NN, level INTEGER NN, message TEXT NN"},
    {"event_log2_code", "no INTEGER NN, time TEXT NN, level INTEGER NN, type TEXT, code TEXT NN, args TEXT"},
    {"server_info",
     "no INTEGER NN, id TEXT, pw TEXT, email TEXT, auto_start INTEGER, product_name TEXT, product_version TEXT, "
     "install_date TEXT, install_path TEXT, language TEXT, server_ip TEXT, engine_version TEXT, homepage_url TEXT, "
     "suppoort_email TEXT, server_name REAL, last_scan_date TEXT, kol_use INTEGER, kol_time TEXT, port INTEGER, "
     "product_type TEXT"},
    {"realtime",
     "no INTEGER NN, realtime_on INTEGER, realtime_auto_restart INTEGER, realtime_on_check_interval INTEGER, "
     "realtime_target INTEGER, realtime_cure_option INTEGER, realtime_runningprocess_cure_option INTEGER, "
     "realtime_auto_cure INTEGER, realtime_move_quarantine INTEGER, realtime_compress_use INTEGER, decoy_on INTEGER, "
     "decoy_cure_option INTEGER, decoy_runningprocess_cure_option INTEGER, decoy_auto_cure INTEGER, "
     "decoy_move_quarantine INTEGER"},
    {"system_info", NAME_VALUE},
    {"key_info", NAME_VALUE},
    {"scan_option_adv", NAME_VALUE},
    {"handed_over", "id TEXT NN, no INTEGER NN"},
};

// name|table|unique
const std::vector<std::string> EXPECTED_INDEXES = {
    "index_dir_no|dir|0",
    "index_dmz_no|dmz|0",
    "index_info_ex_name|info_ex|1",
    "index_key_info_name|key_info|1",
    "index_reserve_no|dir|0",
    "index_rux_info_name|rux_info|1",
    "index_scan_option_adv_name|scan_option_adv|1",
    "index_statistics_no|statistics|0",
    "index_system_info_name|system_info|1",
    "index_user_list_no|dir|0",
    "index_virus_log_no|virus_log|0",
    "index_vupdate_ex_name|vupdate_ex|1",
};

// name|table: what keeps the quarantine's total weight with its rows.
const std::vector<std::string> EXPECTED_TRIGGERS = {
    "quarantine_weight_delete|quarantine",
    "quarantine_weight_insert|quarantine",
    "quarantine_weight_update|quarantine",
};

const std::map<std::string, std::vector<std::string>> EXPECTED_DEFAULT_ROWS = {
    {"vupdate", {"1|1|1||0|1|NULL|NULL|3|NULL|NULL|NULL|NULL|1|1|1"}},
    {"scan_option", {"1|1|0|NULL|2|1|0|1|0|80|0|60|0|0|1000"}},
    {"kol_info", {"1|0|0"}},
    {"server_info",
     {"1|q8net|3c1f0a9b7e24d6c58b0e4a7f19d2c63b5e8a0f47|NULL|0|NULL|NULL|NULL|NULL|ko_kr|NULL|NULL|"
      "https://www.talvenor.com|support@talvenor.com|NULL|NULL|NULL|NULL|80|NULL"}},
    {"realtime", {"1|1|0|3|1|1|1|1|1|0|0|0|0|0|0"}},
    {"rux_info",
     {"event_log2_code_index|0", "AgentUid|", "OsPlatform|", "OsName|", "OsRelease|", "CpuName|", "TotalMem|",
      "TotalSwp|", "HostName|", "AgentHwHash|"}},
    {"scan_option_adv", {"closed_network_use|0", "cloud_scan_use|1"}},
    {"vupdate_ex", {"engine_type|0"}},
    {"info_ex", {"tvnprod_register_product|0"}},
    {"info", {"1|/opt/Talvenor/q8meridel/quarantine|2000000|400000|400000|1|1|1|0"}},
    {"quarantine_weight", {"1|0"}},
};

std::vector<std::string> Indexes(RawDb& raw) {
    return raw.Rows(
        "SELECT m.name || '|' || m.tbl_name || '|' || il.\"unique\" FROM sqlite_master m "
        "JOIN pragma_index_list(m.tbl_name) il ON il.name = m.name "
        "WHERE m.type = 'index' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name");
}

TEST_F(DbTest, NewDatabaseGetsEveryTableIndexAndDefaultRow) {
    PatchMeridel();
    RawDb raw(m_path);
    auto tables = raw.Rows("SELECT name FROM sqlite_master WHERE type = 'table' AND name != 'sqlite_sequence'");
    EXPECT_EQ(EXPECTED_TABLES.size(), tables.size());
    for (const auto& [table, columns] : EXPECTED_TABLES) {
        EXPECT_EQ(columns, Columns(raw, table)) << table;
    }
    EXPECT_EQ(EXPECTED_INDEXES, Indexes(raw));
    EXPECT_EQ(EXPECTED_TRIGGERS, raw.Rows("SELECT name || '|' || tbl_name FROM sqlite_master WHERE type = 'trigger' "
                                          "ORDER BY name"));
    for (const auto& name : tables) {
        auto it = EXPECTED_DEFAULT_ROWS.find(name);
        std::vector<std::string> expected = it == EXPECTED_DEFAULT_ROWS.end() ? std::vector<std::string>{} : it->second;
        // A table keyed by its id (handed_over) has no rowid.
        const std::string strOrder = name == "handed_over" ? "" : " ORDER BY rowid";
        EXPECT_EQ(expected, raw.Rows("SELECT * FROM \"" + name + "\"" + strOrder)) << name;
    }
}

TEST_F(DbTest, SecondPatchChangesNothing) {
    PatchMeridel();
    RawDb raw(m_path);
    const std::string before = raw.Dump();
    PatchMeridel();
    EXPECT_EQ(before, raw.Dump());
}

TEST_F(DbTest, InfoRowFollowsTheProductType) {
    struct Case {
        int nProductType;
        const char* szInfo;
    } cases[] = {
        {PRODUCT_TYPE_MERIDEL, "/opt/Talvenor/q8meridel/quarantine"},
        {PRODUCT_TYPE_ONDREL, "/opt/Talvenor/q8ondrel/quarantine"},
        {0, "<none>"},
        {130, "<none>"},
    };
    for (const auto& c : cases) {
        q8test::TempDir tmp;
        CDBAccess db(tmp / "q8md.db");
        PatchSettings settings;
        settings.nProductType = c.nProductType;
        ASSERT_EQ(0, db.Patch(settings)) << c.nProductType;
        RawDb raw(tmp / "q8md.db");
        EXPECT_EQ(c.szInfo, raw.One("SELECT quarantine_path FROM info")) << c.nProductType;
    }
}

TEST_F(DbTest, ConsolePasswordHashComesFromTheSetting) {
    PatchSettings settings;
    settings.nProductType = PRODUCT_TYPE_MERIDEL;
    settings.strConsolePasswordHash = "00112233445566778899aabbccddeeff00112233";
    ASSERT_EQ(0, Db().Patch(settings));
    RawDb raw(m_path);
    EXPECT_EQ("00112233445566778899aabbccddeeff00112233", raw.One("SELECT pw FROM server_info"));
}

TEST_F(DbTest, ChangedSettingsSurviveAPatch) {
    PatchMeridel();
    RawDb raw(m_path);
    raw.Exec("UPDATE scan_option SET cpu_usage = 50 WHERE no = 1; UPDATE realtime SET realtime_on = 0; "
             "UPDATE info SET quarantine_path = '/q'; UPDATE rux_info SET value = 'u1' WHERE name = 'AgentUid';");
    PatchMeridel();
    EXPECT_EQ("50", raw.One("SELECT cpu_usage FROM scan_option WHERE no = 1"));
    EXPECT_EQ("0", raw.One("SELECT realtime_on FROM realtime"));
    EXPECT_EQ("/q", raw.One("SELECT quarantine_path FROM info"));
    EXPECT_EQ("u1", raw.One("SELECT value FROM rux_info WHERE name = 'AgentUid'"));
}

// A database of an older installation: the tables before the columns of the
// added-column list existed, with rows in them.
TEST_F(DbTest, OldSchemaIsUpgradedKeepingRows) {
    {
        RawDb raw(m_path);
        raw.Exec(
            "CREATE TABLE \"virus_log\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"time\" TEXT NOT NULL, "
            "\"virus_name\" TEXT NOT NULL, \"status\" INTEGER NOT NULL, \"file_name\" TEXT NOT NULL);"
            "INSERT INTO virus_log (time, virus_name, status, file_name) VALUES ('2020-01-01 00:00:00', 'V', 3, '/f');"
            "CREATE TABLE \"scan_option\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"target\" INTEGER, "
            "\"extension_on\" INTEGER, \"extension\" TEXT, \"cure_option\" INTEGER, \"compress_option\" INTEGER, "
            "\"auto_cure\" INTEGER, \"move_quarantine\" INTEGER, \"compress_use\" INTEGER);"
            "INSERT INTO scan_option VALUES (1, 2, 1, 'exe', 3, 1, 1, 0, 1);"
            "INSERT INTO scan_option VALUES (2, 1, 0, NULL, 2, 1, 0, 1, 0);"
            "CREATE TABLE \"temp_scan_option\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"target\" INTEGER, "
            "\"extension_on\" INTEGER, \"extension\" TEXT, \"cure_option\" INTEGER, \"compress_option\" INTEGER, "
            "\"auto_cure\" INTEGER, \"move_quarantine\" INTEGER, \"compress_use\" INTEGER);"
            "CREATE TABLE \"dmz\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"type\" INTEGER NOT NULL, "
            "\"value\" TEXT);"
            "INSERT INTO dmz (type, value) VALUES (1, '/tmp');"
            "CREATE TABLE \"temp_dmz\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"type\" INTEGER NOT NULL, "
            "\"value\" TEXT, \"session\" TEXT, \"sess_status\" INTEGER, \"dmz_no\" INTEGER);"
            "CREATE TABLE \"server_info\" (\"no\" INTEGER NOT NULL, \"id\" TEXT, \"pw\" TEXT, \"email\" TEXT, "
            "\"auto_start\" INTEGER, \"product_name\" TEXT, \"product_version\" TEXT, \"install_date\" TEXT, "
            "\"install_path\" TEXT, \"language\" TEXT, \"server_ip\" TEXT, \"engine_version\" TEXT, "
            "\"homepage_url\" TEXT, \"suppoort_email\" TEXT, \"server_name\" REAL, \"last_scan_date\" TEXT, "
            "\"kol_use\" INTEGER, \"kol_time\" TEXT, \"port\" INTEGER);"
            "INSERT INTO server_info (no, id, pw, port) VALUES (1, 'admin', 'oldhash', 8080);"
            "CREATE TABLE \"quarantine\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, \"time\" TEXT, "
            "\"file_time\" TEXT, \"file_name\" TEXT, \"file_path\" TEXT, \"file_size\" INTEGER, \"userid\" TEXT, "
            "\"groupid\" TEXT, \"virus_name\" TEXT, \"status\" INTEGER, \"target\" INTEGER, \"backup_file\" TEXT, "
            "\"permission\" TEXT, \"encode\" TEXT);"
            "INSERT INTO quarantine (file_name, file_size, backup_file) VALUES ('f', 1073741824, 'ORG_old');");
    }
    PatchMeridel();
    RawDb raw(m_path);
    EXPECT_EQ("1|2020-01-01 00:00:00|V|3|/f|1", raw.One("SELECT * FROM virus_log"));
    EXPECT_EQ((std::vector<std::string>{"1|2|1|exe|3|1|1|0|1|80|0|60|0|0|1000", "2|1|0|NULL|2|1|0|1|0|80|0|60|0|0|1000"}),
              raw.Rows("SELECT * FROM scan_option ORDER BY no"));
    EXPECT_EQ("1|1|/tmp|1", raw.One("SELECT * FROM dmz"));
    EXPECT_EQ("admin|oldhash|8080|NULL", raw.One("SELECT id, pw, port, product_type FROM server_info"));
    EXPECT_EQ("1", raw.One("SELECT COUNT(*) FROM server_info"));
    // Its copy is weighed later, by q8mdd, which knows the folder.
    EXPECT_EQ("1|f|1073741824|ORG_old|NULL|NULL|NULL",
              raw.One("SELECT no, file_name, file_size, backup_file, backup_disk_size, source_path, log_pending "
                      "FROM quarantine"));
    EXPECT_EQ(EXPECTED_TABLES.at("quarantine"), Columns(raw, "quarantine"));
    // Its total weight, meanwhile by its file's size, kept from now on.
    EXPECT_EQ("1|1073741824", raw.One("SELECT * FROM quarantine_weight"));
    // The column order of the upgraded scan_option is that of a new database.
    std::vector<std::string> names = raw.Rows("SELECT name FROM pragma_table_info('scan_option')");
    EXPECT_EQ((std::vector<std::string>{"no", "target", "extension_on", "extension", "cure_option", "compress_option",
                                        "auto_cure", "move_quarantine", "compress_use", "cpu_usage", "period_use",
                                        "period", "resume_use", "filesize_use", "filesize"}),
              names);
    EXPECT_EQ("no INTEGER NN, type INTEGER NN, value TEXT, whoset INTEGER =1", Columns(raw, "dmz"));
    EXPECT_EQ("no INTEGER NN, type INTEGER NN, value TEXT, session TEXT, sess_status INTEGER, dmz_no INTEGER, "
              "whoset INTEGER",
              Columns(raw, "temp_dmz"));
    EXPECT_EQ(SCAN_OPTION_HEAD.substr(0, SCAN_OPTION_HEAD.find(", cpu_usage")) +
                  ", cpu_usage INTEGER, period_use INTEGER =0, period INTEGER =60, resume_use INTEGER =0, "
                  "filesize_use INTEGER, filesize INTEGER",
              Columns(raw, "temp_scan_option"));

    const std::string before = raw.Dump();
    PatchMeridel();
    EXPECT_EQ(before, raw.Dump());
}

// The hand-over ids of the first layout (rowids, and a second tree for the
// unique ids) move to the one-tree layout with their numbers: a row sent again
// is still known by its id, a new id is numbered after the kept ones, and the
// oldest still go first.
TEST_F(DbTest, HandedOverIdsOfTheFirstLayoutAreKept) {
    {
        RawDb raw(m_path);
        raw.Exec(
            "CREATE TABLE \"handed_over\" (\"no\" INTEGER PRIMARY KEY NOT NULL, \"id\" TEXT NOT NULL UNIQUE);"
            "INSERT INTO handed_over (no, id) VALUES (7, 'aaaa'), (9, 'bbbb');");
    }
    PatchMeridel();
    RawDb raw(m_path);
    EXPECT_EQ(EXPECTED_TABLES.at("handed_over"), Columns(raw, "handed_over"));
    EXPECT_EQ("0", raw.One("SELECT count(*) FROM pragma_index_list('handed_over') WHERE origin = 'u'"));
    EXPECT_EQ((std::vector<std::string>{"aaaa|7", "bbbb|9"}), raw.Rows("SELECT id, no FROM handed_over ORDER BY no"));
    struct Case {
        const char* szId;
        int nExpected;  // insert_STATISTICS: 0 written, 1 written before
    };
    const Case cases[] = {{"bbbb", 1}, {"cccc", 0}, {"aaaa", 1}};
    for (const Case& c : cases) EXPECT_EQ(c.nExpected, Db().insert_STATISTICS("2026-12-13 10:11:12", c.szId)) << c.szId;
    EXPECT_EQ("1", raw.One("SELECT count(*) FROM statistics"));
    EXPECT_EQ("1", raw.One("SELECT no > 9 FROM handed_over WHERE id = 'cccc'"));

    const std::string before = raw.Dump();
    PatchMeridel();
    EXPECT_EQ(before, raw.Dump());
}

// Another process holds an exclusive lock past the busy handler's 500 waits
// of 40 ms (about 20 s): BEGIN EXCLUSIVE fails and nothing is created.
TEST_F(DbLogTest, LockedDatabaseIsLeftUntouched) {
    RawDb holder(m_path);
    holder.Exec("CREATE TABLE keep (a); BEGIN EXCLUSIVE;");
    PatchSettings settings;
    settings.nProductType = PRODUCT_TYPE_MERIDEL;
    CDBAccess::SetBusyPause([] {});  // every try of the busy handler, without its waits
    EXPECT_EQ(-1, Db().Patch(settings));
    CDBAccess::SetBusyPause(nullptr);
    holder.Exec("ROLLBACK;");
    EXPECT_EQ((std::vector<std::string>{"keep"}), holder.Rows("SELECT name FROM sqlite_master"));
    const std::string text = LogText("db.log");
    EXPECT_NE(std::string::npos, text.find("[BusyCallback]retry is over (count : 500)"));
    EXPECT_NE(std::string::npos, text.find("[CDBAccess::Transaction]sqlite3 Error : [0x00000005/"));
}

TEST_F(DbLogTest, PatchLogsItsSteps) {
    PatchSettings settings;
    settings.nProductType = PRODUCT_TYPE_MERIDEL;
    ASSERT_EQ(0, Db().Patch(settings));
    const std::string text = LogText("db.log");
    EXPECT_NE(std::string::npos, text.find("[CDBAccess::Patch]scan_option - filesize_use is not exist. Add column"));
    EXPECT_EQ(std::string::npos, text.find("scan_option - cpu_usage is not exist"));
    EXPECT_NE(std::string::npos, text.find("[CDBAccess::Patch]Database patch complete"));
    // The password hash is bound and masked.
    EXPECT_EQ(std::string::npos, text.find("3c1f0a9b7e24d6c58b0e4a7f19d2c63b5e8a0f47"));
}

}  // namespace
