#pragma once
// CLog: the resident daemon's logger. Levelled lines and packet dumps go to
// four category files under InstallPath/log through the record-file writer;
// event rows go to the database table event_log2_code.
//
// Every line is written escaped (control characters and invalid UTF-8, as
// common/escape.h says): names from files and requests cannot forge a line.
//
// Call sites log through the macros at the end of this file, which pass the
// source file, line and the full function signature (from which the method
// tag is taken) and skip formatting when the level is off.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/log_mask.h"
#include "daemon/core/log_sink.h"

// Categories: the first argument of every log call.
enum : int {
    LOGCAT_DB = 1,       // "db.log": database access
    LOGCAT_EVENT = 2,    // "event.log": start-up, threads, handlers, scan job, update, queue pool
    LOGCAT_NETWORK = 3,  // "network.log": sockets and packet dumps
    LOGCAT_VIRUS = 4,    // "virus.log": detections, cleaning, quarantine
};

// Levels; a line is written when the configured level is at least its level.
enum : int {
    LOGLV_OFF = 0,
    LOGLV_ALERT = 1,
    LOGLV_FATAL = 2,
    LOGLV_ERROR = 3,
    LOGLV_WARNING = 4,
    LOGLV_NORMAL = 5,
    LOGLV_NOTICE = 6,
    LOGLV_INFORM = 7,
    LOGLV_DEBUG = 8,
};

constexpr int LOG_CATEGORY_COUNT = 4;
constexpr size_t LOG_MESSAGE_SIZE = 1024;  // a message is cut to 1023 characters
constexpr size_t LOG_TAG_SIZE = 64;        // "[Class::Method]" with its terminator
constexpr int LOG_EVENT_COUNT = 41;
constexpr int LOG_TRIM_ROWS = 100;         // rows removed per table and trimming run

// One row of the event table.
struct stLogEvent {
    int nLevel;
    const char* szType;
    const char* szCode;
};

// The database operations CLog needs; the database access provides them and is
// handed to CLog once it is connected (CLog::SetDatabase). Each runs on the
// calling thread's own connection and returns 0 or -1.
class ILogDatabase {
public:
    virtual ~ILogDatabase() = default;
    // insert_EVENT_LOG2_CODE; null args leaves the column NULL, null time
    // takes the database's local time.
    virtual int InsertEventLog(int nLevel, const char* szType, const char* szCode, const char* szArgs,
                               const char* szTime) = 0;
    // select_INFO_logsize: event_log_size and virus_log_size of info row 1.
    virtual int SelectLogSizes(int64_t& nEventLogSize, int64_t& nVirusLogSize) = 0;
    virtual int CountEventLogRows(int64_t& nRows) = 0;
    virtual int CountVirusLogRows(int64_t& nRows) = 0;
    // delete_EVENT_LOG2_CODE and its virus_log twin: the nRows oldest rows.
    virtual int DeleteOldestEventLogRows(int nRows) = 0;
    virtual int DeleteOldestVirusLogRows(int nRows) = 0;
    // update_SERVER_INFO_kol_use on row 1.
    virtual int UpdateKolUse(int nKolUse, const char* szTime) = 0;
};

class CLog : public ILogSink {
public:
    // Created on the first call from the configuration singleton (main creates
    // it before any thread starts); exactly once also under concurrent calls.
    static CLog* GetInstance();
    // main's clean-up; the next GetInstance creates a new logger.
    static void DeleteInstance();

    // Reads InstallPath, LogLevel, LogSize and the product type from the
    // configuration singleton; without one the logger writes nothing.
    CLog();
    // For programs and tests that have no configuration singleton.
    CLog(std::string_view strInstallPath, int nLevel, int nLogSize, int nProductType);
    ~CLog() override;
    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

    bool Enabled(int nLevel) const { return m_nLevel.load(std::memory_order_relaxed) >= nLevel; }
    int GetLevel() const { return m_nLevel.load(std::memory_order_relaxed); }
    const std::string& GetLogDir() const { return m_strLogDir; }

    void Write(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
               const char* szFormat, ...) __attribute__((format(printf, 7, 8)));
    void VWrite(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
                const char* szFormat, va_list args) override __attribute__((format(printf, 7, 0)));
    // Hex dump of a packet header or body; carries no method tag.
    void Dump(int nCategory, int nLevel, const char* szFile, int nLine, const char* szSignature,
              const char* szTitle, const void* pData, int nLength) override;

    // Level 0 and the files closed (before an update restarts the service).
    void Close();
    // After a Close: the level it found, the files opened again at the next
    // line (a hand-over to an update that did not happen).
    void Reopen();
    // What the category's file holds is written to disk: a line that must
    // outlive a power cut. False when it cannot be (no line written to it, or
    // the sync failed).
    bool Sync(int nCategory);

    // Event rows of the table; an index outside 0-40 writes nothing and is logged.
    int Event(int nIndex, const char* szTime, const std::vector<std::string>& vecArgs);
    int Event(int nIndex, const std::vector<std::string>& vecArgs);
    int DB(int nLevel, const char* szType, const char* szCode, const char* szArgs, const char* szTime);
    int TrimDBLogs();
    void UpdateKolUseTime();

    // The database is attached once it is connected; until then DB, TrimDBLogs
    // and UpdateKolUseTime find no database and do nothing.
    void SetDatabase(ILogDatabase* pDB) { m_pDB.store(pDB); }

    // "[Class::Method]" from a full signature: the name between the last blank
    // before the first '(' and that '('; "" when there is none.
    static std::string MethodTag(std::string_view strSignature);
    // The event row for an index and product type; false outside 0-40.
    static bool GetEvent(int nIndex, int nProductType, stLogEvent& stEvent);

private:
    void OpenFiles();
    void CloseFiles();
    void WriteCategory(int nCategory, int nLevel, const char* szFile, int nLine, const char* szText, bool bDump,
                       const void* pData, int nLength);

    std::atomic<int> m_nLevel{0};
    int m_nClosedLevel = LOGLV_OFF;  // the level Close found (under m_mutex)
    int m_nLogSize = 10;
    int m_nProductType = 0;
    std::string m_strLogDir;
    // Guards m_files and the files themselves; nothing logs while holding it.
    std::mutex m_mutex;
    stLogFile m_files[LOG_CATEGORY_COUNT];
    std::atomic<ILogDatabase*> m_pDB{nullptr};
};

// Logging macros for call sites of q8mdd. Arguments are evaluated only when the
// level is on.
#define Q8_LOG(cat, lvl, fmt, ...)                                                                          \
    do {                                                                                                    \
        CLog* q8LogInstance_ = CLog::GetInstance();                                                         \
        if (q8LogInstance_->Enabled(lvl))                                                                   \
            q8LogInstance_->Write((cat), (lvl), __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__,              \
                                  fmt __VA_OPT__(, ) __VA_ARGS__);                                          \
    } while (0)

#define Q8_DUMP(cat, lvl, title, data, len)                                                                 \
    do {                                                                                                    \
        CLog* q8LogInstance_ = CLog::GetInstance();                                                         \
        if (q8LogInstance_->Enabled(lvl))                                                                   \
            q8LogInstance_->Dump((cat), (lvl), __FILE_NAME__, __LINE__, __PRETTY_FUNCTION__, (title), (data), \
                                 (len));                                                                    \
    } while (0)

// For work done on behalf of another function (a signal handler's work runs on
// the signal thread): the line carries that function's signature and tag.
#define Q8_LOG_AS(signature, cat, lvl, fmt, ...)                                                           \
    do {                                                                                                    \
        CLog* q8LogInstance_ = CLog::GetInstance();                                                         \
        if (q8LogInstance_->Enabled(lvl))                                                                   \
            q8LogInstance_->Write((cat), (lvl), __FILE_NAME__, __LINE__, (signature),                      \
                                  fmt __VA_OPT__(, ) __VA_ARGS__);                                          \
    } while (0)

// Shorthands for the event log, the most used category.
#define Q8_LOG_EVENT(lvl, fmt, ...) Q8_LOG(LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)
