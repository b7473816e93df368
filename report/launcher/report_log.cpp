#include "report/launcher/report_log.h"

#include <fcntl.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "common/escape.h"
#include "common/io.h"

namespace report {

void Print(const char* szFormat, ...) {
    va_list ap;
    va_start(ap, szFormat);
    (void)std::vfprintf(stdout, szFormat, ap);
    va_end(ap);
    (void)std::fflush(stdout);
}

void CReportLog::Write(const char* szFormat, ...) {
    if (m_strPath.empty()) return;
    if (!m_bTried) {
        m_bTried = true;
        m_fd.reset(open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m_fd) Print(" Log file is not opened. (%s)\n", q8::EscapeName(m_strPath).c_str());
    }
    if (!m_fd) return;

    char szText[4096];
    va_list ap;
    va_start(ap, szFormat);
    (void)std::vsnprintf(szText, sizeof(szText), szFormat, ap);
    va_end(ap);

    char szTime[32] = "";
    const time_t now = time(nullptr);
    struct tm tmNow {};
    if (localtime_r(&now, &tmNow) != nullptr) {
        (void)strftime(szTime, sizeof(szTime), "%Y-%m-%d %H:%M:%S", &tmNow);
    }
    // Paths in the texts come from the machine: a line break in one must not
    // forge a log line.
    const std::string strLine = std::string(" [") + szTime + "] : " + q8::EscapeName(szText) + "\n";
    (void)q8::WriteAll(m_fd.get(), strLine.data(), strLine.size());  // a lost log line stops nothing
}

}  // namespace report
