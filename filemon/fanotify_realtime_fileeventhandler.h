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

#include <atomic>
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
    int Fan_SetMountPointsToMonitor();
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
    int Fan_AddExceptProcess(const char* szPath);
    int Fan_ClearExceptProcess();
    int Fan_CheckExceptProcess(const char* szPath, bool& bFound);
    int Fan_AddScanTarget(const char* szPath);
    int Fan_DeleteScanTarget(const char* szPath);
    void Fan_ClearScanTarget();
    int Fan_CheckScanTarget(const char* szPath, bool& bFound);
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
    CMsgQueue* m_pQueue = nullptr;
    std::shared_mutex m_fdLock;  // exclusive to close the group, shared to mark through it
    int m_nFanFd = -1;
    int m_nSigFd = -1;
    pid_t m_nOwnPid;
    std::atomic<bool> m_bFanRun{false};

    std::mutex m_exceptLock;
    std::vector<std::string> m_vecExceptDir, m_vecExceptFile, m_vecExceptExt;
    std::mutex m_pendingLock;
    std::unordered_multiset<std::string> m_pending;
    std::vector<std::string> m_vecMarkedMounts;  // event thread only
    std::mutex m_processLock;
    std::vector<std::string> m_vecExceptProcess;

    std::atomic<uint64_t> m_nEvents{0};
    std::atomic<uint64_t> m_nQueued{0};
};

}  // namespace fbmon
