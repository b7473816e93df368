/*
 * Holds, under one mutex, the rows and kept files that could not reach q8mdd, and the peer that
 * sends rows through the monitor's network client. Entries and kept files draw keys from one
 * counter, so map order is arrival order. m_ready and m_answering hold the only entries SendRows
 * may pick, and m_byPath indexes waiting virus-log rows by path. m_nBytes sums the text cost
 * against the bound, and rescans under way are counted in it too. Rows enter by Report or KeepRow,
 * files by KeepForRescan; TakeFiles turns files into rescans, which Scanned or ReturnUnscanned
 * settle.
 */
#include "filemon/report_backlog.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "filemon/logger.h"
#include "filemon/netdbaccess.h"

namespace fbmon {
namespace {

bool IsVirusLog(const SBacklogRow& row) { return row.eKind == EBacklogKind::VIRUS_LOG; }

// Virus-log rows show path, name and status; statistics rows show the word "statistics", the path
// and the time.
std::string RowText(const SBacklogRow& row) {
    if (IsVirusLog(row)) return row.strPath + " | " + row.strName + " | " + std::to_string(row.nStatus);
    return "statistics | " + row.strPath + " | " + row.strTime;
}

std::string Line(const char* szWhat, const std::string& strText) {
    return std::string("[CReportBacklog] ") + szWhat + " : " + strText;
}

// A part given way to the bound, named by its whole path.
std::string GaveWay(const char* szWhat, uint64_t nDropped, const std::string& strText) {
    // nDropped is the running total, so each line carries the number of what gave way so far.
    return "[CReportBacklog] backlog full, " + std::string(szWhat) + " (" + std::to_string(nDropped) +
           " given way) : " + strText;
}

// The random part of the ids of this backlog: q8mdd keeps ids of an earlier
// monitor too, and none of them may stand for a row of this one.
uint64_t DrawRun() {
    uint64_t n = 0;
    if (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
        // No entropy to be had: the clock and the pid still set this run apart.
        n = static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
            (static_cast<uint64_t>(getpid()) << 40);
    }
    // A drawn 0 becomes 1, so the run part of every id is non-zero.
    return n != 0 ? n : 1;
}

class CQ8mddPeer final : public IBacklogPeer {
public:
    // A 0 from the client means q8mdd took the row. Otherwise the client's last request decides:
    // unanswered, unreachable, or else refused.
    SBacklogSent Send(const SBacklogRow& row) override {
        CNetDBAccess* net = CNetDBAccess::GetInstance();
        const int nResult = IsVirusLog(row)
                                ? net->insert_VIRUS_LOG(row.strName.c_str(), row.strPath.c_str(), row.nStatus, row.id)
                                : net->insert_STATISTICS(row.strTime.c_str(), row.id);
        if (nResult == 0) return {EBacklogSend::SENT, 0};
        // A non-zero unanswered request is kept with the row, so LateReply can later settle it by
        // that number.
        if (const uint64_t nRequest = CNetDBAccess::LastRequestUnanswered(); nRequest != 0)
            return {EBacklogSend::UNANSWERED, nRequest};
        return {CNetDBAccess::LastRequestUnreachable() ? EBacklogSend::UNREACHABLE : EBacklogSend::REFUSED, 0};
    }
    EBacklogSend LateReply(uint64_t nRequest) override {
        // Any result besides ANSWERED and REFUSED maps to UNREACHABLE, which makes SendRows send
        // the row again under the same id.
        switch (CNetDBAccess::GetInstance()->TakeLateReply(nRequest)) {
            case ELateReply::ANSWERED:
                return EBacklogSend::SENT;
            case ELateReply::REFUSED:
                return EBacklogSend::REFUSED;
            case ELateReply::NONE:
                break;
        }
        return EBacklogSend::UNREACHABLE;
    }
};

}  // namespace

IBacklogPeer& Q8mddPeer() {
    static CQ8mddPeer peer;
    return peer;
}

CReportBacklog* CReportBacklog::GetInstance() {
    static CReportBacklog backlog;
    return &backlog;
}

// m_nRun is drawn once per backlog; every id this backlog gives out pairs it with a growing
// sequence.
CReportBacklog::CReportBacklog(size_t nBytesMax) : m_nBytesMax(nBytesMax), m_nRun(DrawRun()) {}

// The first id has sequence 1, and each row that enters without an id takes the next one.
SHandOverId CReportBacklog::NewIdLocked() { return SHandOverId{m_nRun, ++m_nLastId}; }

// Example: a virus-log row with a 10-character name and a 20-character path costs 256 + 10 + 40 =
// 306. A statistics row for the same path with a 19-character time adds 39, making 345.
size_t CReportBacklog::EntryBytes(const SEntry& e) {
    size_t n = BACKLOG_ENTRY_OVERHEAD;
    // The path of a waiting virus-log row is held twice: in the row and as its key in the index.
    if (e.bVirusLog) n += e.virusLog.strName.size() + 2 * e.virusLog.strPath.size();
    if (e.bStatistics) n += e.statistics.strTime.size() + e.statistics.strPath.size();
    return n;
}

// The path counts twice because it is held both as the value in m_files and as the key in
// m_fileSeq. A 20-character path costs 296.
size_t CReportBacklog::FileBytes(const std::string& strPath) { return BACKLOG_ENTRY_OVERHEAD + 2 * strPath.size(); }

void CReportBacklog::Log(const LogLines& log) {
    for (const SLogLine& line : log) {
        if (line.bGaveWay)
            FB_LOG_WHOLE(CLogger::GetBacklogLogger(), line.nLevel, line.strText);
        else
            FB_LOG(line.nLevel, "%s", line.strText.c_str());
    }
}

bool CReportBacklog::FileKeptLocked(const std::string& strPath) const { return m_fileSeq.count(strPath) != 0; }

CReportBacklog::SEntry* CReportBacklog::EntryLocked(uint64_t nSeq) {
    const auto it = m_entries.find(nSeq);
    return it != m_entries.end() ? &it->second : nullptr;
}

// The sets are first cleared of nSeq so an entry is in at most one. RESCAN and RESCANNING put it
// in neither set, so NextLocked never picks it while it waits for a rescan.
void CReportBacklog::SetWaitLocked(uint64_t nSeq, SEntry& e, EWait eWait) {
    m_ready.erase(nSeq);
    m_answering.erase(nSeq);
    e.eWait = eWait;
    if (eWait == EWait::NONE) m_ready.insert(nSeq);
    if (eWait == EWait::ANSWER) m_answering.insert(nSeq);
}

// Called after any text of an entry changes, so m_nBytes stays the sum of all entries' and files'
// costs.
void CReportBacklog::RecountLocked(SEntry& e) {
    m_nBytes -= e.nBytes;
    e.nBytes = EntryBytes(e);
    m_nBytes += e.nBytes;
}

// Only entries indexed in m_byPath are seen, so an entry holding only a statistics row is never
// found. The largest matching sequence is the newest entry, and 0 can mean "none" because
// sequences start at 1.
uint64_t CReportBacklog::FindLocked(const std::string& strPath,
                                    const std::function<bool(const SEntry&)>& fnMatch) const {
    uint64_t nFound = 0;
    const auto [first, last] = m_byPath.equal_range(strPath);
    for (auto it = first; it != last; ++it) {
        const auto e = m_entries.find(it->second);
        if (e != m_entries.end() && fnMatch(e->second)) nFound = std::max(nFound, it->second);
    }
    return nFound;
}

// Takes the lower of the oldest ready and oldest answering entry. Example: ready {5, 9} and
// answering {3} gives 3, so an awaited answer is settled before newer rows go out.
uint64_t CReportBacklog::NextLocked() const {
    const uint64_t nReady = m_ready.empty() ? 0 : *m_ready.begin();
    const uint64_t nAnswering = m_answering.empty() ? 0 : *m_answering.begin();
    if (nReady == 0) return nAnswering;
    if (nAnswering == 0) return nReady;
    return std::min(nReady, nAnswering);
}

// The entry goes behind everything that waits. TrimLocked may drop older rows, or this one, at
// once, so e must not be used after it.
void CReportBacklog::AddEntryLocked(SEntry entry, LogLines& log) {
    const uint64_t nSeq = m_nNextSeq++;
    SEntry& e = m_entries.emplace(nSeq, std::move(entry)).first->second;
    if (e.bVirusLog) m_byPath.emplace(e.virusLog.strPath, nSeq);
    if (e.bStatistics) m_statistics.insert(nSeq);
    e.nBytes = EntryBytes(e);
    m_nBytes += e.nBytes;
    SetWaitLocked(nSeq, e, e.eWait);
    TrimLocked(log);
}

// Removes one row of an entry. An entry left with no row is erased whole; otherwise its cost is
// recounted.
void CReportBacklog::RemovePartLocked(uint64_t nSeq, EBacklogKind eKind) {
    SEntry* e = EntryLocked(nSeq);
    if (e == nullptr) return;
    // The row that goes out first: the one an awaited answer is for.
    const bool bFirst = eKind == EBacklogKind::VIRUS_LOG ? e->bVirusLog : e->bStatistics && !e->bVirusLog;
    // The entry drops out of the path index along with its virus-log row, so FindLocked and Report
    // no longer see a waiting detection for that path.
    if (eKind == EBacklogKind::VIRUS_LOG && e->bVirusLog) {
        const auto [first, last] = m_byPath.equal_range(e->virusLog.strPath);
        for (auto it = first; it != last; ++it) {
            if (it->second == nSeq) {
                m_byPath.erase(it);
                break;
            }
        }
        e->bVirusLog = false;
        e->virusLog = {};
    } else if (eKind == EBacklogKind::STATISTICS && e->bStatistics) {
        m_statistics.erase(nSeq);
        e->bStatistics = false;
        e->statistics = {};
    }
    if (!e->bVirusLog && !e->bStatistics) {
        EraseEntryLocked(nSeq);
        return;
    }
    RecountLocked(*e);
    // What is left (a statistics row) goes next.
    if (bFirst && e->eWait == EWait::ANSWER) SetWaitLocked(nSeq, *e, EWait::NONE);
}

// Undoes everything AddEntryLocked and later steps set up: the path index, the three sets, the
// byte total and the entry itself.
void CReportBacklog::EraseEntryLocked(uint64_t nSeq) {
    SEntry* e = EntryLocked(nSeq);
    if (e == nullptr) return;
    if (e->bVirusLog) {
        const auto [first, last] = m_byPath.equal_range(e->virusLog.strPath);
        for (auto it = first; it != last; ++it) {
            if (it->second == nSeq) {
                m_byPath.erase(it);
                break;
            }
        }
    }
    m_statistics.erase(nSeq);
    m_ready.erase(nSeq);
    m_answering.erase(nSeq);
    m_nBytes -= e->nBytes;
    m_entries.erase(nSeq);
}

// A kept file is found by its sequence; its path leaves both maps and its cost leaves the total.
void CReportBacklog::EraseFileLocked(uint64_t nSeq) {
    const auto it = m_files.find(nSeq);
    if (it == m_files.end()) return;
    m_nBytes -= FileBytes(it->second);
    m_fileSeq.erase(it->second);
    m_files.erase(it);
}

// Drops statistics rows first, oldest first. After that it drops whichever is older, the oldest
// entry or the oldest kept file. Example: entries 4 and 7 with file 2 drop file 2 first.
void CReportBacklog::TrimLocked(LogLines& log) {
    while (m_nBytes > m_nBytesMax) {
        // A cure's statistics row gives way before any detection's row.
        if (!m_statistics.empty()) {
            const uint64_t nSeq = *m_statistics.begin();
            ++m_nDropped;
            log.emplace_back(3, GaveWay("gave way", m_nDropped, RowText(m_entries.at(nSeq).statistics)), true);
            RemovePartLocked(nSeq, EBacklogKind::STATISTICS);
            continue;
        }
        const uint64_t nEntry = m_entries.empty() ? 0 : m_entries.begin()->first;
        const uint64_t nFile = m_files.empty() ? 0 : m_files.begin()->first;
        if (nEntry == 0 && nFile == 0) break;  // only rescans under way are left
        ++m_nDropped;
        // A kept file goes when it is older than the oldest entry, or when no entry is left.
        if (nFile != 0 && (nEntry == 0 || nFile < nEntry)) {
            const std::string strPath = m_files.begin()->second;
            log.emplace_back(3, GaveWay("not scanned again", m_nDropped, strPath), true);
            EraseFileLocked(nFile);
            // No rescan for it any more: its row goes out as it was kept.
            const auto [first, last] = m_byPath.equal_range(strPath);
            std::vector<uint64_t> vecSeq;
            for (auto it = first; it != last; ++it) vecSeq.push_back(it->second);
            for (uint64_t nSeq : vecSeq) {
                SEntry* e = EntryLocked(nSeq);
                // Only RESCAN entries are freed. A RESCANNING entry still waits for the rescan
                // that is already under way.
                if (e != nullptr && e->eWait == EWait::RESCAN) SetWaitLocked(nSeq, *e, EWait::NONE);
            }
        } else {
            const SEntry& e = m_entries.begin()->second;
            log.emplace_back(3, GaveWay("gave way", m_nDropped, RowText(e.bVirusLog ? e.virusLog : e.statistics)),
                             true);
            EraseEntryLocked(nEntry);
        }
    }
}

// Files a row that cannot go now. A virus-log row may replace a detection waiting for its rescan,
// or be dropped as a duplicate. A statistics row joins a waiting detection for its path; any other
// row becomes a new entry at the end.
void CReportBacklog::KeepLocked(const SBacklogRow& rowIn, LogLines& log) {
    SBacklogRow row = rowIn;
    // A row passed on by Report already has the id it was sent with, so a resend keeps it.
    if (row.id.Empty()) row.id = NewIdLocked();
    if (IsVirusLog(row)) {
        // The detection of a file waiting for its rescan has this outcome now;
        // it waits on only while the file is kept for another rescan.
        const uint64_t nWaiting = FindLocked(row.strPath, [](const SEntry& e) {
            return e.eWait == EWait::RESCAN || e.eWait == EWait::RESCANNING;
        });
        // The replaced row keeps the entry's sequence, so the detection keeps its place in the
        // order; its path key in m_byPath is unchanged.
        if (nWaiting != 0) {
            SEntry& e = m_entries.at(nWaiting);
            e.virusLog = row;
            RecountLocked(e);
            // RESCAN when the file has been kept again since the rescan began, otherwise the entry
            // becomes ready to send.
            SetWaitLocked(nWaiting, e, FileKeptLocked(row.strPath) ? EWait::RESCAN : EWait::NONE);
            log.emplace_back(5, Line("latest outcome of the detection, in the place of the row kept before",
                                     RowText(row)));
            TrimLocked(log);
            return;
        }
        // The same row already waiting: a kept file opened again.
        if (FindLocked(row.strPath, [&](const SEntry& e) { return e.virusLog == row; }) != 0) return;
        SEntry e;
        e.bVirusLog = true;
        e.virusLog = row;
        // RESCAN here relies on KeepForRescan having been called for the file before its row
        // arrives.
        e.eWait = FileKeptLocked(row.strPath) ? EWait::RESCAN : EWait::NONE;
        log.emplace_back(5, Line("waits for q8mdd", RowText(row)));
        AddEntryLocked(std::move(e), log);
        return;
    }
    // A cure's statistics row goes with its detection's row while that waits.
    const uint64_t nCure = FindLocked(row.strPath, [](const SEntry& e) { return !e.bStatistics; });
    // The statistics row joins the newest waiting detection for the path that has none yet. It is
    // also entered in m_statistics, so TrimLocked can drop it before any detection.
    if (nCure != 0) {
        SEntry& e = m_entries.at(nCure);
        e.bStatistics = true;
        e.statistics = row;
        m_statistics.insert(nCure);
        RecountLocked(e);
        log.emplace_back(5, Line("waits for q8mdd with its detection", RowText(row)));
        TrimLocked(log);
        return;
    }
    // No waiting detection for the path: the statistics row becomes its own entry at the end of
    // the order.
    SEntry e;
    e.bStatistics = true;
    e.statistics = row;
    log.emplace_back(5, Line("waits for q8mdd", RowText(row)));
    AddEntryLocked(std::move(e), log);
}

// Decides under the lock whether the row must wait, sends it without the lock, then files what the
// send left unsettled.
int CReportBacklog::Report(const SBacklogRow& rowIn, IBacklogPeer& peer) {
    LogLines log;
    SBacklogRow row = rowIn;
    bool bKept = false;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The id is drawn before sending, so a row kept after an unreachable or unanswered send
        // carries the same id when resent.
        if (row.id.Empty()) row.id = NewIdLocked();
        // Behind rows that wait to be sent or answered; and a row of a file
        // kept for its rescan waits for that rescan even when q8mdd answers
        // again by now: the rescan's row stands for it.
        bool bWait = !m_ready.empty() || !m_answering.empty();
        // Any waiting virus-log row for the path counts here, even one waiting for its rescan,
        // because rows in RESCAN or RESCANNING are not in m_ready.
        if (!bWait && IsVirusLog(row)) bWait = FileKeptLocked(row.strPath) || m_byPath.count(row.strPath) != 0;
        if (!bWait && !IsVirusLog(row))
            bWait = FindLocked(row.strPath, [](const SEntry& e) { return !e.bStatistics; }) != 0;
        if (bWait) {
            KeepLocked(row, log);
            bKept = true;
        }
    }
    if (bKept) {
        Log(log);
        return 0;
    }
    const SBacklogSent sent = peer.Send(row);
    switch (sent.eResult) {
        case EBacklogSend::SENT:
            return 0;
        // A refused row is neither kept nor retried.
        case EBacklogSend::REFUSED:
            return -1;
        case EBacklogSend::UNREACHABLE:
            // KeepRow takes the lock again and applies KeepLocked's rules, so the row may join or
            // replace a waiting one.
            KeepRow(row);
            return 0;
        case EBacklogSend::UNANSWERED:
            break;
    }
    // q8mdd may still carry it out: it waits for that answer, not to be sent again.
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // The new ANSWER entry is in m_answering, so Report makes every later row queue behind it.
        SEntry e;
        (IsVirusLog(row) ? e.bVirusLog : e.bStatistics) = true;
        (IsVirusLog(row) ? e.virusLog : e.statistics) = row;
        e.eWait = EWait::ANSWER;
        e.nRequest = sent.nRequest;
        log.emplace_back(5, Line("waits for q8mdd's answer", RowText(row)));
        AddEntryLocked(std::move(e), log);
    }
    Log(log);
    return 0;
}

void CReportBacklog::KeepRow(const SBacklogRow& row) {
    LogLines log;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        KeepLocked(row, log);
    }
    Log(log);
}

// Each path is kept at most once. It takes the next shared sequence, so TrimLocked weighs its age
// against the entries'.
void CReportBacklog::KeepFileLocked(const std::string& strPath, LogLines& log) {
    if (FileKeptLocked(strPath)) return;
    const uint64_t nSeq = m_nNextSeq++;
    m_files.emplace(nSeq, strPath);
    m_fileSeq.emplace(strPath, nSeq);
    m_nBytes += FileBytes(strPath);
    log.emplace_back(5, Line("scanned again once q8mdd answers", strPath));
    TrimLocked(log);
}

void CReportBacklog::KeepForRescan(const std::string& strPath) {
    LogLines log;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        KeepFileLocked(strPath, log);
    }
    Log(log);
}

// Each pass copies the next row under the lock, sends or settles it without the lock, then applies
// the result under the lock.
size_t CReportBacklog::SendRows(IBacklogPeer& peer, bool* pUnreachable) {
    if (pUnreachable != nullptr) *pUnreachable = false;
    size_t nSent = 0;
    for (;;) {
        uint64_t nSeq = 0;
        SBacklogRow row;
        EBacklogKind eKind = EBacklogKind::VIRUS_LOG;
        bool bAnswer = false;
        uint64_t nRequest = 0;
        {
            // The entry stays in its place while its row is out: a row made
            // meanwhile goes behind it.
            std::lock_guard<std::mutex> lock(m_lock);
            nSeq = NextLocked();
            if (nSeq == 0) break;
            const SEntry& e = m_entries.at(nSeq);
            bAnswer = e.eWait == EWait::ANSWER;
            eKind = e.bVirusLog ? EBacklogKind::VIRUS_LOG : EBacklogKind::STATISTICS;
            row = e.bVirusLog ? e.virusLog : e.statistics;
            nRequest = e.nRequest;
        }
        SBacklogSent sent;
        if (bAnswer) {
            sent.eResult = peer.LateReply(nRequest);
        } else {
            sent = peer.Send(row);
        }
        LogLines log;
        bool bStop = false;
        {
            std::lock_guard<std::mutex> lock(m_lock);
            SEntry* e = EntryLocked(nSeq);
            // Still the row that went out (it may have given way meanwhile).
            const bool bSame = e != nullptr && (eKind == EBacklogKind::VIRUS_LOG ? e->bVirusLog
                                                                                 : e->bStatistics && !e->bVirusLog);
            switch (sent.eResult) {
                case EBacklogSend::SENT:
                case EBacklogSend::REFUSED:
                    if (bSame) RemovePartLocked(nSeq, eKind);
                    if (sent.eResult == EBacklogSend::SENT) {
                        ++nSent;
                        log.emplace_back(5, Line("sent", RowText(row)));
                    } else {
                        log.emplace_back(3, Line("refused by q8mdd, dropped", RowText(row)));
                    }
                    break;
                case EBacklogSend::UNREACHABLE:
                    // With no late answer coming, the entry becomes ready and the loop goes on, so
                    // NextLocked may pick it again at once for a fresh send.
                    if (bAnswer) {
                        // No answer will come on that connection: q8mdd ended
                        // before answering (or was given up on), so the row is
                        // sent again.
                        if (bSame && e->eWait == EWait::ANSWER) SetWaitLocked(nSeq, *e, EWait::NONE);
                        log.emplace_back(5, Line("no answer came, sent again", RowText(row)));
                    } else {
                        // A fresh send that finds q8mdd unreachable ends the pass; the entry stays
                        // ready, in its place.
                        bStop = true;
                    }
                    break;
                case EBacklogSend::UNANSWERED:
                    // Covers both a fresh send left unanswered, which now awaits its request, and
                    // a late answer still pending. Either way the pass ends.
                    if (!bAnswer && bSame) {
                        e->nRequest = sent.nRequest;
                        SetWaitLocked(nSeq, *e, EWait::ANSWER);
                        log.emplace_back(5, Line("waits for q8mdd's answer", RowText(row)));
                    }
                    bStop = true;
                    break;
            }
        }
        Log(log);
        if (bStop) {
            // Set whenever the pass stops early, including the unanswered case.
            if (pUnreachable != nullptr) *pUnreachable = true;
            break;
        }
    }
    return nSent;
}

// Returns the paths in arrival order and moves each from kept files to rescans under way. Its
// entries move from RESCAN to RESCANNING.
std::vector<std::string> CReportBacklog::TakeFiles() {
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<std::string> vecOut;
    vecOut.reserve(m_files.size());
    for (const auto& [nSeq, strPath] : m_files) {
        vecOut.push_back(strPath);
        m_nBytes -= FileBytes(strPath);
        // Kept once more during a rescan still under way: that one stands for both.
        if (m_rescanning.insert(strPath).second) m_nBytes += FileBytes(strPath);
        const auto [first, last] = m_byPath.equal_range(strPath);
        for (auto it = first; it != last; ++it) {
            SEntry& e = m_entries.at(it->second);
            if (e.eWait == EWait::RESCAN) SetWaitLocked(it->second, e, EWait::RESCANNING);
        }
    }
    m_files.clear();
    m_fileSeq.clear();
    return vecOut;
}

void CReportBacklog::Scanned(const std::string& strPath) {
    LogLines log;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Paths that are not rescans under way, such as ordinary scans, return here untouched.
        if (m_rescanning.erase(strPath) == 0) return;
        m_nBytes -= FileBytes(strPath);
        const auto [first, last] = m_byPath.equal_range(strPath);
        for (auto it = first; it != last; ++it) {
            SEntry& e = m_entries.at(it->second);
            // An entry still RESCANNING was not replaced by a newer row for the path during the
            // rescan.
            if (e.eWait != EWait::RESCANNING) continue;
            SetWaitLocked(it->second, e, EWait::NONE);
            log.emplace_back(5, Line("rescan reported nothing, sent as kept", RowText(e.virusLog)));
        }
    }
    Log(log);
}

// A snapshot of the rescans is taken under the lock, each is checked against the queue without it,
// and the lock is taken again to re-keep those that left.
void CReportBacklog::ReturnUnscanned(const std::function<bool(const std::string&)>& fnQueued) {
    std::vector<std::string> vecRescanning;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        vecRescanning.assign(m_rescanning.begin(), m_rescanning.end());
    }
    // Asked without the lock: the scan queue has its own. A worker tells of
    // its scan before the path leaves the queue, so a path that left without
    // that was never scanned.
    std::vector<std::string> vecLeft;
    for (const std::string& strPath : vecRescanning)
        if (!fnQueued(strPath)) vecLeft.push_back(strPath);
    if (vecLeft.empty()) return;
    LogLines log;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        for (const std::string& strPath : vecLeft) {
            // A rescan reported as scanned between the two locks is skipped.
            if (m_rescanning.erase(strPath) == 0) continue;  // scanned meanwhile
            m_nBytes -= FileBytes(strPath);
            log.emplace_back(5, Line("not scanned, kept for the next rescan", strPath));
            const auto [first, last] = m_byPath.equal_range(strPath);
            for (auto it = first; it != last; ++it) {
                SEntry& e = m_entries.at(it->second);
                if (e.eWait == EWait::RESCANNING) SetWaitLocked(it->second, e, EWait::RESCAN);
            }
            // KeepFileLocked gives the path a new sequence, so it becomes the newest kept file and
            // may set off a trim.
            KeepFileLocked(strPath, log);
        }
    }
    Log(log);
}

// Counts rows, not entries: a detection with its statistics row counts as 2.
size_t CReportBacklog::RowCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    size_t n = 0;
    for (const auto& [nSeq, e] : m_entries) n += (e.bVirusLog ? 1 : 0) + (e.bStatistics ? 1 : 0);
    return n;
}

size_t CReportBacklog::FileCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_files.size();
}

// Counts entries, one per detection waiting for a rescan, whether it is kept or under way.
size_t CReportBacklog::WaitingCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return static_cast<size_t>(std::count_if(m_entries.begin(), m_entries.end(), [](const auto& kv) {
        return kv.second.eWait == EWait::RESCAN || kv.second.eWait == EWait::RESCANNING;
    }));
}

// The total includes the cost of rescans under way, which TrimLocked cannot drop.
size_t CReportBacklog::ByteCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nBytes;
}

uint64_t CReportBacklog::DroppedCount() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_nDropped;
}

}  // namespace fbmon
