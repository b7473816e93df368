#pragma once
// CConfig: the settings of q8mdd that live in files: the daemon configuration
// named by -f and the install configuration "/etc/q8md.install.conf". Every key
// is read once, at construction (before any thread starts, before the process
// changes its working folder); afterwards only SetEula changes a member.

#include "daemon/core/socket.h"

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

class CCommonConfig;

constexpr const char* INSTALL_CONF_PATH = "/etc/q8md.install.conf";
// The installed daemon configuration below InstallPath.
constexpr const char* INSTALLED_CONF_RELATIVE_PATH = "/conf/q8mdd.conf";

// Product types derived from ProductName.
constexpr int PRODUCT_TYPE_MERIDEL = 129;
constexpr int PRODUCT_TYPE_ONDREL = 207;
constexpr int PRODUCT_TYPE_UNSET = 0;
constexpr const char* PRODUCT_ID_MERIDEL = "Q8_MERIDEL";
constexpr const char* PRODUCT_ID_ONDREL = "Q8ONDREL";

// Result codes of the configuration writers.
constexpr int CONF_ERR_KEY_NOT_PRESENT = 4098;
constexpr int CONF_ERR_KEY_NOT_SET = 4099;
constexpr int CONF_ERR_LOAD = 4103;
constexpr int CONF_ERR_SAVE = 4104;
constexpr int CONF_ERR_NO_CONFIG = 4117;
constexpr int CONF_ERR_UNLOAD = 4118;
constexpr int CONF_ERR_EXCEPTION = 0xFFFFFFF;
constexpr int PROXY_ERR_NO_INSTALL_PATH = -1;
constexpr int PROXY_ERR_SERVER_TOO_LONG = -2;
constexpr int PROXY_ERR_BAD_PORT = -3;

constexpr size_t PROXY_SERVER_MAX = 2048;
constexpr int PROXY_PORT_MIN = 1;
constexpr int PROXY_PORT_MAX = 65534;
constexpr int DEFAULT_LOG_SIZE_MIB = 10;

class CConfig {
public:
    // With a path: creates the singleton on the first call (later calls return
    // it whatever their arguments). Without: the existing object or null.
    // szInstallConfPath replaces "/etc/q8md.install.conf" (tests).
    static CConfig* GetInstance(const char* szConfPath = nullptr, const char* szInstallConfPath = INSTALL_CONF_PATH);
    // main's clean-up.
    static void DeleteInstance();

    // Reads both files and rewrites a missing EULA line (see SetEula).
    explicit CConfig(const char* szConfPath, const char* szInstallConfPath = INSTALL_CONF_PATH);
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    // Why the daemon cannot run with these files, as one line for standard
    // error; empty when it can. Checked before the process becomes a daemon:
    // the -f file unreadable (missing, a folder, no access), or InstallPath
    // missing, empty, relative or not a folder. An unreadable -f file is never
    // created or written (no EULA line).
    const std::string& GetFatalError() const { return m_strFatalError; }
    // Values that were refused and replaced by their defaults ("LogLevel=abc"),
    // one line each; main reports them once the logger exists.
    const std::vector<std::string>& GetWarnings() const { return m_warnings; }

    const char* GetConfPath() const { return m_strConfPath.c_str(); }          // as given with -f
    const char* GetConfFullPath() const { return m_strConfFullPath.c_str(); }  // absolute, resolved at start
    const char* GetInstallConfPath() const { return m_strInstallConfPath.c_str(); }

    const char* GetInstallPath() const { return m_strInstallPath.c_str(); }
    const char* GetInstallDate() const { return m_strInstallDate.c_str(); }
    const char* GetUpdateOS() const { return m_strUpdateOS.c_str(); }
    const char* GetUpdateProxyServer() const { return m_strUpdateProxyServer.c_str(); }
    const char* GetServerName() const { return m_strServerName.c_str(); }
    const char* GetServerIP() const { return m_strServerIP.c_str(); }
    const char* GetVersion() const { return m_strVersion.c_str(); }
    const char* GetBuild() const { return m_strBuild.c_str(); }
    const char* GetUserName() const { return m_strUserName.c_str(); }
    const char* GetCompany() const { return m_strCompany.c_str(); }
    const char* GetLanguage() const { return m_strLanguage.c_str(); }
    const char* GetDovrinPath() const { return m_strDovrinPath.c_str(); }
    const char* GetDistribID() const { return m_strDistribID.c_str(); }
    const char* GetProductName() const { return m_strProductName.c_str(); }
    int GetProductType() const { return m_nProductType; }
    int GetKolUse() const { return m_nKolUse; }
    int GetLogLevel() const { return m_nLogLevel; }
    int GetUpdateAccess() const { return m_nUpdateAccess; }
    int GetUpdateNation() const { return m_nUpdateNation; }
    int GetUpdateProxyPort() const { return m_nUpdateProxyPort; }
    int GetUpdateProxyON() const { return m_nUpdateProxyON; }
    int GetSelfUpdateSkipON() const { return m_nSelfUpdateSkipON; }
    int GetLogSize() const { return m_nLogSize; }
    int GetEula() const { return m_nEula.load(std::memory_order_relaxed); }
    // Seconds after which the socket server closes a connection that sends
    // nothing (key SocketIdleTimeout, 1~86400; not part of the installed file).
    int GetSocketIdleTimeout() const { return m_nSocketIdleTimeout; }

    // Rewrites the EULA line of the daemon configuration ("EULA=Yes" or
    // "EULA=No" at the end; every other line unchanged) and reads it back.
    // 1 when the value read back matches, else 0.
    unsigned char SetEula(bool bAgree);

    // Writes UpdateProxyON, UpdateProxyServer and UpdateProxyPort into the
    // daemon configuration. 0, or PROXY_ERR_* / CONF_ERR_*. The members keep
    // their values until the next start.
    int SetProxyUse(int nUse, const char* szServer, int nPort);

    // Sets one key in loaded lines when its value differs: 0 or 4099.
    int SetConfVal(CCommonConfig* pConf, const char* szKey, const char* szValue);

    // Product type of a ProductName: 129, 207 or PRODUCT_TYPE_UNSET.
    static int ProductTypeOf(std::string_view strProductName);

private:
    void Load();
    void CheckInstallPath(bool bHasInstallPath);

    std::string m_strFatalError;
    std::vector<std::string> m_warnings;
    std::string m_strConfPath;
    std::string m_strConfFullPath;
    std::string m_strInstallConfPath;
    std::string m_strInstallPath;
    std::string m_strInstallDate;
    std::string m_strUpdateOS;
    std::string m_strUpdateProxyServer;
    std::string m_strServerName;
    std::string m_strServerIP;
    std::string m_strVersion;
    std::string m_strBuild;
    std::string m_strUserName;
    std::string m_strCompany;
    std::string m_strLanguage;
    std::string m_strDovrinPath;
    std::string m_strDistribID;
    std::string m_strProductName;
    int m_nProductType = PRODUCT_TYPE_UNSET;
    int m_nKolUse = -1;
    int m_nLogLevel = 0;
    int m_nUpdateAccess = 0;
    int m_nUpdateNation = 0;
    int m_nUpdateProxyPort = 0;
    int m_nUpdateProxyON = -1;
    int m_nSelfUpdateSkipON = -1;
    int m_nLogSize = DEFAULT_LOG_SIZE_MIB;
    int m_nSocketIdleTimeout = static_cast<int>(CSocket::IDLE_TIMEOUT.count() / 1000);
    // Changed by SetEula on the receive thread while other threads may read it.
    std::atomic<int> m_nEula{1};
};
