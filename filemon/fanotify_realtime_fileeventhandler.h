#pragma once
// Real-time file events: one fanotify group in notification mode marks every
// mount (but /proc) for opens and closes after writing, and turns the events
// into scan targets for the workers, after dropping the monitor's own
// accesses, the suite's programs, folders, exclusions and paths already
// waiting. It never answers a permission event: nobody waits for a scan.
//
// Threads: the event thread reads events and adds pending paths; the scan
// workers mark clean files and finish pending paths; the control thread
// starts and stops the loop and fills the lists. Locks: run flag (atomic),
// exceptions, pending, processes; the descriptor lock keeps a worker's mark
// from reaching a descriptor number that Finalize closed and the system reused.

#include <sys/types.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

struct pollfd;

namespace fbmon {

class CMsgQueue;

constexpr int EXCEPT_DIR = 1;
constexpr int EXCEPT_EXTENSION = 2;
constexpr int EXCEPT_FILE = 3;

// Names the only mount points to mark, separated by ':' (tests confine a
// monitor to its sandbox's own file systems this way); unset, every mount
// but /proc is marked.
constexpr const char* FAN_MOUNTS_ENV = "Q8_FBMOND_MOUNTS";

class CFanRealTimeFileEvtHandler {
public:
    static CFanRealTimeFileEvtHandler* GetInstance();
    CFanRealTimeFileEvtHandler();
    ~CFanRealTimeFileEvtHandler();

    int Fan_Initialize();
    int Fan_Finalize();
    void Fan_StartFileEventsHandler();
    void Fan_StopFileEventsHandler();
    void Fan_CheckFileEventsHandlerRunning(bool& bRunning) const { bRunning = m_bFanRun.load(); }
    int Fan_SetMsgQueue(CMsgQueue* pQueue);
    // Marks the mounts; fails when not one could be marked.
    int Fan_SetMountPointsToMonitor();
    // Waits until the event thread of the current start has its marks in
    // place (true) or gave up (false); false also after the time-out.
    bool Fan_WaitMonitoring(std::chrono::milliseconds timeout);
    // Whether a mount point is one to mark (every one but /proc, or only
    // those that szOnly names, ':'-separated, when it is not null).
    static bool Fan_IsMountToMark(const char* szDir, const char* szOnly);
    int Fan_AddFanotifyMark(const char* szDir);
    int Fan_RemoveFanotifyMark(const char* szDir);
    int Fan_RemoveAllFanotifyMark();
    int Fan_FlushFanotifyMark(const char* szDir);
    int Fan_FlushAllFanotifyMark();
    // Ignore mark on a clean file's inode; cleared by the kernel when the file
    // is modified, so a rewritten file is scanned again.
    int Fan_MarkExceptFanotify(const char* szPath);
    // The same on the inode of an open descriptor (the file that was scanned,
    // whatever its path names by now).
    int Fan_MarkExceptFanotifyFd(int nFd, const char* szPathForLog);

    int Fan_AddExceptTargetToScan(int nType, const char* szText);
    int Fan_ClearExceptTargetToScan(int nType);
    int Fan_CheckExceptTargetToScan(const char* szPath, bool& bFound);
    // The decoy files themselves (not their folders, where anybody may write)
    // are left to the decoy handler: excluded by path and by the identity the
    // file had when it was added.
    int Fan_AddExceptDecoyFile(const char* szPath);
    void Fan_ClearExceptDecoyFiles();
    bool Fan_CheckExceptDecoyFile(const char* szPath, const struct stat& st);
    // Queues a path for a worker unless it is already waiting (a file to be
    // scanned again, not from an event; called by the control thread, so a
    // path the event thread queues at the same moment may be scanned twice).
    int Fan_QueueScanTarget(const char* szPath);
    int Fan_AddExceptProcess(const char* szPath);
    int Fan_ClearExceptProcess();
    int Fan_CheckExceptProcess(const char* szPath, bool& bFound);
    int Fan_AddScanTarget(const char* szPath);
    int Fan_DeleteScanTarget(const char* szPath);
    void Fan_ClearScanTarget();
    // Whether a path waits in the queue or a worker is scanning it.
    int Fan_CheckScanTarget(const char* szPath, bool& bFound);
    // A worker took a queued path and scans it: from here on, a write closed
    // on the file is not left to that scan, which may have read it already.
    void Fan_TakeScanTarget(const char* szPath);
    // The worker's scan of a path ended; a path written meanwhile is queued
    // again (after the scan, so two workers never take one file at once).
    void Fan_EndScanTarget(const char* szPath);
    int Fan_CheckDirectory(const char* szPath, bool& bDirectory);
    int Fan_GetFilePathFromFD(int nFd, char* szOut, size_t nSize);
    int Fan_GetProcessPathFromPID(pid_t nPid, char* szOut, size_t nSize);
    int Fan_SignalEventsHandler(pollfd* pEntries);
    int Fan_FileEventsHandler(pollfd* pEntries);
    int Fan_MainHandler();

    // Events seen and paths queued since the process started (benchmarks, logs).
    uint64_t EventCount() const { return m_nEvents.load(); }
    uint64_t QueuedCount() const { return m_nQueued.load(); }

private:
    // Marks a path as waiting and queues it for a worker (unmarked again when
    // it cannot be queued).
    int Fan_PutScanTarget(const char* szPath);
    // Whether an event of a path queues it: not when it waits already (that
    // scan reads the file as it is then); when a worker scans it, a closed
    // write (bWritten) has it queued again once that scan ends.
    bool Fan_EventQueuesScanTarget(const char* szPath, bool bWritten);
    CMsgQueue* m_pQueue = nullptr;
    std::shared_mutex m_fdLock;  // exclusive to close the group, shared to mark through it
    int m_nFanFd = -1;
    int m_nSigFd = -1;
    pid_t m_nOwnPid;
    std::atomic<bool> m_bFanRun{false};
    // Marks of the current start: pending until the event thread placed them
    // or gave up. Set by the event thread, waited for by the control thread.
    enum class EMarks { PENDING, PLACED, FAILED };
    std::mutex m_marksLock;
    std::condition_variable m_marksCv;
    EMarks m_eMarks = EMarks::PENDING;
    void SetMarks(EMarks eState, bool bOnlyIfPending);

    std::mutex m_exceptLock;
    std::vector<std::string> m_vecExceptDir, m_vecExceptFile, m_vecExceptExt;
    struct SDecoyFile {
        std::string strPath;
        dev_t nDev;
        ino_t nIno;
    };
    std::vector<SDecoyFile> m_vecExceptDecoy;
    std::mutex m_pendingLock;
    std::unordered_multiset<std::string> m_pending;   // queued, not taken yet
    std::unordered_multiset<std::string> m_scanning;  // taken by a worker
    std::unordered_set<std::string> m_writtenWhileScanned;
    std::vector<std::string> m_vecMarkedMounts;  // event thread only
    std::mutex m_processLock;
    std::vector<std::string> m_vecExceptProcess;

    std::atomic<uint64_t> m_nEvents{0};
    std::atomic<uint64_t> m_nQueued{0};
};

}  // namespace fbmon
