#include "filemon/report_backlog.h"

#include <algorithm>

#include "filemon/logger.h"
#include "filemon/netdbaccess.h"

namespace fbmon {
namespace {

bool IsVirusLog(const SBacklogRow& row) { return row.eKind == EBacklogKind::VIRUS_LOG; }

void LogRow(int nLevel, const char* szWhat, const SBacklogRow& row) {
    if (IsVirusLog(row))
        FB_LOG(nLevel, "[CReportBacklog] %s : %s | %s | %d", szWhat, row.strPath.c_str(), row.strName.c_str(),
               row.nStatus);
    else
        FB_LOG(nLevel, "[CReportBacklog] %s : statistics | %s", szWhat, row.strTime.c_str());
}

}  // namespace

CReportBacklog* CReportBacklog::GetInstance() {
    static CReportBacklog backlog;
    return &backlog;
}

CReportBacklog::CReportBacklog(size_t nRowsMax, size_t nFilesMax) : m_nRowsMax(nRowsMax), m_nFilesMax(nFilesMax) {}

void CReportBacklog::LogKept(const SKept& kept, const SBacklogRow& row) {
    if (kept.bDropped) FB_LOG(3, "[CReportBacklog] backlog full : the oldest row gave way");
    if (kept.szWhat != nullptr) LogRow(5, kept.szWhat, row);
}

bool CReportBacklog::FileKeptLocked(const std::string& strPath) const {
    return std::find(m_files.begin(), m_files.end(), strPath) != m_files.end();
}

CReportBacklog::SKept CReportBacklog::KeepLocked(const SBacklogRow& row) {
    if (IsVirusLog(row)) {
        // The detection of a file waiting for its rescan has this outcome now;
        // it waits on only while the file is kept for another rescan.
        for (SEntry& e : m_rows) {
            if (e.eWait != EWait::NONE && IsVirusLog(e.row) && e.row.strPath == row.strPath) {
                e.row = row;
                e.eWait = FileKeptLocked(row.strPath) ? EWait::RESCAN : EWait::NONE;
                return {false, "latest outcome of the detection, in the place of the row kept before"};
            }
        }
        for (const SEntry& e : m_rows)
            if (e.eWait == EWait::NONE && e.row == row) return {};
    }
    if (m_nRowsMax == 0) return {};
    SKept kept{false, "waits for q8mdd"};
    if (m_rows.size() >= m_nRowsMax) {
        m_rows.pop_front();
        ++m_nDropped;
        kept.bDropped = true;
    }
    const bool bWaits = IsVirusLog(row) && FileKeptLocked(row.strPath);
    m_rows.push_back(SEntry{row, bWaits ? EWait::RESCAN : EWait::NONE, m_nNextSeq++});
    return kept;
}

int CReportBacklog::Report(const SBacklogRow& row, const std::function<EBacklogSend(const SBacklogRow&)>& fnSend) {
    SKept kept;
    bool bKept = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The row of a file kept for its rescan waits for that rescan even
        // when q8mdd answers again by now: the rescan's row stands for it.
        const bool bBehind = (IsVirusLog(row) && FileKeptLocked(row.strPath)) ||
                             std::any_of(m_rows.begin(), m_rows.end(), [&](const SEntry& e) {
                                 return e.eWait == EWait::NONE ||
                                        (IsVirusLog(row) && IsVirusLog(e.row) && e.row.strPath == row.strPath);
                             });
        if (bBehind) {
            kept = KeepLocked(row);
            bKept = true;
        }
    }
    if (bKept) {
        LogKept(kept, row);
        return 0;
    }
    switch (fnSend(row)) {
        case EBacklogSend::SENT:
            return 0;
        case EBacklogSend::REFUSED:
            return -1;
        case EBacklogSend::UNREACHABLE:
            break;
    }
    KeepRow(row);
    return 0;
}

void CReportBacklog::KeepRow(const SBacklogRow& row) {
    SKept kept;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        kept = KeepLocked(row);
    }
    LogKept(kept, row);
}

void CReportBacklog::KeepForRescan(const std::string& strPath) {
    bool bDropped = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (FileKeptLocked(strPath)) return;
        if (m_nFilesMax == 0) return;
        if (m_files.size() >= m_nFilesMax) {
            // No rescan for it any more: its row goes out as it was kept.
            for (SEntry& e : m_rows)
                if (e.eWait == EWait::RESCAN && e.row.strPath == m_files.front()) e.eWait = EWait::NONE;
            m_files.pop_front();
            ++m_nDropped;
            bDropped = true;
        }
        m_files.push_back(strPath);
    }
    if (bDropped) FB_LOG(3, "[CReportBacklog::KeepForRescan] backlog full : the oldest file gave way");
    FB_LOG(5, "[CReportBacklog::KeepForRescan] scanned again once q8mdd answers : %s", strPath.c_str());
}

size_t CReportBacklog::SendRows(const std::function<EBacklogSend(const SBacklogRow&)>& fnSend, bool* pUnreachable) {
    if (pUnreachable != nullptr) *pUnreachable = false;
    size_t nSent = 0;
    for (;;) {
        SBacklogRow row;
        uint64_t nSeq = 0;
        {
            // The row stays in its place while it is sent: a row made
            // meanwhile goes behind it.
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it =
                std::find_if(m_rows.begin(), m_rows.end(), [](const SEntry& e) { return e.eWait == EWait::NONE; });
            if (it == m_rows.end()) break;
            row = it->row;
            nSeq = it->nSeq;
        }
        const EBacklogSend eResult = fnSend(row);
        if (eResult == EBacklogSend::UNREACHABLE) {
            if (pUnreachable != nullptr) *pUnreachable = true;
            break;
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            const auto it =
                std::find_if(m_rows.begin(), m_rows.end(), [nSeq](const SEntry& e) { return e.nSeq == nSeq; });
            if (it != m_rows.end()) m_rows.erase(it);
        }
        if (eResult == EBacklogSend::SENT) {
            ++nSent;
            LogRow(5, "sent", row);
        } else {
            LogRow(3, "refused by q8mdd, dropped", row);
        }
    }
    return nSent;
}

std::vector<std::string> CReportBacklog::TakeFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> vecOut(m_files.begin(), m_files.end());
    m_files.clear();
    for (SEntry& e : m_rows)
        if (e.eWait == EWait::RESCAN) e.eWait = EWait::RESCANNING;
    return vecOut;
}

void CReportBacklog::ReleaseRescanned(const std::function<bool(const std::string&)>& fnQueued) {
    std::vector<std::pair<uint64_t, std::string>> vecRescanning;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const SEntry& e : m_rows)
            if (e.eWait == EWait::RESCANNING) vecRescanning.emplace_back(e.nSeq, e.row.strPath);
    }
    // Asked without the lock: the scan queue has its own. A rescan puts its
    // row here before its path leaves the queue, so a path that left without
    // settling its row reported nothing.
    std::vector<uint64_t> vecDone;
    for (const auto& [nSeq, strPath] : vecRescanning)
        if (!fnQueued(strPath)) vecDone.push_back(nSeq);
    if (vecDone.empty()) return;
    std::vector<SBacklogRow> vecReleased;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (SEntry& e : m_rows) {
            if (e.eWait == EWait::RESCANNING && std::find(vecDone.begin(), vecDone.end(), e.nSeq) != vecDone.end()) {
                e.eWait = EWait::NONE;
                vecReleased.push_back(e.row);
            }
        }
    }
    for (const SBacklogRow& row : vecReleased) LogRow(5, "rescan reported nothing, sent as kept", row);
}

size_t CReportBacklog::RowCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_rows.size();
}

size_t CReportBacklog::FileCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_files.size();
}

size_t CReportBacklog::WaitingCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(
        std::count_if(m_rows.begin(), m_rows.end(), [](const SEntry& e) { return e.eWait != EWait::NONE; }));
}

uint64_t CReportBacklog::DroppedCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDropped;
}

EBacklogSend SendToQ8mdd(const SBacklogRow& row) {
    CNetDBAccess* net = CNetDBAccess::GetInstance();
    const int nResult = IsVirusLog(row) ? net->insert_VIRUS_LOG(row.strName.c_str(), row.strPath.c_str(), row.nStatus)
                                        : net->insert_STATISTICS(row.strTime.c_str());
    if (nResult == 0) return EBacklogSend::SENT;
    return CNetDBAccess::LastRequestUnreachable() ? EBacklogSend::UNREACHABLE : EBacklogSend::REFUSED;
}

}  // namespace fbmon
