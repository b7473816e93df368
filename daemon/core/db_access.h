#pragma once
// The resident daemon's access to its SQLite database: one connection per
// thread, the statement helpers every accessor is built on, transactions, the
// start-up schema patch and the row accessors.
//
// Threads: any thread may call any member; each call runs on the calling
// thread's own connection. m_mutex guards only the connection table and the
// table of kept statements.

#include "daemon/core/db_records.h"
#include "daemon/core/row_queue.h"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

enum TRANSACTION {
    TRANSACTION_BEGIN_DEFERRED = 0,
    TRANSACTION_BEGIN_IMMEDIATE = 1,
    TRANSACTION_BEGIN_EXCLUSIVE = 2,
    TRANSACTION_COMMIT = 3,
    TRANSACTION_ROLLBACK = 4,
};

// One value for a format letter of the bound-statement helpers:
// "d" int32, "l" int64, "s" text (null binds NULL), "f" double.
// Texts marked secret are logged masked; URL texts are logged with their
// credentials masked.
struct DbArg {
    enum Kind { INT, INT64, TEXT, REAL };
    enum Mask { CLEAR, SECRET, URL };

    DbArg(int v) : kind(INT), n(v) {}
    DbArg(unsigned v) : kind(INT64), l(v) {}
    DbArg(int64_t v) : kind(INT64), l(v) {}
    DbArg(double v) : kind(REAL), f(v) {}
    DbArg(const char* v) : kind(TEXT), sz(v) {}
    DbArg(const std::string& v) : kind(TEXT), sz(v.c_str()) {}

    Kind kind;
    int n = 0;
    int64_t l = 0;
    double f = 0;
    const char* sz = nullptr;
    Mask mask = CLEAR;
};
using DbArgs = std::vector<DbArg>;

inline DbArg DbSecret(const char* sz) {
    DbArg a(sz);
    a.mask = DbArg::SECRET;
    return a;
}
inline DbArg DbUrl(const char* sz) {
    DbArg a(sz);
    a.mask = DbArg::URL;
    return a;
}

// A prepared statement owned by one scope; finalized on every path.
class CDBStmt {
public:
    CDBStmt() = default;
    ~CDBStmt() { (void)Finalize(); }
    CDBStmt(const CDBStmt&) = delete;
    CDBStmt& operator=(const CDBStmt&) = delete;

    sqlite3_stmt** out() { return &m_p; }
    sqlite3_stmt* get() const { return m_p; }
    // Returns SQLite's result of finalizing (SQLITE_OK when nothing was held).
    int Finalize() {
        int rc = SQLITE_OK;
        if (m_p) rc = sqlite3_finalize(m_p);
        m_p = nullptr;
        return rc;
    }

private:
    sqlite3_stmt* m_p = nullptr;
};

// What the start-up patch takes from the configuration.
struct PatchSettings {
    int nProductType = 0;                 // 129 or 207 gives the info row
    std::string strConsolePasswordHash;  // empty: the built-in default
};

// The password hash of the built-in console account when the configuration
// names none.
constexpr const char* DEFAULT_CONSOLE_PASSWORD_HASH = "3c1f0a9b7e24d6c58b0e4a7f19d2c63b5e8a0f47";

class CCharsetConverter;

class CDBAccess {
public:
    // Waits of the busy handler: 500 waits of 40 ms, about 20 seconds.
    static constexpr int BUSY_RETRY_LIMIT = 500;
    static constexpr int BUSY_SLEEP_MS = 40;
    static constexpr int OPEN_FLAGS = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
    static constexpr const char* DB_RELATIVE_PATH = "/db/q8md.db";
    // Multi-row readers stop after this many rows, so a damaged or flooded
    // table cannot keep a caller looping.
    static constexpr int MAX_ROWS_PER_READ = 1000000;
    // A queued row whose own insert keeps failing is dropped after this many
    // tries (failures from a locked database do not count).
    static constexpr int MAX_ROW_TRIES = 10;

    // Test seam: what the busy handler does between two tries (nullptr: sleep
    // BUSY_SLEEP_MS), so a test of a locked database need not wait 20 seconds.
    static void SetBusyPause(void (*fnPause)());

    // The process-wide object, on the database of the configured install folder.
    static CDBAccess* GetInstance();
    // Path of the database of the configured install folder.
    static std::string DefaultPath();

    // An object on another database file (tests, tools).
    explicit CDBAccess(std::string strPath);
    ~CDBAccess();
    CDBAccess(const CDBAccess&) = delete;
    CDBAccess& operator=(const CDBAccess&) = delete;

    const std::string& Path() const { return m_strPath; }

    // The converter through which row paths pass to UTF-8; none (the default)
    // means the process-wide one. Set before the object is shared.
    void SetCharsetConverter(const CCharsetConverter* pConverter) { m_pConverter = pConverter; }
    const CCharsetConverter& CharsetConverter() const;

    // ---- Connections, statements, transactions ----
    sqlite3* ConnectDB();
    void DisconnectDB();
    size_t ConnectionCount();
    int Transaction(TRANSACTION eKind);
    // Ends the transaction the caller began: commits it when rc (the last
    // SQLite result) is SQLITE_OK, else logs rc and rolls it back; a commit
    // that fails is rolled back too. 0 when committed, -1 otherwise.
    int EndTransaction(sqlite3* db, int rc);

    int _sqlite3_ExecuteTry(sqlite3* db, const char* szSql, int (*callback)(void*, int, char**, char**), void* pArg,
                            char** pszErr);
    int _sqlite3_ExecuteTry(sqlite3* db, const char* szSql, const char* szFormat, const DbArgs& args);
    int _sqlite3_PrepareTry(sqlite3* db, const char* szSql, sqlite3_stmt** ppStmt, const char** pszTail);
    int _sqlite3_BindValue(sqlite3* db, sqlite3_stmt* pStmt, const char* szFormat, const DbArgs& args);
    // A statement of szSql prepared once for the connection db and kept until
    // DisconnectDB, for statements run for every row, where compiling the text
    // each time would cost more than running it. Handed out reset, without
    // bindings; the caller resets it after its step. szSql must be a constant
    // (the statement is known by its address). nullptr when it cannot be
    // prepared, *pRc then says why.
    sqlite3_stmt* KeptStatement(sqlite3* db, const char* szSql, int* pRc);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, bool& bOut);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int& nOut);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int64_t& lOut);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, char* szOut, int nSize);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, int& nOut, const char* szFormat, const DbArgs& args);
    int _sqlite3_SelectOneTry(sqlite3* db, const char* szSql, char* szOut, int nSize, const char* szFormat,
                              const DbArgs& args);
    // Table and column must be constant names of the schema, never data.
    int ExistColumn(sqlite3* db, const char* szTable, const char* szColumn);

    // ---- Schema ----
    // Reads the product type and the console password hash from CConfig.
    int Patch();
    int Patch(const PatchSettings& settings);

    // ---- Event and virus-log rows ----
    int insert_EVENT_LOG2_CODE(const char* szTime, int nLevel, const char* szType, const char* szCode,
                               const char* szArgs);
    int select_EVENT_LOG2_CODE_count(int& nCount);
    int delete_EVENT_LOG2_CODE(int nRows);
    // Row numbers and positions are 64-bit: the tables' numbers are SQLite
    // rowids, which pass 2^31 long before they run out.
    int select_EVENT_LOG2_CODE_max_no(int64_t& nNo);
    int select_EVENT_LOG2_CODE_no(int64_t nNo, EVENT_LOG2_CODE* pst);
    // Rows numbered above nAfter and at most nLast, by number, at most nLimit
    // of them, each with its number: one range read on the primary key, so a
    // gap in the numbers costs nothing. 0 also when there are none; -1, with
    // nothing kept, when the read failed.
    using EventLogRows = std::vector<std::pair<int64_t, EVENT_LOG2_CODE>>;
    int select_EVENT_LOG2_CODE_range(int64_t nAfter, int64_t nLast, int nLimit, EventLogRows& vecOut);
    int select_VIRUS_LOG_max_no(int64_t& nNo);
    int delete_VIRUS_LOG(int nRows);
    int select_VIRUS_LOG_count(int& nCount);
    int select_VIRUS_LOG_no(int64_t nNo, VIRUS_LOG* pst);
    // The same range read over the virus log (each record's no filled too).
    using VirusLogRows = std::vector<std::pair<int64_t, VIRUS_LOG>>;
    int select_VIRUS_LOG_range(int64_t nAfter, int64_t nLast, int nLimit, VirusLogRows& vecOut);

    // ---- Scan options ----
    int select_SCAN_OPTION(int nNo, SCAN_OPTION* pst);
    int select_SCAN_OPTION_maxno(unsigned& nNo);
    int update_SCAN_OPTION(const SCAN_OPTION* pst);
    int insert_SCAN_OPTION(const SCAN_OPTION* pst);
    int delete_SCAN_OPTION_no(int nNo);

    // ---- Exclusions and allowed malware ----
    // Hands every value of the type to fnAdd (the scan job's list of that type).
    using DmzSink = std::function<void(int nType, const char* szValue)>;
    int select_DMZ(int nType, const DmzSink& fnAdd);
    int select_DMZ(int nType, std::string& strList, int& nCount);
    int insert_DMZ(const std::vector<std::string>& vecValues, int nType, int nWhoSet);
    int delete_DMZ(int nType, int nWhoSet);
    int select_AllowedMalwareCount(int& nAll, int& nSet1, int& nSet2);
    int select_AllowedMalware_oldno(int nWhoSet, int& nNo);
    int delete_AllowedMalware_no(int nNo);

    // ---- info row ----
    int select_INFO_quarantine_path(int nNo, char* szOut, int nSize);
    int update_INFO_quarantine_path(const char* szPath);
    int select_scan_available(bool& bOut);
    int update_INFO_scan_vailable(int nValue);
    int select_INFO_quarantine_update(int& nOut);
    int update_INFO_quarantine_update(int nValue);
    int select_INFO_reserve_use(int& nOut);
    int select_INFO_dmz_use(int& nOut);
    int update_INFO_dmz_use(unsigned nValue);
    int select_INFO_logsize(int& nEvent, int& nVirus);
    int select_INFO_quarsize(int& nOut);
    int update_INFO_quarsize(unsigned nValue);
    int update_INFO_viruslogsize(unsigned nValue);
    int update_INFO_eventlogsize(unsigned nValue);

    // ---- Quarantine rows ----
    int select_QUARANTINE(int nNo, QUARANTINE* pst);
    // The sum of the rows' weights (the bytes their copies take on disk).
    int select_QUARANTINE_size_sum(int64_t& lSum);
    // The same sum, as the database keeps it with every change of a row
    // (the quarantine_weight row, kept by triggers whoever changes the
    // rows): one row read however many rows there are. -1 without that row.
    int select_QUARANTINE_weight_total(int64_t& lTotal);
    // Counts that total afresh from the rows (and makes its row if missing).
    int update_QUARANTINE_weight_total();
    // How many of the oldest rows must go so that the rest weigh at most
    // lKeep bytes (delete_QUARANTINE takes them).
    int select_QUARANTINE_trim_count(int64_t lKeep, int& nCount);
    int delete_QUARANTINE_no(int nNo);
    int delete_QUARANTINE(int nCount);
    // Weighs every row that has no weight yet by the bytes its copy in the
    // quarantine folder takes on disk, or by its file_size when the copy is
    // missing or no regular file; nWeighed is how many. One transaction.
    int update_QUARANTINE_weights(int& nWeighed);
    // Every backup_file name of the table.
    int select_QUARANTINE_backup_files(std::set<std::string>& setOut);
    // Every row's number and backup_file name.
    int select_QUARANTINE_backup_files(std::vector<std::pair<int, std::string>>& vecOut);
    // One row, committed before it returns (a quarantine copy's row must be on
    // disk before its source is removed). -1 when not written; pNo, when
    // given, gets the row's number.
    int insert_QUARANTINE(const st_QUARANTINE& stRow, int64_t* pNo = nullptr);
    // Writes the virus-log row of every quarantine row that still waits for
    // one (log_pending, left by a kill between a cure's copy and its row), as
    // the detection: name, status, path and time of the copy, in one
    // transaction with the marks. nWritten is how many.
    int write_QUARANTINE_pending_virus_logs(int& nWritten);

    // The real-time monitor's rows, committed before they return (what q8mdd
    // answers it has taken must outlive a kill). -1 when not written. With the
    // id the monitor gave the row (SHandOverId::Text), the id is written with
    // the row, in one transaction, and a row whose id is among those kept is
    // not written again: 1 then. The ids of the newest HANDED_OVER_KEPT rows
    // are kept.
    static constexpr int64_t HANDED_OVER_KEPT = 4096;
    // The older ids go in one delete every this many rows, not one by one:
    // from HANDED_OVER_KEPT to some HANDED_OVER_KEPT + HANDED_OVER_TRIM_EVERY
    // ids are kept (a row whose number comes up for the trim but is not
    // written leaves it to the next).
    static constexpr int64_t HANDED_OVER_TRIM_EVERY = 256;
    // The ids are numbered in the order they are written (which tells the
    // oldest): the largest kept number is read from the table once, and
    // counted on in memory after, so that a row costs no search of the table.
    // LoadHandedOverNo reads it on db (SQLite's code; SQLITE_OK at once when
    // it was read before). It reads only outside a transaction, or in one
    // that has written already: a read first would turn the transaction's
    // first write into a lock upgrade, which SQLite refuses at once, without
    // waiting, while another connection writes; SQLITE_BUSY then, and the
    // caller tries again later. NextHandedOverNo gives the number of the next
    // id, -1 until it has been read.
    int LoadHandedOverNo(sqlite3* db);
    int64_t NextHandedOverNo();
    int insert_VIRUS_LOG(const stScanResult& stRow, const std::string& strHandOver = {});
    int insert_STATISTICS(const std::string& strTime, const std::string& strHandOver = {});

    // ---- The scan job's detections kept out of memory (scan_result) ----
    // vecRows as the rows nFirst, nFirst + 1, ... in one transaction.
    int insert_SCAN_RESULTS(int64_t nFirst, const std::vector<stScanResult>& vecRows);
    // Row nNo; -1 when there is none.
    int select_SCAN_RESULT(int64_t nNo, stScanResult& stOut);
    int update_SCAN_RESULT(int64_t nNo, int nCode, int nStatus);
    int delete_SCAN_RESULTS();

    // ---- Batched inserts of the queue pool ----
    // A row queued with its sender's id is written with it as above, and
    // skipped when that id was written before.
    int insert_QUARANTINE(CRowQueue<st_QUARANTINE>& queue, int nMax);
    int insert_VIRUS_LOG(CRowQueue<stScanResult>& queue, int nMax);
    int insert_STATISTICS(CRowQueue<std::string>& queue, int nMax);

    // ---- Server information (row 1) ----
    int update_SERVER_INFO_engine_version(const char* szVersion);
    int update_SERVER_INFO_last_scan_date();
    int update_SERVER_INFO_product_name(const char* szName);
    int update_SERVER_INFO_product_version(const char* szVersion);
    int update_SERVER_INFO_install_path(const char* szPath);
    int update_SERVER_INFO_install_date(const char* szDate);
    int update_SERVER_INFO_servername(const char* szName);
    int update_SERVER_INFO_kol_use(int nUse, const char* szTime);
    int update_SERVER_INFO_product_type(const char* szProductType);
    int select_SERVER_INFO_last_scan_date(char* szOut, int nSize);
    int select_SERVER_INFO_engine_version(std::string& strOut);
    int select_SERVER_INFO_port(int& nPort);

    // ---- Schedules and their folders ----
    // Receives each due schedule (no, cycle, view_time filled) or each path.
    using ReserveSink = std::function<void(const RESERVE& stReserve)>;
    using DirSink = std::function<void(const char* szPath)>;
    // Due means cure_time before szNow (a date-time text), or before the
    // database's local now when szNow is null.
    int select_RESERVE_available(RESERVE* pst, const char* szNow = nullptr);
    int select_RESERVE_kol_available(RESERVE* pst, const char* szNow = nullptr);
    int select_RESERVE_not_available(const ReserveSink& fnAdd, const char* szNow = nullptr);
    int select_RESERVE_by_status(int nStatus, RESERVE* pst);
    int select_RESERVE_by_name(const char* szName, int nType, RESERVE* pst);
    int select_RESERVE_type_kol_count(int& nCount);
    int select_RESERVE_old_no_scanoption_no(int& nNo, int& nScanOptionNo);
    int select_RESERVE_max_no(int& nNo);
    int select_RESERVE_list_by_manager(std::vector<st_RESERVE>& vecOut);
    int insert_RESERVE(const RESERVE* pst);
    int update_RESERVE(const RESERVE* pst);
    int update_RESERVE_cure_time(int nNo, const char* szTime);
    int update_RESERVE_status(int nNo, int nStatus);
    int update_RESERVE_set_status_zero();
    int delete_RESERVE_no(int nNo);
    int delete_RESERVE_type(int nType);
    int select_DIR_reserve_no(int nReserveNo, const DirSink& fnAdd);
    int update_DIR_reserve_no(int nReserveNo, const char* szPath);
    int insert_DIR_reserve_no(int nReserveNo, const char* szPath);

    // ---- Update settings ----
    int select_VUPDATE_EX_engine_type(int& nOut);
    int select_VUPDATE_how2update(int& nOut);
    int select_VUPDATE_dir_path(char* szOut, int nSize);
    int select_VUPDATE_url_id_pw(char* szUrl, char* szId, char* szPw, int nSize);
    int select_VUPDATE_adv_patch(int& nOut);
    int select_VUPDATE_auto_check(int& nOut);
    int select_VUPDATE_reserve_check(int& nOut);
    int select_VUPDATE_reserve_info(bool& bCheck, int& nCycle, char* szViewTime, int nSize);
    int update_VUPDATE_reserve_cure_time(const char* szTime);
    int select_VUPDATE_resserve_vupdate_available(int& nCycle, char* szViewTime, int nSize);
    int select_VUPDATE_auto_term(int& nOut);
    int select_VUPDATE_autoupdate_available(int nHours, int& nOut);
    int update_VUPDATE_auto_cure_time_ToCurrentTime(bool bOnlyIfEmpty);
    int update_VUPDATE(const VUPDATE* pst);
    int update_VUPDATE(int nAutoCheck, int nAutoTerm, int nHow2Update, const std::string& strUserUrl);
    int update_VUPDATE(int nAutoCheck, int nAutoTerm, int nHow2Update);

    // ---- Console index and real-time row ----
    int select_KOL_INFO_virus_log_index(int64_t& nOut);
    int update_KOL_INFO_virus_log_index(int64_t nValue);
    int select_REALTIME(REALTIME_CONFIG* pst);
    int update_REALTIME(const REALTIME_CONFIG* pst);
    int update_REALTIME_ON(int nValue);

    // ---- Name/value tables ----
    int select_NAME_VALUE_Int(const char* szTable, const char* szName, int& nOut);
    int select_NAME_VALUE_String(const char* szTable, const char* szName, char* szOut, int nSize);
    int replace_NAME_VALUE_Int(const char* szTable, const char* szName, int nValue);
    int replace_NAME_VALUE_String(const char* szTable, const char* szName, const char* szValue);
    int update_NAME_VALUE_String(const char* szTable, const char* szName, const char* szValue);
    int replace_INFO_EX(const char* szName, int nValue);
    int select_RUX_INFO_event_log2_code_index(int64_t& nOut);
    int update_RUX_INFO_event_log2_code_index(int64_t nValue);
    int select_RUX_INFO(const char* szName, char* szOut, int nSize);
    int replace_RUX_INFO(const char* szName, const char* szValue);
    int update_RUX_INFO(const stRuxSetHwInfoReq* pst);
    int select_SYSTEMINFO(const char* szName, char* szOut, int nSize);
    int replace_SYSTEMINFO(const char* szName, const char* szValue);
    int select_SYSTEMINFO_all(std::map<std::string, std::string>& mapOut);
    int replace_SYSTEMINFO_multi(const std::map<std::string, std::string>& mapValues);
    int select_KEYINFO(const char* szName, char* szOut, int nSize);
    int replace_KEYINFO(const char* szName, const char* szValue);
    int select_SCAN_OPTION_ADV(const char* szName, char* szOut, int nSize);
    int replace_SCAN_OPTION_ADV(const char* szName, const char* szValue);
    int select_SCAN_OPTION_ADV_all(std::map<std::string, std::string>& mapOut);
    int replace_SCAN_OPTION_ADV_all(const std::map<std::string, std::string>& mapValues);

    // ---- Resume rows ----
    int replace_RESUME_SCAN(const RESUME_SCAN* pst);
    int select_RESUME_SCAN(int nScanType, int nReserveNo, RESUME_SCAN* pst);

private:
    // The common steps of the whole-table name/value writers.
    int ReplaceNameValueMulti(const char* szSql, const std::map<std::string, std::string>& mapValues,
                              const char* szInvalidText, const char* szSignature);
    int SelectNameValueAll(const char* szSql, std::map<std::string, std::string>& mapOut, bool bCheckFinalize,
                           const char* szSignature);
    // Runs a range read bound with (nAfter, nLast, nLimit), handing each row
    // to fnRow; lines carry szSignature.
    int SelectLogRange(const char* szSql, int64_t nAfter, int64_t nLast, int nLimit,
                       const std::function<void(sqlite3_stmt*)>& fnRow, const char* szSignature);
    // Reads the first row of a reserve query with one optional bound int.
    int SelectReserveRow(const char* szSql, const char* szFormat, const DbArgs& args, RESERVE* pst);
    // The four statements of a schedule cascade delete in one transaction.
    int DeleteReserveCascade(const char* const* pszSql, int nValue);
    // Makes sure the database file exists with mode 0600 before SQLite opens it.
    void PrepareDbFile();

    std::string m_strPath;
    const CCharsetConverter* m_pConverter = nullptr;
    std::mutex m_mutex;  // guards m_connections and m_kept only
    std::vector<std::pair<std::thread::id, sqlite3*>> m_connections;
    // KeptStatement's statements by connection and SQL text's address; each is
    // used only by its connection's thread, and finalized before its
    // connection is closed.
    std::map<std::pair<sqlite3*, const char*>, sqlite3_stmt*> m_kept;
    std::mutex m_handedOverMutex;  // guards m_nHandedOverNo
    int64_t m_nHandedOverNo = -1;  // the last number given; -1 until read from the table
};
