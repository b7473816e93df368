// The scan job's detections kept out of memory: table scan_result, one row per
// detection by its index in the job.

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"

#include <cstring>

namespace {

// A fixed text field of a record, up to its end or its first NUL.
template <size_t N>
int BindFieldText(sqlite3_stmt* p, int nPos, const char (&sz)[N]) {
    // Binds the array as text of at most N bytes. strnlen stops at the first NUL, so a char[8]
    // holding "abc" binds 3 bytes, and one filled to its end binds 8 without reading past it.
    // SQLITE_STATIC makes SQLite read the caller's bytes in place, so the array must stay
    // unchanged until the statement is stepped.
    return sqlite3_bind_text(p, nPos, sz, static_cast<int>(strnlen(sz, N)), SQLITE_STATIC);
}

}  // namespace

// Row i is written under no = nFirst + i, so nFirst 100 with three rows gives 100, 101 and 102.
// INSERT OR REPLACE overwrites a row whose no is already taken. An empty vector returns 0 before
// connecting.
int CDBAccess::insert_SCAN_RESULTS(int64_t nFirst, const std::vector<stScanResult>& vecRows) {
    if (vecRows.empty()) return 0;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    if (Transaction(TRANSACTION_BEGIN_IMMEDIATE) != 0) return -1;
    int rc = SQLITE_OK;
    {
        CDBStmt stmt;
        // The statement is prepared once and reused for every row through reset and rebind. A
        // failed prepare leaves rc non-OK, so the loop never runs.
        rc = _sqlite3_PrepareTry(db,
                                 "INSERT OR REPLACE INTO scan_result (no, code, status, name, path, scan_type, time, "
                                 "quarantine_no) VALUES (?, ?, ?, ?, ?, ?, ?, ?);",
                                 stmt.out(), nullptr);
        for (size_t i = 0; rc == SQLITE_OK && i < vecRows.size(); ++i) {
            const stScanResult& r = vecRows[i];
            sqlite3_stmt* p = stmt.get();
            // The path is bound as a blob of its bytes up to the first NUL, so the bytes are
            // stored exactly as they are, with no text encoding applied.
            const size_t nPath = strnlen(r.path, sizeof(r.path));
            if ((rc = sqlite3_reset(p)) != SQLITE_OK) break;
            if ((rc = sqlite3_bind_int64(p, 1, nFirst + static_cast<int64_t>(i))) != SQLITE_OK ||
                (rc = sqlite3_bind_int(p, 2, r.code)) != SQLITE_OK || (rc = sqlite3_bind_int(p, 3, r.status)) != SQLITE_OK ||
                (rc = BindFieldText(p, 4, r.name)) != SQLITE_OK ||
                (rc = sqlite3_bind_blob(p, 5, r.path, static_cast<int>(nPath), SQLITE_STATIC)) != SQLITE_OK ||
                (rc = sqlite3_bind_int(p, 6, r.scan_type)) != SQLITE_OK || (rc = BindFieldText(p, 7, r.time)) != SQLITE_OK ||
                (rc = sqlite3_bind_int64(p, 8, r.quarantine_no)) != SQLITE_OK) {
                break;
            }
            rc = sqlite3_step(p);
            // SQLITE_DONE is step's success for an INSERT. Mapping it to SQLITE_OK keeps the loop
            // going; any other code stops the loop and is handed to EndTransaction.
            if (rc == SQLITE_DONE) rc = SQLITE_OK;
        }
    }
    return EndTransaction(db, rc);
}

int CDBAccess::select_SCAN_RESULT(int64_t nNo, stScanResult& stOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, "SELECT code, status, name, path, scan_type, time, quarantine_no FROM scan_result "
                                     "WHERE no = ?;",
                                 stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    sqlite3_stmt* p = stmt.get();
    if (sqlite3_bind_int64(p, 1, nNo) != SQLITE_OK || sqlite3_step(p) != SQLITE_ROW) return -1;
    // Zeroing first leaves every text field NUL-terminated, and leaves the path empty when its
    // column is NULL.
    stOut = stScanResult{};
    stOut.code = sqlite3_column_int(p, 0);
    stOut.status = sqlite3_column_int(p, 1);
    DbCopyColumnText(p, 2, stOut.name, sizeof(stOut.name));
    const void* pPath = sqlite3_column_blob(p, 3);
    const size_t nPath = static_cast<size_t>(sqlite3_column_bytes(p, 3));
    // The copy is at most one byte shorter than the array, so the zero from above ends the path: a
    // 10-byte array and a 12-byte blob take 9 bytes.
    if (pPath != nullptr) std::memcpy(stOut.path, pPath, std::min(nPath, sizeof(stOut.path) - 1));
    stOut.scan_type = sqlite3_column_int(p, 4);
    DbCopyColumnText(p, 5, stOut.time, sizeof(stOut.time));
    stOut.quarantine_no = sqlite3_column_int64(p, 6);
    return 0;
}

int CDBAccess::update_SCAN_RESULT(int64_t nNo, int nCode, int nStatus) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    const int rc = _sqlite3_ExecuteTry(db, "UPDATE scan_result SET code = ?, status = ? WHERE no = ?;", "ddl",
                                       {nCode, nStatus, nNo});
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}

int CDBAccess::delete_SCAN_RESULTS() {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    const int rc = _sqlite3_ExecuteTry(db, "DELETE FROM scan_result;", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}
