#include "filemon/logger.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "common/escape.h"

namespace fbmon {
namespace {

std::mutex& LogLock() {
    static std::mutex mutex;
    return mutex;
}

// The system log is opened by the first logger and closed by each destructor.
std::once_flag g_syslogOnce;

constexpr int kLevelMax = 8;

// A log folder that is a link is refused: lines written as root must not land
// wherever somebody pointed it.
bool IsUsableFolder(const std::string& strDir) {
    struct stat st {};
    if (lstat(strDir.c_str(), &st) != 0) return errno == ENOENT;
    return S_ISDIR(st.st_mode);
}

// "[time][LEVEL]" and, when the logger's level is 8 and the place is known,
// "[file-line] "; otherwise one space.
std::string LineHead(int nConfLevel, int nLevel, const char* szSrcFile, int nSrcLine) {
    std::string strHead = "[" + log_time_text() + "][" + log_level_name(nLevel) + "]";
    if (szSrcFile != nullptr && nSrcLine != 0 && nConfLevel == kLevelMax)
        strHead += "[" + std::string(szSrcFile) + "-" + std::to_string(nSrcLine) + "] ";
    else
        strHead += " ";
    return strHead;
}

}  // namespace

CLogger* CLogger::GetInstance() {
    static CLogger logger;
    return &logger;
}
CLogger* CLogger::GetScanLogger() {
    static CLogger logger;
    return &logger;
}
CLogger* CLogger::GetVirusLogger() {
    static CLogger logger;
    return &logger;
}
// The decoy loggers' lines name the writer's program and script and the
// decoy, by paths up to PATH_MAX bytes and more: they are kept whole.
CLogger* CLogger::GetDecoyScanLogger() {
    static CLogger logger(true);
    return &logger;
}
CLogger* CLogger::GetDecoyVirusLogger() {
    static CLogger logger(true);
    return &logger;
}
CLogger* CLogger::GetBacklogLogger() {
    static CLogger logger;
    return &logger;
}

CLogger::CLogger(bool bWholeLines) : m_bWholeLines(bWholeLines) {
    m_file.nSizeLimit = 10;
    std::call_once(g_syslogOnce, [] {
        openlog("q8filemond", LOG_PID | LOG_CONS | LOG_NDELAY, LOG_LOCAL1);
        (void)setlogmask(LOG_UPTO(LOG_NOTICE));
    });
}

CLogger::~CLogger() {
    {
        std::lock_guard<std::mutex> lock(LogLock());
        log_close_file(&m_file);
        m_bSetUp = false;
    }
    closelog();
}

std::string CLogger::FilePath() const { return m_strDir + "/" + m_strName + ".log"; }

bool CLogger::OpenLocked() {
    log_close_file(&m_file);
    m_file.fd = -1;
    m_file.nMode = 0;
    m_file.strName = m_strName + ".log";
    if (!IsUsableFolder(m_strDir)) return false;
    // Only this logger's own file gets its mode; other files in the folder are
    // left as they are.
    return log_open_file(m_strDir.c_str(), &m_file, false);
}

void CLogger::SetLog(const std::string& strDir, const std::string& strName, int nLevel, int nSizeMiB) {
    std::lock_guard<std::mutex> lock(LogLock());
    log_close_file(&m_file);
    m_strDir = strDir;
    m_strName = strName;
    m_nLevel.store(nLevel, std::memory_order_relaxed);
    m_file.nSizeLimit = nSizeMiB;
    (void)OpenLocked();  // a file that cannot be opened only loses the lines
    m_bSetUp = true;
}

void CLogger::Log(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    VLog(nLevel, szSrcFile, nSrcLine, szFormat, args);
    va_end(args);
}

void CLogger::VLog(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, va_list args) {
    if (nLevel < 0 || nLevel > kLevelMax || GetLevel() < nLevel || szFormat == nullptr) return;
    if (m_bWholeLines) {
        VLogNamed(nLevel, szSrcFile, nSrcLine, szFormat, args);
        return;
    }
    // A formatted message is cut to 1023 characters.
    char szMessage[FB_LOG_MESSAGE_MAX + 1] = {};
    (void)std::vsnprintf(szMessage, sizeof szMessage, szFormat, args);
    LogWhole(nLevel, szSrcFile, nSrcLine, szMessage);
}

void CLogger::LogNamed(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    VLogNamed(nLevel, szSrcFile, nSrcLine, szFormat, args);
    va_end(args);
}

void CLogger::VLogNamed(int nLevel, const char* szSrcFile, int nSrcLine, const char* szFormat, va_list args) {
    if (nLevel < 0 || nLevel > kLevelMax || GetLevel() < nLevel || szFormat == nullptr) return;
    try {
        va_list copy;
        va_copy(copy, args);
        const int nLength = std::vsnprintf(nullptr, 0, szFormat, copy);
        va_end(copy);
        if (nLength < 0) return;  // a format the C library refuses writes nothing
        std::string strMessage(static_cast<size_t>(nLength) + 1, '\0');
        (void)std::vsnprintf(strMessage.data(), strMessage.size(), szFormat, args);
        strMessage.pop_back();
        LogWhole(nLevel, szSrcFile, nSrcLine, strMessage);
    } catch (const std::bad_alloc&) {
        // The line is lost; logging never fails its caller.
    }
}

// One record is one line: the names of files and programs in a message may
// hold line breaks, terminal escapes or bytes that are not UTF-8, and are
// written escaped (here only, so call sites pass names as they are). A line
// break that ends a message is the record's own.
void CLogger::LogWhole(int nLevel, const char* szSrcFile, int nSrcLine, std::string_view strMessage) {
    if (nLevel < 0 || nLevel > kLevelMax || GetLevel() < nLevel) return;
    try {
        std::string strText;
        if (strMessage.size() > FB_LOG_WHOLE_MAX) {
            // The head says what the line is, the tail tells names with a
            // common start apart; the mark says that, and how much, is gone.
            const size_t nHalf = FB_LOG_WHOLE_MAX / 2;
            strText.assign(strMessage.substr(0, nHalf));
            strText += " [..." + std::to_string(strMessage.size() - 2 * nHalf) + " bytes cut...] ";
            strText += strMessage.substr(strMessage.size() - nHalf);
        } else {
            strText.assign(strMessage);
        }
        while (!strText.empty() && strText.back() == '\n') strText.pop_back();
        q8::EscapeNameInPlace(strText);
        std::lock_guard<std::mutex> lock(LogLock());
        if (!m_bSetUp) {
            (void)std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, strText.c_str());
            return;
        }
        WriteLocked(LineHead(GetLevel(), nLevel, szSrcFile, nSrcLine), strText);
    } catch (const std::bad_alloc&) {
        // The line is lost; logging never fails its caller.
    }
}

void CLogger::WriteLocked(const std::string& strHead, const std::string& strMessage) {
    if (!IsUsableFolder(m_strDir)) return;
    // Escaped, the message holds no NUL: the text ends where the line does.
    const std::string strLine = strHead + strMessage + "\n";
    log_write_raw(strLine.c_str(), m_strDir.c_str(), &m_file);
}

void CLogger::Dump(int nLevel, const char* szSrcFile, int nSrcLine, const char* szTitle, const void* pData,
                   int nLength) {
    if (GetLevel() < nLevel) return;
    std::lock_guard<std::mutex> lock(LogLock());
    if (!m_bSetUp) return;  // a dump has no place on standard error
    if (!IsUsableFolder(m_strDir)) return;
    log_write_dump(GetLevel(), nLevel, szSrcFile, nSrcLine, szTitle, static_cast<const unsigned char*>(pData),
                   nLength, m_strDir.c_str(), &m_file);
}

void CLogger::SysLog(const char* szFormat, ...) {
    char szText[FB_LOG_MESSAGE_MAX + 1] = {};
    va_list args;
    va_start(args, szFormat);
    (void)std::vsnprintf(szText, sizeof szText, szFormat, args);
    va_end(args);
    syslog(LOG_LOCAL1 | LOG_EMERG, "%s", q8::EscapeName(szText).c_str());
}

void CLogger::Close() {
    std::lock_guard<std::mutex> lock(LogLock());
    log_close_file(&m_file);
}

int CLogger::GetDateText(char* szBuffer, size_t nSize, char cSeparator) {
    if (szBuffer == nullptr || nSize == 0) return 0;
    const char* szFormat = cSeparator == '-' ? "%Y-%m-%d" : cSeparator == '_' ? "%Y_%m_%d" : "%Y%m%d";
    const time_t now = time(nullptr);
    struct tm tmNow {};
    size_t n = 0;
    if (now != static_cast<time_t>(-1) && localtime_r(&now, &tmNow) != nullptr)
        n = strftime(szBuffer, nSize, szFormat, &tmNow);
    if (n == 0) n = static_cast<size_t>(std::snprintf(szBuffer, nSize, "1970-01-01"));
    return static_cast<int>(std::min(n, nSize - 1));
}

}  // namespace fbmon
