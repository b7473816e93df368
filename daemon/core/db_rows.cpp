// Accessors of the event and virus-log rows, the scan options, the exclusion
// and allowed-malware lists, the info row and the quarantine rows.

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"

#include <cinttypes>
#include <cstring>

namespace {

// insert_DMZ and delete_DMZ reject any type outside 1..4 before they open the database. The two
// select_DMZ overloads do no such check, so an unknown type simply matches the rows stored with
// it, or none.
constexpr int DMZ_TYPE_MIN = 1;
constexpr int DMZ_TYPE_MAX = 4;
// The allowed-malware count and the lowest-number lookup bind this type themselves, so their
// callers pass no type at all.
constexpr int DMZ_TYPE_ALLOWED_MALWARE = 4;
// These are the whoset values that insert_DMZ and delete_DMZ accept. select_AllowedMalwareCount
// counts setters 1 and 2 apart, so nAll equals nSet1 + nSet2 only while no type-4 row carries any
// other whoset.
constexpr int DMZ_SETTER_MIN = 1;
constexpr int DMZ_SETTER_MAX = 2;

// Characters copied out of a row, as the reader records hold them.
constexpr int EVENT_TIME_CHARS = 30;
// Each copy below passes one of these values plus one as the buffer size, so each value counts
// characters without the terminator. For example, a type text goes to DbCopyColumnText with a size
// of 32.
constexpr int EVENT_TYPE_CHARS = 31;
constexpr int EVENT_CODE_CHARS = 31;
constexpr int EVENT_ARGS_CHARS = 1023;
constexpr int VIRUS_LOG_TIME_CHARS = 30;
constexpr int VIRUS_LOG_NAME_CHARS = 99;
constexpr int VIRUS_LOG_FILE_CHARS = 2048;
constexpr int SCAN_OPTION_EXTENSION_CHARS = 1023;
constexpr int QUAR_TIME_CHARS = 30;
// The same limit serves file_name, userid and groupid in select_QUARANTINE.
constexpr int QUAR_NAME_CHARS = 512;
// file_path and backup_file share this limit. source_path is instead bounded by the size of its
// own field.
constexpr int QUAR_PATH_CHARS = 2048;
constexpr int QUAR_VIRUS_NAME_CHARS = 100;
constexpr int QUAR_SHORT_CHARS = 19;

}  // namespace

// ---- Event rows ----

int CDBAccess::insert_EVENT_LOG2_CODE(const char* szTime, int nLevel, const char* szType, const char* szCode,
                                      const char* szArgs) {
    // When there is no connection, the method returns -1 before it prepares or binds anything.
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // The time is bound like every other value; without one the database's
    // local time of the insert is used. Parameters 1-4 keep their positions
    // in both forms so that the failure lines name the same positions.
    const char* szSql =
        szTime ? "INSERT INTO event_log2_code (time, level, type, code, args) VALUES (?5, ?1, ?2, ?3, ?4);"
               : "INSERT INTO event_log2_code (time, level, type, code, args) "
                 "VALUES (DATETIME('now', 'localtime'), ?1, ?2, ?3, ?4);";
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    sqlite3_stmt* p = stmt.get();
    // Each bind failure logs the position it failed at and returns -1. The row is only written by
    // the step, so a failed bind stores nothing.
    if ((rc = sqlite3_bind_int(p, 1, nLevel)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    // A null szType is stored as SQL NULL rather than as an empty text. CopyEventColumns turns
    // that NULL back into an empty text on reading.
    rc = szType ? sqlite3_bind_text(p, 2, szType, -1, SQLITE_STATIC) : sqlite3_bind_null(p, 2);
    if (rc != SQLITE_OK) {
        if (szType) DB_LOG_SQLITE(3, "sqlite3_bind_text 2", db, rc);
        else DB_LOG_SQLITE(3, "sqlite3_bind_null 2", db, rc);
        return -1;
    }
    // Every text is bound with SQLITE_STATIC, which means SQLite keeps the caller's pointer
    // instead of a copy. These arguments must therefore stay unchanged until the step below has
    // finished.
    if ((rc = sqlite3_bind_text(p, 3, szCode, -1, SQLITE_STATIC)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_text 3", db, rc);
        return -1;
    }
    rc = szArgs ? sqlite3_bind_text(p, 4, szArgs, -1, SQLITE_STATIC) : sqlite3_bind_null(p, 4);
    if (rc != SQLITE_OK) {
        if (szArgs) DB_LOG_SQLITE(3, "sqlite3_bind_text 4", db, rc);
        else DB_LOG_SQLITE(3, "sqlite3_bind_null 4", db, rc);
        return -1;
    }
    // Parameter 5 appears only in the SQL form chosen when szTime is set. Binding it in the other
    // form would fail as out of range, so the bind is skipped there.
    if (szTime && (rc = sqlite3_bind_text(p, 5, szTime, -1, SQLITE_STATIC)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_text 5", db, rc);
        return -1;
    }
    // A single step carries out the insert. Any result other than SQLITE_DONE, such as a busy or
    // constraint code, counts as failure.
    rc = sqlite3_step(p);
    if (rc != SQLITE_DONE) {
        DB_LOG_SQLITE(3, "sqlite3 stmt error", db, rc);
        return -1;
    }
    return 0;
}

int CDBAccess::select_EVENT_LOG2_CODE_count(int& nCount) {
    DB_SIMPLE_SELECT("SELECT COUNT(no) FROM event_log2_code;", nCount);
}

int CDBAccess::delete_EVENT_LOG2_CODE(int nRows) {
    // At most nRows rows are removed, so nRows 0 removes none. SQLite treats a negative LIMIT as
    // no limit, so nRows -1 would empty the table.
    DB_SIMPLE_WRITE("DELETE FROM event_log2_code WHERE no IN(SELECT no FROM event_log2_code LIMIT ?);", "d", nRows);
}

int CDBAccess::select_EVENT_LOG2_CODE_max_no(int64_t& nNo) {
    // The highest row number can serve as nLast for select_EVENT_LOG2_CODE_range, bounding one
    // reading pass.
    DB_SIMPLE_SELECT("SELECT MAX(no) FROM event_log2_code;", nNo);
}

namespace {

// The columns time, level, type, code, args from nCol on.
void CopyEventColumns(sqlite3_stmt* p, int nCol, EVENT_LOG2_CODE* pst) {
    // nCol is 0 when the statement selects only these five columns, and 1 for the range read,
    // which puts no first. The order here must follow the SELECT lists.
    DbCopyColumnText(p, nCol, pst->time, EVENT_TIME_CHARS + 1);
    pst->level = sqlite3_column_int(p, nCol + 1);
    pst->type[0] = '\0';  // a NULL type reads as an empty text
    DbCopyColumnText(p, nCol + 2, pst->type, EVENT_TYPE_CHARS + 1);
    DbCopyColumnText(p, nCol + 3, pst->code, EVENT_CODE_CHARS + 1);
    DbCopyColumnText(p, nCol + 4, pst->args, EVENT_ARGS_CHARS + 1);
}

// The columns time, virus_name, status, file_name, scan_type from nCol on.
void CopyVirusColumns(sqlite3_stmt* p, int nCol, VIRUS_LOG* pst) {
    // The row number is not copied here. select_VIRUS_LOG_range sets it itself, while
    // select_VIRUS_LOG_no leaves pst->no as the caller passed it.
    DbCopyColumnText(p, nCol, pst->time, VIRUS_LOG_TIME_CHARS + 1);
    DbCopyColumnText(p, nCol + 1, pst->virus_name, VIRUS_LOG_NAME_CHARS + 1);
    pst->status = sqlite3_column_int(p, nCol + 2);
    DbCopyColumnText(p, nCol + 3, pst->file_name, VIRUS_LOG_FILE_CHARS + 1);
    pst->scan_type = sqlite3_column_int(p, nCol + 4);
}

}  // namespace

// Both range readers share this method. It binds nAfter, nLast and nLimit to placeholders 1, 2 and
// 3 in that order, so each SQL passed in must use an exclusive lower bound, an inclusive upper
// bound and a limit, in that sequence. szSignature makes the log lines name the caller rather than
// this helper.
int CDBAccess::SelectLogRange(const char* szSql, int64_t nAfter, int64_t nLast, int nLimit,
                              const std::function<void(sqlite3_stmt*)>& fnRow, const char* szSignature) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "sqlite3 prepare error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
        return -1;
    }
    // nLimit is widened to 64 bits so that one bind call serves all three values. A negative
    // nLimit therefore reaches SQLite as no limit.
    const int64_t nValues[] = {nAfter, nLast, nLimit};
    for (int i = 0; i < 3; ++i) {
        if ((rc = sqlite3_bind_int64(stmt.get(), i + 1, nValues[i])) != SQLITE_OK) {
            DB_LOG_AS(szSignature, 3, "sqlite3_bind_int64 %d : [0x%08x/%s]", i + 1, static_cast<unsigned>(rc),
                      sqlite3_errmsg(db));
            return -1;
        }
    }
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) fnRow(stmt.get());
    // fnRow has already run for each row read before a failing step. Partial output is the
    // caller's to discard.
    if (rc != SQLITE_DONE) {
        DB_LOG_AS(szSignature, 3, "sqlite3 step error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

// A missing row and a failed step both return -1 with no log, so the caller cannot tell them
// apart. pst is checked only after the connection is obtained.
int CDBAccess::select_EVENT_LOG2_CODE_no(int64_t nNo, EVENT_LOG2_CODE* pst) {
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT time, level, type, code, args FROM event_log2_code WHERE no = ?;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int64(stmt.get(), 1, nNo)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int64 1", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    CopyEventColumns(stmt.get(), 0, pst);
    return 0;
}

// With nAfter 100, nLast 250 and nLimit 50, this yields rows 101 to 150 at most, in ascending
// order. Passing the last number returned as the next nAfter continues where this call stopped.
int CDBAccess::select_EVENT_LOG2_CODE_range(int64_t nAfter, int64_t nLast, int nLimit, EventLogRows& vecOut) {
    vecOut.clear();
    const int rc = SelectLogRange(
        "SELECT no, time, level, type, code, args FROM event_log2_code WHERE no > ? AND no <= ? ORDER BY no LIMIT ?;",
        nAfter, nLast, nLimit,
        [&](sqlite3_stmt* p) {
            // The row number goes into the pair's first half. The struct is built empty and then
            // filled in place through back(), so no copy of the struct is made.
            vecOut.emplace_back(sqlite3_column_int64(p, 0), EVENT_LOG2_CODE{});
            CopyEventColumns(p, 1, &vecOut.back().second);
        },
        __PRETTY_FUNCTION__);
    // Rows gathered before a failure are dropped, so the caller gets either the whole batch or
    // nothing.
    if (rc != 0) vecOut.clear();
    return rc;
}

// ---- Virus-log rows ----

int CDBAccess::select_VIRUS_LOG_max_no(int64_t& nNo) { DB_SIMPLE_SELECT("SELECT MAX(no) FROM virus_log;", nNo); }

int CDBAccess::delete_VIRUS_LOG(int nRows) {
    // As with the event rows, at most nRows rows go, and a negative nRows lifts the limit.
    DB_SIMPLE_WRITE("DELETE FROM virus_log WHERE no IN(SELECT no FROM virus_log LIMIT ?);", "d", nRows);
}

int CDBAccess::select_VIRUS_LOG_count(int& nCount) { DB_SIMPLE_SELECT("SELECT COUNT(no) FROM virus_log;", nCount); }

// This reads the same five columns as the range read, but pst->no is not set here.
int CDBAccess::select_VIRUS_LOG_no(int64_t nNo, VIRUS_LOG* pst) {
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT time, virus_name, status, file_name, scan_type FROM virus_log WHERE no = ?;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int64(stmt.get(), 1, nNo)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int64 1", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    CopyVirusColumns(stmt.get(), 0, pst);
    return 0;
}

int CDBAccess::select_VIRUS_LOG_range(int64_t nAfter, int64_t nLast, int nLimit, VirusLogRows& vecOut) {
    vecOut.clear();
    const int rc = SelectLogRange(
        "SELECT no, time, virus_name, status, file_name, scan_type FROM virus_log WHERE no > ? AND no <= ? "
        "ORDER BY no LIMIT ?;",
        nAfter, nLast, nLimit,
        [&](sqlite3_stmt* p) {
            // The number is kept in both the pair and the struct's own no field, so a record still
            // carries it after being separated from the pair.
            const int64_t nNo = sqlite3_column_int64(p, 0);
            vecOut.emplace_back(nNo, VIRUS_LOG{});
            vecOut.back().second.no = nNo;
            CopyVirusColumns(p, 1, &vecOut.back().second);
        },
        __PRETTY_FUNCTION__);
    if (rc != 0) vecOut.clear();
    return rc;
}

// ---- Scan options ----

int CDBAccess::select_SCAN_OPTION(int nNo, SCAN_OPTION* pst) {
    // The column indexes 0 to 13 below follow the SELECT list in order. Adding a column means
    // changing both the list and these indexes.
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db,
                                 "SELECT target, extension_on, extension, cure_option, compress_option, compress_use, "
                                 "auto_cure, move_quarantine, cpu_usage, period_use, period, resume_use, filesize_use, "
                                 "filesize FROM scan_option WHERE no = ?;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nNo)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    sqlite3_stmt* p = stmt.get();
    pst->target = sqlite3_column_int(p, 0);
    pst->extension_on = sqlite3_column_int(p, 1);
    DbCopyColumnText(p, 2, pst->extension, SCAN_OPTION_EXTENSION_CHARS + 1);
    pst->cure_option = sqlite3_column_int(p, 3);
    pst->compress_option = sqlite3_column_int(p, 4);
    pst->compress_use = sqlite3_column_int(p, 5);
    pst->auto_cure = sqlite3_column_int(p, 6);
    pst->move_quarantine = sqlite3_column_int(p, 7);
    pst->cpu_usage = sqlite3_column_int(p, 8);
    pst->period_use = sqlite3_column_int(p, 9);
    pst->period = sqlite3_column_int(p, 10);
    pst->resume_use = sqlite3_column_int(p, 11);
    pst->filesize_use = sqlite3_column_int(p, 12);
    pst->filesize = sqlite3_column_int(p, 13);

    // These level-8 lines run only after a successful read, and they log the values as they were
    // copied.
    DB_LOG(8, "target : %d", pst->target);
    DB_LOG(8, "extension_on : %d", pst->extension_on);
    DB_LOG(8, "extension : %s", pst->extension);
    DB_LOG(8, "cure_option : %d", pst->cure_option);
    DB_LOG(8, "compress_option : %d", pst->compress_option);
    DB_LOG(8, "compress_use : %d", pst->compress_use);
    DB_LOG(8, "auto_cure : %d", pst->auto_cure);
    DB_LOG(8, "move_quarantine : %d", pst->move_quarantine);
    DB_LOG(8, "cpu_usage : %d", pst->cpu_usage);
    DB_LOG(8, "period_use : %d, period: %d", pst->period_use, pst->period);
    DB_LOG(8, "resume_use : %d", pst->resume_use);
    DB_LOG(8, "filesize_use : %d", pst->filesize_use);
    DB_LOG(8, "filesize : %d", pst->filesize);
    return 0;
}

int CDBAccess::select_SCAN_OPTION_maxno(unsigned& nNo) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // nNo is written only when the select succeeds. The 64-bit result is narrowed to unsigned.
    int64_t l = 0;
    int rc = _sqlite3_SelectOneTry(db, "SELECT MAX(no) FROM scan_option;", l);
    if (rc == 0) nNo = static_cast<unsigned>(l);
    return rc;
}

// The placeholder order here differs from insert_SCAN_OPTION: auto_cure and move_quarantine come
// before compress_use. The format gives one code per placeholder, 15 in all, with s only for
// extension and the last d for no.
int CDBAccess::update_SCAN_OPTION(const SCAN_OPTION* pst) {
    if (!pst) return -1;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    const int rc = _sqlite3_ExecuteTry(
        db,
        "UPDATE SCAN_OPTION SET target = ?, extension_on = ?, extension = ?, cure_option = ?, compress_option = ?, "
        "auto_cure = ?, move_quarantine = ?, compress_use = ?, cpu_usage = ?, period_use = ?, period = ?, "
        "resume_use = ?, filesize_use = ?, filesize = ? WHERE no = ?;",
        "ddsdddddddddddd",
        DbArgs{pst->target, pst->extension_on, pst->extension, pst->cure_option, pst->compress_option, pst->auto_cure,
               pst->move_quarantine, pst->compress_use, pst->cpu_usage, pst->period_use, pst->period,
               pst->resume_use, pst->filesize_use, pst->filesize, pst->no});
    if (rc != 0) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    // An option row that is not there was not stored: the caller must not
    // answer success for it.
    if (sqlite3_changes(db) == 0) {
        DB_LOG(3, "update_SCAN_OPTION : no row %d", pst->no);
        return -1;
    }
    return 0;
}

int CDBAccess::insert_SCAN_OPTION(const SCAN_OPTION* pst) {
    if (!pst) return -1;
    // The column list and the values follow the same order, with one code per placeholder and s
    // only for extension. The new row's no is not returned; select_SCAN_OPTION_maxno reads the
    // highest number.
    DB_SIMPLE_WRITE(
        "INSERT INTO SCAN_OPTION (target, extension_on, extension, cure_option, compress_option, compress_use, "
        "auto_cure, move_quarantine, cpu_usage, period_use, period, resume_use, filesize_use, filesize) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);",
        "ddsddddddddddd", pst->target, pst->extension_on, pst->extension, pst->cure_option, pst->compress_option,
        pst->compress_use, pst->auto_cure, pst->move_quarantine, pst->cpu_usage, pst->period_use, pst->period,
        pst->resume_use, pst->filesize_use, pst->filesize);
}

int CDBAccess::delete_SCAN_OPTION_no(int nNo) {
    DB_SIMPLE_WRITE("DELETE FROM scan_option WHERE no = ?;", "d", nNo);
}

// ---- Exclusions and allowed malware ----

int CDBAccess::select_DMZ(int nType, const DmzSink& fnAdd) {
    // Each non-NULL value is passed to fnAdd together with its type as it is read, so the caller
    // receives rows one by one rather than a list.
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT value FROM DMZ WHERE type = ?;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nType)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* p = sqlite3_column_text(stmt.get(), 0);
        // A NULL value is skipped, but it still counts toward MAX_ROWS_PER_READ because nRows
        // advances on every step.
        if (!p) continue;
        const char* szValue = reinterpret_cast<const char*>(p);
        DB_LOG(8, "type :%d, value : %s", nType, szValue);
        // With an empty fnAdd, the rows are still stepped through and logged, and nothing is
        // handed on.
        if (fnAdd) fnAdd(nType, szValue);
    }
    if (rc != SQLITE_DONE) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        return -1;
    }
    return 0;
}

// Types 2 and 3 are joined with '/', and every other type with '|'. For example, values a and b
// under type 1 give "a|b" with nCount 2.
int CDBAccess::select_DMZ(int nType, std::string& strList, int& nCount) {
    DB_LOG(8, "DMZ REQ from q8fbmond->q8netd->q8db : %d", nType);
    strList.clear();
    nCount = 0;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT value FROM DMZ WHERE type = ?;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nType)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    const char* szSep = (nType == 2 || nType == 3) ? "/" : "|";
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* p = sqlite3_column_text(stmt.get(), 0);
        if (!p) continue;
        // A separator goes only between values, so there is none at either end. An empty value
        // still adds a separator and still counts.
        if (!strList.empty()) strList += szSep;
        strList += reinterpret_cast<const char*>(p);
        ++nCount;
    }
    if (rc != SQLITE_DONE) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        // Both outputs are reset so that a partial list and its count are never returned together
        // with -1.
        strList.clear();
        nCount = 0;
        return -1;
    }
    return 0;
}

// Both arguments are checked before connecting. Each value is then inserted by its own statement.
// A failure stops at that value and leaves the earlier rows written. An empty vector returns 0 and
// writes nothing, and duplicates are inserted as given.
int CDBAccess::insert_DMZ(const std::vector<std::string>& vecValues, int nType, int nWhoSet) {
    if (nType < DMZ_TYPE_MIN || nType > DMZ_TYPE_MAX) {
        DB_LOG(3, "[CDBAccess::insert_DMZ] Unsupported Type : %d", nType);
        return -1;
    }
    if (nWhoSet < DMZ_SETTER_MIN || nWhoSet > DMZ_SETTER_MAX) {
        DB_LOG(3, "[CDBAccess::insert_DMZ] Unsupported Set : %d", nWhoSet);
        return -1;
    }
    sqlite3* db = ConnectDB();
    if (!db) {
        DB_LOG(3, "[insert_DMZ] ConnectDB Error");
        return -1;
    }
    for (const std::string& strValue : vecValues) {
        int rc = _sqlite3_ExecuteTry(db, "INSERT INTO dmz (type, value, whoset) VALUES (?, ?, ?);", "dsd",
                                     {nType, strValue, nWhoSet});
        if (rc != 0) {
            DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
            return -1;
        }
    }
    return 0;
}

int CDBAccess::delete_DMZ(int nType, int nWhoSet) {
    if (nType < DMZ_TYPE_MIN || nType > DMZ_TYPE_MAX) {
        DB_LOG(3, "[CDBAccess::delete_DMZ] Unsupported Type : %d", nType);
        return -1;
    }
    if (nWhoSet < DMZ_SETTER_MIN || nWhoSet > DMZ_SETTER_MAX) {
        DB_LOG(3, "[CDBAccess::delete_DMZ] Unsupported Set : %d", nWhoSet);
        return -1;
    }
    sqlite3* db = ConnectDB();
    if (!db) {
        DB_LOG(3, "[delete_DMZ] ConnectDB Error");
        return -1;
    }
    // Only the rows of this type set by nWhoSet go; the other setter's rows of the same type
    // remain.
    int rc = _sqlite3_ExecuteTry(db, "DELETE FROM dmz WHERE type = ? AND whoset = ?;", "dd", {nType, nWhoSet});
    if (rc != 0) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}

int CDBAccess::select_AllowedMalwareCount(int& nAll, int& nSet1, int& nSet2) {
    // The counts are zeroed first. If a later count fails, the counts not yet reached stay 0,
    // while those already read keep their values.
    nAll = nSet1 = nSet2 = 0;
    sqlite3* db = ConnectDB();
    if (!db) {
        DB_LOG(3, "[select_AllowedMalwareCount] ConnectDB Error");
        return -1;
    }
    if (_sqlite3_SelectOneTry(db, "SELECT count(*) FROM dmz where type = ?", nAll, "d", {DMZ_TYPE_ALLOWED_MALWARE}) !=
        0)
        return -1;
    if (_sqlite3_SelectOneTry(db, "SELECT count(*) FROM dmz where type = ? AND whoset = ?", nSet1, "dd",
                              {DMZ_TYPE_ALLOWED_MALWARE, 1}) != 0)
        return -1;
    return _sqlite3_SelectOneTry(db, "SELECT count(*) FROM dmz where type = ? AND whoset = ?", nSet2, "dd",
                                 {DMZ_TYPE_ALLOWED_MALWARE, 2});
}

int CDBAccess::select_AllowedMalware_oldno(int nWhoSet, int& nNo) {
    sqlite3* db = ConnectDB();
    if (!db) {
        DB_LOG(3, "[select_AllowedMalware_oldno] ConnectDB Error");
        return -1;
    }
    // nWhoSet is not range-checked here; a value outside 1..2 just matches no rows. The lowest no
    // can then be passed to delete_AllowedMalware_no.
    return _sqlite3_SelectOneTry(db, "SELECT min(no) FROM dmz WHERE type = ? AND whoset = ?;", nNo, "dd",
                                 {DMZ_TYPE_ALLOWED_MALWARE, nWhoSet});
}

int CDBAccess::delete_AllowedMalware_no(int nNo) {
    sqlite3* db = ConnectDB();
    if (!db) {
        DB_LOG(3, "[delete_AllowedMalware_no] ConnectDB Error");
        return -1;
    }
    // This deletes by number alone, whatever the row's type, so the number must come from a type-4
    // lookup such as select_AllowedMalware_oldno.
    int rc = _sqlite3_ExecuteTry(db, "DELETE FROM dmz WHERE no = ?;", "d", {nNo});
    if (rc != 0) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}

// ---- info row ----

int CDBAccess::select_INFO_quarantine_path(int nNo, char* szOut, int nSize) {
    // This reads the row the caller names, while every other info accessor is fixed to row 1.
    DB_SIMPLE_SELECT("SELECT quarantine_path FROM info WHERE no = ?;", szOut, nSize, "d", {nNo});
}

int CDBAccess::update_INFO_quarantine_path(const char* szPath) {
    // A missing row 1 makes this UPDATE change nothing. Unlike update_SCAN_OPTION, no change count
    // is checked here.
    DB_SIMPLE_WRITE("UPDATE info SET quarantine_path = ? WHERE no = 1;", "s", szPath);
}

int CDBAccess::select_scan_available(bool& bOut) {
    // The column is named scan_vailable, the same as in update_INFO_scan_vailable.
    DB_SIMPLE_SELECT("SELECT scan_vailable FROM info WHERE no = 1;", bOut);
}

int CDBAccess::update_INFO_scan_vailable(int nValue) {
    DB_SIMPLE_WRITE("UPDATE INFO SET scan_vailable = ? WHERE no = 1;", "d", nValue);
}

int CDBAccess::select_INFO_quarantine_update(int& nOut) {
    DB_SIMPLE_SELECT("SELECT quarantine_update FROM info WHERE no = 1;", nOut);
}

int CDBAccess::update_INFO_quarantine_update(int nValue) {
    DB_SIMPLE_WRITE("UPDATE INFO SET quarantine_update = ? WHERE no = 1;", "d", nValue);
}

// ---- Quarantine rows ----

int CDBAccess::select_QUARANTINE(int nNo, QUARANTINE* pst) {
    sqlite3* db = ConnectDB();
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db,
                                 "SELECT time, file_time, file_name, file_path, file_size, userid, groupid, "
                                 "virus_name, status, target, backup_file, permission, encode, source_path, "
                                 "log_pending FROM quarantine WHERE no = ?",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    // The row is chosen by nNo alone. A missing row returns -1 before any field of pst is touched.
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nNo)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    sqlite3_stmt* p = stmt.get();
    DbCopyColumnText(p, 0, pst->time, QUAR_TIME_CHARS + 1);
    DbCopyColumnText(p, 1, pst->file_time, QUAR_TIME_CHARS + 1);
    DbCopyColumnText(p, 2, pst->file_name, QUAR_NAME_CHARS + 1);
    DbCopyColumnText(p, 3, pst->file_path, QUAR_PATH_CHARS + 1);
    pst->file_size = sqlite3_column_int64(p, 4);
    DbCopyColumnText(p, 5, pst->userid, QUAR_NAME_CHARS + 1);
    DbCopyColumnText(p, 6, pst->groupid, QUAR_NAME_CHARS + 1);
    DbCopyColumnText(p, 7, pst->virus_name, QUAR_VIRUS_NAME_CHARS + 1);
    pst->status = sqlite3_column_int(p, 8);
    pst->target = sqlite3_column_int(p, 9);
    DbCopyColumnText(p, 10, pst->backup_file, QUAR_PATH_CHARS + 1);
    DbCopyColumnText(p, 11, pst->permission, QUAR_SHORT_CHARS + 1);
    DbCopyColumnText(p, 12, pst->encode, QUAR_SHORT_CHARS + 1);
    // The path's bytes, whole or not at all: a path cut short is another path.
    const void* pSource = sqlite3_column_blob(p, 13);
    const int nSource = sqlite3_column_bytes(p, 13);
    // The field is cleared first so that every branch that does not copy leaves it empty. A NULL
    // or zero-byte column leaves source_path empty and encode as it was read.
    pst->source_path[0] = '\0';
    // The bytes are copied only when they fit with room left for the terminator and contain no
    // NUL. For a field of N bytes, N-1 bytes are copied, while N bytes take the branch below.
    if (pSource != nullptr && nSource > 0 && static_cast<size_t>(nSource) < sizeof(pst->source_path) &&
        std::memchr(pSource, '\0', static_cast<size_t>(nSource)) == nullptr) {
        std::memcpy(pst->source_path, pSource, static_cast<size_t>(nSource));
        pst->source_path[nSource] = '\0';
    } else if (pSource != nullptr && nSource > 0) {
        // Bytes no copy stores: the row's texts do not stand in for them.
        pst->encode[0] = '\0';
    }
    pst->log_pending = sqlite3_column_int(p, 14);
    return 0;
}

// Rows whose backup_file is NULL are skipped and add no entry, but they still count toward
// MAX_ROWS_PER_READ.
int CDBAccess::select_QUARANTINE_backup_files(std::vector<std::pair<int, std::string>>& vecOut) {
    vecOut.clear();
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT no, backup_file FROM quarantine;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* p = sqlite3_column_text(stmt.get(), 1);
        if (p != nullptr) vecOut.emplace_back(sqlite3_column_int(stmt.get(), 0), reinterpret_cast<const char*>(p));
    }
    if (rc != SQLITE_DONE) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        return -1;
    }
    return 0;
}

// Only the file names are kept, so the same backup file named by two rows appears once. The names
// are moved out of the temporary vector.
int CDBAccess::select_QUARANTINE_backup_files(std::set<std::string>& setOut) {
    setOut.clear();
    std::vector<std::pair<int, std::string>> vecRows;
    if (select_QUARANTINE_backup_files(vecRows) != 0) return -1;
    for (auto& row : vecRows) setOut.insert(std::move(row.second));
    return 0;
}

// This is pasted between adjacent string literals in the three quarantine sums below, so it must
// expand to a literal. Sharing one definition makes the live sum, the stored total and the trim
// count weigh rows the same way.
#define QUARANTINE_WEIGHT QUARANTINE_WEIGHT_OF("")

int CDBAccess::select_QUARANTINE_size_sum(int64_t& lSum) {
    // This sums every row live, while select_QUARANTINE_weight_total reads the stored figure.
    // update_QUARANTINE_weight_total brings the stored figure back in line.
    DB_SIMPLE_SELECT("SELECT SUM(" QUARANTINE_WEIGHT ") FROM quarantine;", lSum);
}

int CDBAccess::select_QUARANTINE_weight_total(int64_t& lTotal) {
    // The figure is whatever was last stored in row 1 of quarantine_weight, so it lags behind
    // inserts and deletes until the total is updated.
    DB_SIMPLE_SELECT("SELECT total FROM quarantine_weight WHERE no = 1;", lTotal);
}

int CDBAccess::update_QUARANTINE_weight_total() {
    // OR REPLACE on no 1 keeps a single total row. COALESCE stores 0 for an empty quarantine table
    // instead of NULL, and the empty format means no parameters are bound.
    DB_SIMPLE_WRITE("INSERT OR REPLACE INTO quarantine_weight (no, total) "
                    "SELECT 1, COALESCE(SUM(" QUARANTINE_WEIGHT "), 0) FROM quarantine;",
                    "");
}

// Take rows 5 to 1, newest first, weighing 30, 40, 50, 20 and 10, with lKeep 100. The running sums
// are 30, 70, 120, 140 and 150, so rows 3, 2 and 1 exceed the limit, the count is 3, and those
// three oldest rows are the ones to delete.
int CDBAccess::select_QUARANTINE_trim_count(int64_t lKeep, int& nCount) {
    // Beside each row, what it and every newer row weigh together: the rows
    // where that is over lKeep are the oldest ones, and exactly those must go.
    DB_SIMPLE_SELECT("SELECT COUNT(*) FROM (SELECT SUM(" QUARANTINE_WEIGHT ") OVER (ORDER BY no DESC) AS kept "
                     "FROM quarantine) WHERE kept > ?;",
                     nCount, "l", {lKeep});
}

int CDBAccess::delete_QUARANTINE_no(int nNo) {
    // Only the row is removed. Its backup file is left to the caller, which can list the files
    // through select_QUARANTINE_backup_files.
    DB_SIMPLE_WRITE("DELETE FROM quarantine WHERE no = ?;", "d", nNo);
}
