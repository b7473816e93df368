#pragma once
// CConfLines: a key=value text file held as its lines, edited and written back
// whole. Lines are kept as read, so an unedited file is written back byte for
// byte; saving goes through a temporary file and rename() (the daemon core's
// writer), so the daemon never reads a half-written configuration.

#include <cstddef>
#include <string>

#include "daemon/core/common_config.h"

namespace report {

class CConfLines {
public:
    // Appends the file's lines. 0, 1 for a null path, 3 when it cannot be read.
    int Load(const char* szPath);
    // Replaces the file with the lines. 0, 1 for a null path, 3 when it cannot be written.
    int Save(const char* szPath);
    void Clear();
    // The value of the first line "key=value" (comment and blank-led lines
    // skipped, at least one character behind the '='), without its line end,
    // cut to nSize - 1 characters. 0, 1 for a bad argument, 0x1002 without such a line.
    int GetValue(const char* szKey, char* szOut, size_t nSize);
    // Replaces the first such line with key, '=' and szValue, which must end
    // with its line end ("8\n"). 0; 1 for a bad argument or a value holding a
    // CR, NUL or a second line end; 10 without the line end; 0x1003 when no
    // line holds the key (nothing is appended).
    int SetValue(const char* szKey, const char* szValue);

private:
    CCommonConfig m_lines;
};

// The daemon configuration of an install folder.
std::string DaemonConfPath(const std::string& strInstallDir);

// Sets one key of the daemon configuration (value with its line end): 1 for an
// empty key or value, 10 without the line end, 0x1007 when the file cannot be
// loaded, 0x1003 when it has no such key, 0x1008 when it cannot be saved.
int SetDaemonConfValue(const std::string& strInstallDir, const char* szKey, const char* szValue);

// LogLevel of the daemon configuration as a number: 0x1007, 0x1002 when
// missing, 0x1004 outside 0 to 8.
int GetDaemonLogLevel(const std::string& strInstallDir, int& nLevel);
// Writes LogLevel as "%d\n": 1 for a level outside 0 to 8, else as SetDaemonConfValue.
int SetDaemonLogLevel(const std::string& strInstallDir, int nLevel);

}  // namespace report
