#pragma once
// The monitor's layer over liboxa_main: the engine for the process, one engine
// and option set per scan worker with the real-time options, one file scanned
// at a time, and the three engine callbacks that decide what a detection gets:
// skipped (allowed name), reported, or cleaned (deleted; the program running
// it ended and a quarantine copy made first when those options are on).
//
// Thread use: five workers scan at once, each with its own context; the
// callbacks run on the scanning worker. The cure options are atomics written
// before each poll; the allowed names are replaced and read under one lock.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <vector>

#include "daemon/scan/share/oxa_api.h"
#include "daemon/scan/share/scanned_file.h"
#include "engine-frontend/include/oxa.h"

namespace fbmon {

constexpr uint32_t GXE_OK = 0;
constexpr uint32_t GXE_ERR_INITIALIZE = 0x10002000;
constexpr uint32_t GXE_ERR_HANDLE = 0x10002001;
constexpr uint32_t GXE_ERR_FINALIZE = 0x10002002;
constexpr uint32_t GXE_ERR_DATE = 0x10002003;
constexpr uint32_t GXE_ERR_VERSION = 0x10002004;
constexpr uint32_t GXE_ERR_INIT_THREAD = 0x10002005;
constexpr uint32_t GXE_ERR_FINI_THREAD = 0x10002006;
constexpr uint32_t GXE_ERR_CREATE_ENGINE = 0x10002007;
constexpr uint32_t GXE_ERR_DESTROY_ENGINE = 0x10002008;
constexpr uint32_t GXE_ERR_CREATE_OPTION = 0x10002009;
constexpr uint32_t GXE_ERR_DESTROY_OPTION = 0x1000200A;
constexpr uint32_t GXE_ERR_ASSIGN_OPTION = 0x1000200B;
constexpr uint32_t GXE_ERR_GET_BIT = 0x1000200C;
constexpr uint32_t GXE_ERR_SET_BIT = 0x1000200D;
constexpr uint32_t GXE_ERR_GET_INT = 0x1000200E;
constexpr uint32_t GXE_ERR_SET_INT = 0x1000200F;
constexpr uint32_t GXE_ERR_GET_STRING = 0x10002010;
constexpr uint32_t GXE_ERR_SET_STRING = 0x10002011;
constexpr uint32_t GXE_ERR_USER_DATA = 0x10002012;
constexpr uint32_t GXE_ERR_CALLBACK = 0x10002013;
constexpr uint32_t GXE_ERR_DETECTED_TYPE = 0x10002014;
constexpr uint32_t GXE_ERR_VIRUS_NUM = 0x10002015;
constexpr uint32_t GXE_ERR_CLEAN_STATUS = 0x10002016;
constexpr uint32_t GXE_ERR_SCAN = 0x10002017;

constexpr uint32_t GXE_USER_DATA_KEY = 0x7FFFFFFF;
// Detections of files kept with cure off that are remembered as reported.
constexpr size_t GXE_REPORTED_VERSIONS_MAX = 4096;
// Files removed by cures that are remembered as removed.
constexpr size_t GXE_REMOVED_MAX = 4096;
constexpr uint32_t FILE_SCAN_RESULT_TAG = 0x19690209;
// The longest a real-time scan reads one file (its members included): past
// it the file is Not Scanned, so that no file's size or holes hold a worker.
constexpr uint32_t GXE_FILE_SCAN_MSEC_MAX = 20000;
// What the row of a file whose scan a bound ended says.
constexpr const char* GXE_NOT_SCANNED_NAME = "Not Scanned (over a scan limit)";

// Outcome of one file scan.
constexpr int SCAN_OUTCOME_CLEAN = 0;
constexpr int SCAN_OUTCOME_FAILED = 1;    // the scan failed, or some object could not be scanned or judged
constexpr int SCAN_OUTCOME_CLEANED = 2;
constexpr int SCAN_OUTCOME_DETECTED = 4;  // detected and not cleaned (allowed, reported, or the clean failed)

// Virus-log types of the real-time monitor.
constexpr int VIRUS_LOG_NOT_CLEANABLE = 2;
constexpr int VIRUS_LOG_CLEANED = 3;
constexpr int VIRUS_LOG_CURE_OFF = 4;
constexpr int VIRUS_LOG_NOT_SCANNED = 6;

struct STEngineContext {
    TEngineHandle hEngine = nullptr;
    TOptionHandle hOption = nullptr;
};

class CGXEngineCore;

// One file's results, handed to the engine as user data and read back by the
// callbacks on the scanning thread.
struct STFileScanResult {
    uint32_t nTag = FILE_SCAN_RESULT_TAG;
    uint32_t nDetected = 0;
    uint32_t nCleaned = 0;
    uint32_t nDetectionNumber = 0;
    uint32_t nCleanMethod = 0;
    uint32_t nCleanAttributes = 0;
    char szName[100] = {};
    char szMethodText[1024] = {};
    // Set when an object could not be scanned or a detection could not be
    // judged: the file is then never taken for clean.
    uint32_t nNotJudged = 0;
    CGXEngineCore* pCore = nullptr;
    // The file as it was when its scan began (null: not known).
    const struct stat* pVersion = nullptr;
    // The name the engine was given for the file (its descriptor's /proc
    // name) and the name reports and cures use for it instead; null: the
    // engine's name is the file's.
    const char* szScanPath = nullptr;
    const char* szShownPath = nullptr;
    // No name led to the file when its scan began: nothing can be removed,
    // its quarantine copy is read through nHeldFd (this process's descriptor
    // of it), and it is reported as not cleaned.
    bool bNameless = false;
    int nHeldFd = -1;
    // A bound ended the file's read: what was read of it found nothing.
    uint32_t nOverLimit = 0;
    // Only looking: a detection is noted (nLooked) and nothing is done or
    // reported of it.
    bool bLookOnly = false;
    uint32_t nLooked = 0;
    // The file a detection must be in to count (nExpectIno 0: any), and
    // whether one was.
    dev_t nExpectDev = 0;
    ino_t nExpectIno = 0;
    uint32_t nInExpected = 0;
    // Writers kept out of the file from its quarantine copy until its
    // removal (the scan's own, given up when the scan ends).
    q8::CWriteFence* pFence = nullptr;
    // The file the engine removes itself (a clean "delete notified"), held
    // from its request to its result.
    CNotifiedRemoval* pNotified = nullptr;
};

// What the worker knows of the file it hands to GXE_ScanFile.
struct SScanFileInfo {
    const struct stat* pVersion = nullptr;  // its status as opened for the scan
    const char* szShownPath = nullptr;      // its name for reports and cures (null: the path scanned)
    bool bNameless = false;
    int nHeldFd = -1;  // the descriptor the file is held by (a nameless file's copy is read through it)
    bool bLookOnly = false;  // see STFileScanResult
    // Out: a detection was found (look only), or one was in the file of
    // pVersion (otherwise).
    bool* pFound = nullptr;
};
// Outcome of a scan that only looked and found a detection.
constexpr int SCAN_OUTCOME_LOOKED = 8;

// What the wrapper asks of the rest of the monitor: the daemon client's
// reports and the utilities' process and file operations. Tests record them.
class IGxeServices {
public:
    virtual ~IGxeServices() = default;
    virtual int InsertVirusLog(const char* szName, const char* szPath, int nStatus) = 0;
    // A copy of the file at szPath only when it is the file scanned (file);
    // with nHeldFd (0 or more), of the file this process holds by it, which
    // no name leads to any more (szPath only recorded).
    virtual int InsertQuarantine(const char* szName, const char* szPath, int nStatus, const SScannedFile& file,
                                 int nHeldFd) = 0;
    // The statistics row of the cure of szPath.
    virtual int InsertStatistics(const char* szPath) = 0;
    // Ends the process running the file scanned (file; by szPath when the
    // engine gave no identity).
    virtual int KillProcessByPath(const char* szPath, const SScannedFile& file) = 0;
    // Keeps writers out of the file scanned (file) at szPath from before its
    // quarantine copy is read until its removal (common/write_fence.h);
    // false, with why, when someone holds it writable or that cannot be known.
    virtual bool KeepWritersOut(const char* szPath, const SScannedFile& file, q8::CWriteFence& fence,
                                std::string& strWhy) = 0;
    // Removes the file the engine scanned (file) from szPath, and nothing
    // else; with pFence, only while the fence on it still holds.
    virtual int RemoveFile(const char* szPath, const SScannedFile& file, q8::CWriteFence* pFence) = 0;
};

class CGXEngineCore {
public:
    static CGXEngineCore* GetInstance();
    // nullptr: liboxa_main and the monitor's own client and utilities.
    explicit CGXEngineCore(const SOxaApi* pApi = nullptr, IGxeServices* pServices = nullptr);

    uint32_t GXE_Initialize(const char* szEngineDir);
    uint32_t GXE_Finalize();
    uint32_t GXE_GetEngineDate();
    uint32_t GXE_GetEngineVersion();
    uint32_t GXE_ThreadInitialize();
    uint32_t GXE_ThreadFinalize();
    uint32_t GXE_CreateEngine(STEngineContext* pContext);
    uint32_t GXE_DestroyEngine(STEngineContext* pContext);
    uint32_t GXE_CreateOption(STEngineContext* pContext);
    uint32_t GXE_DestroyOption(STEngineContext* pContext);
    uint32_t GXE_AssignOption(STEngineContext* pContext);
    uint32_t GXE_SetOptionBit(STEngineContext* pContext, uint32_t nId, uint32_t nValue);
    uint32_t GXE_SetOptionInt(STEngineContext* pContext, uint32_t nId, uint32_t nValue);
    uint32_t GXE_SetOptionString(STEngineContext* pContext, uint32_t nId, const char* szText);
    uint32_t GXE_GetOptionBit(STEngineContext* pContext, uint32_t nId, uint32_t* pOut);
    uint32_t GXE_GetOptionInt(STEngineContext* pContext, uint32_t nId, uint32_t* pOut);
    uint32_t GXE_GetOptionString(STEngineContext* pContext, uint32_t nId, char* szOut, uint32_t nSize,
                                 uint32_t* pNeeded);
    uint32_t GXE_SetEngineUserData(STEngineContext* pContext, uint32_t nKey, void* pData);
    uint32_t GXE_SetEngineCallback(STEngineContext* pContext, uint32_t nKey, TEngineCallback fn);
    uint32_t GXE_GetDetectedType(TCallbackHandle hCallback, uint32_t* pOut);
    uint32_t GXE_GetVirusNum(TCallbackHandle hCallback, uint32_t* pOut);
    uint32_t GXE_GetCleanStatus(TCallbackHandle hCallback, uint32_t* pAttributes, uint32_t* pMethod);

    uint32_t GXE_SetLog(const std::string& strDir, int nLevel, int nSizeMiB);
    uint32_t GXE_SetEngineCallbackForDefault(STEngineContext* pContext);
    uint32_t GXE_SetEngineOptionForRealTime(STEngineContext* pContext);
    void GXE_SetCureOptions(int nCure, int nKill, int nQuarantine);
    uint32_t GXE_SetAllowedMalwareLists(const std::vector<std::string>& vecNames);
    bool GXE_IsAllowedMalwareLists(const char* szName);
    // pVersion: the file's status as opened for the scan; with it, a detection
    // in a file kept with cure off is reported once per version of the file
    // (device, inode, size, modification time), not at every open.
    uint32_t GXE_ScanFile(STEngineContext* pContext, const char* szPath, int* pOutcome,
                          const struct stat* pVersion = nullptr);
    // The same for a file whose name for reports differs from the path the
    // engine reads it through.
    uint32_t GXE_ScanFile(STEngineContext* pContext, const char* szPath, int* pOutcome, const SScanFileInfo& info);

    static TResult CBScanResult(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser);
    static TResult CBCleanRequest(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser);
    static TResult CBCleanResult(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser);

    // Whether a cure of this monitor removed the file of that identity (one
    // of the last GXE_REMOVED_MAX): a later event of it, read through its
    // descriptor once it has no name, is not a new detection.
    bool GXE_WasRemoved(dev_t nDev, ino_t nIno);

    const STEngineVersion& EngineVersion() const { return m_stVersion; }
    const STEngineDate& EngineDate() const { return m_stDate; }

private:
    TResult OnScanResult(TCallbackHandle hCallback, TCallbackData pData, STFileScanResult* pRecord);
    // Rows a detection left as it was (virus-log status 2); the answer that leaves it so.
    TResult ReportNotCleaned(const char* szName, const char* szFile);
    TResult OnCleanRequest(TCallbackData pData, const STFileScanResult* pRecord);
    TResult OnCleanResult(TCallbackData pData, STFileScanResult* pRecord);
    // Version of a file, object inside it and detection name.
    using ReportKey = std::tuple<dev_t, ino_t, off_t, time_t, long, std::string, std::string>;
    // True when the key was not yet remembered (it is now).
    bool RememberReported(const ReportKey& key);
    // The row and the virus-log line of a file whose scan a bound ended.
    void ReportNotScanned(const char* szPath, const struct stat* pVersion);
    void ForgetReported(const ReportKey& key);

    const SOxaApi& m_api;
    IGxeServices& m_services;
    long m_nThreadId;
    STEngineVersion m_stVersion{};
    STEngineDate m_stDate{};
    std::atomic<int> m_nCureOption{0};
    std::atomic<int> m_nKillOption{0};
    std::atomic<int> m_nQuarantineOption{0};
    std::shared_mutex m_allowedLock;
    std::vector<std::string> m_vecAllowed;
    std::mutex m_removedLock;  // the two below
    std::set<std::pair<dev_t, ino_t>> m_setRemoved;
    std::deque<std::pair<dev_t, ino_t>> m_queRemoved;
    std::mutex m_reportedLock;  // the two below
    std::set<ReportKey> m_setReported;
    std::deque<ReportKey> m_queReported;  // oldest first, to bound the set
};

}  // namespace fbmon
