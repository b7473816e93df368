// Preparation of an update run: source, proxy, the downloader's folders and
// its configuration file.

#include "daemon/scan/vupdate.h"

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/config.h"
#include "daemon/core/log.h"
#include "daemon/core/log_mask.h"
#include "daemon/scan/sec_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Room for one text of the update settings (user_url is the widest column).
constexpr int kSettingTextSize = 4097;
// Permissions for the conf and log folders. The work folder is made with 0700 instead.
constexpr mode_t kFolderMode = 0755;
// The stored file holds the proxy and URL credentials: root only.
constexpr mode_t kConfMode = 0600;
// Keys are padded to this many columns so that every "=" in the written file lines up.
constexpr int kKeyWidth = 22;

// Pairs a value of the UpdateOS setting with the line logged for it.
struct OsName {
    const char* szSetting;
    const char* szLine;
};
// Each setting value is compared whole with strcmp, so there is no prefix matching. "linux" does
// not match "linux_x86_64".
constexpr OsName kUpdateOs[] = {
    {"linux", "Update OS : Linux"},       {"linux_i686", "Update OS : Linux i686"},
    {"linux_x86_64", "Update OS : Linux x86_64"}, {"hpux", "Update OS : HP/UX"},
    {"solaris", "Update OS : Solaris"},   {"solx86", "Update OS : Solx86"},
    {"aix", "Update OS : aix"},           {"freebsd", "Update OS : freebsd"},
};

// Pairs a name that is looked for inside the DistribID setting with the code written as
// Additional_OsCode.
struct Distribution {
    const char* szName;
    int nCode;
};
// Searched in this order; the first hit wins ("OpenSUSE" before "SUSE").
constexpr Distribution kDistributions[] = {
    {"RedHat", 3200}, {"RHEL", 3201},   {"CentOS", 3202}, {"Fedora", 3203},
    {"Ubuntu", 3204}, {"OracleLinux", 3205}, {"Debian", 3206}, {"OpenSUSE", 3207},
    {"SUSE", 3208},   {"Tmaxos", 3209}, {"Gooroom", 3210},
};

// Keeps at most nMax bytes. A shorter value passes through unchanged, and nothing is padded.
std::string Cut(std::string_view s, size_t nMax) { return std::string(s.substr(0, nMax)); }

// An ftp source carries the account in front of the host part:
// "ftp://host/x" with id and pw becomes "ftp://id:pw@host/x".
std::string FtpWithAccount(const std::string& strUrl, const char* szId, const char* szPw) {
    const size_t p = strUrl.find_first_of("/\\");
    if (p == std::string::npos) return strUrl;  // no authority part to put them in front of
    const size_t nSplit = std::min(p + 2, strUrl.size());
    return strUrl.substr(0, nSplit) + szId + ":" + szPw + "@" + strUrl.substr(nSplit);
}

// Builds one "key = value" line. For example, "Retry" becomes "Retry" followed by 17 spaces, then
// "= 5" and a newline.
std::string KeyLine(const char* szKey, const std::string& strValue) {
    char szKey22[64];
    // "%-*s" left-justifies the key in kKeyWidth columns. A key longer than 22 characters is not
    // cut. Only the 64-byte buffer limits it.
    std::snprintf(szKey22, sizeof(szKey22), "%-*s= ", kKeyWidth, szKey);
    return szKey22 + strValue + "\n";
}

// Adds the surrounding quotes only. Values that could break them are turned away by SafeValue
// before the file is written.
std::string Quoted(const std::string& s) { return "\"" + s + "\""; }

// A value that could end its line or its quotes would let a setting add keys
// of its own (the after-copy command among them).
bool SafeValue(const std::string& s) { return s.find_first_of("\r\n\"", 0) == std::string::npos && s.find('\0') == std::string::npos; }

// A folder that already exists counts as success, whatever its mode. Only other mkdir failures
// return their errno.
int MakeFolder(const std::string& strPath) {
    // errno is read only when mkdir fails, so a leftover value cannot turn success into EEXIST
    // handling.
    if (::mkdir(strPath.c_str(), kFolderMode) == 0 || errno == EEXIST) return 0;
    return errno;
}

// The downloader's work folder: its lock (a flock on the folder itself) says
// a download, a start or a copy step holds it, and its being free after a
// hand-over that nobody carries on, so no one but its owner may open it to
// take that lock. One made before with more open modes (by hand, or under
// a looser umask than the daemon's) is closed to the others too.
int MakeWorkFolder(const std::string& strPath) {
    if (::mkdir(strPath.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    // O_NOFOLLOW and O_DIRECTORY make the open fail if the path is a symlink or not a folder. The
    // later fstat and fchmod then act on exactly what was opened.
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) return errno;
    // The mode is tightened only when the daemon's effective user owns the folder and group or
    // other bits are set. The mask 07700 keeps the special bits and the owner bits. For example,
    // 0775 becomes 0700 and 02755 becomes 02700.
    if (st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 && ::fchmod(fd.get(), st.st_mode & 07700) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace

// Lines of the two preparation entry points carry their own signatures, also
// when the work is done by the locked helpers.
#define INIT_LOG(lvl, fmt, ...) Q8_LOG_AS("int CVUpdate::Init(int)", LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

// This only logs the line for a known UpdateOS value. An unknown value logs nothing, and the
// result is 0 in every case, including when there is no config.
int CVUpdate::GetUpdateOSType() {
    CConfig* pConfig = Config();
    if (pConfig == nullptr) return 0;
    const char* szOs = pConfig->GetUpdateOS();
    for (const OsName& os : kUpdateOs) {
        if (std::strcmp(szOs, os.szSetting) == 0) {
            Q8_LOG_EVENT(LOGLV_NORMAL, "%s", os.szLine);
            break;
        }
    }
    return 0;
}

// Checked only when the proxy is switched on. Otherwise the proxy fields are not examined at all.
int CVUpdate::CheckUpdateParam() {
    if (m_nProxyUse != 1) return 0;
    if (m_strProxyServer.empty()) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin Initialize Fail [Update Proxy Server IP was not defined] !!!");
        return VUPDATE_ERR_PROXY_SERVER;
    }
    // The valid port range is 1 to 65535. Zero, negative values and anything above 16 bits are
    // rejected with their own error code.
    if (m_nProxyPort < 1 || m_nProxyPort > 65535) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Dovrin Initialize Fail [Invalid Proxy Server Port Number] !!!");
        return VUPDATE_ERR_PROXY_PORT;
    }
    return 0;
}

// Returns true and sets nCode only on a match. On false, nCode is left exactly as the caller
// passed it.
bool CVUpdate::GetAdditional_OsCode(int& nCode) {
    CConfig* pConfig = Config();
    const char* szId = pConfig != nullptr ? pConfig->GetDistribID() : "";
    // A missing config is treated the same as an empty DistribID.
    if (*szId == '\0') {
        Q8_LOG_EVENT(LOGLV_ERROR, "There is not value of DistribID in q8mdd.conf");
        return false;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "%s", szId);
    for (const Distribution& d : kDistributions) {
        // This is a substring test, so table order decides. "OpenSUSE Leap" matches "OpenSUSE" and
        // gets 3207 before "SUSE" (3208) is tried.
        if (std::strstr(szId, d.szName) != nullptr) {
            nCode = d.nCode;
            Q8_LOG_EVENT(LOGLV_NORMAL, "return true (%s : %d)", d.szName, d.nCode);
            return true;
        }
    }
    Q8_LOG_EVENT(LOGLV_DEBUG, "not support Distribute : %s", szId);
    return false;
}

// Takes the preparation lock, then reads the update type from the stored settings.
int CVUpdate::Init() {
    std::lock_guard<std::mutex> lock(m_prepareMutex);
    return InitFromSettingsLocked();
}

// The caller must already hold m_prepareMutex. If the settings cannot be read, -1 is returned
// before any member or shared state is touched.
int CVUpdate::InitFromSettingsLocked() {
    int nAdvPatch = 0;
    if (m_pSettings == nullptr || m_pSettings->select_VUPDATE_adv_patch(nAdvPatch) != 0) {
        Q8_LOG_AS("int CVUpdate::Init()", LOGCAT_EVENT, LOGLV_DEBUG, "Failed to get updatetype");
        return -1;
    }
    // An advanced-patch value of 1 means a full update (EngineOnly 0). Any other value, 0
    // included, means engine-only (1).
    return InitLocked(nAdvPatch != 1 ? 1 : 0);
}

// Same lock as Init(), so the two entry points never prepare at the same time.
int CVUpdate::Init(int nEngineOnly) {
    std::lock_guard<std::mutex> lock(m_prepareMutex);
    return InitLocked(nEngineOnly);
}

// The caller must hold m_prepareMutex. The shared file list, the counters and the monitor
// callbacks are reset before anything can fail. A failed run therefore still leaves them cleared.
int CVUpdate::InitLocked(int nEngineOnly) {
    CConfig* pConfig = Config();
    if (pConfig == nullptr) {
        INIT_LOG(LOGLV_ERROR, "Dovrin Init Fail. (err=%d)", -1);
        return -1;
    }
    {
        std::lock_guard<std::mutex> files(s_filesMutex);
        s_files.clear();
    }
    // -1 stands for "no total known yet" until a new run reports counts.
    s_nTotalDown.store(-1);
    s_nTotalCopy.store(-1);
    UpdateMonitor_ClearCallbacks();

    GetUpdateOSType();
    m_nEngineOnly = nEngineOnly;

    int nHow2Update = -1;
    // If the settings are missing or fail to read, the value becomes -1. That matches none of the
    // branches below, so m_strSource stays empty and m_nSourceKind keeps its earlier value.
    if (m_pSettings == nullptr || m_pSettings->select_VUPDATE_how2update(nHow2Update) != 0) nHow2Update = -1;
    INIT_LOG(LOGLV_NORMAL, "GetHow2Update [%d]", nHow2Update);
    m_strSource.clear();

    if (nHow2Update == HOW2UPDATE_USER_URL) {
        m_nSourceKind = SOURCE_KIND_USER_URL;
        std::vector<char> url(kSettingTextSize, '\0'), id(kSettingTextSize, '\0'), pw(kSettingTextSize, '\0');
        if (m_pSettings->select_VUPDATE_url_id_pw(url.data(), id.data(), pw.data(), kSettingTextSize) == 0) {
            const std::string strUrl = url.data();
            // rfind with position 0 is a starts-with test, so "https" sources also take this
            // branch. Sources that start with neither "http" nor "ftp" leave m_strSource empty.
            if (strUrl.rfind("http", 0) == 0) {
                m_strSource = Cut(strUrl, VUPDATE_SOURCE_MAX);
            } else if (strUrl.rfind("ftp", 0) == 0) {
                m_strSource = Cut(FtpWithAccount(strUrl, id.data(), pw.data()), VUPDATE_SOURCE_MAX);
            }
        }
        // The password buffer is wiped once it has been spliced into the source. m_strSource
        // itself still holds it for an ftp URL, which is why the log line masks it.
        explicit_bzero(pw.data(), pw.size());
        INIT_LOG(LOGLV_NORMAL, "sURL [%s]", LogMaskUrl(m_strSource).c_str());
    } else if (nHow2Update == HOW2UPDATE_INTERNET) {
        m_nSourceKind = SOURCE_KIND_INTERNET;
        INIT_LOG(LOGLV_NORMAL, "sURL [%s]", "UPDATE_INTERNET");
    } else if (nHow2Update == HOW2UPDATE_LOCAL_DIR) {
        m_nSourceKind = SOURCE_KIND_LOCAL_DIR;
        std::vector<char> dir(kSettingTextSize, '\0');
        if (m_pSettings->select_VUPDATE_dir_path(dir.data(), kSettingTextSize) == 0) {
            m_strSource = Cut(dir.data(), VUPDATE_SOURCE_MAX);
        }
        INIT_LOG(LOGLV_NORMAL, "szDirPath [%s]", m_strSource.c_str());
    }

    const int nProxyOn = pConfig->GetUpdateProxyON();
    INIT_LOG(LOGLV_NORMAL, "IsProxyUse [%d]", nProxyOn);
    // The proxy credentials are cleared here and not filled anywhere in this path. The config file
    // therefore always gets empty Proxy_auth values from this run.
    m_strProxyServer.clear();
    m_strProxyUser.clear();
    m_strProxyPassword.clear();
    if (nProxyOn == 1) {
        m_nProxyUse = 1;
        m_strProxyServer = Cut(pConfig->GetUpdateProxyServer(), VUPDATE_PROXY_SERVER_MAX);
        // The port is read only when the proxy is on. With the proxy off, m_nProxyPort keeps
        // whatever it held before and is still written to the file.
        m_nProxyPort = pConfig->GetUpdateProxyPort();
        INIT_LOG(LOGLV_NORMAL, "GetUpdateProxyPort [%d]", m_nProxyPort);
        INIT_LOG(LOGLV_NORMAL, "GetUpdateProxyServer [%s]", LogMaskUrl(m_strProxyServer).c_str());
    } else {
        m_nProxyUse = 0;
    }

    const std::string strDir = pConfig->GetDovrinPath();
    int nResult = 0;
    struct stat st {};
    // The Dovrin folder must already exist. Only its conf, log and tmp subfolders are created, in
    // that order, and the first failure stops the chain.
    if (strDir.empty() || ::stat(strDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        INIT_LOG(LOGLV_ERROR, "Can't find dovrin directory.");
        nResult = -1;
    } else if (int e = MakeFolder(strDir + "/conf"); e != 0) {
        INIT_LOG(LOGLV_ERROR, "Can't make conf directory. (%d)", e);
        nResult = -1;
    } else if (int e2 = MakeFolder(strDir + "/log"); e2 != 0) {
        INIT_LOG(LOGLV_ERROR, "Can't make log directory. (%d)", e2);
        nResult = -1;
    } else if (int e3 = MakeWorkFolder(strDir + "/tmp"); e3 != 0) {
        INIT_LOG(LOGLV_ERROR, "Can't make auth directory. (%d)", e3);
        nResult = -1;
    } else {
        // These two paths are set only when all folders exist. MakeUpdateConfigFile below depends
        // on them.
        m_strConfPath = strDir + "/conf/" + DOVRIN_CONF_NAME;
        m_strPlainConfPath = strDir + "/conf/" + DOVRIN_PLAIN_CONF_NAME;
        // Value-initialised, so any callback slot not assigned below stays null.
        UpdateMonitorCallback callbacks[UPDATE_MONITOR_CALLBACKS] = {};
        callbacks[CALLBACK_FILE_COUNT] = _DovrinGetFileCount;
        callbacks[CALLBACK_FILES] = _DovrinGetFiles;
        callbacks[CALLBACK_DEBUG_LOG] = _DovrinDebugLog;
        callbacks[CALLBACK_ERROR_LOG] = _DovrinErrorLog;
        // This walks the ids from CALLBACK_FILE_COUNT to CALLBACK_ERROR_LOG as consecutive
        // numbers. Their return values are ignored.
        for (unsigned id = CALLBACK_FILE_COUNT; id <= CALLBACK_ERROR_LOG; ++id) {
            (void)UpdateMonitor_SetCallback(static_cast<callback_id>(id), callbacks[id]);
        }
        UpdateMonitor_SetDownloader(strDir + "/bin/dovrin", strDir + "/" + DOVRIN_WORK_NAME);
        // Each step runs only if the one before returned 0. A bad proxy setting means no file is
        // written, and a failed file write means the monitor is not started.
        nResult = CheckUpdateParam();
        if (nResult == 0) nResult = MakeUpdateConfigFile();
        if (nResult == 0) nResult = UpdateMonitor_Init(callbacks);
    }
    if (nResult != 0) {
        INIT_LOG(LOGLV_ERROR, "Dovrin Init Fail. (err=%d)", nResult);
    } else {
        INIT_LOG(LOGLV_NORMAL, "Dovrin Init Success.");
    }
    return nResult;
}

// Builds the downloader's config text from the members set by InitLocked. With no config it
// returns an empty string.
std::string CVUpdate::ConfigText() {
    CConfig* pConfig = Config();
    if (pConfig == nullptr) return {};
    const std::string strDir = pConfig->GetDovrinPath();
    const int nType = pConfig->GetProductType();
    std::string s = "[update]\n";
    s += KeyLine("ProductPath", Quoted(pConfig->GetInstallPath()));
    s += KeyLine("LogPath", Quoted(strDir + "/log"));
    // "3" is written only when the daemon logs at debug level. Every other level gives "2".
    s += KeyLine("LogLevel", pConfig->GetLogLevel() == LOGLV_DEBUG ? "3" : "2");
    s += KeyLine("Country_code", std::to_string(pConfig->GetUpdateNation()));
    s += KeyLine("UseStableEngine", "0");
    s += KeyLine("EngineOnly", std::to_string(m_nEngineOnly));
    s += KeyLine("Retry", "5");
    // The source kind chosen in InitLocked is written as a number under this key.
    s += KeyLine("Autoselect_server", std::to_string(m_nSourceKind));
    s += KeyLine("Url", Quoted(m_strSource));
    s += KeyLine("Use_proxy", std::to_string(m_nProxyUse));
    s += KeyLine("Proxy_ip", Quoted(m_strProxyServer));
    s += KeyLine("Proxy_port", std::to_string(m_nProxyPort));
    s += KeyLine("Proxy_auth_id", Quoted(m_strProxyUser));
    s += KeyLine("Proxy_auth_pass", Quoted(m_strProxyPassword));
    s += KeyLine("OsCode", "1021");
    s += KeyLine("ExternalProgram", "");
    // Only these two product types get an after-copy command. Every other type gets no
    // ExecuteAfterCopyFile line.
    if (nType == PRODUCT_TYPE_MERIDEL) {
        s += KeyLine("ExecuteAfterCopyFile", "systemctl start q8merid");
    } else if (nType == PRODUCT_TYPE_ONDREL) {
        s += KeyLine("ExecuteAfterCopyFile", "systemctl start q8ondrel");
    }
    s += KeyLine("Num_update_item", "1");
    // The self-update line appears only when skipping is switched on. Otherwise the key is left
    // out.
    if (pConfig->GetSelfUpdateSkipON() == 1) s += KeyLine("DOvrinSelfUpdate", "0");
    int nOsCode = 0;
    // GetAdditional_OsCode logs on each call. An empty or unknown DistribID just leaves the key
    // out.
    if (GetAdditional_OsCode(nOsCode)) s += KeyLine("Additional_OsCode", std::to_string(nOsCode));
    s += KeyLine("ProductAuthPath", Quoted(strDir + "/tmp"));
    s += "\n[UpdateItem00]\n";
    s += KeyLine("Application", pConfig->GetProductName());
    char szCode[16];
    // Two lowercase hex digits at minimum. For example, product type 10 is written as "0a".
    std::snprintf(szCode, sizeof(szCode), "%02x", static_cast<unsigned>(nType));
    s += KeyLine("ProductCode", szCode);
    s += KeyLine("Available", "1");
    s += KeyLine("Win_Product", "0");
    return s;
}

// Writes the text to a plain file, has save_sec_file produce the stored file from it, and then
// removes the plain file. The result is -1 on any failed step except a chmod error other than
// ENOENT, which is only logged.
int CVUpdate::MakeUpdateConfigFile() {
    const char* szConf = m_strConfPath.c_str();
    const char* szPlain = m_strPlainConfPath.c_str();
    // Only the values that ConfigText puts between quotes are checked here. The proxy user and
    // password are not in this list.
    for (const std::string* p : {&m_strSource, &m_strProxyServer}) {
        if (!SafeValue(*p)) {
            Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : a setting holds a line break or a quote; not written");
            return -1;
        }
    }
    CConfig* pConfig = Config();
    if (pConfig == nullptr) return -1;
    // ProductName is written without quotes but is checked as well, so a line break in it cannot
    // start a new key.
    if (!SafeValue(pConfig->GetInstallPath()) || !SafeValue(pConfig->GetDovrinPath()) ||
        !SafeValue(pConfig->GetProductName())) {
        Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : a setting holds a line break or a quote; not written");
        return -1;
    }

    // A plain file left by a crash goes first, so the new one is ours alone.
    if (::unlink(szPlain) != 0 && errno != ENOENT) {
        Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : Failed to unlink(szDovrinConfPathDec: \"%s\")(err: %d)",
                     szPlain, errno);
    }
    // O_EXCL fails if the file was recreated after the unlink, and O_NOFOLLOW refuses a symlink.
    // On this failure the function returns without the final unlink.
    q8::UniqueFd fd(::open(szPlain, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : Can't make dovrin conf file. (%s)", szPlain);
        return -1;
    }
    std::string strText = ConfigText();
    int nResult = 0;
    // The data counts as written only when every byte is out and fsync succeeds.
    const bool bWritten = q8::WriteAll(fd.get(), strText.data(), strText.size()) == 0 && ::fsync(fd.get()) == 0;
    // The text holds the source with its account and the proxy values, so the heap copy is wiped
    // before it is freed.
    explicit_bzero(strText.data(), strText.size());
    // The descriptor is closed before save_sec_file reads the plain file by its path.
    fd.reset();
    if (!bWritten) {
        Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : Can't make dovrin conf file. (%s)", szPlain);
        nResult = -1;
    } else {
        Q8_LOG_EVENT(LOGLV_DEBUG,
                     "MakeUpdateConfigFile : Try to save_sec_file (szDovrinConfPath: \"%s\", szDovrinConfPathDec: \"%s\")",
                     szConf, szPlain);
        if (!q8::save_sec_file(szConf, szPlain)) {
            Q8_LOG_EVENT(LOGLV_ERROR,
                         "MakeUpdateConfigFile : Failed to save_sec_file (szDovrinConfPath: \"%s\", szDovrinConfPathDec: \"%s\")",
                         szConf, szPlain);
            nResult = -1;
        } else {
            Q8_LOG_EVENT(LOGLV_DEBUG, "MakeUpdateConfigFile : Try to chmod(szDovrinConfPath: \"%s\", mode_t(octal: %o))",
                         szConf, static_cast<unsigned>(kConfMode));
            // A missing stored file right after save_sec_file reported success is treated as a
            // failure. Other chmod errors leave nResult at 0.
            if (::chmod(szConf, kConfMode) == 0) {
                Q8_LOG_EVENT(LOGLV_DEBUG,
                             "MakeUpdateConfigFile : Success to chmod(szDovrinConfPath: \"%s\", mode_t(octal: %o))", szConf,
                             static_cast<unsigned>(kConfMode));
            } else if (errno == ENOENT) {
                Q8_LOG_EVENT(LOGLV_ERROR,
                             "MakeUpdateConfigFile : szDovrinConfPath(\"%s\") is not exist, though success to save_sec_file",
                             szConf);
                nResult = -1;
            } else {
                Q8_LOG_EVENT(LOGLV_ERROR,
                             "MakeUpdateConfigFile : Failed to chmod(szDovrinConfPath: \"%s\", mode_t(octal: %o))(err: %d)",
                             szConf, static_cast<unsigned>(kConfMode), errno);
            }
        }
    }
    // The plain copy is removed on every path once it was created. This applies to a failed write
    // and a failed save as well as to success.
    if (::unlink(szPlain) != 0 && errno != ENOENT) {
        Q8_LOG_EVENT(LOGLV_ERROR, "MakeUpdateConfigFile : Failed to unlink(szDovrinConfPathDec: \"%s\")(err: %d)",
                     szPlain, errno);
    }
    return nResult;
}
