// The database schema and the start-up patch: every table, index, added
// column and default row, created or added in one exclusive transaction.
// Patching never deletes or changes an existing row.

#include "daemon/core/db_access.h"

#include "daemon/core/common_config.h"
#include "daemon/core/config.h"
#include "daemon/core/db_internal.h"

#include <cstdio>

namespace {

constexpr int ALTER_SQL_SIZE = 1024;
// Setting of the daemon configuration that replaces the built-in console
// password hash.
constexpr const char* CONSOLE_PASSWORD_HASH_KEY = "ConsolePasswordHash";
constexpr const char* DEFAULT_HOMEPAGE_URL = "https://www.talvenor.com";
constexpr const char* DEFAULT_SUPPORT_EMAIL = "support@talvenor.com";

// Creation order matters only for readability of a dump; every statement is
// idempotent.
const char* const CREATE_SQL[] = {
    "CREATE TABLE IF NOT EXISTS \"virus_log\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"time\" TEXT NOT NULL, \"virus_name\" TEXT NOT NULL, \"status\" INTEGER NOT NULL, "
    "\"file_name\" TEXT NOT NULL, \"scan_type\" INTEGER NOT NULL DEFAULT 1);",
    "CREATE INDEX IF NOT EXISTS \"index_virus_log_no\" ON \"virus_log\" (\"no\" ASC);",

    "CREATE TABLE IF NOT EXISTS \"vupdate\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"auto_check\" INTEGER, \"auto_term\" INTEGER, \"auto_cure_time\" TEXT, \"reserve_check\" INTEGER, "
    "\"reserve_cycle\" INTEGER, \"reserve_view_time\" TEXT, \"reserve_cure_time\" TEXT, \"how2update\" INTEGER, "
    "\"user_url\" TEXT, \"user_id\" TEXT, \"user_pw\" TEXT, \"dir_path\" TEXT, \"adv_patch\" INTEGER, "
    "\"adv_info\" INTEGER, \"adv_integrity\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"vupdate_ex\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_vupdate_ex_name\" ON \"vupdate_ex\" (\"name\");",

    "CREATE TABLE IF NOT EXISTS \"dir\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"reserve_no\" INTEGER, \"user_list_no\" INTEGER, \"path\" TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS \"index_dir_no\" ON \"dir\" (\"no\" ASC);",
    "CREATE INDEX IF NOT EXISTS \"index_reserve_no\" ON \"dir\" (\"reserve_no\" ASC);",
    "CREATE INDEX IF NOT EXISTS \"index_user_list_no\" ON \"dir\" (\"user_list_no\" ASC);",

    "CREATE TABLE IF NOT EXISTS \"user_list\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"name\" TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS \"resume_scan\" (\"reserve_no\" INTEGER, \"progress\" TEXT, "
    "\"scan_type\" INTEGER, PRIMARY KEY (\"reserve_no\", \"scan_type\"));",

    "CREATE TABLE IF NOT EXISTS \"dmz\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"type\" INTEGER NOT NULL, \"value\" TEXT, \"whoset\" INTERGER);",
    "CREATE INDEX IF NOT EXISTS \"index_dmz_no\" ON \"dmz\" (\"no\" ASC);",

    "CREATE TABLE IF NOT EXISTS \"statistics\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"time\" TEXT NOT NULL);",
    "CREATE INDEX IF NOT EXISTS \"index_statistics_no\" ON \"statistics\" (\"no\" ASC);",

    "CREATE TABLE IF NOT EXISTS \"reserve\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"scan_option_no\" TEXT NOT NULL, \"name\" TEXT NOT NULL, \"cycle\" INTEGER NOT NULL, "
    "\"view_time\" TEXT NOT NULL, \"cure_time\" TEXT NOT NULL, \"status\" INTEGER, \"type\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"scan_option\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"target\" INTEGER, \"extension_on\" INTEGER, \"extension\" TEXT, \"cure_option\" INTEGER, "
    "\"compress_option\" INTEGER, \"auto_cure\" INTEGER, \"move_quarantine\" INTEGER, \"compress_use\" INTEGER, "
    "\"cpu_usage\" INTEGER, \"period_use\" INTEGER, \"period\" INTEGER, \"resume_use\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"quarantine\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"time\" TEXT, \"file_time\" TEXT, \"file_name\" TEXT, \"file_path\" TEXT, \"file_size\" INTEGER, "
    "\"userid\" TEXT, \"groupid\" TEXT, \"virus_name\" TEXT, \"status\" INTEGER, \"target\" INTEGER, "
    "\"backup_file\" TEXT, \"permission\" TEXT, \"encode\" TEXT, \"backup_disk_size\" INTEGER, "
    "\"source_path\" BLOB, \"log_pending\" INTEGER);",

    // The detections of the scan job past those it keeps in memory, by their
    // index in the job; emptied when a job is set up and at every start.
    "CREATE TABLE IF NOT EXISTS \"scan_result\" (\"no\" INTEGER PRIMARY KEY NOT NULL, \"code\" INTEGER, "
    "\"status\" INTEGER, \"name\" TEXT, \"path\" BLOB, \"scan_type\" INTEGER, \"time\" TEXT, "
    "\"quarantine_no\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"temp_dmz\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"type\" INTEGER NOT NULL, \"value\" TEXT, \"whoset\" INTERGER, \"session\" TEXT, \"sess_status\" INTEGER, "
    "\"dmz_no\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"temp_reserve\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"scan_option_no\" TEXT NOT NULL, \"name\" TEXT NOT NULL, \"cycle\" INTEGER NOT NULL, "
    "\"view_time\" TEXT NOT NULL, \"cure_time\" TEXT NOT NULL, \"status\" INTEGER, \"type\" INTEGER, "
    "\"session\" TEXT, \"sess_status\" INTEGER, \"reserve_no\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"temp_dir\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"reserve_no\" INTEGER, \"user_list_no\" INTEGER, \"path\" TEXT NOT NULL, \"session\" TEXT, "
    "\"sess_status\" INTEGER, \"dir_no\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"temp_user_list\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"name\" TEXT NOT NULL, \"session\" TEXT, \"sess_status\" INTEGER, \"user_list_no\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"temp_scan_option\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"target\" INTEGER, \"extension_on\" INTEGER, \"extension\" TEXT, \"cure_option\" INTEGER, "
    "\"compress_option\" INTEGER, \"auto_cure\" INTEGER, \"move_quarantine\" INTEGER, \"compress_use\" INTEGER, "
    "\"cpu_usage\" INTEGER, \"period_use\" INTEGER, \"period\" INTEGER, \"resume_use\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"kol_info\" (\"no\" INTEGER NOT NULL, \"virus_log_index\" INTEGER, "
    "\"event_log_index\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"rux_info\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_rux_info_name\" ON \"rux_info\" (\"name\");",

    "CREATE TABLE IF NOT EXISTS \"info\" (\"no\" INTEGER NOT NULL, \"quarantine_path\" TEXT, "
    "\"quarantine_size\" INTEGER, \"virus_log_size\" INTEGER, \"event_log_size\" INTEGER, \"reserve_use\" INTEGER, "
    "\"dmz_use\" INTEGER, \"scan_vailable\" INTEGER, \"quarantine_update\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"info_ex\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_info_ex_name\" ON \"info_ex\" (\"name\");",

    "CREATE TABLE IF NOT EXISTS \"event_log\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"type\" TEXT NULL, \"time\" TEXT NOT NULL, \"level\" INTEGER NOT NULL, \"message\" TEXT NOT NULL);",

    "CREATE TABLE IF NOT EXISTS \"event_log2_code\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"time\" TEXT NOT NULL, \"level\" INTEGER NOT NULL, \"type\" TEXT, \"code\" TEXT NOT NULL, \"args\" TEXT);",

    "CREATE TABLE IF NOT EXISTS \"server_info\" (\"no\" INTEGER NOT NULL, \"id\" TEXT, \"pw\" TEXT, "
    "\"email\" TEXT, \"auto_start\" INTEGER, \"product_name\" TEXT, \"product_version\" TEXT, "
    "\"install_date\" TEXT, \"install_path\" TEXT, \"language\" TEXT, \"server_ip\" TEXT, "
    "\"engine_version\" TEXT, \"homepage_url\" TEXT, \"suppoort_email\" TEXT, \"server_name\" REAL, "
    "\"last_scan_date\" TEXT, \"kol_use\" INTEGER, \"kol_time\" TEXT, \"port\" INTEGER, \"product_type\" TEXT);",

    "CREATE TABLE IF NOT EXISTS \"realtime\" (\"no\" INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
    "\"realtime_on\" INTEGER, \"realtime_auto_restart\" INTEGER, \"realtime_on_check_interval\" INTEGER, "
    "\"realtime_target\" INTEGER, \"realtime_cure_option\" INTEGER, "
    "\"realtime_runningprocess_cure_option\" INTEGER, \"realtime_auto_cure\" INTEGER, "
    "\"realtime_move_quarantine\" INTEGER, \"realtime_compress_use\" INTEGER, \"decoy_on\" INTEGER, "
    "\"decoy_cure_option\" INTEGER, \"decoy_runningprocess_cure_option\" INTEGER, \"decoy_auto_cure\" INTEGER, "
    "\"decoy_move_quarantine\" INTEGER);",

    "CREATE TABLE IF NOT EXISTS \"system_info\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_system_info_name\" ON \"system_info\" (\"name\");",

    "CREATE TABLE IF NOT EXISTS \"key_info\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_key_info_name\" ON \"key_info\" (\"name\");",

    "CREATE TABLE IF NOT EXISTS \"scan_option_adv\" (\"name\" TEXT NOT NULL, \"value\" TEXT);",
    "CREATE UNIQUE INDEX IF NOT EXISTS \"index_scan_option_adv_name\" ON \"scan_option_adv\" (\"name\");",

    // The ids of the newest rows the real-time monitor handed over, each
    // written in the transaction of its row: a row sent again because its
    // answer was lost is known by its id. One tree, keyed by the id, so that
    // an id costs its row's commit one page more, not two; no numbers the ids
    // in the order they were written, for the trim of the oldest.
    "CREATE TABLE IF NOT EXISTS \"handed_over\" (\"id\" TEXT PRIMARY KEY NOT NULL, "
    "\"no\" INTEGER NOT NULL) WITHOUT ROWID;",
};
static_assert(sizeof(CREATE_SQL) / sizeof(CREATE_SQL[0]) == 41);

// The first layout of handed_over, a table of rowids with a second tree for
// its unique ids, moved whole to the one-tree layout (its ids and numbers
// kept), in the patch's transaction.
constexpr const char* HANDED_OVER_FIRST_LAYOUT_SQL =
    "SELECT count(*) FROM pragma_index_list('handed_over') WHERE origin = 'u';";
const char* const HANDED_OVER_MOVE_SQL[] = {
    "CREATE TABLE \"handed_over_moving\" (\"id\" TEXT PRIMARY KEY NOT NULL, \"no\" INTEGER NOT NULL) "
    "WITHOUT ROWID;",
    "INSERT INTO handed_over_moving (id, no) SELECT id, no FROM handed_over;",
    "DROP TABLE handed_over;",
    "ALTER TABLE handed_over_moving RENAME TO handed_over;",
};

struct AddedColumn {
    const char* szTable;
    const char* szColumn;
    const char* szType;
    const char* szDefault;
};

// Columns that databases of older installations lack, checked in this order so
// that scan_option ends up with the same column order as a new database.
const AddedColumn ADDED_COLUMNS[] = {
    {"server_info", "product_type", "TEXT", ""},
    {"virus_log", "scan_type", "INTEGER NOT NULL", "DEFAULT 1"},
    {"scan_option", "cpu_usage", "INTEGER", "DEFAULT 80"},
    {"scan_option", "period_use", "INTEGER", "DEFAULT 0"},
    {"scan_option", "period", "INTEGER", "DEFAULT 60"},
    {"scan_option", "resume_use", "INTEGER", "DEFAULT 0"},
    {"temp_scan_option", "cpu_usage", "INTEGER", ""},
    {"temp_scan_option", "period_use", "INTEGER", "DEFAULT 0"},
    {"temp_scan_option", "period", "INTEGER", "DEFAULT 60"},
    {"temp_scan_option", "resume_use", "INTEGER", "DEFAULT 0"},
    {"dmz", "whoset", "INTEGER", "DEFAULT 1"},
    {"temp_dmz", "whoset", "INTEGER", ""},
    {"scan_option", "filesize_use", "INTEGER", "DEFAULT 0"},
    {"scan_option", "filesize", "INTEGER", "DEFAULT 1000"},
    {"temp_scan_option", "filesize_use", "INTEGER", ""},
    {"temp_scan_option", "filesize", "INTEGER", ""},
    // Rows of an older quarantine stay NULL here until q8mdd weighs their
    // copies at its start (update_QUARANTINE_weights).
    {"quarantine", "backup_disk_size", "INTEGER", ""},
    // The source's own path bytes (a restore's name) and the virus-log row a
    // copy waits for; rows of an older quarantine stay NULL (a restore then
    // takes the row's text only where it was the path's own bytes).
    {"quarantine", "source_path", "BLOB", ""},
    {"quarantine", "log_pending", "INTEGER", ""},
};

// The quarantine's total weight, kept beside its rows so that a copy learns
// whether it fits by reading one row, however many rows there are. The
// triggers change it in the statement that changes a row, whoever runs it
// (a copy, the trim, a restore, a console, the sqlite3 program), so it stays
// the rows' sum across a kill, a restart and any way a row goes. Made after
// the added columns: the triggers read backup_disk_size. A database of an
// earlier version gets the sum of its rows, in the same transaction.
const char* const QUARANTINE_WEIGHT_SQL[] = {
    "CREATE TABLE IF NOT EXISTS \"quarantine_weight\" (\"no\" INTEGER PRIMARY KEY NOT NULL CHECK (\"no\" = 1), "
    "\"total\" INTEGER NOT NULL);",
    "CREATE TRIGGER IF NOT EXISTS \"quarantine_weight_insert\" AFTER INSERT ON \"quarantine\" BEGIN "
    "UPDATE quarantine_weight SET total = total + " QUARANTINE_WEIGHT_OF("NEW.") " WHERE no = 1; END;",
    "CREATE TRIGGER IF NOT EXISTS \"quarantine_weight_delete\" AFTER DELETE ON \"quarantine\" BEGIN "
    "UPDATE quarantine_weight SET total = total - " QUARANTINE_WEIGHT_OF("OLD.") " WHERE no = 1; END;",
    "CREATE TRIGGER IF NOT EXISTS \"quarantine_weight_update\" AFTER UPDATE OF file_size, backup_disk_size ON "
    "\"quarantine\" BEGIN UPDATE quarantine_weight SET total = total - " QUARANTINE_WEIGHT_OF("OLD.") " + "
    QUARANTINE_WEIGHT_OF("NEW.") " WHERE no = 1; END;",
    "INSERT OR IGNORE INTO quarantine_weight (no, total) SELECT 1, COALESCE(SUM(" QUARANTINE_WEIGHT_OF("") "), 0) "
    "FROM quarantine;",
};

// Default rows; the server_info row is run separately because it binds the
// console password hash.
const char* const DEFAULT_ROWS_BEFORE_SERVER_INFO[] = {
    "INSERT OR IGNORE INTO vupdate (no, auto_check, auto_term, auto_cure_time, reserve_check, reserve_cycle, "
    "reserve_view_time, reserve_cure_time, how2update, user_url, user_id, user_pw, dir_path, adv_patch, adv_info, "
    "adv_integrity) VALUES (1, 1, 1, '', 0, 1, NULL, NULL, 3, NULL, NULL, NULL, NULL, 1, 1, 1);",
    "INSERT OR IGNORE INTO scan_option (no, target, extension_on, extension, cure_option, compress_option, "
    "auto_cure, move_quarantine, compress_use, cpu_usage, period_use, period, resume_use, filesize_use, filesize) "
    "VALUES (1, 1, 0, NULL, 2, 1, 0, 1, 0, 80, 0, 60, 0, 0, 1000);",
    "INSERT INTO kol_info (no, virus_log_index, event_log_index) SELECT 1, 0, 0 "
    "WHERE NOT EXISTS(SELECT 1 FROM kol_info WHERE no = 1);",
};

const char* const SERVER_INFO_ROW =
    "INSERT INTO server_info (no, id, pw, email, auto_start, product_name, product_version, install_date, "
    "install_path, language, server_ip, engine_version, homepage_url, suppoort_email, server_name, "
    "last_scan_date, kol_use, kol_time, port, product_type) "
    "SELECT 1, 'q8net', ?, NULL, 0, NULL, NULL, NULL, NULL, 'ko_kr', NULL, NULL, ?, ?, NULL, NULL, NULL, NULL, "
    "80, NULL WHERE NOT EXISTS(SELECT 1 FROM server_info WHERE no = 1);";

const char* const DEFAULT_ROWS_AFTER_SERVER_INFO[] = {
    "INSERT OR IGNORE INTO realtime (no, realtime_on, realtime_auto_restart, realtime_on_check_interval, "
    "realtime_target, realtime_cure_option, realtime_runningprocess_cure_option, realtime_auto_cure, "
    "realtime_move_quarantine, realtime_compress_use, decoy_on, decoy_cure_option, "
    "decoy_runningprocess_cure_option, decoy_auto_cure, decoy_move_quarantine) "
    "VALUES (1, 1, 0, 3, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0);",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('event_log2_code_index', 0);",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('AgentUid', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('OsPlatform', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('OsName', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('OsRelease', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('CpuName', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('TotalMem', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('TotalSwp', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('HostName', '');",
    "INSERT OR IGNORE INTO rux_info (name, value) VALUES ('AgentHwHash', '');",
    "INSERT OR IGNORE INTO scan_option_adv (name, value) VALUES ('closed_network_use', '0');",
    "INSERT OR IGNORE INTO scan_option_adv (name, value) VALUES ('cloud_scan_use', '1');",
    "INSERT OR IGNORE INTO vupdate_ex (name, value) VALUES ('engine_type', 0);",
    "INSERT OR IGNORE INTO info_ex (name, value) VALUES ('tvnprod_register_product', 0);",
};

const char* const INFO_ROW =
    "INSERT INTO info (no, quarantine_path, quarantine_size, virus_log_size, event_log_size, reserve_use, "
    "dmz_use, scan_vailable, quarantine_update) SELECT 1, ?, 2000000, 400000, 400000, 1, 1, 1, 0 "
    "WHERE NOT EXISTS(SELECT 1 FROM info WHERE no = 1);";

const char* InfoQuarantinePath(int nProductType) {
    switch (nProductType) {
        case PRODUCT_TYPE_MERIDEL:
            return "/opt/Talvenor/q8meridel/quarantine";
        case PRODUCT_TYPE_ONDREL:
            return "/opt/Talvenor/q8ondrel/quarantine";
        default:
            return nullptr;
    }
}

}  // namespace

int CDBAccess::Patch() {
    CConfig* pConfig = CConfig::GetInstance();
    PatchSettings settings;
    if (pConfig) {
        settings.nProductType = pConfig->GetProductType();
        CCommonConfig conf;  // a private reader: the shared one belongs to the system probe
        if (conf.LoadConf(pConfig->GetConfFullPath()) == 0) {
            (void)conf.GetValue(CONSOLE_PASSWORD_HASH_KEY, settings.strConsolePasswordHash);
        }
    }
    return Patch(settings);
}

int CDBAccess::Patch(const PatchSettings& settings) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    if (Transaction(TRANSACTION_BEGIN_EXCLUSIVE) != 0) return -1;

    int rc = SQLITE_OK;
    for (const char* szSql : CREATE_SQL) {
        rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK) break;
    }
    if (rc == SQLITE_OK) {
        for (const AddedColumn& col : ADDED_COLUMNS) {
            if (ExistColumn(db, col.szTable, col.szColumn) == 0) continue;
            DB_LOG(8, "%s - %s is not exist. Add column", col.szTable, col.szColumn);
            char szSql[ALTER_SQL_SIZE] = {};
            (void)std::snprintf(szSql, sizeof(szSql), "ALTER TABLE %s ADD \"%s\" %s %s;", col.szTable, col.szColumn,
                                col.szType, col.szDefault);
            rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) {
        int nFirstLayout = 0;
        if (_sqlite3_SelectOneTry(db, HANDED_OVER_FIRST_LAYOUT_SQL, nFirstLayout) != 0) {
            rc = SQLITE_ERROR;
        } else if (nFirstLayout > 0) {
            DB_LOG(5, "handed_over moved to its one-tree layout");
            for (const char* szSql : HANDED_OVER_MOVE_SQL) {
                rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
                if (rc != SQLITE_OK) break;
            }
        }
    }
    if (rc == SQLITE_OK) {
        for (const char* szSql : QUARANTINE_WEIGHT_SQL) {
            rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) {
        for (const char* szSql : DEFAULT_ROWS_BEFORE_SERVER_INFO) {
            rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) {
        const std::string& strHash = settings.strConsolePasswordHash.empty() ? std::string(DEFAULT_CONSOLE_PASSWORD_HASH)
                                                                             : settings.strConsolePasswordHash;
        rc = _sqlite3_ExecuteTry(db, SERVER_INFO_ROW, "sss",
                                 {DbSecret(strHash.c_str()), DEFAULT_HOMEPAGE_URL, DEFAULT_SUPPORT_EMAIL});
    }
    if (rc == SQLITE_OK) {
        for (const char* szSql : DEFAULT_ROWS_AFTER_SERVER_INFO) {
            rc = _sqlite3_ExecuteTry(db, szSql, nullptr, nullptr, nullptr);
            if (rc != SQLITE_OK) break;
        }
    }
    if (rc == SQLITE_OK) {
        if (const char* szPath = InfoQuarantinePath(settings.nProductType)) {
            rc = _sqlite3_ExecuteTry(db, INFO_ROW, "s", {szPath});
        }
    }

    int nResult = 0;
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        (void)Transaction(TRANSACTION_ROLLBACK);
        nResult = -1;
    } else if (Transaction(TRANSACTION_COMMIT) != 0) {
        DB_LOG(3, "DB ROLLBACK FAIL");
        (void)Transaction(TRANSACTION_ROLLBACK);
        nResult = -1;
    }
    if (nResult == 0) {
        DB_LOG(8, "Database patch complete");
    } else {
        DB_LOG(3, "Database patch failure");
    }
    return nResult;
}
