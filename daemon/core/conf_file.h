#pragma once
// Line rules and whole-file access shared by the key=value readers and
// writers (CConfig, CCommonConfig, and the agent daemon and scanner readers).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Configuration files are small; anything larger is refused rather than read
// into memory.
constexpr size_t CONF_FILE_MAX_SIZE = 4 * 1024 * 1024;

// Splits one line (with its line end, if any) at its first '='. False for a
// line that starts with '#', a blank or a line end, is empty, or has no '='.
// strRawValue is everything after the '=', line end included.
bool ConfSplitLine(std::string_view strLine, std::string_view& strKey, std::string_view& strRawValue);

// A value without its line end ("\n" or "\r\n").
std::string_view ConfStripLineEnd(std::string_view strValue);

// Cuts data into lines, each keeping its line end; a last line without one
// keeps all of its characters.
std::vector<std::string> ConfSplitLines(std::string_view data);

// Reads a whole regular file of at most CONF_FILE_MAX_SIZE bytes. Returns 0,
// or an errno value (EFBIG for a file that is too large).
int ConfReadFile(const char* szPath, std::string& data);

// Replaces the file's contents through a temporary file in the same folder and
// rename(), so a reader sees either the old or the new file, never a part.
// An existing file keeps its mode and owner; a new one gets nNewMode.
// Returns 0, or an errno value.
int ConfWriteFileAtomic(const char* szPath, std::string_view data, unsigned nNewMode);

// True when a value can be written as one line (no CR, LF or NUL).
bool ConfValueIsSafe(std::string_view strValue);

// The first line of strKey in the file, value without its line end. False
// when the file cannot be read or has no such line.
bool ConfReadKey(const char* szPath, std::string_view strKey, std::string& strValue);

// Reader types: yes/no gives 1 when the value starts with 'y' or 'Y', else -1;
// int takes the leading decimal number as atoi does (0 without digits),
// clamped to the int range.
int ConfYesNo(std::string_view strValue);
int ConfInt(std::string_view strValue);
// A whole value that is one decimal number (blanks around it allowed) within
// [nMin, nMax]. False, with nOut untouched, for anything else ("abc", "5x", "").
bool ConfParseInt(std::string_view strValue, int nMin, int nMax, int& nOut);

// Why an InstallPath value cannot be the install folder, below which every
// file of the suite lies: "" when it can; otherwise "is empty", "<value> is
// not an absolute path" (it would be taken from the working folder) or
// "<value> is not a directory" (nothing is installed there), the value with
// control characters escaped.
std::string ConfInstallPathProblem(std::string_view strPath);
