#pragma once
// What the monitor could not hand to q8mdd while q8mdd was unreachable:
// virus-log and statistics rows, and files kept (not cured) for want of a
// quarantine copy. Both wait here until the control loop reaches q8mdd again;
// then the rows are sent in their order and the files are scanned again, so a
// detection made during an outage is neither lost nor left uncured.
//
// Each detection is recorded once, with its final outcome: the row of a file
// kept for a rescan waits for that rescan, whose own row takes its place
// (cleaned, or not cleaned once more); when the rescan reports nothing (the
// file is gone or clean by then) the row goes out as it was kept. A cure's
// statistics row waits with its detection's row, as one entry. A row made
// while older rows still wait goes behind them, so none overtakes another. A
// row leaves only once q8mdd has answered it.
//
// The bound is the memory the texts take, not a count: a burst of tens of
// thousands of detections waits whole. Should it be reached all the same, a
// statistics row gives way before any detection's row, then the oldest row or
// kept file; each is named in the backlog's own log by its whole path, and
// counted.
//
// The scan workers add and tell of the scans they finish; the control thread
// sends and takes. One lock guards all of it; nothing is sent or logged while
// it is held.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "daemon/core/hand_over.h"

namespace fbmon {

// The memory the backlog may take: paths, names and times, with each entry's
// and each kept file's own overhead.
constexpr size_t BACKLOG_BYTES_MAX = size_t{16} << 20;
// What an entry or a file costs beyond its texts: the entry itself, its
// place in the order and in the index by path, and the texts' own headers.
constexpr size_t BACKLOG_ENTRY_OVERHEAD = 256;

enum class EBacklogKind { VIRUS_LOG, STATISTICS };

struct SBacklogRow {
    EBacklogKind eKind = EBacklogKind::VIRUS_LOG;
    std::string strName;  // virus-log rows: detection, file and status
    std::string strPath;  // statistics rows: the file that was cured (not sent)
    int nStatus = 0;
    std::string strTime;  // statistics rows: the local time of the cure
    // Given when the row enters the backlog and sent with it every time: q8mdd
    // writes the row once, however often its answer is lost.
    SHandOverId id;
    // The same row, whatever its id.
    bool operator==(const SBacklogRow& o) const {
        return eKind == o.eKind && strName == o.strName && strPath == o.strPath && nStatus == o.nStatus &&
               strTime == o.strTime;
    }

    static SBacklogRow VirusLog(std::string strName, std::string strPath, int nStatus) {
        return SBacklogRow{EBacklogKind::VIRUS_LOG, std::move(strName), std::move(strPath), nStatus, {}, {}};
    }
    static SBacklogRow Statistics(std::string strTime, std::string strCuredPath) {
        return SBacklogRow{EBacklogKind::STATISTICS, {}, std::move(strCuredPath), 0, std::move(strTime), {}};
    }
};

// UNANSWERED: q8mdd took the whole row and did not answer in time; it may
// still carry it out, so the row is not sent again before its answer is known.
enum class EBacklogSend { SENT, REFUSED, UNREACHABLE, UNANSWERED };

struct SBacklogSent {
    EBacklogSend eResult = EBacklogSend::SENT;
    uint64_t nRequest = 0;  // UNANSWERED: the request whose late answer settles the row
};

// Where the rows go (q8mdd; tests record).
class IBacklogPeer {
public:
    virtual ~IBacklogPeer() = default;
    virtual SBacklogSent Send(const SBacklogRow& row) = 0;
    // What became of an UNANSWERED send: SENT or REFUSED as its late answer
    // says, UNREACHABLE when none will come (the row is sent again), or
    // UNANSWERED while one still may.
    virtual EBacklogSend LateReply(uint64_t nRequest) = 0;
};

class CReportBacklog {
public:
    static CReportBacklog* GetInstance();
    explicit CReportBacklog(size_t nBytesMax = BACKLOG_BYTES_MAX);

    // A new row, given its id, sent at once unless it must wait: it settles a
    // detection waiting for its rescan, its file is kept for a rescan, it is
    // the statistics row of a cure whose row waits, or older rows wait to be
    // sent. A row that finds q8mdd unreachable or unanswering waits too, with
    // the id it was sent with. 0 when sent or kept, -1 when q8mdd refused it.
    int Report(const SBacklogRow& row, IBacklogPeer& peer);
    // A row that could not be sent (given an id when it has none). The same
    // virus-log row already waiting (a kept file opened again during the
    // outage) is not kept twice; a row of a file waiting for its rescan takes
    // the place of the one kept before; a statistics row joins its cure's row
    // when that waits.
    void KeepRow(const SBacklogRow& row);
    // A file kept uncured because its quarantine copy could not be asked for.
    // Its row (kept next) waits for the file's rescan.
    void KeepForRescan(const std::string& strPath);

    // Sends the rows that wait for nothing else, oldest first, until one finds
    // q8mdd unreachable or unanswering (it and the rows after it keep waiting;
    // *pUnreachable is set); a row q8mdd refuses is dropped. Rows waiting for a
    // rescan keep their place. Returns the number of rows sent.
    size_t SendRows(IBacklogPeer& peer, bool* pUnreachable = nullptr);
    // The files to scan again; they are rescans under way from now on.
    std::vector<std::string> TakeFiles();
    // A worker finished a scan of the file. A rescan under way for it ends:
    // a row it did not replace (the file was gone or clean) goes out as kept.
    void Scanned(const std::string& strPath);
    // Rescans that left the scan queue unscanned (fnQueued false and no scan
    // told of, as when real-time scanning stopped) are kept again, for the
    // next time q8mdd answers and the workers run.
    void ReturnUnscanned(const std::function<bool(const std::string&)>& fnQueued);

    // Rows waiting (a detection with its statistics row counts two).
    size_t RowCount() const;
    // Files kept for a rescan, not yet taken.
    size_t FileCount() const;
    // Rows that wait for a rescan.
    size_t WaitingCount() const;
    // Memory accounted against the bound.
    size_t ByteCount() const;
    // Rows and files that gave way to the bound since the start.
    uint64_t DroppedCount() const;

private:
    // RESCAN: its file is kept; RESCANNING: its rescan is under way;
    // ANSWER: sent, q8mdd's late answer awaited.
    enum class EWait { NONE, RESCAN, RESCANNING, ANSWER };
    // One detection: its virus-log row and its cure's statistics row, or a
    // statistics row alone (its detection's row already went).
    struct SEntry {
        bool bVirusLog = false;
        bool bStatistics = false;
        SBacklogRow virusLog;
        SBacklogRow statistics;
        EWait eWait = EWait::NONE;
        uint64_t nRequest = 0;  // ANSWER
        size_t nBytes = 0;
    };
    // A line logged once the lock is let go. One that names what gave way goes
    // whole to the backlog's own log: it may be all that tells which detected
    // file was left on disk.
    struct SLogLine {
        SLogLine(int nLevelIn, std::string strTextIn, bool bGaveWayIn = false)
            : nLevel(nLevelIn), strText(std::move(strTextIn)), bGaveWay(bGaveWayIn) {}
        int nLevel = 0;
        std::string strText;
        bool bGaveWay = false;
    };
    using LogLines = std::vector<SLogLine>;

    // All under m_lock.
    void KeepLocked(const SBacklogRow& row, LogLines& log);
    void KeepFileLocked(const std::string& strPath, LogLines& log);
    void AddEntryLocked(SEntry entry, LogLines& log);
    bool FileKeptLocked(const std::string& strPath) const;
    SEntry* EntryLocked(uint64_t nSeq);
    void SetWaitLocked(uint64_t nSeq, SEntry& e, EWait eWait);
    void RecountLocked(SEntry& e);
    void RemovePartLocked(uint64_t nSeq, EBacklogKind eKind);
    void EraseEntryLocked(uint64_t nSeq);
    void EraseFileLocked(uint64_t nSeq);
    // The first entry to send or settle; 0 when none.
    uint64_t NextLocked() const;
    // The newest entry whose virus-log row for the path still waits and that
    // fnMatch takes, or 0.
    uint64_t FindLocked(const std::string& strPath, const std::function<bool(const SEntry&)>& fnMatch) const;
    // Gives way, statistics rows first, until the bound holds again.
    void TrimLocked(LogLines& log);

    static size_t EntryBytes(const SEntry& e);
    static size_t FileBytes(const std::string& strPath);
    static void Log(const LogLines& log);

    // The id of a row new to the backlog.
    SHandOverId NewIdLocked();

    const size_t m_nBytesMax;
    mutable std::mutex m_lock;
    const uint64_t m_nRun;   // the ids' random part, drawn once
    uint64_t m_nLastId = 0;  // the last id's sequence
    // Entries and kept files share one sequence: its order is the order of
    // arrival, oldest first.
    uint64_t m_nNextSeq = 1;
    std::map<uint64_t, SEntry> m_entries;
    std::set<uint64_t> m_ready;       // entries that may be sent now
    std::set<uint64_t> m_answering;   // entries whose late answer is awaited
    std::set<uint64_t> m_statistics;  // entries holding a statistics row
    // Entries whose virus-log row still waits, by the row's path.
    std::unordered_multimap<std::string, uint64_t> m_byPath;
    std::map<uint64_t, std::string> m_files;  // kept files, by sequence
    std::unordered_map<std::string, uint64_t> m_fileSeq;
    std::unordered_set<std::string> m_rescanning;  // taken, not yet scanned
    size_t m_nBytes = 0;
    uint64_t m_nDropped = 0;
};

// q8mdd (requests 148 and 152), through the monitor's client.
IBacklogPeer& Q8mddPeer();

}  // namespace fbmon
