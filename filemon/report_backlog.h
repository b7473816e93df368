#pragma once
// What the monitor could not hand to q8mdd while q8mdd was unreachable:
// virus-log rows of detections, and files kept (not cured) for want of a
// quarantine copy. Both wait here, bounded, until the control loop reaches
// q8mdd again; then the rows are sent in their order and the files are
// scanned again, so a detection made during an outage is neither lost nor
// left uncured.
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

struct SBacklogRow {
    std::string strName;
    std::string strPath;
    int nStatus = 0;
    bool operator==(const SBacklogRow&) const = default;
};

enum class EBacklogSend { SENT, REFUSED, UNREACHABLE };

class CReportBacklog {
public:
    static CReportBacklog* GetInstance();
    explicit CReportBacklog(size_t nRowsMax = BACKLOG_ROWS_MAX, size_t nFilesMax = BACKLOG_FILES_MAX);

    // A row that could not be sent. The same row already waiting (a kept file
    // opened again during the outage) is not kept twice.
    void KeepRow(const SBacklogRow& row);
    // A file kept uncured because its quarantine copy could not be asked for.
    void KeepForRescan(const std::string& strPath);

    // Sends the waiting rows, oldest first, until one finds q8mdd unreachable
    // (it and the rows after it keep waiting); a row q8mdd refuses is
    // dropped. Returns the number of rows sent.
    size_t SendRows(const std::function<EBacklogSend(const SBacklogRow&)>& fnSend);
    // The files to scan again; the list is emptied.
    std::vector<std::string> TakeFiles();

    size_t RowCount() const;
    size_t FileCount() const;
    // Rows and files that gave way to newer ones since the start.
    uint64_t DroppedCount() const;

private:
    const size_t m_nRowsMax;
    const size_t m_nFilesMax;
    mutable std::mutex m_lock;
    std::deque<SBacklogRow> m_rows;
    std::deque<std::string> m_files;
    uint64_t m_nDropped = 0;
};

}  // namespace fbmon
