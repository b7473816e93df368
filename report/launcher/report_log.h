#pragma once
// The launcher's console output and its own log file.

#include <string>

#include "common/unique_fd.h"

namespace report {

// printf to standard output, flushed at once so that the output of the
// commands the launcher runs comes after it.
void Print(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

// The tool log: " [%Y-%m-%d %H:%M:%S] : text" lines, appended and written at
// once. It is opened on first use, and only once its folder was found safe
// (SetPath): it lies in a folder of world-writable /tmp. When it cannot be
// opened that is printed once and later lines are dropped.
class CReportLog {
public:
    void SetPath(std::string strPath) { m_strPath = std::move(strPath); }
    void Write(const char* szFormat, ...) __attribute__((format(printf, 2, 3)));

private:
    std::string m_strPath;
    q8::UniqueFd m_fd;
    bool m_bTried = false;
};

}  // namespace report
