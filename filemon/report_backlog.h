#pragma once
// What the monitor could not hand to q8mdd while q8mdd was unreachable:
// virus-log and statistics rows, and files kept (not cured) for want of a
// quarantine copy. Both wait here, bounded, until the control loop reaches
// q8mdd again; then the rows are sent in their order and the files are
// scanned again, so a detection made during an outage is neither lost nor
// left uncured.
//
// Each detection is recorded once, with its final outcome: the row of a file
// kept for a rescan waits for that rescan, whose own row takes its place
// (cleaned, or not cleaned once more); when the rescan reports nothing (the
// file is gone or clean by then) the row goes out as it was kept. A row made
// while older rows still wait goes behind them, so none overtakes another.
//
// The scan workers add; the control thread sends and takes. One lock guards
// both lists; nothing is sent while it is held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fbmon {

// Rows and files kept at most; past that the oldest give way.
constexpr size_t BACKLOG_ROWS_MAX = 1000;
constexpr size_t BACKLOG_FILES_MAX = 1000;

enum class EBacklogKind { VIRUS_LOG, STATISTICS };

struct SBacklogRow {
    EBacklogKind eKind = EBacklogKind::VIRUS_LOG;
    std::string strName;  // virus-log rows: detection, file and status
    std::string strPath;
    int nStatus = 0;
    std::string strTime;  // statistics rows: the local time of the cure
    bool operator==(const SBacklogRow&) const = default;

    static SBacklogRow VirusLog(std::string strName, std::string strPath, int nStatus) {
        return SBacklogRow{EBacklogKind::VIRUS_LOG, std::move(strName), std::move(strPath), nStatus, {}};
    }
    static SBacklogRow Statistics(std::string strTime) {
        return SBacklogRow{EBacklogKind::STATISTICS, {}, {}, 0, std::move(strTime)};
    }
};

enum class EBacklogSend { SENT, REFUSED, UNREACHABLE };

class CReportBacklog {
public:
    static CReportBacklog* GetInstance();
    explicit CReportBacklog(size_t nRowsMax = BACKLOG_ROWS_MAX, size_t nFilesMax = BACKLOG_FILES_MAX);

    // A new row, through fnSend unless it must wait: it settles a detection
    // waiting for its rescan, its file is kept for a rescan, or older rows
    // wait to be sent. A row that finds q8mdd unreachable waits too. 0 when
    // sent or kept, -1 when q8mdd refused it.
    int Report(const SBacklogRow& row, const std::function<EBacklogSend(const SBacklogRow&)>& fnSend);
    // A row that could not be sent. The same virus-log row already waiting (a
    // kept file opened again during the outage) is not kept twice; a row of a
    // file waiting for its rescan takes the place of the one kept before.
    void KeepRow(const SBacklogRow& row);
    // A file kept uncured because its quarantine copy could not be asked for.
    // Its row (kept next) waits for the file's rescan.
    void KeepForRescan(const std::string& strPath);

    // Sends the rows that wait for nothing else, oldest first, until one finds
    // q8mdd unreachable (it and the rows after it keep waiting; *pUnreachable
    // is set); a row q8mdd refuses is dropped. Rows waiting for a rescan keep
    // their place. Returns the number of rows sent.
    size_t SendRows(const std::function<EBacklogSend(const SBacklogRow&)>& fnSend, bool* pUnreachable = nullptr);
    // The files to scan again; the list is emptied and their rows wait for
    // the rescan now under way.
    std::vector<std::string> TakeFiles();
    // A rescan that ended without a row of its own (fnQueued false: the path
    // is no longer waiting to be scanned) leaves the row as it was kept.
    void ReleaseRescanned(const std::function<bool(const std::string&)>& fnQueued);

    size_t RowCount() const;
    size_t FileCount() const;
    // Rows that wait for a rescan.
    size_t WaitingCount() const;
    // Rows and files that gave way to newer ones since the start.
    uint64_t DroppedCount() const;

private:
    enum class EWait { NONE, RESCAN, RESCANNING };
    struct SEntry {
        SBacklogRow row;
        EWait eWait = EWait::NONE;
        uint64_t nSeq = 0;
    };
    // What became of a row, logged once the lock is released (no text: the
    // same row already waits).
    struct SKept {
        bool bDropped = false;  // the oldest row gave way to it
        const char* szWhat = nullptr;
    };
    SKept KeepLocked(const SBacklogRow& row);  // under m_lock
    static void LogKept(const SKept& kept, const SBacklogRow& row);
    bool FileKeptLocked(const std::string& strPath) const;

    const size_t m_nRowsMax;
    const size_t m_nFilesMax;
    mutable std::mutex m_lock;
    std::deque<SEntry> m_rows;
    std::deque<std::string> m_files;
    uint64_t m_nNextSeq = 0;
    uint64_t m_nDropped = 0;
};

// The row to q8mdd (request 148 or 152), and what became of it.
EBacklogSend SendToQ8mdd(const SBacklogRow& row);

}  // namespace fbmon
