/*
 * Holds one process-wide logger, made on first GetInstance and freed by Release. Open sets the
 * level, the log directory under the install path and the file record before any write. Write
 * hands its arguments to VWrite, which drops messages above the level, formats them into a bounded
 * line and writes it under the mutex. Close sets the level to 0, so later messages above 0 are
 * dropped.
 */
#include "agentd/agent_log.h"

#include <cstdio>

namespace agent {

namespace {
CLog* g_pLog = nullptr;
}

CLog* CLog::GetInstance() {
    if (g_pLog == nullptr) g_pLog = new CLog();
    return g_pLog;
}

void CLog::Release() {
    delete g_pLog;
    g_pLog = nullptr;
}

void CLog::Open(const std::string& strInstallPath, int nLevel, int nSizeMiB) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLevel = nLevel;
    m_strDir = strInstallPath + "/log";
    m_file = stLogFile{};
    m_file.nMode = LOG_MODE_ENCODED;
    m_file.nSizeLimit = nSizeMiB;
    m_file.strName = LOG_NAME;
    if (!log_open_file(m_strDir.c_str(), &m_file)) {
        std::printf("[INFO] [ERROR] Fail to write log header : %s\n", LOG_NAME);
    }
}

void CLog::Write(int nLevel, const char* szFile, int nLine, const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    VWrite(0, nLevel, szFile, nLine, nullptr, szFormat, args);
    va_end(args);
}

void CLog::VWrite(int /*nCategory*/, int nLevel, const char* szFile, int nLine,
                  const char* /*szSignature*/, const char* szFormat, va_list args) {
    if (m_nLevel < nLevel) return;
    char szText[LINE_SIZE + 1];
    int n = std::vsnprintf(szText, LINE_SIZE, szFormat, args);
    if (n < 0) return;
    // vsnprintf keeps at most 1023 characters and len is clamped to match: n of 2000 gives len
    // 1023, the newline at index 1023 and the NUL at 1024, within the 1025-byte buffer.
    size_t len = static_cast<size_t>(n) < LINE_SIZE - 1 ? static_cast<size_t>(n) : LINE_SIZE - 1;
    szText[len] = '\n';
    szText[len + 1] = '\0';
    std::lock_guard<std::mutex> lock(m_mutex);
    log_write_line(m_nLevel, nLevel, szFile, nLine, szText, m_strDir.c_str(), &m_file);
}

void CLog::Dump(int /*nCategory*/, int nLevel, const char* szFile, int nLine,
                const char* /*szSignature*/, const char* szTitle, const void* pData, int nLength) {
    if (m_nLevel < nLevel) return;
    std::lock_guard<std::mutex> lock(m_mutex);
    log_write_dump(m_nLevel, nLevel, szFile, nLine, szTitle,
                   static_cast<const unsigned char*>(pData), nLength, m_strDir.c_str(), &m_file);
}

void CLog::Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLevel = 0;
    log_close_file(&m_file);
}

}  // namespace agent
