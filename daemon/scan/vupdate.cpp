/*
 * Implements the update client's settings source, its singleton, its configuration lookup, the
 * download request and the four callbacks the progress monitor raises on the update thread. Those
 * callbacks store the download and copy totals in static atomics and append each reported file
 * name to a static list. Getters on other threads read that list under the same mutex the
 * callbacks append under.
 */
#include "daemon/scan/vupdate.h"

#include "daemon/core/command_id.h"
#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/send_socket.h"

// Both totals read -1 until a file-count callback stores the downloader's values.
std::atomic<int> CVUpdate::s_nTotalDown{-1};
std::atomic<int> CVUpdate::s_nTotalCopy{-1};
std::mutex CVUpdate::s_filesMutex;
std::vector<std::string> CVUpdate::s_files;

namespace {

// The update settings from the database, on the calling thread's connection.
class CDBUpdateSettings : public IVUpdateSettings {
public:
    // Each override forwards to the database access singleton, looked up again at every call.
    int select_VUPDATE_adv_patch(int& nOut) override { return CDBAccess::GetInstance()->select_VUPDATE_adv_patch(nOut); }
    int select_VUPDATE_how2update(int& nOut) override {
        return CDBAccess::GetInstance()->select_VUPDATE_how2update(nOut);
    }
    int select_VUPDATE_url_id_pw(char* szUrl, char* szId, char* szPw, int nSize) override {
        return CDBAccess::GetInstance()->select_VUPDATE_url_id_pw(szUrl, szId, szPw, nSize);
    }
    int select_VUPDATE_dir_path(char* szOut, int nSize) override {
        return CDBAccess::GetInstance()->select_VUPDATE_dir_path(szOut, nSize);
    }
};

}  // namespace

CVUpdate* CVUpdate::GetInstance() {
    static CDBUpdateSettings settings;
    // The configuration is looked up at each use: the singleton may be made
    // (or, in tests, replaced) after the first call.
    static CVUpdate instance(nullptr, &settings);
    return &instance;
}

CVUpdate::CVUpdate(CConfig* pConfig, IVUpdateSettings* pSettings) : m_pConfig(pConfig), m_pSettings(pSettings) {}

// A null pointer means the configuration singleton, resolved at each call rather than kept.
CConfig* CVUpdate::Config() const { return m_pConfig != nullptr ? m_pConfig : CConfig::GetInstance(); }

int CVUpdate::GetUpdatedFileCount() const {
    std::lock_guard<std::mutex> lock(s_filesMutex);
    return static_cast<int>(s_files.size());
}

std::string CVUpdate::GetUpdatedFile(int nIndex) const {
    std::lock_guard<std::mutex> lock(s_filesMutex);
    // A negative or past-the-end index gives an empty string instead of reading out of range.
    if (nIndex < 0 || static_cast<size_t>(nIndex) >= s_files.size()) return {};
    return s_files[static_cast<size_t>(nIndex)];
}

int CVUpdate::_DovrinGetFileCount(callback_id /*id*/, int nDown, int nCopy, const char* /*szText*/) {
    Q8_LOG_EVENT(LOGLV_NORMAL, "Total file down count %d", nDown);
    Q8_LOG_EVENT(LOGLV_NORMAL, "Total file copy count %d", nCopy);
    s_nTotalDown.store(nDown);
    s_nTotalCopy.store(nCopy);
    return 0;
}

int CVUpdate::_DovrinGetFiles(callback_id /*id*/, int nIndex, int nTotal, const char* szName) {
    const std::string strName = szName != nullptr ? szName : "";
    Q8_LOG_EVENT(LOGLV_NORMAL, "[%d:%d] %s downloading.", nIndex, nTotal, strName.c_str());
    // Only the last part of the path is kept, cut at either slash kind: "a/b\c.dll" becomes
    // "c.dll", and a name with no slash is kept whole.
    const size_t nSlash = strName.find_last_of("/\\");
    std::lock_guard<std::mutex> lock(s_filesMutex);
    s_files.push_back(nSlash == std::string::npos ? strName : strName.substr(nSlash + 1));
    return 0;
}

int CVUpdate::_DovrinDebugLog(callback_id /*id*/, int /*a*/, int /*b*/, const char* szText) {
    Q8_LOG_EVENT(LOGLV_DEBUG, "%s", szText != nullptr ? szText : "");
    return 0;
}

int CVUpdate::_DovrinErrorLog(callback_id /*id*/, int nCode, int /*b*/, const char* szText) {
    Q8_LOG_EVENT(LOGLV_ERROR, "%s : (errcode=%d)", szText != nullptr ? szText : "", nCode);
    return 0;
}

int CVUpdate::SendAgent(int nType, std::string* pWhy) {
    // A set hook takes the place of the socket request entirely, and pWhy is then left untouched.
    if (m_hooks.fnAgentRequest) return m_hooks.fnAgentRequest(nType);
    return AgentRequest(AGENT_SOCKET_PATH, nType, AGENT_REPLY_TIMEOUT_MS, pWhy);
}

int CVUpdate::RequestDownload(std::string* pWhy) { return SendAgent(COMMAND_VUPDATE_START_DOVRIN_DOWN_REQ, pWhy); }
