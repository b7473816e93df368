#pragma once
// CScanCount: the directory total behind a scan's progress. thread_scan_count
// walks the same paths as the scan job, in parallel with it, counting
// directories only, and hands the total to the job at the end item.
//
// Threads: thread_scan_count is the only walker and the only writer of the
// count; the request handlers and the schedule queue items and move the
// state. The queue has its own mutex, never taken with the job's mutexes.

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include "common/unique_fd.h"

#include "daemon/scan/scan.h"

// The scan's walk enters folders at most this many levels below a path it
// is given (deeper ones it reports not scanned): the count goes no deeper,
// so that it holds at most this many folders open at once, whatever depth a
// user's tree has.
inline constexpr int SCAN_COUNT_DEPTH_MAX = 256;

// Count states.
enum SCAN_COUNT_STATE : int {
    SCAN_COUNT_IDLE = 1,
    SCAN_COUNT_START = 2,
    SCAN_COUNT_ING = 3,
    SCAN_COUNT_STOP = 4,
};

// What the counter needs of the scan job.
class IScanCountTarget {
public:
    virtual ~IScanCountTarget() = default;
    virtual void SetDirCount(int nCount) = 0;
    virtual bool IsSameDMZDir(const char* szPath) = 0;
};

class CScanCount {
public:
    // The process-wide counter, bound to CScan::GetInstance().
    static CScanCount* GetInstance();

    // For tests: another job.
    explicit CScanCount(IScanCountTarget& target);
    CScanCount(const CScanCount&) = delete;
    CScanCount& operator=(const CScanCount&) = delete;

    void PushCommand(const SCAN_QUEUE_ITEM& item);
    bool IsCommandEmpty();
    bool PopCommand(SCAN_QUEUE_ITEM& item);

    int ScanCountStart();
    int ScanCountStop();
    int GetStatus() const { return m_nState.load(); }
    int GetCount() const { return m_nCount; }

    // ---- the thread ----
    // Body of thread_scan_count; returns once StopRun was called.
    void Run(unsigned nIdleSleepMs = 1000);
    // One queued item; false when the queue was empty.
    bool RunOne();
    void StopRun() { m_bRun.store(false); }
    bool IsRunning() const { return m_bRun.load(); }

    // Directories below szPath (not the path itself) added to the count.
    void GetDirCount(const char* szPath);
    // Counts the folders below the one open as fd (its path szPath, for the
    // exclusions and the log, nDepth levels below the path given), each
    // opened below the one before, down to SCAN_COUNT_DEPTH_MAX levels below
    // the path given.
    void CountFilesDir(q8::UniqueFd fd, const char* szPath, int nDepth = 0);

private:
    IScanCountTarget& m_target;
    std::atomic<int> m_nState{SCAN_COUNT_IDLE};
    int m_nCount = 0;  // thread_scan_count only
    std::mutex m_queueMutex;
    std::deque<SCAN_QUEUE_ITEM> m_queue;
    std::atomic<bool> m_bRun{true};
};

// The directory-count thread of q8mdd.
void* thread_scan_count(void*);
