#pragma once
// Logging of q8fbmond: six loggers (the process, real-time scan and virus,
// decoy scan and virus, and what gave way in the outage backlog), each writing
// its own record file through the writer shared with the other daemons. The
// monitor passes level, source file and line; the "[Class::Method]" tag is
// part of each message text.
//
// One process-wide lock serialises every line, set-up and dump of all six
// loggers; a logger takes no other lock, so it is always the innermost.
//
// Until it is set up a logger has no folder: its lines go to standard error,
// so that a monitor that cannot find its install folder says why, and writes
// nothing where it was started (the working folder of a service is "/").

#include <atomic>
#include <cstdarg>
#include <string>
#include <string_view>

#include "daemon/core/log_file.h"

namespace fbmon {

constexpr size_t FB_LOG_MESSAGE_MAX = 1023;
// A line kept whole (a whole-line logger's, LogNamed's, LogWhole's) longer
// than this, before escaping, keeps its first and last halves around a mark
// saying how much was cut: room for several names of PATH_MAX bytes and a
// script's name from a command line, while no line can grow without end.
constexpr size_t FB_LOG_WHOLE_MAX = 65536;
constexpr const char* FB_LOG_DEFAULT_NAME = "q8filemond_self";
constexpr const char* FB_LOG_SCAN_NAME = "q8fbmond_rt_scan";
constexpr const char* FB_LOG_VIRUS_NAME = "q8fbmond_rt_virus";
constexpr const char* FB_LOG_DECOY_SCAN_NAME = "q8fbmond_ds_scan";
constexpr const char* FB_LOG_DECOY_VIRUS_NAME = "q8fbmond_ds_virus";
// The files and rows that gave way in the outage backlog, named whole. A file
// of their own, so that no other line, however many at whatever level,
// rotates them out of the log: each may be the only word of a detected file
// left on disk.
constexpr const char* FB_LOG_BACKLOG_NAME = "q8fbmond_backlog";

class CLogger {
public:
    // The process logger (log name: the program's name once main sets it up).
    static CLogger* GetInstance();
    static CLogger* GetScanLogger();
    static CLogger* GetVirusLogger();
    static CLogger* GetDecoyScanLogger();
    static CLogger* GetDecoyVirusLogger();
    static CLogger* GetBacklogLogger();

    // Level 8, no folder and "q8filemond_self" until SetLog, which opens the
    // file; lines go to standard error until then, so a logger never set up
    // creates nothing. A whole-line logger (bWholeLines: the decoy loggers,
    // whose lines name programs, scripts and decoys) keeps every line whole,
    // as LogNamed does; the others cut a message at FB_LOG_MESSAGE_MAX.
    explicit CLogger(bool bWholeLines = false);
    ~CLogger();
    CLogger(const CLogger&) = delete;
    CLogger& operator=(const CLogger&) = delete;

    void SetLog(const std::string& strDir, const std::string& strName, int nLevel, int nSizeMiB);
    void Log(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, ...)
        __attribute__((format(printf, 5, 6)));
    void VLog(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, va_list args)
        __attribute__((format(printf, 5, 0)));
    // One line of a message given whole (up to FB_LOG_WHOLE_MAX, past which
    // its middle is cut with a mark), where a cut would lose what the line is
    // for (a path of up to PATH_MAX bytes); escaped as every message is.
    // Other lines of a logger that is not whole-line keep the 1023-character
    // cap.
    void LogWhole(int nLevel, const char* szSrcFile, int nSrcLine, std::string_view strMessage);
    // A line that names a program, script or decoy, formatted whole: two
    // names that differ only past FB_LOG_MESSAGE_MAX never log alike.
    void LogNamed(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, ...)
        __attribute__((format(printf, 5, 6)));
    void Dump(int nLevel, const char* szSrcFile, int nSrcLine, const char* szTitle, const void* pData, int nLength);
    // The text to the system log at priority EMERG, facility LOCAL1.
    void SysLog(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));
    void Close();

    int GetLevel() const { return m_nLevel.load(std::memory_order_relaxed); }
    bool IsSetUp() const { return m_bSetUp; }
    // The file lines go to: directory + "/" + name + ".log".
    std::string FilePath() const;

    // Today's date: '-' gives "%Y-%m-%d", '_' "%Y_%m_%d", anything else "%Y%m%d";
    // "1970-01-01" when the local time cannot be made. Returns the length.
    static int GetDateText(char* szBuffer, size_t nSize, char cSeparator);

private:
    void VLogNamed(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, va_list args)
        __attribute__((format(printf, 5, 0)));
    // Under the lock.
    bool OpenLocked();
    // The line's head (time and level, at level 8 the source place), the
    // message as it is given and the line end, as one record.
    void WriteLocked(const std::string& strHead, const std::string& strMessage);

    const bool m_bWholeLines;
    std::atomic<int> m_nLevel{8};
    std::string m_strDir;
    std::string m_strName = FB_LOG_DEFAULT_NAME;
    bool m_bSetUp = false;  // SetLog has run (and opened the file)
    stLogFile m_file;
};

}  // namespace fbmon

// Logging macros of the monitor's call sites; the message carries its own tag.
#define FB_LOG(level, fmt, ...) \
    ::fbmon::CLogger::GetInstance()->Log((level), __FILE_NAME__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define FB_LOG_TO(logger, level, fmt, ...) \
    (logger)->Log((level), __FILE_NAME__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define FB_LOG_WHOLE(logger, level, text) (logger)->LogWhole((level), __FILE_NAME__, __LINE__, (text))
// A process-logger line that names a program, script or decoy (LogNamed).
#define FB_LOG_NAMED(level, fmt, ...) \
    ::fbmon::CLogger::GetInstance()->LogNamed((level), __FILE_NAME__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
