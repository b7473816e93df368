#include "filemon/report_backlog.h"

#include <algorithm>

#include "filemon/logger.h"

namespace fbmon {

CReportBacklog* CReportBacklog::GetInstance() {
    static CReportBacklog backlog;
    return &backlog;
}

CReportBacklog::CReportBacklog(size_t nRowsMax, size_t nFilesMax) : m_nRowsMax(nRowsMax), m_nFilesMax(nFilesMax) {}

void CReportBacklog::KeepRow(const SBacklogRow& row) {
    bool bDropped = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end()) return;
        if (m_nRowsMax == 0) return;
        if (m_rows.size() >= m_nRowsMax) {
            m_rows.pop_front();
            ++m_nDropped;
            bDropped = true;
        }
        m_rows.push_back(row);
    }
    if (bDropped) FB_LOG(3, "[CReportBacklog::KeepRow] backlog full : the oldest row gave way");
    FB_LOG(5, "[CReportBacklog::KeepRow] kept until q8mdd answers : %s | %s | %d", row.strPath.c_str(),
           row.strName.c_str(), row.nStatus);
}

void CReportBacklog::KeepForRescan(const std::string& strPath) {
    bool bDropped = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (std::find(m_files.begin(), m_files.end(), strPath) != m_files.end()) return;
        if (m_nFilesMax == 0) return;
        if (m_files.size() >= m_nFilesMax) {
            m_files.pop_front();
            ++m_nDropped;
            bDropped = true;
        }
        m_files.push_back(strPath);
    }
    if (bDropped) FB_LOG(3, "[CReportBacklog::KeepForRescan] backlog full : the oldest file gave way");
    FB_LOG(5, "[CReportBacklog::KeepForRescan] scanned again once q8mdd answers : %s", strPath.c_str());
}

size_t CReportBacklog::SendRows(const std::function<EBacklogSend(const SBacklogRow&)>& fnSend) {
    size_t nSent = 0;
    for (;;) {
        SBacklogRow row;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_rows.empty()) break;
            row = std::move(m_rows.front());
            m_rows.pop_front();
        }
        const EBacklogSend eResult = fnSend(row);
        if (eResult == EBacklogSend::SENT) {
            ++nSent;
            FB_LOG(5, "[CReportBacklog::SendRows] sent : %s | %s | %d", row.strPath.c_str(), row.strName.c_str(),
                   row.nStatus);
        } else if (eResult == EBacklogSend::REFUSED) {
            FB_LOG(3, "[CReportBacklog::SendRows] refused by q8mdd, dropped : %s | %s | %d", row.strPath.c_str(),
                   row.strName.c_str(), row.nStatus);
        } else {
            // Back at the front, unless the same row was kept again meanwhile
            // or newer rows filled the backlog (then it is the oldest).
            std::lock_guard<std::mutex> lock(m_lock);
            if (std::find(m_rows.begin(), m_rows.end(), row) != m_rows.end()) break;
            if (m_rows.size() >= m_nRowsMax) {
                ++m_nDropped;
                break;
            }
            m_rows.push_front(std::move(row));
            break;
        }
    }
    return nSent;
}

std::vector<std::string> CReportBacklog::TakeFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> vecOut(m_files.begin(), m_files.end());
    m_files.clear();
    return vecOut;
}

size_t CReportBacklog::RowCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rows.size();
}

size_t CReportBacklog::FileCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_files.size();
}

uint64_t CReportBacklog::DroppedCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDropped;
}

}  // namespace fbmon
