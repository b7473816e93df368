#include "daemon/core/config.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "daemon/core/common_config.h"
#include "daemon/core/conf_file.h"
#include "daemon/core/log.h"

namespace {

std::mutex g_instanceMutex;
CConfig* g_pInstance = nullptr;

constexpr unsigned CONF_NEW_FILE_MODE = 0640;

// The first line of a key in already read file data; the reader's rules.
bool FindKey(std::string_view data, std::string_view key, std::string& value) {
    size_t pos = 0;
    while (pos < data.size()) {
        const size_t nl = data.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        std::string_view k, raw;
        if (ConfSplitLine(data.substr(pos, end - pos), k, raw) && k == key) {
            value.assign(ConfStripLineEnd(raw));
            return true;
        }
        pos = end;
    }
    return false;
}

// The -f path made absolute while the working folder is still the caller's:
// writers use it after the daemon has moved to "/".
std::string AbsolutePath(const std::string& path) {
    if (path.empty()) {
        return path;
    }
    char resolved[PATH_MAX];
    if (realpath(path.c_str(), resolved) != nullptr) {
        return resolved;
    }
    if (path.front() == '/') {
        return path;
    }
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof(cwd)) == nullptr) {
        return path;
    }
    return std::string(cwd) + "/" + path;
}

// Bounds of the numeric settings.
constexpr int LOG_LEVEL_MIN = 0;  // off
constexpr int LOG_LEVEL_MAX = 8;  // debug
constexpr int PORT_MAX = 65535;
constexpr int SOCKET_IDLE_TIMEOUT_MAX_SEC = 86400;
constexpr size_t SHOWN_VALUE_MAX = 64;

// A value from the file as it may be shown in one message line: control
// characters escaped, long values cut.
std::string Printable(std::string_view value) {
    std::string out;
    for (unsigned char c : value.substr(0, SHOWN_VALUE_MAX)) {
        if (c < 0x20 || c == 0x7f) {
            char esc[8];
            std::snprintf(esc, sizeof(esc), "\\x%02x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (value.size() > SHOWN_VALUE_MAX) out += "...";
    return out;
}

}  // namespace

CConfig* CConfig::GetInstance(const char* szConfPath, const char* szInstallConfPath) {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    if (g_pInstance == nullptr && szConfPath != nullptr) {
        g_pInstance = new CConfig(szConfPath, szInstallConfPath);
    }
    return g_pInstance;
}

void CConfig::DeleteInstance() {
    std::lock_guard<std::mutex> lock(g_instanceMutex);
    delete g_pInstance;
    g_pInstance = nullptr;
}

CConfig::CConfig(const char* szConfPath, const char* szInstallConfPath)
    : m_strConfPath(szConfPath != nullptr ? szConfPath : ""),
      m_strConfFullPath(AbsolutePath(m_strConfPath)),
      m_strInstallConfPath(szInstallConfPath != nullptr ? szInstallConfPath : INSTALL_CONF_PATH) {
    Load();
}

int CConfig::ProductTypeOf(std::string_view strProductName) {
    if (strProductName.starts_with(PRODUCT_ID_MERIDEL)) {
        return PRODUCT_TYPE_MERIDEL;
    }
    if (strProductName.starts_with(PRODUCT_ID_ONDREL)) {
        return PRODUCT_TYPE_ONDREL;
    }
    return PRODUCT_TYPE_UNSET;
}

// Nothing is logged here: the logger is made from this object afterwards.
void CConfig::Load() {
    std::string conf, install;
    // A missing or unreadable file leaves every member at its default; for the
    // -f file that is also a fatal error that main reports.
    const int nConfError = ConfReadFile(m_strConfFullPath.c_str(), conf);
    if (nConfError != 0) {
        struct stat st {};
        const bool bDir = ::stat(m_strConfFullPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        m_strFatalError = "cannot read configuration file " + m_strConfPath + ": " +
                          (bDir ? "it is a directory"
                                : nConfError == EINVAL ? "not a regular file" : std::strerror(nConfError));
    }
    (void)ConfReadFile(m_strInstallConfPath.c_str(), install);

    std::string v;
    auto text = [&](const std::string& data, const char* key, std::string& member) {
        if (FindKey(data, key, v)) {
            member = v;
        }
    };
    // A number that does not parse, or lies outside what the setting can take,
    // keeps the default rather than becoming 0 or a negative size.
    auto number = [&](const char* key, int& member, int nMin, int nMax) {
        if (FindKey(conf, key, v) && !ConfParseInt(v, nMin, nMax, member)) {
            m_warnings.push_back(std::string("configuration ") + key + "=" + Printable(v) + " is not a number in " +
                                 std::to_string(nMin) + "~" + std::to_string(nMax) + " : the default " +
                                 std::to_string(member) + " is used");
        }
    };
    auto yesNo = [&](const char* key, int& member) {
        if (FindKey(conf, key, v)) {
            member = ConfYesNo(v);
        }
    };

    text(conf, "ProductName", m_strProductName);
    const bool bHasInstallPath = FindKey(conf, "InstallPath", v);
    text(conf, "InstallPath", m_strInstallPath);
    text(conf, "InstallDate", m_strInstallDate);
    number("LogLevel", m_nLogLevel, LOG_LEVEL_MIN, LOG_LEVEL_MAX);
    number("LogSize", m_nLogSize, 1, INT_MAX);
    text(conf, "UpdateOS", m_strUpdateOS);
    number("UpdateAccess", m_nUpdateAccess, 0, INT_MAX);
    number("UpdateNation", m_nUpdateNation, 0, INT_MAX);
    yesNo("UpdateProxyON", m_nUpdateProxyON);
    text(conf, "UpdateProxyServer", m_strUpdateProxyServer);
    number("UpdateProxyPort", m_nUpdateProxyPort, 0, PORT_MAX);
    text(conf, "ServerIP", m_strServerIP);
    text(conf, "ServerName", m_strServerName);
    text(conf, "Version", m_strVersion);
    text(conf, "Build", m_strBuild);
    yesNo("KolUse", m_nKolUse);
    text(install, "UserName", m_strUserName);
    text(install, "Company", m_strCompany);
    text(install, "Language", m_strLanguage);
    text(conf, "DistribID", m_strDistribID);
    const bool bHasEula = FindKey(conf, "EULA", v);
    if (bHasEula) {
        m_nEula = ConfYesNo(v);
    }
    yesNo("SelfUpdateSkipON", m_nSelfUpdateSkipON);
    number("SocketIdleTimeout", m_nSocketIdleTimeout, 1, SOCKET_IDLE_TIMEOUT_MAX_SEC);

    m_strDovrinPath = m_strInstallPath + "/dovrin";

    // A file that could not be read is not created by the EULA line.
    const bool bReadable = m_strFatalError.empty();
    if (bReadable) {
        CheckInstallPath(bHasInstallPath);
    }
    if (!bHasEula && bReadable) {
        (void)SetEula(m_nEula != 0);  // a failure leaves the file as it was; the member keeps its value
    }
    m_nProductType = ProductTypeOf(m_strProductName);
}

void CConfig::CheckInstallPath(bool bHasInstallPath) {
    // Every file of the daemon (database, logs, quarantine) lies below this
    // folder: an empty or relative one would put them at the file-system root.
    const std::string prefix = m_strConfPath + ": InstallPath";
    if (!bHasInstallPath) {
        m_strFatalError = prefix + " is missing";
        return;
    }
    const std::string strProblem = ConfInstallPathProblem(m_strInstallPath);
    if (!strProblem.empty()) m_strFatalError = prefix + " " + strProblem;
}

unsigned char CConfig::SetEula(bool bAgree) {
    try {
        const char* szPath = m_strConfFullPath.c_str();
        std::string data;
        const int err = ConfReadFile(szPath, data);
        if (err != 0 && err != ENOENT) {
            return 0;
        }
        // Every line of the EULA key goes; all other bytes stay as they are.
        std::string out;
        for (const std::string& line : ConfSplitLines(data)) {
            std::string_view key, raw;
            if (ConfSplitLine(line, key, raw) && key == "EULA") {
                continue;
            }
            out += line;
        }
        // A last line without its line end would otherwise run into the new line.
        if (!out.empty() && out.back() != '\n') {
            out += '\n';
        }
        out += bAgree ? "EULA=Yes\n" : "EULA=No\n";
        if (ConfWriteFileAtomic(szPath, out, CONF_NEW_FILE_MODE) != 0) {
            return 0;
        }
        std::string value;
        if (!ConfReadKey(szPath, "EULA", value)) {
            return 0;
        }
        m_nEula = ConfYesNo(value);
        return m_nEula == (bAgree ? 1 : -1) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

int CConfig::SetProxyUse(int nUse, const char* szServer, int nPort) {
    try {
        const char* szSrv = szServer != nullptr ? szServer : "";
        const char* szOn = "no";
        if (nUse == 1) {
            const size_t len = std::strlen(szSrv);
            if (len > PROXY_SERVER_MAX) {
                Q8_LOG_EVENT(LOGLV_ERROR, "Update Proxy Address is too long [%ld].", static_cast<long>(len));
                return PROXY_ERR_SERVER_TOO_LONG;
            }
            if (nPort < PROXY_PORT_MIN || nPort > PROXY_PORT_MAX) {
                Q8_LOG_EVENT(LOGLV_ERROR, "Invalid Update Proxy Port. [%d] (1~65534)", nPort);
                return PROXY_ERR_BAD_PORT;
            }
            szOn = "yes";
        }
        if (m_strInstallPath.empty()) {
            Q8_LOG_EVENT(LOGLV_ERROR, "failed to get install path");
            return PROXY_ERR_NO_INSTALL_PATH;
        }
        // The installed daemon configuration, which the service starts with; a
        // daemon started by hand with another -f file still updates the
        // installed one.
        const std::string strPath = m_strInstallPath + INSTALLED_CONF_RELATIVE_PATH;
        const char* szPath = strPath.c_str();
        CCommonConfig conf;
        int rc = conf.LoadConf(szPath);
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "failed to load conf file : %s (%d)", szPath, rc);
            return CONF_ERR_LOAD;
        }
        char szPort[16];
        std::snprintf(szPort, sizeof(szPort), "%d", nPort);
        const struct {
            const char* key;
            const char* value;
        } keys[] = {{"UpdateProxyON", szOn}, {"UpdateProxyServer", szSrv}, {"UpdateProxyPort", szPort}};
        int result = 0;
        for (const auto& k : keys) {
            if (SetConfVal(&conf, k.key, k.value) != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "SetConfVal() failed, key: %s, value: %s", k.key,
                             LogMaskConfValue(k.key, k.value).c_str());
                result = CONF_ERR_KEY_NOT_SET;
                break;
            }
        }
        if (result == 0) {
            rc = conf.SaveConf(szPath);
            if (rc != 0) {
                Q8_LOG_EVENT(LOGLV_ERROR, "failed to SaveConf for 'UpdateProxyON' : %s (%d)", szPath, rc);
                result = CONF_ERR_SAVE;
            }
        }
        rc = conf.UnLoadConf();
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "failed to unload conf file : %s (%d)", szPath, rc);
            return CONF_ERR_UNLOAD;
        }
        return result;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CConfig::SetProxyUse] Unknown exception");
        return CONF_ERR_EXCEPTION;
    }
}

int CConfig::SetConfVal(CCommonConfig* pConf, const char* szKey, const char* szValue) {
    try {
        if (pConf == nullptr || szKey == nullptr || szValue == nullptr) {
            return CONF_ERR_KEY_NOT_SET;
        }
        std::string old;
        int rc = pConf->GetValue(szKey, old);
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "failed to GetValue for '%s': %d", szKey, rc);
            old.clear();
        } else {
            Q8_LOG_EVENT(LOGLV_NORMAL, "GetValue for '%s': %s", szKey, LogMaskConfValue(szKey, old).c_str());
        }
        if (old == szValue) {
            return 0;
        }
        rc = pConf->SetValue(szKey, szValue);
        if (rc != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "failed to SetValue for '%s': %s (%d)", szKey,
                         LogMaskConfValue(szKey, szValue).c_str(), rc);
            return CONF_ERR_KEY_NOT_SET;
        }
        Q8_LOG_EVENT(LOGLV_NORMAL, "SetValue for '%s': %s -> %s", szKey, LogMaskConfValue(szKey, old).c_str(),
                     LogMaskConfValue(szKey, szValue).c_str());
        return 0;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CConfig::SetConfVal] Unknown exception");
        return CONF_ERR_EXCEPTION;
    }
}
