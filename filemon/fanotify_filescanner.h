#pragma once
// The five scan workers of the monitor: each owns one engine, takes paths
// from the scan-target queue, scans them, gives a file found clean an ignore
// mark (on the inode that was scanned, only when it did not change during the
// scan) and takes every finished path off the event handler's pending list.
//
// The control thread starts and stops them and hands in the cure options and
// the allowed-malware names; the scanner lock guards the names and their
// "updated" flag, so exactly one worker passes a new list to the wrapper.

#include <pthread.h>
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace fbmon {

constexpr int FS_WORKERS = 5;
// The engine's folder under the install folder.
constexpr const char* FS_ENGINE_SUBDIR = "/system/oxa";

class CGXEngineCore;
class CFanRealTimeFileEvtHandler;
class CMsgQueue;

class CFanotifyFileScanner {
public:
    static CFanotifyFileScanner* GetInstance();
    CFanotifyFileScanner(CGXEngineCore* pCore = nullptr, CFanRealTimeFileEvtHandler* pEvents = nullptr,
                         CMsgQueue* pQueue = nullptr);

    // The engine for the process, from which each worker makes its own: 0,
    // also when it runs already, else the wrapper's code (logged there).
    int FS_InitializeEngine(const char* szEngineDir);
    // Engine start and five workers. Workers of an earlier start are joined
    // first, so no more than five ever run.
    int FS_CreateScanThread(const char* szEngineDir);
    // Joins the workers, then ends the engine for the process.
    int FS_JoinScanThread();
    // Asks the workers to end after the file in hand (they are never cancelled
    // inside the engine).
    int FS_CancelThread();
    void FS_StartFileEventsHandler();
    void FS_StopFileEventsHandler();
    void FS_SetCureOptions(int nCure, int nKill, int nQuarantine);
    int FS_SetAllowedMalwareToScan(const std::vector<std::string>& vecNames);
    int FS_AddAllowedMalwareToScan(const std::string& strName);
    int FS_ClearAllowedMalwareToScan();
    int FS_GetAllowedMalwareLists(std::vector<std::string>& vecOut);

    // Where the wrapper's scan and virus logs go (set by the control loop).
    void SetLogSettings(const std::string& strDir, int nLevel, int nSizeMiB);
    // Tests and benchmarks: told of every finished path (worker index, path, outcome).
    void SetObserver(std::function<void(int, const std::string&, int)> fn) { m_observer = std::move(fn); }
    bool IsRunning() const { return m_bScannerRun.load(); }
    int RunningWorkers() const { return m_nWorkersAlive.load(); }
    uint64_t ScannedCount() const { return m_nScanned.load(); }

private:
    struct SWorkerArg {
        CFanotifyFileScanner* pScanner;
        int nIndex;
        uint64_t nGeneration;
    };
    static void* WorkerMain(void* pArg);
    void WorkerLoop(int nIndex, uint64_t nGeneration);
    void ScanOne(int nIndex, struct STEngineContext& context, struct SScanTarget& target);
    // A clean file's ignore mark, kept only while the file is as scanned and
    // nobody holds it writable.
    void MarkClean(int nFd, const struct stat& before, const std::string& strPath, long nSelf);
    int JoinWorkers();
    // Each user's worker CPU, falling back by her share as time goes by (any
    // worker; the share lock): past her share, her scans run at the lowest
    // priority.
    bool OverShare(uid_t nUid);
    void Charge(uid_t nUid, int64_t nCpuNs);
    struct SShare {
        int64_t nAtNs = 0;   // when nUseNs was
        int64_t nUseNs = 0;  // worker CPU not yet paid back by her share
    };
    std::mutex m_shareLock;
    std::unordered_map<uid_t, SShare> m_shares;

    CGXEngineCore* m_pCore;
    CFanRealTimeFileEvtHandler* m_pEvents;
    CMsgQueue* m_pQueue;
    std::atomic<int> m_nCure{1};
    std::atomic<int> m_nKill{0};
    std::atomic<int> m_nQuarantine{1};
    std::atomic<bool> m_bScannerRun{false};
    // Each start is a new generation: workers of an older one end at their
    // next pass even when the run flag is already set again for the new start.
    std::atomic<uint64_t> m_nGeneration{0};
    std::mutex m_scannerLock;
    std::vector<std::string> m_vecAllowed;
    bool m_bListUpdated = false;

    std::mutex m_threadLock;  // the worker handles below
    std::array<pthread_t, FS_WORKERS> m_threads{};
    std::array<bool, FS_WORKERS> m_bStarted{};
    std::array<SWorkerArg, FS_WORKERS> m_args{};
    std::atomic<int> m_nWorkersAlive{0};
    std::atomic<uint64_t> m_nScanned{0};
    std::function<void(int, const std::string&, int)> m_observer;

    std::string m_strLogDir = "./log";
    int m_nLogLevel = 5;
    int m_nLogSize = 10;
};

}  // namespace fbmon
