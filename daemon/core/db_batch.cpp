// Batched inserts of the queue pool: up to a maximum number of queued rows in
// one transaction, one prepared statement per batch. A row whose own insert
// fails goes back to the end of its queue; a failed COMMIT puts the whole batch
// back.

#include "daemon/core/db_access.h"
#include "daemon/core/charset.h"
#include "daemon/core/db_internal.h"

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

// The result of binding one row: SQLite's code and, on failure, the text
// naming the failing bind.
struct BindResult {
    int rc = SQLITE_OK;
    const char* szFailure = nullptr;
};

int BindText(sqlite3_stmt* p, int nPos, const char* sz, size_t nCapacity) {
    // Fields of a record may fill their buffer without a terminator.
    return sqlite3_bind_text(p, nPos, sz, static_cast<int>(strnlen(sz, nCapacity)), SQLITE_STATIC);
}

template <size_t N>
int BindField(sqlite3_stmt* p, int nPos, const char (&sz)[N]) {
    return BindText(p, nPos, sz, N);
}

// Failures that say nothing about the row itself: another connection's lock,
// or a schema changed by another connection since the statement was prepared.
bool IsNotTheRowsFault(int rc) {
    const int nPrimary = rc & 0xff;
    return nPrimary == SQLITE_BUSY || nPrimary == SQLITE_LOCKED || nPrimary == SQLITE_SCHEMA;
}

constexpr const char* SAVEPOINT_SQL = "SAVEPOINT handed_over;";
constexpr const char* RELEASE_SQL = "RELEASE handed_over;";
constexpr const char* ROLLBACK_TO_SQL = "ROLLBACK TO handed_over;";
constexpr const char* INSERT_HANDED_OVER_SQL = "INSERT OR IGNORE INTO handed_over (id, no) VALUES (?, ?);";
constexpr const char* LAST_HANDED_OVER_SQL = "SELECT coalesce(max(no), 0) FROM handed_over;";
constexpr const char* TRIM_HANDED_OVER_SQL = "DELETE FROM handed_over WHERE no <= ?;";

// Steps the connection's kept statement of szSql once, bound by bind(stmt)
// (SQLite's code). The id of every handed-over row passes through these
// statements: prepared once, and not logged when they do their work, so that
// the id costs a row little beside the row's own insert. Failures are logged
// by the row's caller.
template <typename Bind>
int StepKept(CDBAccess& dbAccess, sqlite3* db, const char* szSql, Bind bind) {
    int rc = SQLITE_OK;
    sqlite3_stmt* p = dbAccess.KeptStatement(db, szSql, &rc);
    if (p == nullptr) return rc;
    rc = bind(p);
    if (rc == SQLITE_OK) rc = sqlite3_step(p);
    // Reset at once: a statement left running would keep the savepoint from
    // being released; the reset gives a failed step's precise code.
    const int rcReset = sqlite3_reset(p);
    // The bound texts live only for this call.
    (void)sqlite3_clear_bindings(p);  // fails only for a null statement
    if (rc == SQLITE_DONE) return SQLITE_OK;
    return rcReset != SQLITE_OK ? rcReset : rc;
}

int StepKept(CDBAccess& dbAccess, sqlite3* db, const char* szSql) {
    return StepKept(dbAccess, db, szSql, [](sqlite3_stmt*) { return SQLITE_OK; });
}

// Steps the bound row statement p; with the sender's id strHandOver, under a
// savepoint (a transaction of its own when none is open): the id goes in
// first, so that a row whose id is there already is not written again
// (*pBefore), and a failure takes the id back with the row. SQLite's code:
// SQLITE_OK when the row is written, or was before.
int StepRow(CDBAccess& dbAccess, sqlite3* db, sqlite3_stmt* p, const std::string& strHandOver, bool* pBefore) {
    const auto step = [&] {
        const int rc = sqlite3_step(p);
        if (rc == SQLITE_DONE) return SQLITE_OK;
        // Resetting at once takes the step's error off the statement (and
        // gives its precise code).
        const int rcReset = sqlite3_reset(p);
        return rcReset != SQLITE_OK ? rcReset : rc;
    };
    *pBefore = false;
    if (strHandOver.empty()) return step();
    const bool bOwnTransaction = sqlite3_get_autocommit(db) != 0;
    // Before the savepoint: outside a transaction, the first row's read of the
    // numbers is a transaction of its own, and the row's then waits for
    // another connection's write as any other row's does.
    int rc = dbAccess.LoadHandedOverNo(db);
    if (rc != SQLITE_OK) return rc;
    rc = StepKept(dbAccess, db, SAVEPOINT_SQL);
    if (rc != SQLITE_OK) return rc;
    const int64_t nNo = dbAccess.NextHandedOverNo();
    if (nNo < 0) rc = SQLITE_ERROR;
    if (rc == SQLITE_OK)
        rc = StepKept(dbAccess, db, INSERT_HANDED_OVER_SQL, [&](sqlite3_stmt* pId) {
            const int rcBind = sqlite3_bind_text(pId, 1, strHandOver.c_str(), static_cast<int>(strHandOver.size()),
                                                 SQLITE_STATIC);
            return rcBind != SQLITE_OK ? rcBind : sqlite3_bind_int64(pId, 2, nNo);
        });
    if (rc == SQLITE_OK && sqlite3_changes(db) == 0) {
        *pBefore = true;
    } else if (rc == SQLITE_OK) {
        rc = step();
        // The oldest ids go together, every HANDED_OVER_TRIM_EVERY rows; a
        // failed trim takes its row back, as it did one by one.
        if (rc == SQLITE_OK && nNo % CDBAccess::HANDED_OVER_TRIM_EVERY == 0)
            rc = StepKept(dbAccess, db, TRIM_HANDED_OVER_SQL, [&](sqlite3_stmt* pTrim) {
                return sqlite3_bind_int64(pTrim, 1, nNo - CDBAccess::HANDED_OVER_KEPT);
            });
    }
    if (rc != SQLITE_OK) (void)StepKept(dbAccess, db, ROLLBACK_TO_SQL);  // the release below ends it either way
    // Outside a transaction this commits; a commit that fails leaves the
    // transaction open, and it is rolled back whole.
    const int rcRelease = StepKept(dbAccess, db, RELEASE_SQL);
    if (rcRelease != SQLITE_OK && bOwnTransaction && sqlite3_get_autocommit(db) == 0)
        (void)dbAccess._sqlite3_ExecuteTry(db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return rc != SQLITE_OK ? rc : rcRelease;
}

// After each row written: what else the row's transaction holds (nothing by
// default).
struct SNothingAfter {
    template <typename T>
    int operator()(CDBAccess&, sqlite3*, const T&) const {
        return SQLITE_OK;
    }
};

template <typename T, typename Bind, typename After = SNothingAfter>
int InsertBatch(CDBAccess& dbAccess, CRowQueue<T>& queue, int nMax, const char* szSql, const char* szSignature,
                Bind bind, After after = {}) {
    using Item = typename CRowQueue<T>::Item;
    if (queue.Empty()) return 0;
    sqlite3* db = dbAccess.ConnectDB();
    if (!db) return -1;
    // Read while no transaction is open (once per process), for the queues
    // of the monitor's rows, which may carry ids; should it fail, the first
    // row with an id finds out and goes back to its queue.
    if constexpr (!std::is_same_v<T, st_QUARANTINE>) (void)dbAccess.LoadHandedOverNo(db);
    if (dbAccess.Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) return -1;

    int nResult = 0;
    std::vector<Item> vecTaken;
    std::vector<Item> vecFailed;
    {
        CDBStmt stmt;
        int rc = dbAccess._sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
        if (rc != SQLITE_OK) {
            DB_LOG_AS(szSignature, 3, "sqlite3 prepare error : [0x%08x/%s]", static_cast<unsigned>(rc),
                      sqlite3_errmsg(db));
            nResult = -1;
        }
        for (int nTaken = 0; nResult == 0 && nTaken < nMax; ++nTaken) {
            Item item;
            if (!queue.PopFront(item)) break;
            vecTaken.push_back(item);
            sqlite3_stmt* p = stmt.get();
            int rcRow = sqlite3_reset(p);
            if (rcRow != SQLITE_OK) {
                DB_LOG_AS(szSignature, 3, "sqlite3 reset error : [0x%08x/%s]", static_cast<unsigned>(rcRow),
                          sqlite3_errmsg(db));
            } else {
                std::string strScratch;  // lives until the row's step is done
                BindResult bound = bind(dbAccess, p, item.rec, strScratch);
                rcRow = bound.rc;
                if (rcRow != SQLITE_OK) {
                    DB_LOG_AS(szSignature, 3, "%s", bound.szFailure);
                } else {
                    // A failed step is reset at once, so the next row's reset
                    // does not report this row's failure again.
                    bool bBefore = false;
                    rcRow = StepRow(dbAccess, db, p, item.strHandOver, &bBefore);
                    if (rcRow != SQLITE_OK) {
                        DB_LOG_AS(szSignature, 3, "sqlite3 stmt error : [0x%08x/%s]", static_cast<unsigned>(rcRow),
                                  sqlite3_errmsg(db));
                    } else if (bBefore) {
                        DB_LOG_AS(szSignature, 5, "row %s written before : not written again",
                                  item.strHandOver.c_str());
                    } else if (const int rcAfter = after(dbAccess, db, item.rec); rcAfter != SQLITE_OK) {
                        // The row stands; what follows it is made good later.
                        DB_LOG_AS(szSignature, 3, "sqlite3 stmt error : [0x%08x/%s]",
                                  static_cast<unsigned>(rcAfter), sqlite3_errmsg(db));
                    }
                }
            }
            if (rcRow != SQLITE_OK) {
                if (!IsNotTheRowsFault(rcRow)) ++item.nTries;
                if (item.nTries >= CDBAccess::MAX_ROW_TRIES) {
                    DB_LOG_AS(szSignature, 3, "row dropped after %d failed inserts", item.nTries);
                } else {
                    vecFailed.push_back(item);
                }
            }
        }
    }  // the statement is finalized before the COMMIT

    if (nResult == 0) {
        if (dbAccess.Transaction(TRANSACTION_COMMIT) != 0) {
            for (Item& item : vecTaken) queue.PushBack(std::move(item));
            nResult = -1;
        } else {
            for (Item& item : vecFailed) queue.PushBack(std::move(item));
        }
    }
    if (nResult != 0) (void)dbAccess.Transaction(TRANSACTION_ROLLBACK);
    return nResult;
}

}  // namespace

int CDBAccess::LoadHandedOverNo(sqlite3* db) {
    {
        std::lock_guard<std::mutex> lock(m_handedOverMutex);
        if (m_nHandedOverNo >= 0) return SQLITE_OK;
    }
    if (sqlite3_get_autocommit(db) == 0 && sqlite3_txn_state(db, nullptr) != SQLITE_TXN_WRITE) return SQLITE_BUSY;
    // Read without the lock (the database may make it wait); the first
    // reader's number stands.
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, LAST_HANDED_OVER_SQL, stmt.out(), nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) {
        DB_LOG_SQLITE(3, "handed_over numbers unread", db, rc);
        return rc == SQLITE_OK || rc == SQLITE_DONE ? SQLITE_ERROR : rc;
    }
    const int64_t nLast = sqlite3_column_int64(stmt.get(), 0);
    std::lock_guard<std::mutex> lock(m_handedOverMutex);
    if (m_nHandedOverNo < 0) m_nHandedOverNo = nLast;
    return SQLITE_OK;
}

int64_t CDBAccess::NextHandedOverNo() {
    std::lock_guard<std::mutex> lock(m_handedOverMutex);
    return m_nHandedOverNo >= 0 ? ++m_nHandedOverNo : -1;
}

const CCharsetConverter& CDBAccess::CharsetConverter() const {
    return m_pConverter != nullptr ? *m_pConverter : *CCharsetConverter::GetInstance();
}

namespace {

constexpr const char* INSERT_VIRUS_LOG_SQL =
    "INSERT INTO virus_log (virus_name, status, file_name, scan_type, time) VALUES (?, ?, ?, ?, ?);";
constexpr const char* INSERT_STATISTICS_SQL = "INSERT INTO statistics (time) VALUES (?);";

// strPath holds the path as stored until the row's step is done.
BindResult BindVirusLog(CDBAccess& dbAccess, sqlite3_stmt* p, const stScanResult& rec, std::string& strPath) {
    const std::string strRaw = DbField(rec.path);
    (void)dbAccess.CharsetConverter().ToUtf8(strRaw.c_str(), strPath);
    int rc;
    if ((rc = BindField(p, 1, rec.name)) != SQLITE_OK) return {rc, "sqlite3_bind_text 1"};
    if ((rc = sqlite3_bind_int(p, 2, rec.code)) != SQLITE_OK) return {rc, "sqlite3_bind_int 2"};
    if ((rc = sqlite3_bind_text(p, 3, strPath.c_str(), static_cast<int>(strPath.size()), SQLITE_STATIC)) != SQLITE_OK)
        return {rc, "sqlite3_bind_text 3"};
    if ((rc = sqlite3_bind_int(p, 4, rec.scan_type)) != SQLITE_OK) return {rc, "sqlite3_bind_int 4"};
    if ((rc = BindField(p, 5, rec.time)) != SQLITE_OK) return {rc, "sqlite3_bind_text 5"};
    return {};
}

BindResult BindStatistics(sqlite3_stmt* p, const std::string& strTime) {
    const int rc = sqlite3_bind_text(p, 1, strTime.c_str(), static_cast<int>(strTime.size()), SQLITE_STATIC);
    if (rc != SQLITE_OK) return {rc, "sqlite3_bind_text 1"};
    return {};
}

// One row, committed before it returns: outside a transaction the step
// commits, so the row is in the database file when this gives 0. The busy
// handler absorbs the queue pool's batches. -1 when not written; with the
// sender's id, 1 when the row of that id was written before.
template <typename Bind>
int InsertNow(CDBAccess& dbAccess, const char* szSql, const char* szSignature, const std::string& strHandOver,
              Bind bind) {
    sqlite3* db = dbAccess.ConnectDB();
    if (!db) return -1;
    if (sqlite3_get_autocommit(db) == 0) {
        DB_LOG_AS(szSignature, 3, "a transaction is open on this connection");
        return -1;
    }
    CDBStmt stmt;
    int rc = dbAccess._sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "sqlite3 prepare error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
        return -1;
    }
    std::string strScratch;  // lives until the step is done
    const BindResult bound = bind(stmt.get(), strScratch);
    if (bound.rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "%s : [0x%08x/%s]", bound.szFailure, static_cast<unsigned>(bound.rc),
                  sqlite3_errmsg(db));
        return -1;
    }
    bool bBefore = false;
    rc = StepRow(dbAccess, db, stmt.get(), strHandOver, &bBefore);
    if (rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "sqlite3 stmt error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
        return -1;
    }
    if (bBefore) {
        DB_LOG_AS(szSignature, 5, "row %s written before : not written again", strHandOver.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int CDBAccess::insert_VIRUS_LOG(CRowQueue<stScanResult>& queue, int nMax) {
    // A cure's row marks the quarantine row of its copy written, in the same
    // transaction: a start writes the rows of copies a kill left unmarked.
    const auto markCopy = [](CDBAccess& dbAccess, sqlite3* db, const stScanResult& rec) {
        if (rec.quarantine_no <= 0) return SQLITE_OK;
        return dbAccess._sqlite3_ExecuteTry(db, "UPDATE quarantine SET log_pending = 0 WHERE no = ?;", "l",
                                            {static_cast<int64_t>(rec.quarantine_no)});
    };
    return InsertBatch(*this, queue, nMax, INSERT_VIRUS_LOG_SQL, __PRETTY_FUNCTION__, BindVirusLog, markCopy);
}

int CDBAccess::insert_VIRUS_LOG(const stScanResult& stRow, const std::string& strHandOver) {
    return InsertNow(*this, INSERT_VIRUS_LOG_SQL, __PRETTY_FUNCTION__, strHandOver,
                     [&](sqlite3_stmt* p, std::string& strPath) { return BindVirusLog(*this, p, stRow, strPath); });
}

int CDBAccess::insert_STATISTICS(const std::string& strTime, const std::string& strHandOver) {
    return InsertNow(*this, INSERT_STATISTICS_SQL, __PRETTY_FUNCTION__, strHandOver,
                     [&](sqlite3_stmt* p, std::string&) { return BindStatistics(p, strTime); });
}

namespace {

constexpr const char* INSERT_QUARANTINE_SQL =
    "INSERT INTO quarantine (time, file_time, file_name, file_path, file_size, userid, groupid, virus_name, "
    "status, target, backup_file, permission, encode, backup_disk_size, source_path, log_pending) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?);";

BindResult BindQuarantine(sqlite3_stmt* p, const st_QUARANTINE& rec) {
    int rc;
    if ((rc = BindField(p, 1, rec.time)) != SQLITE_OK) return {rc, "sqlite3_bind_text 1"};
    if ((rc = BindField(p, 2, rec.file_time)) != SQLITE_OK) return {rc, "sqlite3_bind_text 2"};
    if ((rc = BindField(p, 3, rec.file_name)) != SQLITE_OK) return {rc, "sqlite3_bind_text 3"};
    if ((rc = BindField(p, 4, rec.file_path)) != SQLITE_OK) return {rc, "sqlite3_bind_text 4"};
    if ((rc = sqlite3_bind_int64(p, 5, rec.file_size)) != SQLITE_OK) return {rc, "sqlite3_bind_int 5"};
    if ((rc = BindField(p, 6, rec.userid)) != SQLITE_OK) return {rc, "sqlite3_bind_text 6"};
    if ((rc = BindField(p, 7, rec.groupid)) != SQLITE_OK) return {rc, "sqlite3_bind_text 7"};
    if ((rc = BindField(p, 8, rec.virus_name)) != SQLITE_OK) return {rc, "sqlite3_bind_text 8"};
    if ((rc = sqlite3_bind_int(p, 9, rec.status)) != SQLITE_OK) return {rc, "sqlite3_bind_int 9"};
    if ((rc = sqlite3_bind_int(p, 10, rec.target)) != SQLITE_OK) return {rc, "sqlite3_bind_int 10"};
    if ((rc = BindField(p, 11, rec.backup_file)) != SQLITE_OK) return {rc, "sqlite3_bind_text 11"};
    if ((rc = BindField(p, 12, rec.permission)) != SQLITE_OK) return {rc, "sqlite3_bind_text 12"};
    if ((rc = BindField(p, 13, rec.encode)) != SQLITE_OK) return {rc, "sqlite3_bind_text 13"};
    rc = rec.backup_disk_size < 0 ? sqlite3_bind_null(p, 14) : sqlite3_bind_int64(p, 14, rec.backup_disk_size);
    if (rc != SQLITE_OK) return {rc, "sqlite3_bind_int 14"};
    const size_t nSource = strnlen(rec.source_path, sizeof(rec.source_path));
    rc = nSource == 0 ? sqlite3_bind_null(p, 15)
                      : sqlite3_bind_blob(p, 15, rec.source_path, static_cast<int>(nSource), SQLITE_STATIC);
    if (rc != SQLITE_OK) return {rc, "sqlite3_bind_blob 15"};
    if ((rc = sqlite3_bind_int(p, 16, rec.log_pending)) != SQLITE_OK) return {rc, "sqlite3_bind_int 16"};
    return {};
}

}  // namespace

int CDBAccess::insert_QUARANTINE(CRowQueue<st_QUARANTINE>& queue, int nMax) {
    return InsertBatch(*this, queue, nMax, INSERT_QUARANTINE_SQL, __PRETTY_FUNCTION__,
                       [](CDBAccess&, sqlite3_stmt* p, const st_QUARANTINE& rec, std::string&) -> BindResult {
                           return BindQuarantine(p, rec);
                       });
}

int CDBAccess::insert_QUARANTINE(const st_QUARANTINE& stRow, int64_t* pNo) {
    const int nResult = InsertNow(*this, INSERT_QUARANTINE_SQL, __PRETTY_FUNCTION__, std::string(),
                                  [&](sqlite3_stmt* p, std::string&) { return BindQuarantine(p, stRow); });
    // The row's number, on the connection that wrote it (the triggers write
    // no row of their own).
    if (nResult == 0 && pNo != nullptr) *pNo = sqlite3_last_insert_rowid(ConnectDB());
    return nResult;
}

int CDBAccess::insert_STATISTICS(CRowQueue<std::string>& queue, int nMax) {
    return InsertBatch(*this, queue, nMax, INSERT_STATISTICS_SQL, __PRETTY_FUNCTION__,
                       [](CDBAccess&, sqlite3_stmt* p, const std::string& rec, std::string&) -> BindResult {
                           return BindStatistics(p, rec);
                       });
}
