#pragma once
// Log helpers of the database code (private to daemon/core). Lines carry the
// calling member's full signature, from which the logger forms the tag.

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"

// A line in a category with the caller's signature (or one given by a shared
// helper that logs on behalf of a member); formatting is skipped when the
// level is off.
#define DB_LOG_CAT_AS(nCategory, szSignature, nLevel, ...)                                        \
    do {                                                                                        \
        CLog* pDbLog_ = CLog::GetInstance();                                                    \
        if (pDbLog_->Enabled(nLevel))                                                           \
            pDbLog_->Write((nCategory), (nLevel), __FILE_NAME__, __LINE__, (szSignature), __VA_ARGS__); \
    } while (0)

#define DB_LOG(nLevel, ...) DB_LOG_CAT_AS(LOGCAT_DB, __PRETTY_FUNCTION__, nLevel, __VA_ARGS__)
#define DB_EVENT_LOG(nLevel, ...) DB_LOG_CAT_AS(LOGCAT_EVENT, __PRETTY_FUNCTION__, nLevel, __VA_ARGS__)
#define DB_LOG_AS(szSignature, nLevel, ...) DB_LOG_CAT_AS(LOGCAT_DB, szSignature, nLevel, __VA_ARGS__)
#define DB_EVENT_LOG_AS(szSignature, nLevel, ...) DB_LOG_CAT_AS(LOGCAT_EVENT, szSignature, nLevel, __VA_ARGS__)

// "sqlite3 Error : [0x%08x/%s]" and friends: SQLite's code and the connection's text.
#define DB_LOG_SQLITE(nLevel, szWhat, db, rc) \
    DB_LOG((nLevel), szWhat " : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db))

// What a quarantine row weighs against the quarantine's limit: the bytes its
// copy takes on disk. A row not weighed yet (from before copies were weighed)
// counts its file's size meanwhile. Never below 0, so that the oldest rows are
// always the ones that make room. row is "" or a trigger's "NEW." or "OLD.".
#define QUARANTINE_WEIGHT_OF(row) "MAX(COALESCE(" row "backup_disk_size, " row "file_size, 0), 0)"

// The body of a writer that runs one bound statement on the thread's connection.
#define DB_SIMPLE_WRITE(szSql, szFormat, ...)                                       \
    do {                                                                            \
        sqlite3* db_ = ConnectDB();                                                 \
        if (!db_) return -1;                                                        \
        int rc_ = _sqlite3_ExecuteTry(db_, (szSql), (szFormat), DbArgs{__VA_ARGS__}); \
        if (rc_ != 0) {                                                             \
            DB_LOG_SQLITE(3, "sqlite3 Error", db_, rc_);                            \
            return -1;                                                              \
        }                                                                           \
        return 0;                                                                   \
    } while (0)

// The body of a reader of one value on the thread's connection.
#define DB_SIMPLE_SELECT(szSql, ...)                        \
    do {                                                    \
        sqlite3* db_ = ConnectDB();                         \
        if (!db_) return -1;                                \
        return _sqlite3_SelectOneTry(db_, (szSql), __VA_ARGS__); \
    } while (0)

// Copies a column's text into a buffer of nSize bytes: at most nSize - 1
// characters and a terminator. A NULL column leaves the buffer unchanged.
void DbCopyColumnText(sqlite3_stmt* pStmt, int nCol, char* szOut, int nSize);

// A record's text field, bounded by its buffer even when it lacks a terminator.
#include <cstring>
#include <string>
template <size_t N>
std::string DbField(const char (&sz)[N]) {
    return std::string(sz, strnlen(sz, N));
}
