// Accessors of the name/value tables (info_ex, vupdate_ex, rux_info,
// system_info, key_info, scan_option_adv) and of the resume rows.

#include "daemon/core/db_access.h"
#include "daemon/core/db_internal.h"

#include <cstdlib>
#include <cstring>

namespace {

// Holds the decimal text of the event log index. A signed 64-bit value needs at most 20
// characters, so 32 leaves room for the terminator.
constexpr int INDEX_TEXT_SIZE = 32;
// Characters copied into RESUME_SCAN::progress. The copy gets this plus one for the terminator,
// which equals the 1024-byte buffer.
constexpr int RESUME_PROGRESS_CHARS = 1023;
// Scan types as stored in resume_scan.scan_type. select_RESUME_SCAN looks up manual and management
// rows by type, and scheduled rows by schedule number.
constexpr int RESUME_TYPE_MANUAL = 1;
constexpr int RESUME_TYPE_SCHEDULED = 2;
constexpr int RESUME_TYPE_MANAGEMENT = 3;

// The statements of the two tables the generic name/value members serve.
struct NameValueSql {
    // The table name that callers pass, compared byte for byte by FindNameValueTable.
    const char* szTable;
    const char* szSelect;
    const char* szReplace;
    // Binds the value first and the name second, the reverse of szReplace. Each caller must pass
    // its arguments in its own statement's order.
    const char* szUpdate;
};

// Only these two tables are reachable through the generic members. Any other name is refused
// before a statement is prepared, so caller text never becomes part of the SQL.
const NameValueSql NAME_VALUE_TABLES[] = {
    {"info_ex", "SELECT value FROM info_ex WHERE name = ?;", "REPLACE INTO info_ex (name, value) VALUES (?, ?);",
     "UPDATE info_ex SET value = ? WHERE name = ?;"},
    {"vupdate_ex", "SELECT value FROM vupdate_ex WHERE name = ?;",
     "REPLACE INTO vupdate_ex (name, value) VALUES (?, ?);", "UPDATE vupdate_ex SET value = ? WHERE name = ?;"},
};

// Linear search over the two entries. A null or unknown name gives nullptr, which every generic
// member logs and turns into -1.
const NameValueSql* FindNameValueTable(const char* szTable) {
    if (!szTable) return nullptr;
    for (const NameValueSql& table : NAME_VALUE_TABLES) {
        if (std::strcmp(szTable, table.szTable) == 0) return &table;
    }
    return nullptr;
}

// Keeps the %s arguments of the log calls from receiving a null pointer.
const char* OrNull(const char* sz) { return sz ? sz : "(null)"; }

}  // namespace

// ---- Generic name/value access (info_ex, vupdate_ex) ----

int CDBAccess::select_NAME_VALUE_Int(const char* szTable, const char* szName, int& nOut) {
    const NameValueSql* pTable = FindNameValueTable(szTable);
    if (!pTable) {
        DB_LOG(3, "unknown table: %s [%s]", OrNull(szTable), OrNull(szName));
        return -1;
    }
    // The function ends in DB_SIMPLE_SELECT, so the macro supplies the return value. szName is
    // bound as the single text parameter.
    DB_SIMPLE_SELECT(pTable->szSelect, nOut, "s", {szName});
}

int CDBAccess::select_NAME_VALUE_String(const char* szTable, const char* szName, char* szOut, int nSize) {
    const NameValueSql* pTable = FindNameValueTable(szTable);
    if (!pTable) {
        DB_LOG(3, "unknown table: %s [%s]", OrNull(szTable), OrNull(szName));
        return -1;
    }
    DB_SIMPLE_SELECT(pTable->szSelect, szOut, nSize, "s", {szName});
}

int CDBAccess::replace_NAME_VALUE_Int(const char* szTable, const char* szName, int nValue) {
    const NameValueSql* pTable = FindNameValueTable(szTable);
    if (!pTable) {
        DB_LOG(3, "unknown table: %s [%s=%d]", OrNull(szTable), OrNull(szName), nValue);
        return -1;
    }
    // With REPLACE, a row that clashes on a unique key is deleted and the new one inserted;
    // without a clash it is a plain insert. "sd" binds the name as text and the value as an
    // integer.
    DB_SIMPLE_WRITE(pTable->szReplace, "sd", szName, nValue);
}

int CDBAccess::replace_NAME_VALUE_String(const char* szTable, const char* szName, const char* szValue) {
    const NameValueSql* pTable = FindNameValueTable(szTable);
    if (!pTable) {
        DB_LOG(3, "unknown table: %s [%s=%s]", OrNull(szTable), OrNull(szName), OrNull(szValue));
        return -1;
    }
    DB_SIMPLE_WRITE(pTable->szReplace, "ss", szName, szValue);
}

int CDBAccess::update_NAME_VALUE_String(const char* szTable, const char* szName, const char* szValue) {
    const NameValueSql* pTable = FindNameValueTable(szTable);
    if (!pTable) {
        DB_LOG(3, "unknown table: %s [%s=%s]", OrNull(szTable), OrNull(szName), OrNull(szValue));
        return -1;
    }
    // UPDATE changes only an existing row, so a missing name stays missing, unlike the replace
    // members. The binding follows szUpdate: value first, then name.
    DB_SIMPLE_WRITE(pTable->szUpdate, "ss", szValue, szName);
}

// Same statement as the info_ex entry of NAME_VALUE_TABLES, but without the table lookup or its
// log.
int CDBAccess::replace_INFO_EX(const char* szName, int nValue) {
    DB_SIMPLE_WRITE("REPLACE INTO info_ex (name, value) VALUES (?, ?) ;", "sd", szName, nValue);
}

// ---- rux_info ----

int CDBAccess::select_RUX_INFO_event_log2_code_index(int64_t& nOut) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    char szValue[INDEX_TEXT_SIZE] = {};
    // A failed read returns -1 and leaves nOut unchanged.
    if (_sqlite3_SelectOneTry(db, "SELECT value FROM rux_info WHERE name = 'event_log2_code_index';", szValue,
                              sizeof(szValue)) != 0) {
        return -1;
    }
    // The value is stored as text and parsed here. Empty text reads as 0, and strtoll stops at the
    // first non-digit, so "42abc" gives 42 and "abc" gives 0.
    nOut = szValue[0] == '\0' ? 0 : static_cast<int64_t>(std::strtoll(szValue, nullptr, 10));
    return 0;
}

int CDBAccess::update_RUX_INFO_event_log2_code_index(int64_t nValue) {
    // "l" binds a 64-bit integer. The row must already exist, since UPDATE adds none.
    DB_SIMPLE_WRITE("UPDATE rux_info SET value = ? WHERE name = 'event_log2_code_index'", "l", nValue);
}

int CDBAccess::select_RUX_INFO(const char* szName, char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT value FROM rux_info WHERE name = ?;", szOut, nSize, "s", {szName});
}

int CDBAccess::replace_RUX_INFO(const char* szName, const char* szValue) {
    DB_SIMPLE_WRITE("REPLACE INTO rux_info (name, value) VALUES (?, ?);", "ss", szName, szValue);
}

int CDBAccess::update_RUX_INFO(const stRuxSetHwInfoReq* pst) {
    if (!pst) return -1;
    // Each field ends at its first zero byte or at the end of the field.
    const std::string strPlatform = DbField(pst->OsPlatform), strOsName = DbField(pst->OsName),
                      strRelease = DbField(pst->OsRelease), strCpu = DbField(pst->CpuName),
                      strMem = DbField(pst->TotalMem), strSwp = DbField(pst->TotalSwp),
                      strHost = DbField(pst->HostName), strHash = DbField(pst->AgentHwHash);
    // Only the first five bytes are compared, so any platform text starting with "Linux" takes the
    // eight-row update. The field holds 10 bytes, so all five are always readable.
    if (std::memcmp(pst->OsPlatform, "Linux", 5) == 0) {
        // One statement sets eight rows: CASE picks each row's value by its name, and the IN list
        // limits the update to those names. The 16 parameters are the eight values, then the eight
        // names. The macro returns, so the update below runs only for other platforms.
        DB_SIMPLE_WRITE(
            "UPDATE rux_info SET value = CASE name WHEN 'OsPlatform' THEN ? WHEN 'OsName' THEN ? "
            "WHEN 'OsRelease' THEN ? WHEN 'CpuName' THEN ? WHEN 'TotalMem' THEN ? WHEN 'TotalSwp' THEN ? "
            "WHEN 'HostName' THEN ? WHEN 'AgentHwHash' THEN ? END WHERE name IN (?, ?, ?, ?, ?, ?, ?, ?);",
            "ssssssssssssssss", strPlatform, strOsName, strRelease, strCpu, strMem, strSwp, strHost, strHash,
            "OsPlatform", "OsName", "OsRelease", "CpuName", "TotalMem", "TotalSwp", "HostName", "AgentHwHash");
    }
    // Other platforms update only the platform, OS name, host name and hash rows. The CPU, memory,
    // swap and release rows keep their old values.
    DB_SIMPLE_WRITE(
        "UPDATE rux_info SET value = CASE name WHEN 'OsPlatform' THEN ? WHEN 'OsName' THEN ? "
        "WHEN 'HostName' THEN ? WHEN 'AgentHwHash' THEN ? END WHERE name IN (?, ?, ?, ?);",
        "ssssssss", strPlatform, strOsName, strHost, strHash, "OsPlatform", "OsName", "HostName", "AgentHwHash");
}

// ---- system_info, key_info, scan_option_adv ----

int CDBAccess::select_SYSTEMINFO(const char* szName, char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT value FROM system_info WHERE name = ?;", szOut, nSize, "s", {szName});
}

int CDBAccess::replace_SYSTEMINFO(const char* szName, const char* szValue) {
    DB_SIMPLE_WRITE("REPLACE INTO system_info (name, value) VALUES (?, ?);", "ss", szName, szValue);
}

int CDBAccess::select_KEYINFO(const char* szName, char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT value FROM key_info WHERE name = ?;", szOut, nSize, "s", {szName});
}

int CDBAccess::replace_KEYINFO(const char* szName, const char* szValue) {
    // Keys handed in by the platform (site_auth_key) never reach a log in clear.
    DB_SIMPLE_WRITE("REPLACE INTO key_info (name, value) VALUES (?, ?);", "ss", szName, DbSecret(szValue));
}

int CDBAccess::select_SCAN_OPTION_ADV(const char* szName, char* szOut, int nSize) {
    DB_SIMPLE_SELECT("SELECT value FROM scan_option_adv WHERE name = ?;", szOut, nSize, "s", {szName});
}

int CDBAccess::replace_SCAN_OPTION_ADV(const char* szName, const char* szValue) {
    DB_SIMPLE_WRITE("REPLACE INTO scan_option_adv (name, value) VALUES (?, ?);", "ss", szName, szValue);
}

int CDBAccess::SelectNameValueAll(const char* szSql, std::map<std::string, std::string>& mapOut,
                                  bool bCheckFinalize, const char* szSignature) {
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "sqlite3 prepare error : [0x%08x/%s]", static_cast<unsigned>(rc),
                  sqlite3_errmsg(db));
        return -1;
    }
    // At most MAX_ROWS_PER_READ rows are read. Stopping at that cap leaves rc as SQLITE_ROW, which
    // the error check below accepts as success.
    for (int nRows = 0; nRows < MAX_ROWS_PER_READ; ++nRows) {
        rc = sqlite3_step(stmt.get());
        if (rc != SQLITE_ROW) break;
        const unsigned char* pName = sqlite3_column_text(stmt.get(), 0);
        const unsigned char* pValue = sqlite3_column_text(stmt.get(), 1);
        // A row with a NULL name or value is skipped rather than stored.
        if (!pName || !pValue) continue;
        // emplace keeps a name already in the map
        mapOut.emplace(reinterpret_cast<const char*>(pName), reinterpret_cast<const char*>(pValue));
    }
    // Only a step that ended in neither DONE nor ROW counts as a read error. mapOut may already
    // hold the rows read before it.
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) {
        DB_LOG_AS(szSignature, 3, "sqlite3 step error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
        return -1;
    }
    // The finalize result is checked only when asked for. The system_info reader passes true; the
    // scan_option_adv reader passes false and ignores it.
    rc = stmt.Finalize();
    if (bCheckFinalize && rc != SQLITE_OK) {
        DB_LOG_AS(szSignature, 3, "sqlite3_finalize error : [0x%08x/%s]", static_cast<unsigned>(rc),
                  sqlite3_errmsg(db));
        return -1;
    }
    return 0;
}

int CDBAccess::ReplaceNameValueMulti(const char* szSql, const std::map<std::string, std::string>& mapValues,
                                     const char* szInvalidText, const char* szSignature) {
    // An empty map opens no transaction and returns success.
    if (mapValues.empty()) return 0;
    sqlite3* db = ConnectDB();
    if (!db) return -1;
    // All pairs go into one transaction. Either every pair is written, or the first empty name or
    // failed statement undoes them all.
    if (Transaction(TRANSACTION_BEGIN_DEFERRED) != 0) return -1;
    bool bStopped = false;
    for (const auto& [strName, strValue] : mapValues) {
        // An empty name stops the batch, and the rollback below also undoes the pairs written
        // before it.
        if (strName.empty()) {
            DB_LOG_AS(szSignature, 3, "%s", szInvalidText);
            bStopped = true;
            break;
        }
        // std::map iterates in name order, so the statements run sorted by name.
        int rc = _sqlite3_ExecuteTry(db, szSql, "ss", {strName, strValue});
        if (rc != 0) {
            DB_LOG_AS(szSignature, 3, "sqlite3 Error : [0x%08x/%s]", static_cast<unsigned>(rc), sqlite3_errmsg(db));
            bStopped = true;
            break;
        }
    }
    if (bStopped) {
        (void)Transaction(TRANSACTION_ROLLBACK);
        return -1;
    }
    // A failed commit is followed by a rollback, so the connection is not left inside an open
    // transaction.
    if (Transaction(TRANSACTION_COMMIT) != 0) {
        (void)Transaction(TRANSACTION_ROLLBACK);
        return -1;
    }
    return 0;
}

int CDBAccess::select_SYSTEMINFO_all(std::map<std::string, std::string>& mapOut) {
    // Here a finalize error makes the whole read fail, even if every row was read.
    return SelectNameValueAll("SELECT name, value FROM system_info;", mapOut, true, __PRETTY_FUNCTION__);
}

int CDBAccess::replace_SYSTEMINFO_multi(const std::map<std::string, std::string>& mapValues) {
    return ReplaceNameValueMulti("REPLACE INTO system_info (name, value) VALUES (?, ?);", mapValues,
                                 "System information is invalid", __PRETTY_FUNCTION__);
}

int CDBAccess::select_SCAN_OPTION_ADV_all(std::map<std::string, std::string>& mapOut) {
    return SelectNameValueAll("SELECT name, value FROM scan_option_adv;", mapOut, false, __PRETTY_FUNCTION__);
}

// Only the names in the map are replaced; rows of scan_option_adv that are not in the map stay as
// they are.
int CDBAccess::replace_SCAN_OPTION_ADV_all(const std::map<std::string, std::string>& mapValues) {
    return ReplaceNameValueMulti("REPLACE INTO scan_option_adv (name, value) VALUES (?, ?);", mapValues,
                                 "Advanced Scan Option is invalid", __PRETTY_FUNCTION__);
}

// ---- Resume rows ----

int CDBAccess::replace_RESUME_SCAN(const RESUME_SCAN* pst) {
    if (!pst) return -1;
    // The text ends at the first zero byte or at the end of the progress field, so a buffer
    // without a terminator is still bounded.
    const std::string strProgress = DbField(pst->progress);
    // INSERT OR REPLACE overwrites a row that clashes on a unique key instead of failing.
    DB_SIMPLE_WRITE("INSERT OR REPLACE INTO resume_scan (reserve_no, scan_type, progress) VALUES(?, ?, ?);", "dds",
                    pst->reserve_no, pst->scan_type, strProgress);
}

int CDBAccess::select_RESUME_SCAN(int nScanType, int nReserveNo, RESUME_SCAN* pst) {
    const char* szSql = nullptr;
    int nKey = 0;
    // Manual and management progress is found by scan type alone, and nReserveNo is ignored.
    // Scheduled progress is found by schedule number.
    if (nScanType == RESUME_TYPE_MANUAL || nScanType == RESUME_TYPE_MANAGEMENT) {
        szSql = "SELECT progress FROM resume_scan WHERE scan_type = ?;";
        nKey = nScanType;
    } else if (nScanType == RESUME_TYPE_SCHEDULED) {
        szSql = "SELECT progress FROM resume_scan WHERE reserve_no = ?;";
        nKey = nReserveNo;
    } else {
        // Any other scan type is refused before a connection is made.
        return -1;
    }
    sqlite3* db = ConnectDB();
    // A null pst is refused only after the connection is made.
    if (!db || !pst) return -1;
    CDBStmt stmt;
    int rc = _sqlite3_PrepareTry(db, szSql, stmt.out(), nullptr);
    if (rc != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3 prepare error", db, rc);
        return -1;
    }
    if ((rc = sqlite3_bind_int(stmt.get(), 1, nKey)) != SQLITE_OK) {
        DB_LOG_SQLITE(3, "sqlite3_bind_int 1", db, rc);
        return -1;
    }
    // No matching row and a step error both give -1, with pst left as it was.
    if (sqlite3_step(stmt.get()) != SQLITE_ROW) return -1;
    // Copies at most RESUME_PROGRESS_CHARS characters plus the terminator into the 1024-byte
    // progress buffer.
    DbCopyColumnText(stmt.get(), 0, pst->progress, RESUME_PROGRESS_CHARS + 1);
    DB_LOG(5, "progress : %s", pst->progress);
    return 0;
}
