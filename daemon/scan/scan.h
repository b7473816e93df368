#pragma once
// CScan: the resident daemon's one scan job. thread_scan runs CScan::Run,
// which owns the engine and executes the command queue one item at a time;
// the request handlers and the schedule only set a job up, queue its items,
// move the state or read counters and results.
//
// Threads and locks:
// - m_jobMutex guards the command queue, the recent-path queue, the
//   detections, the exclusion lists, the settings copied at set-up, the
//   directory total and the finished flag;
// - m_countMutex guards the scanned-object counter only; never taken together
//   with m_jobMutex;
// - m_setUpMutex serialises whole job set-ups (a handler and the schedule
//   both test standby first; only one of them may set a job up);
// - the state is an atomic word: every transition that depends on the current
//   state is one compare-and-set, so a request and the scan thread cannot both
//   win the same change. Kind, flags and the other counters are single words
//   written by one thread at a time.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/core/db_records.h"
#include "daemon/scan/scan_services.h"

class CCpuUsage;
class CQueuePool;

// Scan states (SCAN_STATE).
enum SCAN_STATE : int {
    SCAN_STANDBY = 1,
    SCAN_START = 2,
    SCAN_ING = 3,
    SCAN_STOP = 4,
    SCAN_PAUSE = 5,
    CURE_ING = 11,
    SCAN_STOP_SERVER = 18,
};

// Scan kinds.
enum : int {
    SCAN_KIND_MANUAL = 1,
    SCAN_KIND_RESERVE = 2,
    SCAN_KIND_MANAGER = 3,
};

// Codes of the command-queue items (byte 0 of a SCAN_QUEUE_ITEM).
enum : unsigned char {
    ITEM_SCAN_START = 2,
    ITEM_SCAN_PATH = 7,
    ITEM_SCAN_END = 8,
    ITEM_CURE_START = 10,
    ITEM_CURE_INDEX = 12,
    ITEM_CURE_STOP = 13,
    ITEM_RESV_SCAN_START = 14,
    ITEM_RESV_SCAN_PATH = 15,
    ITEM_RESERVE_END = 16,
    ITEM_SCAN_RESUME_PATH = 17,
};

// One command of the scan and count queues: the code byte; for items with a
// text, the int32 text length (terminator not counted), the text and a NUL.
using SCAN_QUEUE_ITEM = std::string;

constexpr size_t SCAN_ITEM_HEADER_SIZE = 5;   // code byte and int32 length
constexpr size_t SCAN_PATH_MAX = 2047;        // longest path a job takes
constexpr int RECENT_PATH_LIMIT = 60;
constexpr int DEFAULT_PERIOD_MINUTES = 60;
constexpr uint32_t DEFAULT_FILESIZE_MB = 1000;
constexpr const char* EXCLUDE_EXTS_NONE = "__NULL__";
// A job's detections kept in memory; past this the older half goes to the
// store (the database), so that a job's memory does not grow with its
// detections. They are all there until the next job is set up.
constexpr size_t SCAN_RESULTS_IN_MEMORY = 2048;
// Virus-log (or statistics) rows of the job waiting for the queue pool's
// worker: past this the scan waits for them to be written (a virus-log row
// takes some 4 KB).
constexpr size_t SCAN_VIRUS_LOG_BACKLOG = 4096;
constexpr int SCAN_VIRUS_LOG_STALL_MS = 10000;

// Results of the resume-state operations.
enum : int {
    RESUME_OK = 0,
    RESUME_ERR_PROGRESS = 1,      // stored progress text has no "/"
    RESUME_ERR_OPEN = 3,          // the state file cannot be opened (or is not ours)
    RESUME_ERR_READ = 7,          // the state file was read short
    RESUME_ERR_WRITE = 8,         // the state was written short
    RESUME_ERR_REMOVE = 9,        // the state file cannot be removed
    RESUME_ERR_MEMORY = 11,       // no memory for the state (or larger than the bound)
    RESUME_ERR_MKDIR = 23,        // the resume folder cannot be made
    RESUME_ERR_EMPTY = 24,        // the state file is empty or its size unknown
    RESUME_ERR_DB = 0x20000,      // the resume_scan row cannot be read or written
};
constexpr const char* RESUME_SUBDIR = "/resume/";
// A state file larger than this is refused before anything is read: the file
// is parsed input, and no traverse of a real job comes near it.
constexpr off_t RESUME_STATE_MAX_BYTES = 8 * 1024 * 1024;

SCAN_QUEUE_ITEM MakeScanItem(unsigned char nCode);
SCAN_QUEUE_ITEM MakeScanItem(unsigned char nCode, std::string_view strText);
// The text of an item with an argument; false when the item is too short or
// its length field disagrees with its size.
bool ScanItemText(const SCAN_QUEUE_ITEM& item, std::string& strOut);

// What the job needs of the engine wrapper (CEngine in the daemon).
class IScanEngine {
public:
    virtual ~IScanEngine() = default;
    // Engine start for the scan thread: true when jobs can run.
    virtual bool Start(IScanJob& job) = 0;
    virtual void Stop() = 0;
    virtual int CreateTraverse() = 0;
    // Resume support. An engine without it refuses (the results of the
    // daemon's engine wrapper for a traverse-state failure).
    // A traverse that continues from saved state bytes (the engine copies them).
    virtual int CreateTraverseFromState(const void*, int) { return 0x20101; }
    // A copy of the traverse's state bytes.
    virtual int GetTraverseState(std::vector<unsigned char>&) { return 0x20001; }
    // Adds a path to the traverse without scanning it.
    virtual int AddTraversePath(const char*) { return -1; }
    virtual int DestroyTraverse() = 0;
    virtual int Run(const char* szPath) = 0;
    virtual int SetScanOption(int nTarget, int nExtensionOn, int nCompressUse, int nCureOption,
                              const std::string& strInclude, const std::string& strExclude, bool bCloud) = 0;
};

// What the job reads from and writes to the database and the event table.
class IScanStore {
public:
    virtual ~IScanStore() = default;
    using DmzSink = std::function<void(int nType, const char* szValue)>;
    virtual int SelectDmz(int nType, const DmzSink& fnAdd) = 0;
    virtual int SelectDmzList(int nType, std::string& strList, int& nCount) = 0;
    virtual int SelectDmzUse(int& nUse) = 0;
    virtual int SelectScanOptionAdvAll(std::map<std::string, std::string>& mapOut) = 0;
    virtual int UpdateLastScanDate() = 0;
    // Name of the schedule whose status is 1; empty when none.
    virtual std::string RunningReserveName() = 0;
    // Resume support; a store without it has no schedule running and no rows.
    // Number of the schedule whose status is 1; 0, or -1 when none.
    virtual int RunningReserveNo(int& nNo) {
        nNo = 0;
        return -1;
    }
    virtual int ReplaceResumeScan(const RESUME_SCAN&) { return -1; }
    virtual int SelectResumeScan(int, int, RESUME_SCAN&) { return -1; }
    virtual int ResetReserveStatus() = 0;
    virtual void Event(int nIndex, const std::vector<std::string>& vecArgs) = 0;
    // The job's detections kept out of memory, by their index in the job; a
    // store without them keeps none (-1), and the job keeps all in memory.
    virtual int InsertScanResults(size_t, const std::vector<stScanResult>&) { return -1; }
    virtual int SelectScanResult(size_t, stScanResult&) { return -1; }
    virtual int UpdateScanResult(size_t, int, int) { return -1; }
    virtual int DeleteScanResults() { return -1; }
};

class CScan final : public IScanJob {
public:
    // The one job; main makes it before any thread starts.
    static CScan* GetInstance();

    // For tests: another engine, store and queue pool; without a CPU limiter
    // the job runs unthrottled.
    CScan(IScanEngine& engine, IScanStore& store, CQueuePool& queuePool, CCpuUsage* pCpu = nullptr);
    // A period thread still waiting is woken and joined first.
    ~CScan() override;
    CScan(const CScan&) = delete;
    CScan& operator=(const CScan&) = delete;

    // ---- run control and the scan thread ----
    void StartRun() { m_bRun.store(true); }
    // Also wakes a period thread, which then ends without stopping the job,
    // and lets a throttled scan go and ends the CPU monitor (SIGTERM).
    void StopRun();
    bool IsRunning() const { return m_bRun.load(); }
    // Body of thread_scan. nIdleSleepMs: the longest wait on an empty queue;
    // an item queued meanwhile (PushCommand) or StopRun ends it at once.
    void Run(unsigned nIdleSleepMs = 1000);
    // One item of the command queue; false when the queue was empty.
    bool RunOne();

    // ---- states ----
    int GetStatus() override { return m_nState.load(); }
    // What the scan thread runs while the engine scans: SCAN_ING for a job's
    // scan (stopping or paused too: a detection it reports is the job's and
    // is recorded), CURE_ING for a cure by index; the state otherwise.
    int GetRunKind();
    int GetScanType() const { return m_nKind.load(); }
    int ScanStart();
    int ScanStop();
    int ScanStopServer();
    int ScanPause();
    int ScanReStart();
    // Standby to curing, for the cure request under the set-up lock: the
    // detections the cure indexes point into stay safe from a job set-up
    // before the scan thread reaches CURE_START.
    int CureStart();
    int CureStop();
    // Held by whoever sets a job up, from the standby test to the last item.
    std::unique_lock<std::mutex> LockSetUp() { return std::unique_lock<std::mutex>(m_setUpMutex); }
    // Back to standby from a set-up that could not finish (state 2 only).
    void AbandonSetUp();

    // ---- set-up ----
    int Init(int nKind, int& nResume);
    int InitTraverse();
    int SetScanOption(const SCAN_OPTION& stOption);
    void PushCommand(const SCAN_QUEUE_ITEM& item);
    bool IsCommandEmpty();
    bool PopCommand(SCAN_QUEUE_ITEM& item);

    // ---- exclusions ----
    void AddDmzDir(const char* szPath);
    void AddDmzFile(const char* szName);
    void AddDmzExt(const char* szExt);
    bool AddAllowedMalware(const char* szName);
    bool IsSameDMZDir(const char* szPath) override;
    bool IsSameDMZFile(const char* szPath) override;
    bool IsAllowedMalware(const char* szName) override;
    std::string GetDmzExt();

    // ---- detections and counters ----
    // The quarantine row of a cure's copy: the job's next virus-log row (the
    // detection's or its cure's) marks it written.
    void SetPendingQuarantineNo(int64_t nNo) { m_nPendingQuarantineNo.store(nNo); }
    void ScanResultPush(stScanResult& stResult);
    int GetScanResultCount();
    bool GetScanResult(unsigned nIndex, stScanResult& stOut);
    void SetCureSuccess() override;
    void SetCureSuccess_Archive();
    void SetCureFail() override;
    void SetCureNothing();
    void SetCureSelf();

    int GetScanCount();
    void SetScanCount(int nCount);
    void IncScanCount() override;
    void IncNotScannedCount() override { m_nNotScanned.fetch_add(1); }
    int GetNotScannedCount() const { return m_nNotScanned.load(); }
    void IncScanDirCount() override { m_nDirDone.fetch_add(1); }
    void SetDirCount(int nCount);
    void IncInfected() { m_nInfected.fetch_add(1); }
    void DecInfected() { m_nInfected.fetch_sub(1); }
    void SetInfected(int n) { m_nInfected.store(n); }
    int GetInfectedCount() const { return m_nInfected.load(); }
    void IncRepaired() { m_nRepaired.fetch_add(1); }
    void DecRepaired() { m_nRepaired.fetch_sub(1); }
    void SetRepaired(int n) { m_nRepaired.store(n); }
    int GetRepairedCount() const { return m_nRepaired.load(); }
    void NotifyDetectTime();

    // ---- settings of the job ----
    bool GetAutoCure();
    bool GetMoveQuarantine();
    int GetCureOption();
    int GetCompressOption();
    int GetCompressUse() override;
    int GetFileSizeUse() override;
    unsigned GetFileSize() override;
    int GetPeriod();
    int GetPeriodUse();
    int GetDmzUse() const { return m_nDmzUse.load(); }

    // ---- recently scanned paths ----
    void PushScanDir(const std::string& strPath) override;
    bool PopScanDir(std::string& strOut);
    bool IsScanDirEmpty();
    void ClearScanDir();
    void SetScanDirBusy(int nBusy) { m_nScanDirBusy.store(nBusy); }
    int GetScanDirBusy() override { return m_nScanDirBusy.load(); }

    // ---- progress ----
    int GetProgress();
    void SetProgress100();
    int GetDirDone() const { return m_nDirDone.load(); }
    int GetDirTotal();

    // ---- resume state (scan_resume.cpp) ----
    // The state lives in InstallPath + "/resume/" + the job's file name and in
    // the job's resume_scan row; all four return RESUME_* or an engine error.
    int SetResumeFile();
    int SaveScanState();
    int LoadScanState();
    int DeleteScanState();
    std::string GetResumeFile();
    int GetReserveNo();
    // Set by the period thread: save the traverse state at the end item.
    bool GetResumeFlag() const { return m_bResume.load(); }

    // ---- period limit of a reserved scan (scan_period.cpp) ----
    void PeriodScanInitialize();
    void PeriodScanFinalize();
    bool HasPeriodThread() const { return m_periodThread.joinable(); }
    // The length of one minute of the period: a minute but in tests (set before
    // any job starts).
    void SetPeriodUnit(std::chrono::milliseconds unit) { m_periodUnit = unit; }

private:
    // Moves nFrom (either of two states) to nTo in one step; the state met.
    bool MoveState(int nFrom1, int nFrom2, int nTo, int& nMet);
    void ActScanStart(unsigned char nCode);
    void ActScanPath(const SCAN_QUEUE_ITEM& item);
    // Runs the engine over szPath (null: the traverse as it is) as a scan or a cure.
    void RunEngine(int nKind, const char* szPath);
    void ActScanEnd(unsigned char nCode);
    void ActCureStart();
    void ActCureIndex(const SCAN_QUEUE_ITEM& item);
    void ActCureStop();
    void PeriodThreadBody();
    // The resume folder opened (and made when bCreate) as a folder of ours
    // with mode 0700; -1 with errno otherwise.
    int OpenResumeDir(bool bCreate, std::string& strDir);
    // The CPU limiter's part of set-up, start item, end item and cure start.
    void SetUpCpuLimit(int nLimit);
    void StartCpuLimit();
    void EndCpuLimit();
    void RunCpuForCure();
    // Cure outcome of the detection at the cure index (state 11) or of the
    // newest one (state 3).
    void SetCureOutcome(int nCode, const char* szCureText, const char* szScanText, bool bNewestStatus);
    // The detections by their index in the job, wherever they are kept (m_jobMutex held).
    size_t ResultCount() const { return m_nSpilled + m_results.size(); }
    bool ReadResult(size_t nIndex, stScanResult& stOut);
    bool WriteResult(size_t nIndex, const stScanResult& st);
    // Moves the older half of the detections in memory to the store once
    // there are more than SCAN_RESULTS_IN_MEMORY.
    void SpillResults();
    void ClearResults();

    IScanEngine& m_engine;
    IScanStore& m_store;
    CQueuePool& m_queuePool;
    CCpuUsage* const m_pCpu;

    std::atomic<int> m_nState{SCAN_STANDBY};
    std::atomic<int> m_nKind{0};

    std::mutex m_jobMutex;
    std::mutex m_countMutex;
    std::mutex m_setUpMutex;

    std::deque<SCAN_QUEUE_ITEM> m_queue;  // m_jobMutex
    // The scan thread waits here for an item (m_jobMutex).
    std::condition_variable m_queueCond;
    std::deque<std::string> m_recent;
    int m_nRecentCount = 0;
    // The job's detections from index m_nSpilled on; those before are in the
    // store (m_jobMutex).
    std::deque<stScanResult> m_results;
    size_t m_nSpilled = 0;
    bool m_bSpillFailed = false;  // logged once per job; the rest stays in memory

    std::vector<std::string> m_vecDmzFile;
    std::vector<std::string> m_vecDmzDir;
    std::vector<std::string> m_vecAllowedMalware;
    std::string m_strDmzExt;

    int m_nCureOption = 0;
    int m_nCompressOption = 0;
    int m_nCompressUse = 0;
    bool m_bAutoCure = false;
    bool m_bMoveQuarantine = false;
    int m_nPeriodUse = 0;
    int m_nPeriod = DEFAULT_PERIOD_MINUTES;
    int m_nFileSizeUse = 0;
    uint32_t m_nFileSize = DEFAULT_FILESIZE_MB;
    std::atomic<int> m_nDmzUse{0};

    std::atomic<int> m_nDirDone{0};
    int m_nDirTotal = 0;  // m_jobMutex
    int m_nScanCount = 0;  // m_countMutex
    std::atomic<int> m_nNotScanned{0};  // objects the engine could not scan, per job
    std::atomic<int> m_nInfected{0};
    std::atomic<int> m_nRepaired{0};
    std::atomic<int> m_nCureIndex{0};
    std::atomic<int64_t> m_nPendingQuarantineNo{0};
    std::atomic<int> m_nRunning{0};  // SCAN_ING or CURE_ING while RunEngine runs, else 0
    std::atomic<int> m_nScanDirBusy{0};
    bool m_bFinished = false;  // m_jobMutex
    std::atomic<bool> m_bRun{false};
    std::atomic<bool> m_bResume{false};

    // Resume file name and running schedule of the job: chosen at set-up,
    // read by the scan thread at the start and end items. m_jobMutex.
    std::string m_strResumeFile;
    int m_nReserveNo = 0;

    // The period thread of a reserved job: started and joined by the scan
    // thread; m_periodMutex guards only the wake-up flag.
    std::thread m_periodThread;
    std::mutex m_periodMutex;
    std::condition_variable m_periodCond;
    bool m_bPeriodWake = false;      // m_periodMutex
    bool m_bPeriodShutdown = false;  // m_periodMutex
    std::chrono::milliseconds m_periodUnit{std::chrono::minutes(1)};
};

// The scan thread of q8mdd.
void* thread_scan(void*);
