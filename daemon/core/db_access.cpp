// Connections, statement helpers and transactions of CDBAccess.

#include "daemon/core/db_access.h"

#include "daemon/core/config.h"
#include "daemon/core/db_internal.h"
#include "daemon/core/log_mask.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int PRAGMA_SQL_SIZE = 1024;
// Owner read and write only. It is used both when the file is created and when an existing file is
// narrowed.
constexpr mode_t DB_FILE_MODE = 0600;

// Indexed by TRANSACTION value. The enum's values 0 to 4 are positions in this array, so
// reordering either one changes which SQL Transaction runs.
const char* const TRANSACTION_SQL[] = {
    "BEGIN DEFERRED;", "BEGIN IMMEDIATE;", "BEGIN EXCLUSIVE;", "COMMIT;", "ROLLBACK;",
};

// Atomic so that SetBusyPause on a test thread and BusyCallback on any connection's thread do not
// race. Null means sleep BUSY_SLEEP_MS.
std::atomic<void (*)()> g_fnBusyPause{nullptr};

}  // namespace

void CDBAccess::SetBusyPause(void (*fnPause)()) { g_fnBusyPause.store(fnPause); }

// SQLite calls this with the number of earlier calls for the current lock wait.
int BusyCallback(void*, int nCount) {
    // Returning 1 makes SQLite try the lock again; returning 0 makes the waiting call fail with
    // SQLITE_BUSY. With the limit 500, the counts 0 to 499 pause and the call with count 500 gives
    // up.
    if (nCount < CDBAccess::BUSY_RETRY_LIMIT) {
        if (void (*fnPause)() = g_fnBusyPause.load()) {
            fnPause();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(CDBAccess::BUSY_SLEEP_MS));
        }
        return 1;
    }
    DB_LOG(8, "retry is over (count : %d)", nCount);
    return 0;
}

CDBAccess* CDBAccess::GetInstance() {
    // A function-local static is initialized once, on the first call, even when threads race. The
    // path is fixed at that moment, so a later configuration change does not move it.
    static CDBAccess* s_pInstance = new CDBAccess(DefaultPath());
    return s_pInstance;
}

// Gives an empty path when there is no configuration or no install path; ConnectDB then refuses to
// open.
std::string CDBAccess::DefaultPath() {
    CConfig* pConfig = CConfig::GetInstance();
    if (!pConfig) return {};
    std::string strInstall = pConfig->GetInstallPath();
    if (strInstall.empty()) return {};
    // For example, the install path "/opt/x" gives "/opt/x/db/q8md.db".
    return strInstall + DB_RELATIVE_PATH;
}

// Opens nothing. Each thread's connection is made lazily by its first ConnectDB.
CDBAccess::CDBAccess(std::string strPath) : m_strPath(std::move(strPath)) {}

// Closes every thread's connection and finalizes every kept statement, not only those of the
// destroying thread.
CDBAccess::~CDBAccess() { DisconnectDB(); }

void CDBAccess::PrepareDbFile() {
    // SQLite would create the file with the process umask; the database holds
    // account and key material, so it is created owner-only, and a file left
    // open to others by an older installation is narrowed.
    q8::UniqueFd fd(::open(m_strPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, DB_FILE_MODE));
    // O_EXCL succeeded, so the file is new and already has mode 0600; there is nothing to narrow.
    if (fd) return;
    if (errno != EEXIST) return;  // SQLite reports the open failure itself
    // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from blocking on a FIFO.
    // Read-only access is enough for fstat and fchmod.
    fd.reset(::open(m_strPath.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return;
    // Only a regular file owned by this effective user, with some group or other bit set, is
    // changed. For example, 0644 has 044 within 077 and becomes 0600, while 0600 is left alone.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0) {
        (void)::fchmod(fd.get(), DB_FILE_MODE);  // best effort; the open below decides
    }
}

sqlite3* CDBAccess::ConnectDB() {
    const std::thread::id self = std::this_thread::get_id();
    {
        // A lookup only. After the lock is dropped, no recheck is needed, because only this thread
        // ever adds an entry for its own id.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& entry : m_connections) {
            if (entry.first == self) return entry.second;
        }
    }
    if (m_strPath.empty()) {
        DB_LOG(3, "Can't open database: %s\n", "no install path");
        return nullptr;
    }
    // The file is opened and closed outside SQLite only while no connection
    // of this process has it open: closing any descriptor of it gives up
    // every lock this process holds on it (POSIX locks are the process's),
    // and another thread's transaction would go on unlocked beside another
    // process's writes. (Held while opening: no connection is made meanwhile.)
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_connections.empty()) PrepareDbFile();
    sqlite3* db = nullptr;
    // FULLMUTEX serializes calls on one connection. CREATE lets SQLite make the file itself when
    // PrepareDbFile did not.
    int rc = sqlite3_open_v2(m_strPath.c_str(), &db, OPEN_FLAGS, nullptr);
    if (rc != SQLITE_OK) {
        lock.unlock();  // (the log may reach the database)
        // On failure SQLite may still return a handle carrying the error text, which is why db is
        // tested. sqlite3_close(nullptr) is a harmless no-op.
        DB_LOG(3, "Can't open database: %s\n", db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        (void)sqlite3_close(db);
        return nullptr;
    }
    // Still under the lock, so the entry exists before any other thread can see an empty table and
    // touch the file.
    m_connections.emplace_back(self, db);
    return db;
}

// Afterwards, a thread calling ConnectDB opens a fresh connection of its own.
void CDBAccess::DisconnectDB() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept statements are finalized first, since they belong to the connections closed below.
    for (auto& entry : m_kept) (void)sqlite3_finalize(entry.second);  // its result is that of the last step
    m_kept.clear();
    for (auto& entry : m_connections) {
        // close_v2 defers the close while a statement of the connection is
        // still open, instead of failing and leaking the handle.
        (void)sqlite3_close_v2(entry.second);
        entry.second = nullptr;
    }
    m_connections.clear();
}

size_t CDBAccess::ConnectionCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connections.size();
}

// Begin kinds return 0 without running anything while a transaction is open, so nested begins join
// the outer one. Commit and rollback return -1 when no transaction is open (autocommit nonzero).
int CDBAccess::Transaction(TRANSACTION eKind) {
    // Keeps the index into TRANSACTION_SQL within its five entries.
    if (eKind < TRANSACTION_BEGIN_DEFERRED || eKind > TRANSACTION_ROLLBACK) return -1;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    const bool bAutocommit = sqlite3_get_autocommit(db) != 0;
    // Nothing counts nesting. For example, an inner BEGIN IMMEDIATE returns 0, and that caller's
    // COMMIT then ends the whole open transaction.
    if (eKind <= TRANSACTION_BEGIN_EXCLUSIVE) {
        if (!bAutocommit) {
            DB_LOG(8, "already transaction");
            return 0;
        }
    } else if (bAutocommit) {
        return -1;
    }
    // Goes through ExecuteTry so the busy handler is installed. A BEGIN IMMEDIATE or COMMIT
    // blocked by another writer then retries for up to the busy limit.
    int rc = _sqlite3_ExecuteTry(db, TRANSACTION_SQL[eKind], nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        return -1;
    }
    return 0;
}

// Transaction finds the connection again through the calling thread, so db serves only for the
// error text and must be this thread's connection.
int CDBAccess::EndTransaction(sqlite3* db, int rc) {
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 Error", db, rc);
        (void)Transaction(TRANSACTION_ROLLBACK);
        return -1;
    }
    // A COMMIT that fails, for example with SQLITE_BUSY after the busy waits, can leave the
    // transaction open, so it is rolled back.
    if (Transaction(TRANSACTION_COMMIT) != 0) {
        (void)Transaction(TRANSACTION_ROLLBACK);
        return -1;
    }
    return 0;
}

int CDBAccess::_sqlite3_ExecuteTry(sqlite3* db, const char* szSql, int (*callback)(void*, int, char**, char**),
                                   void* pArg, char** pszErr) {
    DB_LOG(5, "query execute : %s", szSql);
    (void)sqlite3_busy_handler(db, BusyCallback, nullptr);
    return sqlite3_exec(db, szSql, callback, pArg, pszErr);
}

// Prepares, binds according to szFormat, and steps once. Returns SQLite's code on failure and 0 on
// success. CDBStmt finalizes the statement on every early return.
int CDBAccess::_sqlite3_ExecuteTry(sqlite3* db, const char* szSql, const char* szFormat, const DbArgs& args) {
    DB_LOG(5, "query execute : %s", szSql);
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return rc;
    }
    rc = _sqlite3_BindValue(db, stmt.get(), szFormat, args);
    if (rc != SQLITE_OK) {
        DB_LOG(3, "s_sqlite3_BindValue() failed");
        return rc;
    }
    rc = sqlite3_step(stmt.get());
    // Only one step is taken, so a statement that yields a row gets SQLITE_ROW here and is
    // reported as an error.
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_step error", db, rc);
        return rc;
    }
    rc = stmt.Finalize();
    // A finalize failure is only logged; the result is still 0.
    if (rc != SQLITE_OK) DB_LOG_SQLITE(3, "sqlite3_finalize error", db, rc);
    return 0;
}

// strlen requires szSql to be non-null and terminated. Only the first statement of the text is
// compiled; pszTail receives the rest.
int CDBAccess::_sqlite3_PrepareTry(sqlite3* db, const char* szSql, sqlite3_stmt** ppStmt, const char** pszTail) {
    DB_LOG(8, "query execute : %s", szSql);
    (void)sqlite3_busy_handler(db, BusyCallback, nullptr);
    // The v2 form: a statement of the legacy form fails once with SQLITE_SCHEMA
    // after any other connection (another thread, the web front-end) changed
    // the schema; this one prepares again and runs.
    return sqlite3_prepare_v2(db, szSql, static_cast<int>(std::strlen(szSql)), ppStmt, pszTail);
}

sqlite3_stmt* CDBAccess::KeptStatement(sqlite3* db, const char* szSql, int* pRc) {
    *pRc = SQLITE_OK;
    // Keyed by the text's address, not its contents, so equal texts at different addresses get
    // separate statements.
    const std::pair<sqlite3*, const char*> key{db, szSql};
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto it = m_kept.find(key);
        if (it != m_kept.end()) {
            // Its caller reset it after its step: what this reset returns is
            // that step's result, reported then.
            (void)sqlite3_reset(it->second);
            (void)sqlite3_clear_bindings(it->second);
            return it->second;
        }
    }
    DB_LOG(8, "query prepare once : %s", szSql);
    (void)sqlite3_busy_handler(db, BusyCallback, nullptr);
    sqlite3_stmt* p = nullptr;
    // PERSISTENT marks the statement as long-lived. A length of -1 makes SQLite read szSql up to
    // its terminator.
    const int rc = sqlite3_prepare_v3(db, szSql, -1, SQLITE_PREPARE_PERSISTENT, &p, nullptr);
    if (rc != SQLITE_OK) {
        (void)sqlite3_finalize(p);
        *pRc = rc;
        return nullptr;
    }
    // The lock is taken again only for the insert, so other threads' lookups do not wait on the
    // compile.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_kept.emplace(key, p);
    return p;
}

namespace {

// The text as logged: a null shows as "(null)", and the rest is masked according to the argument's
// mask.
std::string LoggedText(const DbArg& arg) {
    if (!arg.sz) return "(null)";
    switch (arg.mask) {
        case DbArg::SECRET:
            return LogMaskSecret(arg.sz);
        case DbArg::URL:
            return LogMaskUrl(arg.sz);
        default:
            return arg.sz;
    }
}

}  // namespace

// Each character of szFormat is one parameter position, counting from 1, and each letter takes the
// next DbArg. For example, "s_d" with {"a", 5} binds "a" to 1, skips 2, and binds 5 to 3.
int CDBAccess::_sqlite3_BindValue(sqlite3* db, sqlite3_stmt* pStmt, const char* szFormat, const DbArgs& args) {
    size_t nNext = 0;
    int nPos = 0;
    // A null format binds nothing.
    for (const char* p = szFormat ? szFormat : ""; *p; ++p) {
        ++nPos;
        const char c = *p;
        if (c != 'd' && c != 'l' && c != 's' && c != 'f') continue;  // takes a position, binds nothing
        // A value list that does not match the letters is refused instead of
        // binding whatever happens to be there.
        const DbArg* pArg = nNext < args.size() ? &args[nNext] : nullptr;
        ++nNext;
        int rc = SQLITE_OK;
        bool bRefused = false;  // refused here, not by SQLite: the connection holds no error text
        switch (c) {
            case 'd':
                // An unsigned or 64-bit value binds as int only when it fits.
                if (!pArg) { rc = SQLITE_RANGE; bRefused = true; }
                else if (pArg->kind != DbArg::INT &&
                         !(pArg->kind == DbArg::INT64 && pArg->l >= INT32_MIN && pArg->l <= INT32_MAX))
                    { rc = SQLITE_MISMATCH; bRefused = true; }
                else {
                    // The range check above makes this cast exact. An unsigned 3000000000 is an
                    // INT64 above INT32_MAX, so it is refused with SQLITE_MISMATCH.
                    const int n = pArg->kind == DbArg::INT ? pArg->n : static_cast<int>(pArg->l);
                    DB_LOG(5, "sqlite3_bind_int %d : [%d]", nPos, n);
                    rc = sqlite3_bind_int(pStmt, nPos, n);
                }
                if (rc != SQLITE_OK) {
                    DB_LOG(3, "sqlite3_bind_int %d : [0x%08x/%s]", nPos, static_cast<unsigned>(rc),
                           bRefused ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
                }
                break;
            case 'l': {
                if (!pArg) { rc = SQLITE_RANGE; bRefused = true; }
                else if (pArg->kind != DbArg::INT64 && pArg->kind != DbArg::INT) { rc = SQLITE_MISMATCH; bRefused = true; }
                else {
                    // 'l' widens an INT and never narrows anything.
                    const int64_t l = pArg->kind == DbArg::INT ? pArg->n : pArg->l;
                    DB_LOG(5, "sqlite3_bind_int64 %d : [%" PRId64 "]", nPos, l);
                    rc = sqlite3_bind_int64(pStmt, nPos, l);
                }
                if (rc != SQLITE_OK) {
                    DB_LOG(3, "sqlite3_bind_int64 %d : [0x%08x/%s]", nPos, static_cast<unsigned>(rc),
                           bRefused ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
                }
                break;
            }
            case 's':
                if (!pArg) { rc = SQLITE_RANGE; bRefused = true; }
                else if (pArg->kind != DbArg::TEXT) { rc = SQLITE_MISMATCH; bRefused = true; }
                else {
                    DB_LOG(5, "sqlite3_bind_text %d : [%s]", nPos, LoggedText(*pArg).c_str());
                    // With SQLITE_STATIC, SQLite does not copy the text, so the string (a
                    // std::string argument's buffer included) must outlive the statement's use of
                    // the binding.
                    rc = pArg->sz ? sqlite3_bind_text(pStmt, nPos, pArg->sz, static_cast<int>(std::strlen(pArg->sz)),
                                                      SQLITE_STATIC)
                                  : sqlite3_bind_null(pStmt, nPos);
                }
                if (rc != SQLITE_OK) {
                    DB_LOG(3, "sqlite3_bind_text %d : [0x%08x/%s]", nPos, static_cast<unsigned>(rc),
                           bRefused ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
                }
                break;
            case 'f': {
                if (!pArg) { rc = SQLITE_RANGE; bRefused = true; }
                else if (pArg->kind != DbArg::REAL && pArg->kind != DbArg::INT) { rc = SQLITE_MISMATCH; bRefused = true; }
                else {
                    // 'f' accepts an INT, which converts exactly to double; INT64 is refused.
                    const double f = pArg->kind == DbArg::INT ? pArg->n : pArg->f;
                    DB_LOG(5, "sqlite3_bind_double %d : [%f]", nPos, f);
                    rc = sqlite3_bind_double(pStmt, nPos, f);
                }
                if (rc != SQLITE_OK) {
                    DB_LOG(3, "sqlite3_bind_double %d : [0x%08x/%s]", nPos, static_cast<unsigned>(rc),
                           bRefused ? sqlite3_errstr(rc) : sqlite3_errmsg(db));
                }
                break;
            }
        }
        // Stops at the first failure. Positions bound before it stay bound.
        if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
}

// Truncates to nSize - 1 bytes; for example, "abcdef" with nSize 4 gives "abc". A NULL column or
// nSize <= 0 leaves szOut untouched.
void DbCopyColumnText(sqlite3_stmt* pStmt, int nCol, char* szOut, int nSize) {
    // Always terminated, so a buffer that was not zeroed still holds a text.
    const unsigned char* p = sqlite3_column_text(pStmt, nCol);
    if (!p || nSize <= 0) return;
    size_t nLen = std::strlen(reinterpret_cast<const char*>(p));
    if (nLen > static_cast<size_t>(nSize - 1)) nLen = static_cast<size_t>(nSize - 1);
    std::memcpy(szOut, p, nLen);
    szOut[nLen] = '\0';
}

int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, bool& bOut) {
    int64_t l = 0;
    int rc = _sqlite3_SelectOneTry(db, szSql, l);
    // Any nonzero integer is true. A NULL column reads as 0, so it gives false.
    if (rc == 0) bOut = l != 0;
    return rc;
}

int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int& nOut) {
    int64_t l = 0;
    int rc = _sqlite3_SelectOneTry(db, szSql, l);
    // The cast keeps only what fits in an int.
    if (rc == 0) nOut = static_cast<int>(l);
    return rc;
}

// Reads the first column of the first row. When there is no row, for example on an empty table,
// the result is -1 and lOut is unchanged. Only prepare errors are logged.
int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int64_t& lOut) {
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    lOut = sqlite3_column_int64(stmt.get(), 0);
    return 0;
}

int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, char* szOut, int nSize) {
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    DbCopyColumnText(stmt.get(), 0, szOut, nSize);
    return 0;
}

// Returns -1 when there is no row as well as on failure. A finalize error is only logged.
int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int& nOut, const char* szFormat,
                                     const DbArgs& args) {
    DB_LOG(5, "query execute : %s", szSql);
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (_sqlite3_BindValue(db, stmt.get(), szFormat, args) != SQLITE_OK) {
        DB_LOG(3, "s_sqlite3_BindValue() failed");
        return -1;
    }
    int nResult = -1;
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        nOut = sqlite3_column_int(stmt.get(), 0);
        nResult = 0;
    }
    rc = stmt.Finalize();
    if (rc != SQLITE_OK) DB_LOG_SQLITE(3, "sqlite3_finalize error", db, rc);
    return nResult;
}

int CDBAccess::_sqlite3_SelectOneTry(sqlite3* db, const char* szSql, char* szOut, int nSize, const char* szFormat,
                                     const DbArgs& args) {
    DB_LOG(5, "query execute : %s", szSql);
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if (_sqlite3_BindValue(db, stmt.get(), szFormat, args) != SQLITE_OK) {
        DB_LOG(3, "s_sqlite3_BindValue() failed");
        return -1;
    }
    int nResult = -1;
    // Only the first row counts; any others are left unread.
    if (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(stmt.get(), 0);
        // The limit of nSize - 1 bytes leaves at most nSize - 2 characters.
        if (p && nSize > 1) {
            (void)std::snprintf(szOut, static_cast<size_t>(nSize - 1), "%s", reinterpret_cast<const char*>(p));
        }
        nResult = 0;
    }
    rc = stmt.Finalize();
    if (rc != SQLITE_OK) DB_LOG_SQLITE(3, "sqlite3_finalize error", db, rc);
    return nResult;
}

int CDBAccess::ExistColumn(sqlite3* db, const char* szTable, const char* szColumn) {
    char szSql[PRAGMA_SQL_SIZE] = {};
    (void)std::snprintf(szSql, sizeof(szSql), "PRAGMA TABLE_INFO('%s')", szTable);
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    int nResult = -1;
    while (sqlite3_step(stmt.get()) == SQLITE_ROW) {
        const unsigned char* p = sqlite3_column_text(stmt.get(), 1);
        if (p && std::strcmp(reinterpret_cast<const char*>(p), szColumn) == 0) {
            nResult = 0;
            break;
        }
    }
    // A step error ends the loop like the last row does, giving -1.
    return nResult;
}
