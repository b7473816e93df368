// Accessors of the server information row, the scan schedules (reserve) with
// their folders (dir), and the quarantine trim.

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace {

// Buffer for the folder of info row 1. ReadQuarantineFolder also uses its size as the limit for
// the folder plus a trailing '/'.
constexpr int QUARANTINE_PATH_SIZE = 2048;
constexpr int ENGINE_VERSION_SIZE = 2048;
// The sscanf widths cap each field at four or two characters, so the formatted date stays far
// below this size.
constexpr int INSTALL_DATE_TEXT_SIZE = 128;
// Characters copied into a RESERVE name. Adding one for the terminator equals RESERVE_NAME_SIZE,
// as RESERVE_TIME_CHARS plus one equals RESERVE_TIME_SIZE.
constexpr int RESERVE_NAME_CHARS = 1024;
constexpr int RESERVE_TIME_CHARS = 30;
constexpr int RESERVE_TYPE_MANAGER = 2;

// A schedule is due when its next run time lies before the local time now.
// The '+0 seconds' modifier makes SQLite normalise a day past the month's end
// (2026-02-31 reads as 2026-03-03); without a modifier it returns such a text
// unchanged and compares it as text.
// The bound text is the caller's now; NULL means the database's own clock.
#define RESERVE_DUE \
    "DATETIME(cure_time, '+0 seconds') < COALESCE(DATETIME(?, '+0 seconds'), DATETIME('now', 'localtime'))"
// Column order that ReadReserveColumns reads by index. Changing one requires changing the other.
#define RESERVE_COLUMNS "SELECT no, scan_option_no, name, cycle, view_time FROM reserve "

// cure_time, status and type are not read, so those fields keep whatever the caller put in the
// record.
void ReadReserveColumns(sqlite3_stmt* p, RESERVE* pst) {
    pst->no = sqlite3_column_int(p, 0);
    pst->scan_option_no = sqlite3_column_int(p, 1);
    DbCopyColumnText(p, 2, pst->name, RESERVE_NAME_CHARS + 1);
    pst->cycle = sqlite3_column_int(p, 3);
    DbCopyColumnText(p, 4, pst->view_time, RESERVE_TIME_CHARS + 1);
}

// A backup file name from the database is used only as a plain name inside
// the quarantine folder.
bool IsPlainFileName(const char* szName) {
    // Refuses empty names, "." and "..", and anything containing '/'. Names such as "../x" or
    // "sub/x" therefore cannot lead unlinkat or fstatat through another directory.
    return szName[0] != '\0' && std::strchr(szName, '/') == nullptr && std::strcmp(szName, ".") != 0 &&
           std::strcmp(szName, "..") != 0;
}

// The quarantine folder of info row 1, ending in '/'; false when it cannot be
// read.
bool ReadQuarantineFolder(CDBAccess& dbAccess, std::string& strFolder) {
    char szFolder[QUARANTINE_PATH_SIZE] = {};
    if (dbAccess.select_INFO_quarantine_path(1, szFolder, sizeof(szFolder)) != 0) return false;
    strFolder = szFolder;
    // Adds a trailing '/': empty text becomes "/" and "q" becomes "q/". The append is refused when
    // the result and its terminator would not fit in the 2048-byte buffer.
    if (strFolder.empty() || strFolder.back() != '/') {
        if (strFolder.size() + 1 >= sizeof(szFolder)) return false;
        strFolder += '/';
    }
    return true;
}

}  // namespace

// ---- Quarantine trim ----

int CDBAccess::delete_QUARANTINE(int nCount) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    std::string strFolder;
    if (!ReadQuarantineFolder(*this, strFolder)) return -1;
    const char* szFolder = strFolder.c_str();

    CDBStmt stmt;
    // Files are removed first, then rows. Each step picks rows with LIMIT and the same nCount, and
    // neither uses ORDER BY.
    int rc = _sqlite3_PrepareTry(db, "SELECT backup_file FROM quarantine LIMIT ?;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nCount)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    // Names are removed relative to the opened folder, so a folder path that
    // changes underneath, or a name that climbs out, cannot reach other files.
    q8::UniqueFd dirFd(::open(szFolder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // errno is saved at once, so the reason the open failed survives later calls and can be
    // reported for every row.
    const int nOpenErrno = errno;
    // The loop over files stops after MAX_ROWS_PER_READ rows. The row delete below is bounded by
    // nCount alone.
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* p = sqlite3_column_text(stmt.get(), 0);
        // A row whose backup_file is NULL has no file to remove here, but the delete below still
        // removes the row itself.
        if (!p) continue;
        const char* szName = reinterpret_cast<const char*>(p);
        // Built before the name check only so that log messages show the full path.
        std::string strPath = std::string(szFolder) + szName;
        if (!IsPlainFileName(szName)) {
            DB_EVENT_LOG(3, "Refused quarantine file name : %s", szName);
            continue;
        }
        // Without the folder descriptor nothing is unlinked. Each file is logged with the saved
        // open error.
        if (!dirFd) {
            DB_EVENT_LOG(3, "Failed to remove quarantine file : %s (%s)", strPath.c_str(), std::strerror(nOpenErrno));
            continue;
        }
        if (::unlinkat(dirFd.get(), szName, 0) != 0) {
            DB_EVENT_LOG(3, "Failed to remove quarantine file : %s (%s)", strPath.c_str(), std::strerror(errno));
        } else {
            DB_EVENT_LOG(8, "Removed quarantine file : %s", strPath.c_str());
        }
    }
    // A step error is only logged; the row delete below still runs.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
    (void)stmt.Finalize();

    // Runs whether or not the files were removed. "d" binds nCount as the LIMIT of the subquery.
    rc = _sqlite3_ExecuteTry(db, "DELETE FROM quarantine WHERE no IN(SELECT no FROM quarantine LIMIT ?)", "d",
                             {nCount});
    if (rc != 0) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}

int CDBAccess::write_QUARANTINE_pending_virus_logs(int& nWritten) {
    nWritten = 0;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // IMMEDIATE takes the write lock at once, so no other writer can change log_pending between
    // the INSERT and the UPDATE.
    if (Transaction(TRANSACTION_BEGIN_IMMEDIATE) != 0) return -1;
    // The path as the batch writer would show it: the row's folder and name
    // texts (UTF-8) joined.
    int rc = _sqlite3_ExecuteTry(
        db,
        "INSERT INTO virus_log (virus_name, status, file_name, scan_type, time) "
        "SELECT COALESCE(virus_name, ''), COALESCE(status, 0), "
        "CASE WHEN file_path = '/' THEN '/' ELSE COALESCE(file_path, '') || '/' END || COALESCE(file_name, ''), "
        "log_pending, COALESCE(time, DATETIME('now', 'localtime')) FROM quarantine WHERE log_pending > 0 ORDER BY no;",
        nullptr, nullptr, nullptr);
    // sqlite3_changes, read right after the INSERT, is the number of virus_log rows it added. For
    // example, three quarantine rows with log_pending 1, 2 and 1 give 3. A folder of "/" with the
    // name "a" gives "/a", and "/tmp" gives "/tmp/a".
    const int nChanged = rc == SQLITE_OK ? sqlite3_changes(db) : 0;
    // Flags are cleared only after the copy succeeded, in the same transaction, so the two steps
    // are kept or undone together.
    if (rc == SQLITE_OK)
        rc = _sqlite3_ExecuteTry(db, "UPDATE quarantine SET log_pending = 0 WHERE log_pending > 0;", nullptr, nullptr,
                                 nullptr);
    if (EndTransaction(db, rc) != 0) return -1;
    // nWritten stays 0 unless EndTransaction reports success.
    nWritten = nChanged;
    return 0;
}

int CDBAccess::update_QUARANTINE_weights(int& nWeighed) {
    nWeighed = 0;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // All unweighed rows are collected first, and the statement ends with its block. The UPDATEs
    // therefore never run while this SELECT is still stepping over the same table.
    struct SUnweighed {
        int64_t no;
        std::string strName;
        int64_t fileSize;
    };
    std::vector<SUnweighed> vecRows;
    {
        CDBStmt stmt;
        int rc = _sqlite3_PrepareTry(db, "SELECT no, backup_file, file_size FROM quarantine "
                                         "WHERE backup_disk_size IS NULL;",
                                     stmt.out(), nullptr);
        if (rc != SQLITE_OK) {
            DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
            return -1;
        }
        for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
            rc = sqlite3_step(stmt.get());
            if (rc != SQLITE_ROW) break;
            const unsigned char* p = sqlite3_column_text(stmt.get(), 1);
            // A NULL backup_file reads as empty text, which IsPlainFileName refuses. Such a row is
            // weighted by its file size.
            vecRows.push_back({sqlite3_column_int64(stmt.get(), 0), p ? reinterpret_cast<const char*>(p) : "",
                               sqlite3_column_int64(stmt.get(), 2)});
        }
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
            DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
            return -1;
        }
    }
    // With nothing to weigh, neither the folder nor a transaction is opened.
    if (vecRows.empty()) return 0;

    // A folder that cannot be opened leaves every row its file's size.
    std::string strFolder;
    q8::UniqueFd dirFd;
    if (ReadQuarantineFolder(*this, strFolder)) {
        dirFd.reset(::open(strFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (Transaction(TRANSACTION_BEGIN_IMMEDIATE) != 0) return -1;
    int rc = SQLITE_OK;
    for (const SUnweighed& row : vecRows) {
        // The fallback weight is the original file size. For example, a 1000-byte file whose
        // backup takes 8 blocks weighs 8*512 = 4096 when found, and 1000 otherwise.
        int64_t lWeight = row.fileSize;
        struct stat st {};
        // AT_SYMLINK_NOFOLLOW and S_ISREG let only a regular file be measured. A symlink,
        // directory or missing name falls back to the file size.
        if (dirFd && IsPlainFileName(row.strName.c_str()) &&
            ::fstatat(dirFd.get(), row.strName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
            lWeight = static_cast<int64_t>(st.st_blocks) * 512;
        }
        rc = _sqlite3_ExecuteTry(
            db, "UPDATE quarantine SET backup_disk_size = ? WHERE no = ? AND backup_disk_size IS NULL;", "ll",
            {lWeight, row.no});
        // The first failed update stops the loop, and its rc is handed to EndTransaction.
        if (rc != SQLITE_OK) break;
    }
    if (EndTransaction(db, rc) != 0) return -1;
    // Counts every collected row, including the rows that got the file size as fallback.
    nWeighed = static_cast<int>(vecRows.size());
    return 0;
}

// ---- Server information ----

int CDBAccess::update_SERVER_INFO_engine_version(const char* szVersion) {
    // A null version is stored as empty text.
    DB_SIMPLE_WRITE("UPDATE server_info SET engine_version = ? WHERE no = 1;", "s", szVersion ? szVersion : "");
}

int CDBAccess::update_SERVER_INFO_last_scan_date() {
    // The time comes from SQLite's local clock, not from the caller. The empty format binds
    // nothing.
    DB_SIMPLE_WRITE("UPDATE server_info SET last_scan_date = DATETIME('now', 'localtime') WHERE no = 1;", "");
}

int CDBAccess::update_SERVER_INFO_product_name(const char* szName) {
    DB_SIMPLE_WRITE("UPDATE server_info SET product_name = ? WHERE no = 1;", "s", szName);
}

int CDBAccess::update_SERVER_INFO_product_version(const char* szVersion) {
    DB_SIMPLE_WRITE("UPDATE server_info SET product_version = ? WHERE no = 1;", "s", szVersion);
}

int CDBAccess::update_SERVER_INFO_install_path(const char* szPath) {
    DB_SIMPLE_WRITE("UPDATE server_info SET install_path = ? WHERE no = 1;", "s", szPath);
}

int CDBAccess::update_SERVER_INFO_install_date(const char* szDate) {
    int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    // Expects 14 digits in year, month, day, hour, minute and second order. Fewer than six
    // converted fields returns -1 without a write.
    if (!szDate || std::sscanf(szDate, "%04d%02d%02d%02d%02d%02d", &nYear, &nMonth, &nDay, &nHour, &nMinute,
                               &nSecond) != 6) {
        return -1;
    }
    char szText[INSTALL_DATE_TEXT_SIZE] = {};
    (void)std::snprintf(szText, sizeof(szText), "%04d-%02d-%02d %02d:%02d:%02d", nYear, nMonth, nDay, nHour, nMinute,
                        nSecond);
    // SQLite matches table names without regard to case, so SERVER_INFO names the same table as
    // server_info.
    DB_SIMPLE_WRITE("UPDATE SERVER_INFO SET install_date = ? WHERE no = 1;", "s", szText);
}

int CDBAccess::update_SERVER_INFO_servername(const char* szName) {
    DB_SIMPLE_WRITE("UPDATE server_info SET server_name = ? WHERE no = 1;", "s", szName);
}

int CDBAccess::update_SERVER_INFO_kol_use(int nUse, const char* szTime) {
    // The use flag and its time are written together in one statement.
    DB_SIMPLE_WRITE("UPDATE server_info SET kol_use = ?, kol_time = ? WHERE no = 1;", "ds", nUse, szTime);
}

int CDBAccess::update_SERVER_INFO_product_type(const char* szProductType) {
    if (!szProductType) {
        DB_LOG(3, "[update_SERVER_INFO_product_type] pszProductType is NULL");
        return -1;
    }
    // Only the exact texts "32" and "64" are accepted.
    if (std::strcmp(szProductType, "32") != 0 && std::strcmp(szProductType, "64") != 0) {
        DB_LOG(3, "[update_SERVER_INFO_product_type] pszProductType is not valid : '%s'", szProductType);
        return -1;
    }
    DB_SIMPLE_WRITE("UPDATE server_info SET product_type = ? WHERE no = 1;", "s", szProductType);
}

int CDBAccess::select_SERVER_INFO_last_scan_date(char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT last_scan_date FROM server_info WHERE no = 1;", szOut, nSize);
}

int CDBAccess::select_SERVER_INFO_engine_version(std::string& strOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    char szVersion[ENGINE_VERSION_SIZE] = {};
    // Returns 0 even when the read fails, and strOut then keeps its previous contents.
    if (_sqlite3_SelectOneTry(db, "SELECT engine_version FROM server_info WHERE no = 1;", szVersion,
                              sizeof(szVersion)) == 0) {
        strOut = szVersion;
    }
    return 0;
}

int CDBAccess::select_SERVER_INFO_port(int& nPort) {
    DB_SIMPLE_SELECT("SELECT port FROM server_info WHERE no = 1;", nPort);
}

// ---- Schedules ----

int CDBAccess::SelectReserveRow(const char* szSql, const char* szFormat, const DbArgs& args, RESERVE* pst) {
    sqlite3* db = ConnectDB();
    // Reads only the first matching row. No row gives -1 and leaves pst unchanged.
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = _sqlite3_BindValue(db, stmt.get(), szFormat, args)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    ReadReserveColumns(stmt.get(), pst);
    return 0;
}

int CDBAccess::select_RESERVE_available(RESERVE* pst, const char* szNow) {
    // Picks one waiting schedule (status 0) whose cure_time has passed: the first row SQLite
    // returns.
    return SelectReserveRow(RESERVE_COLUMNS "WHERE " RESERVE_DUE " AND status = 0;", "s", {szNow}, pst);
}

int CDBAccess::select_RESERVE_kol_available(RESERVE* pst, const char* szNow) {
    // Same as select_RESERVE_available, limited to schedules of type 2.
    return SelectReserveRow(RESERVE_COLUMNS "WHERE " RESERVE_DUE " AND status = 0 AND type = 2;", "s", {szNow}, pst);
}

int CDBAccess::select_RESERVE_not_available(const ReserveSink& fnAdd, const char* szNow) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    // Every due schedule, whatever its status, except those with cycle 4.
    int rc = _sqlite3_PrepareTry(db, "SELECT no, cycle, view_time FROM reserve WHERE " RESERVE_DUE " AND cycle != 4;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = _sqlite3_BindValue(db, stmt.get(), "s", {szNow})) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_text 1", db, rc);
        return -1;
    }
    int nHanded = 0;
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        RESERVE stReserve {};
        stReserve.no = sqlite3_column_int(stmt.get(), 0);
        stReserve.cycle = sqlite3_column_int(stmt.get(), 1);
        DbCopyColumnText(stmt.get(), 2, stReserve.view_time, RESERVE_TIME_CHARS + 1);
        // Only no, cycle and view_time are set; the other fields stay zero.
        if (fnAdd) fnAdd(stReserve);
        ++nHanded;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        return -1;
    }
    // An empty result is -1 even when no error occurred.
    return nHanded > 0 ? 0 : -1;
}

int CDBAccess::select_RESERVE_by_status(int nStatus, RESERVE* pst) {
    return SelectReserveRow(RESERVE_COLUMNS "WHERE status = ?;", "d", {nStatus}, pst);
}

int CDBAccess::select_RESERVE_by_name(const char* szName, int nType, RESERVE* pst) {
    sqlite3* db = ConnectDB();
    // A null name is refused before anything is bound.
    if (!db || !pst || !szName) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, RESERVE_COLUMNS "WHERE name = ? AND type = ?;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    // SQLITE_STATIC does not copy szName, so the text must stay valid while the statement runs. It
    // does, because the statement is used only within this call.
    if ((rc = sqlite3_bind_text(stmt.get(), 1, szName, -1, SQLITE_STATIC)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 2, nType)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 2", db, rc);
        return -1;
    }
    // A miss leaves the record as it was; callers tell it by no = 0.
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) ReadReserveColumns(stmt.get(), pst);
    return 0;
}

int CDBAccess::select_RESERVE_type_kol_count(int& nCount) {
    DB_SIMPLE_SELECT("SELECT COUNT(no) FROM reserve WHERE type = 2;", nCount);
}

int CDBAccess::select_RESERVE_old_no_scanoption_no(int& nNo, int& nScanOptionNo) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    // Only a console schedule is returned: the caller deletes the row to make
    // room for a new console schedule, which must never cost a user's own.
    int rc = _sqlite3_PrepareTry(db,
                                 "SELECT no, scan_option_no FROM reserve WHERE type = 2 AND cure_time = "
                                 "(SELECT MIN(cure_time) FROM reserve WHERE type = 2);",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    // When several console schedules share the earliest cure_time, only the first row SQLite
    // returns is used. No match gives -1.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    nNo = sqlite3_column_int(stmt.get(), 0);
    nScanOptionNo = sqlite3_column_int(stmt.get(), 1);
    return 0;
}

int CDBAccess::select_RESERVE_max_no(int& nNo) { DB_SIMPLE_SELECT("SELECT MAX(no) FROM reserve;", nNo); }

int CDBAccess::select_RESERVE_list_by_manager(std::vector<st_RESERVE>& vecOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    // Only no and name are filled in each record, and the records are appended to vecOut without
    // clearing it.
    int rc = _sqlite3_PrepareTry(db, "SELECT no, name FROM reserve WHERE type = 2;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        st_RESERVE stReserve {};
        stReserve.no = sqlite3_column_int(stmt.get(), 0);
        DbCopyColumnText(stmt.get(), 1, stReserve.name, RESERVE_NAME_CHARS + 1);
        vecOut.push_back(stReserve);
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        return -1;
    }
    return 0;
}

int CDBAccess::insert_RESERVE(const RESERVE* pst) {
    if (!pst) return -1;
    // Each text field ends at its first zero byte or at the end of its buffer. The table assigns
    // no itself, so pst->no is not used.
    const std::string strName = DbField(pst->name), strView = DbField(pst->view_time), strCure = DbField(pst->cure_time);
    DB_SIMPLE_WRITE(
        "INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) "
        "VALUES (?, ?, ?, ?, ?, ?, ?);",
        "dsdssdd", pst->scan_option_no, strName, pst->cycle, strView, strCure, pst->status, pst->type);
}

int CDBAccess::update_RESERVE(const RESERVE* pst) {
    if (!pst) return -1;
    const std::string strName = DbField(pst->name), strView = DbField(pst->view_time), strCure = DbField(pst->cure_time);
    // no is bound last for the WHERE clause. scan_option_no is not changed by this update.
    DB_SIMPLE_WRITE(
        "UPDATE reserve SET name = ?, cycle = ?, view_time = ?, cure_time = ?, status = ?, type = ? WHERE no = ?;",
        "sdssddd", strName, pst->cycle, strView, strCure, pst->status, pst->type, pst->no);
}

int CDBAccess::update_RESERVE_cure_time(int nNo, const char* szTime) {
    DB_SIMPLE_WRITE("UPDATE reserve SET cure_time = ? WHERE no = ?;", "sd", szTime, nNo);
}

int CDBAccess::update_RESERVE_status(int nNo, int nStatus) {
    DB_SIMPLE_WRITE("UPDATE reserve SET status = ? WHERE no = ?;", "dd", nStatus, nNo);
}

// Resets every schedule to status 0, whatever its number or type.
int CDBAccess::update_RESERVE_set_status_zero() { DB_SIMPLE_WRITE("UPDATE reserve SET status = 0;", ""); }

int CDBAccess::DeleteReserveCascade(const char* const* pszSql, int nValue) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // Inside a caller's transaction the four statements become part of it:
    // committing or rolling back here would end the caller's work halfway.
    const bool bOwnTransaction = sqlite3_get_autocommit(db) != 0;
    if (bOwnTransaction && Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) return -1;
    // The scan option row is found through the schedule row, so the schedule
    // row goes last.
    for (int i = 0; i < 4; ++i) {
        // Each statement binds the same single integer.
        int rc = _sqlite3_ExecuteTry(db, pszSql[i], "d", {nValue});
        if (rc != 0) {
            DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
            if (bOwnTransaction) (void)Transaction(TRANSACTION_ROLLBACK);
            return -1;
        }
    }
    // Inside a caller's transaction, success returns without a commit, leaving the caller to end
    // the transaction.
    if (!bOwnTransaction) return 0;
    if (Transaction(TRANSACTION_COMMIT) != 0) {
        (void)Transaction(TRANSACTION_ROLLBACK);
        return -1;
    }
    return 0;
}

int CDBAccess::delete_RESERVE_no(int nNo) {
    // Order matters: the scan_option delete finds its rows through the reserve row, which must
    // still exist until the last statement.
    static const char* const SQL[] = {
        "DELETE FROM dir WHERE reserve_no = ?;",
        "DELETE FROM scan_option WHERE no in (SELECT scan_option_no FROM reserve WHERE no = ?)",
        "DELETE FROM resume_scan WHERE reserve_no = ?;",
        "DELETE FROM reserve WHERE no = ?;",
    };
    return DeleteReserveCascade(SQL, nNo);
}

int CDBAccess::delete_RESERVE_type(int nType) {
    // Same cascade for every schedule of one type. Each subquery reads reserve before the last
    // statement deletes from it.
    static const char* const SQL[] = {
        "DELETE FROM dir WHERE reserve_no in (SELECT no FROM reserve WHERE type = ?);",
        "DELETE FROM scan_option WHERE no in (SELECT scan_option_no FROM reserve WHERE type = ?);",
        "DELETE FROM resume_scan WHERE reserve_no in (SELECT no FROM reserve WHERE type = ?);",
        "DELETE FROM reserve WHERE type = ?;",
    };
    return DeleteReserveCascade(SQL, nType);
}

// ---- Schedule folders ----

int CDBAccess::select_DIR_reserve_no(int nReserveNo, const DirSink& fnAdd) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT path FROM dir WHERE reserve_no = ?;", stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nReserveNo)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    int nHanded = 0;
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* p = sqlite3_column_text(stmt.get(), 0);
        // A NULL path is skipped and not counted.
        if (!p) continue;
        const char* szPath = reinterpret_cast<const char*>(p);
        DB_LOG(5, "value : %s", szPath);
        if (fnAdd) fnAdd(szPath);
        ++nHanded;
    }
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        DB_LOG_SQLITE(3, "sqlite3 step error", db, rc);
        return -1;
    }
    // No usable path gives -1 even when the read succeeded.
    return nHanded > 0 ? 0 : -1;
}

int CDBAccess::update_DIR_reserve_no(int nReserveNo, const char* szPath) {
    // Sets the path on every dir row of the schedule, so a schedule with several folders ends up
    // with this one path in all of them.
    DB_SIMPLE_WRITE("UPDATE dir SET path = ? WHERE reserve_no = ?;", "sd", szPath, nReserveNo);
}

int CDBAccess::insert_DIR_reserve_no(int nReserveNo, const char* szPath) {
    // Adds one folder row. Whether the same path already exists is not checked here.
    DB_SIMPLE_WRITE("INSERT INTO dir (reserve_no, path) VALUES (?, ?);", "ds", nReserveNo, szPath);
}
