#pragma once
// The real-time settings the monitor holds: row 1 of q8mdd's realtime table,
// fetched through the daemon client and kept by name; plus the exclusion lists
// and the allowed-malware names, fetched on demand. Used by the control thread
// only.

#include <string>
#include <vector>

#include "daemon/core/db_records.h"

namespace fbmon {

constexpr int DMZ_LIST_DIR = 1;
constexpr int DMZ_LIST_EXTENSION = 2;
constexpr int DMZ_LIST_FILE = 3;

class CNetDBAccess;

class CSystemConfig {
public:
    static CSystemConfig* GetInstance();
    explicit CSystemConfig(CNetDBAccess* pNetDb = nullptr);

    // Fetches the row; logs the old and new values when it changed. 0 or -1
    // (the held values stay).
    int LoadCfgFromNetDb();
    void LogCfg() const;
    // One exclusion list into vecOut: emptied when q8mdd has none (or
    // exclusions are off); left as it was on any other failure.
    int LoadExceptionTargetFromNetDb(int nType, std::vector<std::string>& vecOut);
    int LoadAllowedMalwareListsFromNetDb(std::vector<std::string>& vecOut);

    bool GetRealTimeOn() const { return m_st.realtime_on == 1; }
    int GetRealTimeOnCheckInterval() const { return m_st.realtime_on_check_interval; }
    int GetRealTimeAutoRestart() const { return m_st.realtime_auto_restart; }
    int GetRealTimeTarget() const { return m_st.realtime_target; }
    int GetRealTimeCureOption() const { return m_st.realtime_cure_option; }
    int GetRealTimeRunningProcessCureOption() const { return m_st.realtime_runningprocess_cure_option; }
    int GetRealTimeAutoCure() const { return m_st.realtime_auto_cure; }
    int GetRealTimeMoveQuarantine() const { return m_st.realtime_move_quarantine; }
    int GetRealTimeCompressUse() const { return m_st.realtime_compress_use; }
    bool GetDecoyOn() const { return m_st.decoy_on == 1; }
    int GetDecoyCureOption() const { return m_st.decoy_cure_option; }
    int GetDecoyRunningProcessCureOption() const { return m_st.decoy_runningprocess_cure_option; }
    int GetDecoyAutoCure() const { return m_st.decoy_auto_cure; }
    int GetDecoyMoveQuarantine() const { return m_st.decoy_move_quarantine; }
    const REALTIME_CONFIG& Values() const { return m_st; }
    // Whether a row was ever read: until then the values are the initial ones,
    // which are no setting.
    bool HasRow() const { return m_bHasRow; }

private:
    CNetDBAccess* NetDb() const;

    CNetDBAccess* m_pNetDb;
    REALTIME_CONFIG m_st{};
    bool m_bHasRow = false;
};

}  // namespace fbmon
