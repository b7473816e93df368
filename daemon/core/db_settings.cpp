// Accessors of the single-row settings: info, vupdate with its engine_type
// entry, kol_info and realtime.

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"

#include <cstdio>
#include <cstdlib>

namespace {

// This buffer holds the engine_type value read back as text from vupdate_ex.
constexpr int ENGINE_TYPE_TEXT_SIZE = 32;
// This has room for "+%d hour" with any int: "+-2147483648 hour" is 17 characters plus its NUL.
constexpr int HOURS_MODIFIER_SIZE = 32;
// At most this many characters of reserve_view_time, plus a NUL, are copied, whatever buffer size
// the caller passes.
constexpr int RESERVE_VIEW_TIME_CHARS = 30;

}  // namespace

// ---- info row ----

int CDBAccess::select_INFO_reserve_use(int& nOut) {
    // The info settings live in the row no = 1. Patch inserts that row only for a product type
    // that has a quarantine path.
    DB_SIMPLE_SELECT("SELECT reserve_use FROM info WHERE no = 1;", nOut);
}

int CDBAccess::select_INFO_dmz_use(int& nOut) { DB_SIMPLE_SELECT("SELECT dmz_use FROM info WHERE no = 1;", nOut); }

int CDBAccess::update_INFO_dmz_use(unsigned nValue) {
    // The unsigned value is widened to int64 and bound with "l", so 3000000000 is stored as
    // 3000000000 and does not wrap to a negative int.
    DB_SIMPLE_WRITE("UPDATE info SET dmz_use = ? WHERE no = 1;", "l", static_cast<int64_t>(nValue));
}

int CDBAccess::select_INFO_logsize(int& nEvent, int& nVirus) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    // Both sizes come from one statement. The outputs are left untouched when the prepare fails or
    // there is no row.
    int rc = _sqlite3_PrepareTry(db, "SELECT event_log_size, virus_log_size FROM info WHERE no = 1;", stmt.out(),
                                 nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    nEvent = sqlite3_column_int(stmt.get(), 0);
    nVirus = sqlite3_column_int(stmt.get(), 1);
    return 0;
}

int CDBAccess::select_INFO_quarsize(int& nOut) {
    DB_SIMPLE_SELECT("SELECT quarantine_size FROM info WHERE no = 1;", nOut);
}

int CDBAccess::update_INFO_quarsize(unsigned nValue) {
    DB_SIMPLE_WRITE("UPDATE info SET quarantine_size = ? WHERE no = 1;", "l", static_cast<int64_t>(nValue));
}

int CDBAccess::update_INFO_viruslogsize(unsigned nValue) {
    DB_SIMPLE_WRITE("UPDATE info SET virus_log_size = ? WHERE no = 1;", "l", static_cast<int64_t>(nValue));
}

int CDBAccess::update_INFO_eventlogsize(unsigned nValue) {
    DB_SIMPLE_WRITE("UPDATE info SET event_log_size = ? WHERE no = 1;", "l", static_cast<int64_t>(nValue));
}

// ---- vupdate row and its engine_type entry ----

int CDBAccess::select_VUPDATE_EX_engine_type(int& nOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    char szValue[ENGINE_TYPE_TEXT_SIZE] = {};
    // The value is read as text, although Patch inserts engine_type as the number 0.
    if (_sqlite3_SelectOneTry(db, "SELECT value FROM vupdate_ex WHERE name = 'engine_type';", szValue,
                              sizeof(szValue)) != 0) {
        return -1;
    }
    // An empty value counts as a failure, not as engine type 0.
    if (szValue[0] == '\0') return -1;
    // strtol reads decimal digits up to the first other character, so "2" gives 2, "2x" gives 2
    // and "x" gives 0.
    nOut = static_cast<int>(std::strtol(szValue, nullptr, 10));
    return 0;
}

int CDBAccess::select_VUPDATE_how2update(int& nOut) {
    DB_SIMPLE_SELECT("SELECT how2update FROM vupdate WHERE no = 1;", nOut);
}

int CDBAccess::select_VUPDATE_dir_path(char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT dir_path FROM vupdate WHERE no = 1;", szOut, nSize);
}

// All three columns are copied with the one nSize, so each of the three buffers must hold at least
// nSize bytes.
int CDBAccess::select_VUPDATE_url_id_pw(char* szUrl, char* szId, char* szPw, int nSize) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT user_url, user_id, user_pw FROM vupdate WHERE no = 1;", stmt.out(),
                                 nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    DbCopyColumnText(stmt.get(), 0, szUrl, nSize);
    DbCopyColumnText(stmt.get(), 1, szId, nSize);
    DbCopyColumnText(stmt.get(), 2, szPw, nSize);
    return 0;
}

int CDBAccess::select_VUPDATE_adv_patch(int& nOut) {
    DB_SIMPLE_SELECT("SELECT adv_patch FROM vupdate WHERE no = 1;", nOut);
}

int CDBAccess::select_VUPDATE_auto_check(int& nOut) {
    DB_SIMPLE_SELECT("SELECT auto_check FROM vupdate WHERE no = 1;", nOut);
}

int CDBAccess::select_VUPDATE_reserve_check(int& nOut) {
    DB_SIMPLE_SELECT("SELECT reserve_check FROM vupdate WHERE no = 1;", nOut);
}

int CDBAccess::select_VUPDATE_reserve_info(bool& bCheck, int& nCycle, char* szViewTime, int nSize) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT reserve_check, reserve_cycle, reserve_view_time FROM vupdate WHERE no = 1;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    // Any nonzero reserve_check counts as true.
    bCheck = sqlite3_column_int(stmt.get(), 0) != 0;
    nCycle = sqlite3_column_int(stmt.get(), 1);
    // The copy size is the smaller of nSize and 31: with nSize 64 at most 30 characters and a NUL
    // are written, and with nSize 10 at most 9 characters.
    DbCopyColumnText(stmt.get(), 2, szViewTime, std::min(nSize, RESERVE_VIEW_TIME_CHARS + 1));
    return 0;
}

int CDBAccess::update_VUPDATE_reserve_cure_time(const char* szTime) {
    DB_SIMPLE_WRITE("UPDATE vupdate SET reserve_cure_time = ? WHERE no = 1;", "s", szTime);
}

// A row comes back only when reserve_cure_time is earlier than the local time now. When the update
// is not yet due, step returns no row, so -1 stands both for not due and for an error.
int CDBAccess::select_VUPDATE_resserve_vupdate_available(int& nCycle, char* szViewTime, int nSize) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    // '+0 seconds' normalises a stored day past the month's end before comparing.
    int rc = _sqlite3_PrepareTry(db,
                                 "SELECT reserve_cycle, reserve_view_time FROM VUPDATE WHERE "
                                 "DATETIME(reserve_cure_time, '+0 seconds') < DATETIME('now', 'localtime');",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    nCycle = sqlite3_column_int(stmt.get(), 0);
    DbCopyColumnText(stmt.get(), 1, szViewTime, std::min(nSize, RESERVE_VIEW_TIME_CHARS + 1));
    return 0;
}

// Reads auto_term from every row of vupdate, and is not limited to no = 1.
int CDBAccess::select_VUPDATE_auto_term(int& nOut) { DB_SIMPLE_SELECT("SELECT auto_term FROM vupdate;", nOut); }

int CDBAccess::select_VUPDATE_autoupdate_available(int nHours, int& nOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    char szModifier[HOURS_MODIFIER_SIZE] = {};
    (void)std::snprintf(szModifier, sizeof(szModifier), "+%d hour", nHours);
    // The comparison yields 1 once nHours have passed since auto_cure_time, and 0 before that. An
    // auto_cure_time that is not a valid time, such as the '' that Patch writes, makes DATETIME
    // return NULL.
    return _sqlite3_SelectOneTry(db, "SELECT DATETIME(auto_cure_time, ?) <= DATETIME('now', 'localtime') FROM vupdate;",
                                 nOut, "s", {szModifier});
}

int CDBAccess::update_VUPDATE_auto_cure_time_ToCurrentTime(bool bOnlyIfEmpty) {
    if (bOnlyIfEmpty) {
        // Only a row whose auto_cure_time is still the empty string gets the current local time.
        // DB_SIMPLE_WRITE is the whole body of int methods here, so it returns, and the
        // unconditional update below runs only when bOnlyIfEmpty is false.
        DB_SIMPLE_WRITE(
            "UPDATE VUPDATE SET auto_cure_time=datetime('now','localtime') WHERE no=1 AND auto_cure_time='';", "");
    }
    DB_SIMPLE_WRITE("UPDATE VUPDATE SET auto_cure_time=datetime('now','localtime');", "");
}

int CDBAccess::update_VUPDATE(const VUPDATE* pst) {
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    // A deferred transaction covers both the vupdate row and its engine_type entry in vupdate_ex,
    // and its outcome is decided from rc at the end.
    if (Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) return -1;
    // The fixed fields are converted into named locals, so the values bound to the statement
    // outlive the call that runs it.
    const std::string strView = DbField(pst->reserve_view_time), strCure = DbField(pst->reserve_cure_time);
    const std::string strUrl = DbField(pst->user_url);
    // The format string has one letter per placeholder in order: d for each integer field, and s
    // for the two reserve times and the URL.
    int rc = _sqlite3_ExecuteTry(db,
                                 "UPDATE vupdate SET auto_check = ?, auto_term = ?, reserve_check = ?, "
                                 "reserve_cycle = ?, reserve_view_time = ?, reserve_cure_time = ?, how2update = ?, "
                                 "user_url = ?, adv_patch = ?, adv_info = ?, adv_integrity = ? WHERE no = 1;",
                                 "ddddssdsddd",
                                 {pst->auto_check, pst->auto_term, pst->reserve_check, pst->reserve_cycle, strView,
                                  strCure, pst->how2update, DbUrl(strUrl.c_str()), pst->adv_patch, pst->adv_info,
                                  pst->adv_integrity});
    // engine_type is written only after the vupdate row is updated successfully; otherwise rc goes
    // straight to EndTransaction.
    if (rc == 0) {
        rc = _sqlite3_ExecuteTry(db, "UPDATE vupdate_ex SET value = ? WHERE name = 'engine_type'", "d",
                                 {pst->engine_type});
    }
    return EndTransaction(db, rc);
}

int CDBAccess::update_VUPDATE(int nAutoCheck, int nAutoTerm, int nHow2Update, const std::string& strUserUrl) {
    static const char* const SQL =
        "UPDATE vupdate SET auto_check = ?, auto_term = ?, how2update = ?, user_url = ? WHERE no = 1;";
    // The SQL text is logged at level 5 before it runs.
    DB_LOG(5, "[CDBAccess::update_VUPDATE] %s", SQL);
    DB_SIMPLE_WRITE(SQL, "ddds", nAutoCheck, nAutoTerm, nHow2Update, DbUrl(strUserUrl.c_str()));
}

// This overload leaves user_url and every reserve setting unchanged.
int CDBAccess::update_VUPDATE(int nAutoCheck, int nAutoTerm, int nHow2Update) {
    static const char* const SQL = "UPDATE vupdate SET auto_check = ?, auto_term = ?, how2update = ? WHERE no = 1;";
    DB_LOG(5, "[CDBAccess::update_VUPDATE] %s", SQL);
    DB_SIMPLE_WRITE(SQL, "ddd", nAutoCheck, nAutoTerm, nHow2Update);
}

// ---- kol_info row ----

int CDBAccess::select_KOL_INFO_virus_log_index(int64_t& nOut) {
    DB_SIMPLE_SELECT("SELECT virus_log_index FROM kol_info WHERE no = 1;", nOut);
}

int CDBAccess::update_KOL_INFO_virus_log_index(int64_t nValue) {
    // The index is an int64 and is bound with "l", so values beyond the int range are kept whole.
    DB_SIMPLE_WRITE("UPDATE kol_info SET virus_log_index = ? WHERE no = 1;", "l", nValue);
}

// ---- realtime row ----

int CDBAccess::select_REALTIME(REALTIME_CONFIG* pst) {
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db,
                                 "SELECT realtime_on, realtime_auto_restart, realtime_on_check_interval, "
                                 "realtime_target, realtime_cure_option, realtime_runningprocess_cure_option, "
                                 "realtime_auto_cure, realtime_move_quarantine, realtime_compress_use, decoy_on, "
                                 "decoy_cure_option, decoy_runningprocess_cure_option, decoy_auto_cure, "
                                 "decoy_move_quarantine FROM realtime WHERE no = 1;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    // The pointers are listed in the SELECT's column order, so fields[i] receives column i. A new
    // column must be added to the SELECT and to this array at the same position.
    int32_t* const fields[] = {
        &pst->realtime_on,        &pst->realtime_auto_restart,
        &pst->realtime_on_check_interval, &pst->realtime_target,
        &pst->realtime_cure_option, &pst->realtime_runningprocess_cure_option,
        &pst->realtime_auto_cure, &pst->realtime_move_quarantine,
        &pst->realtime_compress_use, &pst->decoy_on,
        &pst->decoy_cure_option,  &pst->decoy_runningprocess_cure_option,
        &pst->decoy_auto_cure,    &pst->decoy_move_quarantine,
    };
    // The loop bound comes from the array, so it covers all 14 columns.
    for (int i = 0; i < static_cast<int>(sizeof(fields) / sizeof(fields[0])); ++i) {
        *fields[i] = sqlite3_column_int(stmt.get(), i);
    }
    return 0;
}

int CDBAccess::update_REALTIME(const REALTIME_CONFIG* pst) {
    if (!pst) return -1;
    // The fourteen d's match the fourteen placeholders, in the same order as the SELECT in
    // select_REALTIME.
    DB_SIMPLE_WRITE(
        "UPDATE realtime SET realtime_on = ?, realtime_auto_restart = ?, realtime_on_check_interval = ?, "
        "realtime_target = ?, realtime_cure_option = ?, realtime_runningprocess_cure_option = ?, "
        "realtime_auto_cure = ?, realtime_move_quarantine = ?, realtime_compress_use = ?, decoy_on = ?, "
        "decoy_cure_option = ?, decoy_runningprocess_cure_option = ?, decoy_auto_cure = ?, "
        "decoy_move_quarantine = ? WHERE no = 1;",
        "dddddddddddddd", pst->realtime_on, pst->realtime_auto_restart, pst->realtime_on_check_interval,
        pst->realtime_target, pst->realtime_cure_option, pst->realtime_runningprocess_cure_option,
        pst->realtime_auto_cure, pst->realtime_move_quarantine, pst->realtime_compress_use, pst->decoy_on,
        pst->decoy_cure_option, pst->decoy_runningprocess_cure_option, pst->decoy_auto_cure,
        pst->decoy_move_quarantine);
}

int CDBAccess::update_REALTIME_ON(int nValue) {
    // This changes only realtime_on and leaves the other realtime and decoy settings as they are.
    DB_SIMPLE_WRITE("UPDATE realtime SET realtime_on = ? WHERE no = 1;", "d", nValue);
}
