/*
 * Maps the daemon core's CCommonConfig results to launcher codes and builds the daemon
 * configuration edits on top of them. SetDaemonConfValue loads the whole file, replaces one
 * existing line and saves the file back. The log level functions read and write LogLevel through
 * these functions and check the 0 to 8 range on both the read and the write.
 */
#include "report/launcher/conf_lines.h"

#include <string_view>

#include "daemon/core/conf_file.h"
#include "report/launcher/launcher_codes.h"

namespace report {

int CConfLines::Load(const char* szPath) {
    if (szPath == nullptr) return RPT_ERR_ARGUMENT;
    return m_lines.LoadConf(szPath) == CCONF_OK ? RPT_OK : RPT_ERR_FILE;
}

int CConfLines::Save(const char* szPath) {
    if (szPath == nullptr) return RPT_ERR_ARGUMENT;
    return m_lines.SaveConf(szPath) == CCONF_OK ? RPT_OK : RPT_ERR_FILE;
}

void CConfLines::Clear() { (void)m_lines.UnLoadConf(); }

int CConfLines::GetValue(const char* szKey, char* szOut, size_t nSize) {
    // The core takes the size as unsigned, so a size beyond 32 bits is refused rather than cut.
    if (szKey == nullptr || szOut == nullptr || nSize == 0 || nSize > 0xFFFFFFFFu) return RPT_ERR_ARGUMENT;
    const int rc = m_lines.GetValue(szKey, szOut, static_cast<unsigned>(nSize));
    if (rc == CCONF_ERR_KEY_NOT_PRESENT) return RPT_ERR_KEY_NOT_FOUND;
    // Any other failure from the core is reported as a bad argument.
    return rc == CCONF_OK ? RPT_OK : RPT_ERR_ARGUMENT;
}

int CConfLines::SetValue(const char* szKey, const char* szValue) {
    if (szKey == nullptr || szValue == nullptr) return RPT_ERR_ARGUMENT;
    std::string_view value(szValue);
    // The value has to end with its line end, and that line end is stripped, so "8\n" is stored as
    // 8.
    if (value.empty() || value.back() != '\n') return RPT_ERR_NO_NEWLINE;
    value.remove_suffix(1);
    std::string strOld;
    // Checking first makes a missing key give RPT_ERR_KEY_NOT_SET, so the core's setter is only
    // used to replace a line and never to add one.
    if (m_lines.GetValue(szKey, strOld) == CCONF_ERR_KEY_NOT_PRESENT) return RPT_ERR_KEY_NOT_SET;
    // The daemon core's setter refuses a key with '=' and a value that would
    // make a second line.
    return m_lines.SetValue(szKey, std::string(value).c_str()) == CCONF_OK ? RPT_OK : RPT_ERR_ARGUMENT;
}

std::string DaemonConfPath(const std::string& strInstallDir) { return strInstallDir + "/conf/q8mdd.conf"; }

int SetDaemonConfValue(const std::string& strInstallDir, const char* szKey, const char* szValue) {
    // The argument checks come before the file is read, so a bad call does not touch the file.
    if (szKey == nullptr || szValue == nullptr || szKey[0] == '\0' || szValue[0] == '\0') return RPT_ERR_ARGUMENT;
    if (std::string_view(szValue).back() != '\n') return RPT_ERR_NO_NEWLINE;
    const std::string strConf = DaemonConfPath(strInstallDir);
    CConfLines lines;
    if (lines.Load(strConf.c_str()) != RPT_OK) return RPT_ERR_LOAD;
    const int rc = lines.SetValue(szKey, szValue);
    if (rc != RPT_OK) return rc;
    // The file is saved only when the edit succeeded.
    return lines.Save(strConf.c_str()) == RPT_OK ? RPT_OK : RPT_ERR_SAVE;
}

int GetDaemonLogLevel(const std::string& strInstallDir, int& nLevel) {
    const std::string strConf = DaemonConfPath(strInstallDir);
    CConfLines lines;
    if (lines.Load(strConf.c_str()) != RPT_OK) return RPT_ERR_LOAD;
    char szValue[256];
    if (lines.GetValue("LogLevel", szValue, sizeof(szValue)) != RPT_OK) return RPT_ERR_KEY_NOT_FOUND;
    int n = 0;
    // Text that is not a number from 0 to 8 fails with RPT_ERR_LOGLEVEL_RANGE, and nLevel is left
    // unchanged.
    if (!ConfParseInt(szValue, 0, 8, n)) return RPT_ERR_LOGLEVEL_RANGE;
    nLevel = n;
    return RPT_OK;
}

int SetDaemonLogLevel(const std::string& strInstallDir, int nLevel) {
    if (nLevel < 0 || nLevel > 8) return RPT_ERR_ARGUMENT;
    // Level 5 is written as 5 followed by a line end, which SetDaemonConfValue requires.
    const std::string strValue = std::to_string(nLevel) + "\n";
    return SetDaemonConfValue(strInstallDir, "LogLevel", strValue.c_str());
}

}  // namespace report
