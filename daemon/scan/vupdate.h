#pragma once
// CVUpdate: the daemon's update client. This file holds the run members and
// the preparation of a run: the update source and proxy from the settings,
// the downloader's folders, its configuration file (stored enciphered) and the
// progress monitor's reset.
//
// Preparations are serialised by m_prepareMutex; the updated-file list has a
// mutex of its own; the totals are atomic.

#include "daemon/scan/update_monitor.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

class CConfig;

enum VUPDATE_STATE : int {
    VUPDATE_IDLE = 14,
    VUPDATE_REQUESTED = 15,
    VUPDATE_RUNNING = 16,
    VUPDATE_CANCELLING = 17,
};

// how2update of the update settings.
constexpr int HOW2UPDATE_LOCAL_DIR = 1;
constexpr int HOW2UPDATE_USER_URL = 2;
constexpr int HOW2UPDATE_INTERNET = 3;
// Autoselect_server of the downloader's file.
constexpr int SOURCE_KIND_USER_URL = 0;
constexpr int SOURCE_KIND_INTERNET = 1;
constexpr int SOURCE_KIND_LOCAL_DIR = 2;

constexpr size_t VUPDATE_SOURCE_MAX = 2047;
constexpr size_t VUPDATE_PROXY_SERVER_MAX = 1023;
constexpr int VUPDATE_ERR_PROXY_SERVER = -23;
constexpr int VUPDATE_ERR_PROXY_PORT = -24;

constexpr const char* DOVRIN_CONF_NAME = "q8md_update.conf";
constexpr const char* DOVRIN_PLAIN_CONF_NAME = ".q8md_update.conf.dec";

// The update settings the preparation reads (row 1 of vupdate), as the
// database access names them. Each returns 0 or -1; texts are cut to nSize - 1.
class IVUpdateSettings {
public:
    virtual ~IVUpdateSettings() = default;
    virtual int select_VUPDATE_adv_patch(int& nOut) = 0;
    virtual int select_VUPDATE_how2update(int& nOut) = 0;
    virtual int select_VUPDATE_url_id_pw(char* szUrl, char* szId, char* szPw, int nSize) = 0;
    virtual int select_VUPDATE_dir_path(char* szOut, int nSize) = 0;
};

class CVUpdate {
public:
    // Created on first use from the configuration singleton, reading its
    // settings through the database access.
    static CVUpdate* GetInstance();

    // For tests and tools: a configuration and a settings source of their own.
    CVUpdate(CConfig* pConfig, IVUpdateSettings* pSettings);
    CVUpdate(const CVUpdate&) = delete;
    CVUpdate& operator=(const CVUpdate&) = delete;

    // Prepares a run: 0, or -1 (settings, folders, configuration file), -23 /
    // -24 (proxy), -25 (old progress files stay).
    int Init();
    int Init(int nEngineOnly);

    int GetUpdateOSType();
    int CheckUpdateParam();
    bool GetAdditional_OsCode(int& nCode);
    int MakeUpdateConfigFile();

    // Downloader callbacks, run by the progress monitor on the update thread.
    static int _DovrinGetFileCount(callback_id id, int nDown, int nCopy, const char* szText);
    static int _DovrinGetFiles(callback_id id, int nIndex, int nTotal, const char* szName);
    static int _DovrinDebugLog(callback_id id, int a, int b, const char* szText);
    static int _DovrinErrorLog(callback_id id, int nCode, int b, const char* szText);

    int GetTotalDownCount() const { return s_nTotalDown.load(); }
    int GetTotalCopyCount() const { return s_nTotalCopy.load(); }
    int GetUpdatedFileCount() const;
    // A copy of the name at nIndex; "" outside the list.
    std::string GetUpdatedFile(int nIndex) const;

    // Agent requests 45 and 47: 0 started, -1 failed.
    int RequestDownload();
    int RequestCopy();

    // Run members, read by the update thread and the tests.
    int GetEngineOnly() const { return m_nEngineOnly; }
    int GetSourceKind() const { return m_nSourceKind; }
    const std::string& GetSource() const { return m_strSource; }
    int GetProxyUse() const { return m_nProxyUse; }
    const std::string& GetProxyServer() const { return m_strProxyServer; }
    int GetProxyPort() const { return m_nProxyPort; }
    const std::string& GetConfPath() const { return m_strConfPath; }
    const std::string& GetPlainConfPath() const { return m_strPlainConfPath; }

    // The configuration text of the current members (what the file holds).
    std::string ConfigText();

private:
    int InitLocked(int nEngineOnly);

    CConfig* m_pConfig;
    IVUpdateSettings* m_pSettings;
    std::mutex m_prepareMutex;

    int m_nResult = 0;
    int m_nKind = 0;
    int m_nUnchanged = 1;
    int m_nEngineOnly = 0;
    int m_nSourceKind = SOURCE_KIND_USER_URL;
    std::string m_strSource;
    int m_nProxyUse = 0;
    std::string m_strProxyServer;
    int m_nProxyPort = 0;
    std::string m_strProxyUser;      // always empty in this system
    std::string m_strProxyPassword;  // always empty in this system
    std::string m_strConfPath;
    std::string m_strPlainConfPath;

    static std::atomic<int> s_nTotalDown;
    static std::atomic<int> s_nTotalCopy;
    static std::mutex s_filesMutex;
    static std::vector<std::string> s_files;
};
