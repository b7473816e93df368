/*
 * Implements each ILogDatabase call by forwarding it to one CDBAccess accessor. The size and count
 * reads take int results and widen them into the caller's int64_t outputs. When the accessor
 * fails, they return -1 and leave the outputs untouched.
 */
#include "daemon/core/db_log_adapter.h"

#include "daemon/core/db_access.h"

int CDBLogAdapter::InsertEventLog(int nLevel, const char* szType, const char* szCode, const char* szArgs,
                                  const char* szTime) {
    // The accessor takes the time first, so the arguments are reordered here rather than passed in
    // interface order.
    return m_db.insert_EVENT_LOG2_CODE(szTime, nLevel, szType, szCode, szArgs);
}

int CDBLogAdapter::SelectLogSizes(int64_t& nEventLogSize, int64_t& nVirusLogSize) {
    int nEvent = 0, nVirus = 0;
    if (m_db.select_INFO_logsize(nEvent, nVirus) != 0) return -1;
    nEventLogSize = nEvent;
    nVirusLogSize = nVirus;
    return 0;
}

int CDBLogAdapter::CountEventLogRows(int64_t& nRows) {
    int n = 0;
    if (m_db.select_EVENT_LOG2_CODE_count(n) != 0) return -1;
    nRows = n;
    return 0;
}

int CDBLogAdapter::CountVirusLogRows(int64_t& nRows) {
    int n = 0;
    if (m_db.select_VIRUS_LOG_count(n) != 0) return -1;
    nRows = n;
    return 0;
}

int CDBLogAdapter::DeleteOldestEventLogRows(int nRows) { return m_db.delete_EVENT_LOG2_CODE(nRows); }

int CDBLogAdapter::DeleteOldestVirusLogRows(int nRows) { return m_db.delete_VIRUS_LOG(nRows); }

int CDBLogAdapter::UpdateKolUse(int nKolUse, const char* szTime) {
    return m_db.update_SERVER_INFO_kol_use(nKolUse, szTime);
}
