/*
 * Holds one REALTIME_CONFIG record fetched through CNetDBAccess, and passes on exclusion and
 * allowed-malware lists on demand. A CNetDBAccess can be given to the constructor; otherwise the
 * process-wide instance is used. LoadCfgFromNetDb replaces the held record only after a successful
 * fetch, and the list loaders append to the caller's vector.
 */
#include "filemon/systemconfig.h"

#include <cstring>

#include "filemon/logger.h"
#include "filemon/netdbaccess.h"

namespace fbmon {

CSystemConfig* CSystemConfig::GetInstance() {
    static CSystemConfig config;
    return &config;
}

// Until a row is read, the held record is all zero except a check interval of 3 and a target of 1.
CSystemConfig::CSystemConfig(CNetDBAccess* pNetDb) : m_pNetDb(pNetDb) {
    m_st.realtime_on_check_interval = 3;
    m_st.realtime_target = 1;
}

CNetDBAccess* CSystemConfig::NetDb() const { return m_pNetDb != nullptr ? m_pNetDb : CNetDBAccess::GetInstance(); }

int CSystemConfig::LoadCfgFromNetDb() {
    REALTIME_CONFIG st{};
    // Fetched into a local record, so a failed select leaves m_st as it was.
    if (NetDb()->select_REALTIME_INFO(&st) != 0) {
        FB_LOG(3, "[CSystemConfig::LoadCfgFromNetDb] select_REALTIME_INFO fail");
        return -1;
    }
    // Set on every successful fetch, including one that matches the held values.
    m_bHasRow = true;
    // Both sides are the same record, so field-wise equality is a byte compare.
    if (std::memcmp(&st, &m_st, sizeof st) == 0) return 0;
    // Logged before and after the assignment, so the log shows the old values and then the new
    // ones; an unchanged row logs nothing.
    LogCfg();
    m_st = st;
    LogCfg();
    return 0;
}

void CSystemConfig::LogCfg() const {
    FB_LOG(8, "[CSystemConfig::LogCfg] %d | %d | %d | %d | %d | %d | %d | %d | %d", m_st.realtime_on,
           m_st.realtime_auto_restart, m_st.realtime_on_check_interval, m_st.realtime_target,
           m_st.realtime_cure_option, m_st.realtime_runningprocess_cure_option, m_st.realtime_auto_cure,
           m_st.realtime_move_quarantine, m_st.realtime_compress_use);
    FB_LOG(8, "[CSystemConfig::LogCfg] %d | %d | %d | %d | %d ", m_st.decoy_on, m_st.decoy_cure_option,
           m_st.decoy_runningprocess_cure_option, m_st.decoy_auto_cure, m_st.decoy_move_quarantine);
}

int CSystemConfig::LoadExceptionTargetFromNetDb(int nType, std::vector<std::string>& vecOut) {
    std::vector<std::string> vecList;
    const int nResult = NetDb()->select_DMZ(nType, vecList);
    // NETDB_NO_ENTRY is not a failure: the list is emptied and 0 returned.
    if (nResult == NETDB_NO_ENTRY) {
        vecOut.clear();
        return 0;
    }
    if (nResult != 0) {
        FB_LOG(3, "[CSystemConfig::LoadExceptionTargetFromNetDb] select_DMZ fail");
        return nResult;
    }
    // On success the entries are appended, so whatever vecOut held before stays in front of them.
    for (std::string& s : vecList) {
        FB_LOG(8, "[LoadExceptionTargetFromNetDb] DMZ Path Added : %s", s.c_str());
        vecOut.push_back(std::move(s));
    }
    return 0;
}

int CSystemConfig::LoadAllowedMalwareListsFromNetDb(std::vector<std::string>& vecOut) {
    std::vector<std::string> vecList;
    const int nResult = NetDb()->select_AllowedMalwareLists(vecList);
    if (nResult != 0) {
        FB_LOG(3, "[CSystemConfig::LoadAllowedMalwareFromNetDb] select_AllowedMalwareLists fail (%d)", nResult);
        return nResult;
    }
    for (std::string& s : vecList) {
        FB_LOG(8, "[CSystemConfig::LoadAllowedMalwareListsFromNetDb] Add Allowed Malware : %s", s.c_str());
        vecOut.push_back(std::move(s));
    }
    return 0;
}

}  // namespace fbmon
