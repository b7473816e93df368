/*
 * Drives a scanning engine through a table of entry points (m_api) and hands every report, kill,
 * fence and removal to an IGxeServices, either one the caller gives or the built-in default. The
 * engine must be initialized, then per thread initialized; an engine handle and an option handle
 * must both exist before AssignOption, and the three callbacks must be set for a scan to learn
 * anything. GXE_ScanFile builds a result record on its own stack and passes it to the engine as
 * user data. The static callbacks route each engine call back to that record's core, whose On*
 * methods fill the record's counters, from which the scan's outcome is chosen. Shared state across
 * worker threads: the cure options (atomics), the allowed-name list (shared mutex), and two
 * bounded FIFO sets of reported versions and removed files (each under its own mutex).
 */
#include "filemon/gxengine_core.h"

#include <pthread.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <tuple>

#include "daemon/scan/share/callback_table.h"
#include "daemon/scan/share/engine_folder_check.h"
#include "filemon/logger.h"
#include "filemon/netdbaccess.h"
#include "filemon/report_backlog.h"
#include "filemon/util.h"

namespace fbmon {
namespace {

constexpr uint32_t kInitFlags = 0x1000046;
// Attempts at InsertQuarantine per detection; once they are all used up the file is kept and
// reported as not cleaned, never removed.
constexpr int kQuarantineTries = 3;
// Attributes that make a detection not cleanable here.
constexpr uint32_t kNotCleanableBits = 0x100003;

// The monitor's own reports and file operations. Rows go through the
// backlog: what q8mdd could not be reached for waits there and is sent later,
// and a file whose quarantine copy could not be asked for (so it is kept) is
// scanned again, that scan's row standing for its detection.
class CDefaultServices final : public IGxeServices {
public:
    // A return of 0 means the backlog took the row, whether it was sent now or will be sent later;
    // OnScanResult and OnCleanResult treat anything else as a failed report.
    int InsertVirusLog(const char* szName, const char* szPath, int nStatus) override {
        return CReportBacklog::GetInstance()->Report(SBacklogRow::VirusLog(szName, szPath, nStatus), Q8mddPeer());
    }
    int InsertQuarantine(const char* szName, const char* szPath, int nStatus, const SScannedFile& file,
                         int nHeldFd) override {
        // The path is kept for a rescan only when the request failed because its peer could not be
        // reached and the file has a name; any other refusal just returns non-zero, and
        // OnScanResult then tries again up to kQuarantineTries times.
        const int nResult = CNetDBAccess::GetInstance()->insert_QUARANTINE(szName, szPath, nStatus, &file, nHeldFd);
        // (A held file has no name a rescan could open it by: its row, of a
        // detection not cleaned, waits for q8mdd alone.)
        if (nResult != 0 && nHeldFd < 0 && CNetDBAccess::LastRequestUnreachable())
            CReportBacklog::GetInstance()->KeepForRescan(szPath);
        return nResult;
    }
    int InsertStatistics(const char* szPath) override {
        // The time of the cure, not of the send: the row may wait, with the
        // cure's own row when that waits.
        char szTime[20] = {};
        // The format has fourteen digits, which fit in 20 bytes with the terminator. When no time
        // can be had, no row is made at all, and the caller only logs the failure.
        if (CDateTime::GetInstance()->GetLocalTimeYYYYMMDDHH24MISS(szTime) != 0) {
            FB_LOG(3, "[insert_STATISTICS] GetLocalTimeYYYYMMDDHH24MISS fail");
            return -1;
        }
        return CReportBacklog::GetInstance()->Report(SBacklogRow::Statistics(szTime, szPath), Q8mddPeer());
    }
    int KillProcessByPath(const char* szPath, const SScannedFile& file) override {
        // When the engine told the scanned file's device and inode, they go along with the path so
        // that processes are matched to that very file; otherwise the match is by path alone.
        return file.bKnown ? CUtil::GetInstance()->KillProcessOfFile(szPath, file.nDev, file.nIno)
                           : CUtil::GetInstance()->KillProcessByPath(szPath);
    }
    bool KeepWritersOut(const char* szPath, const SScannedFile& file, q8::CWriteFence& fence,
                        std::string& strWhy) override {
        q8::UniqueFd fd;
        // Both steps must succeed: the file is opened as the scanned one (by OpenScannedFile,
        // checked against its identity), and the fence is then taken on that descriptor. Either
        // step may fill strWhy, which the caller logs. The descriptor is closed when fd leaves
        // scope.
        return OpenScannedFile(szPath, file, fd, strWhy) == 0 && fence.Take(fd.get(), strWhy);
    }
    int RemoveFile(const char* szPath, const SScannedFile& file, q8::CWriteFence* pFence) override {
        // pFence is null whenever OnCleanRequest found that the fence does not hold this very
        // file, so the removal then goes ahead unfenced.
        return CUtil::GetInstance()->RemoveScannedFile(szPath, file, pFence);
    }
};

IGxeServices& DefaultServices() {
    // A function-local static: it is built on first use, and every core constructed without
    // services of its own shares it.
    static CDefaultServices services;
    return services;
}

CLogger* ScanLog() { return CLogger::GetScanLogger(); }
CLogger* VirusLog() { return CLogger::GetVirusLogger(); }

// The name of the top-level file for reports and cures: the shown name when
// the engine read it under its descriptor's name.
const char* ShownPath(const char* szTop, const STFileScanResult* pRecord) {
    if (szTop == nullptr) return nullptr;
    if (pRecord != nullptr && pRecord->szScanPath != nullptr && std::strcmp(szTop, pRecord->szScanPath) == 0)
        return pRecord->szShownPath;
    return szTop;
}

bool HandledCategory(uint32_t nType) {
    // Only these masked category values are acted on. For any other value OnScanResult returns 0
    // without marking a detection, so such a finding leaves the scan's outcome as it was.
    switch (nType & DETECT_CATEGORY_MASK) {
        case 0x20000000:
        case 0x40000000:
        case 0x30000000:
        case 0xF0000000:
        case 0xE0000000:
            return true;
        default:
            return false;
    }
}

}  // namespace

CGXEngineCore* CGXEngineCore::GetInstance() {
    // The process-wide core, built with the library's own API table and the default services.
    static CGXEngineCore core;
    return &core;
}

// A null pApi or pServices selects the library API or the default services. m_nThreadId holds the
// constructing thread's id; every log line prints it, not the id of the thread that is calling.
CGXEngineCore::CGXEngineCore(const SOxaApi* pApi, IGxeServices* pServices)
    : m_api(pApi != nullptr ? *pApi : OxaLibraryApi()),
      m_services(pServices != nullptr ? *pServices : DefaultServices()),
      m_nThreadId(static_cast<long>(pthread_self())) {}

uint32_t CGXEngineCore::GXE_Initialize(const char* szEngineDir) {
    const TResult r = m_api.InitializeA(szEngineDir, kInitFlags, nullptr);
    // An engine that is already initialized counts as success, so a second core or a restart does
    // not fail here.
    if (r == ERR_OXA_ALREADY_INITIALIZED) {
        FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::GXE_Initialize] OxaInitialize already done (%d) [%ld] ", r, m_nThreadId);
        return GXE_OK;
    }
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_Initialize] OxaInitialize failed (%d) [%ld] ", r, m_nThreadId);
        // Each reason that RefusedEngineFiles gives for the directory is logged on its own line; a
        // null directory is checked as the empty string.
        for (const std::string& strReason : RefusedEngineFiles(szEngineDir != nullptr ? szEngineDir : "")) {
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_Initialize] %s.", strReason.c_str());
        }
        return GXE_ERR_INITIALIZE;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_Initialize] executed (%d) [%ld]", r, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_Finalize() {
    const TResult r = m_api.Finalize();
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_Finalize] OxaFinalize failed (%d) [%ld]", r, m_nThreadId);
        return GXE_ERR_FINALIZE;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_Finalize] executed (%d) [%ld]", r, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetEngineDate() {
    // Fills m_stDate, which the log line below prints field by field.
    const TResult r = m_api.GetDate(nullptr, &m_stDate);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetEngineDate] OxaGetDate failed (%d) [%ld]", r, m_nThreadId);
        return GXE_ERR_DATE;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_GetEngineDate] Engine Date : %d.%d.%d.%d [%ld] ",
              static_cast<int>(m_stDate.year), static_cast<int>(m_stDate.month), static_cast<int>(m_stDate.day),
              static_cast<int>(m_stDate.number), m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetEngineVersion() {
    const TResult r = m_api.GetVersion(nullptr, &m_stVersion);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetEngineVersion] OxaGetVersion failed (%d) [%ld] ", r,
                  m_nThreadId);
        return GXE_ERR_VERSION;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_GetEngineVersion] Engine Version : %d.%d.%d.%d(Build %d) [%ld] ",
              m_stVersion.w3, m_stVersion.w2, m_stVersion.w1, m_stVersion.w0, static_cast<int>(m_stVersion.build),
              m_nThreadId);
    return GXE_OK;
}

// A macro, not a function, because it returns from the enclosing method, so it can only be the
// last step. Each text must carry exactly one %d and then one %ld, for the result and the thread
// id.
#define GXE_THIN(call, code, failText, okText)                                  \
    do {                                                                        \
        const TResult r_ = (call);                                              \
        if (r_ != 0) {                                                          \
            FB_LOG_TO(ScanLog(), 3, failText, static_cast<int>(r_), m_nThreadId); \
            return (code);                                                      \
        }                                                                       \
        FB_LOG_TO(ScanLog(), 8, okText, static_cast<int>(r_), m_nThreadId);     \
        return GXE_OK;                                                          \
    } while (0)

uint32_t CGXEngineCore::GXE_ThreadInitialize() {
    GXE_THIN(m_api.InitThread(), GXE_ERR_INIT_THREAD,
             "[CGXEngineCore::GXE_ThreadInitialize] OxaInitThread failed (%d) [%ld]",
             "[CGXEngineCore::GXE_ThreadInitialize] executed (%d) [%ld]");
}

uint32_t CGXEngineCore::GXE_ThreadFinalize() {
    GXE_THIN(m_api.FiniThread(), GXE_ERR_FINI_THREAD,
             "[CGXEngineCore::GXE_ThreadFinalize] OxaFiniThread failed (%d) [%ld]",
             "[CGXEngineCore::GXE_ThreadFinalize] executed (%d) [%ld]");
}

uint32_t CGXEngineCore::GXE_CreateEngine(STEngineContext* pContext) {
    // Cleared first so that a failed create leaves null, not a stale handle; GXE_AssignOption
    // treats null as having no engine.
    pContext->hEngine = nullptr;
    GXE_THIN(m_api.CreateEngine(0, &pContext->hEngine), GXE_ERR_CREATE_ENGINE,
             "[CGXEngineCore::GXE_CreateEngine] executed (%d) [%ld]",
             "[CGXEngineCore::GXE_CreateEngine] executed (%d) [%ld]");
}

uint32_t CGXEngineCore::GXE_DestroyEngine(STEngineContext* pContext) {
    const TResult r = m_api.DestroyEngine(pContext->hEngine);
    // Cleared even when the destroy fails, so the same handle is never passed to DestroyEngine a
    // second time.
    pContext->hEngine = nullptr;
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_DestroyEngine] executed (%d) [%ld]", static_cast<int>(r),
                  m_nThreadId);
        return GXE_ERR_DESTROY_ENGINE;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_DestroyEngine] executed (%d) [%ld]", 0, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_CreateOption(STEngineContext* pContext) {
    pContext->hOption = nullptr;
    GXE_THIN(m_api.CreateOption(&pContext->hOption), GXE_ERR_CREATE_OPTION,
             "[CGXEngineCore::GXE_CreateOption] executed (%d) [%ld]",
             "[CGXEngineCore::GXE_CreateOption] executed (%d) [%ld]");
}

uint32_t CGXEngineCore::GXE_DestroyOption(STEngineContext* pContext) {
    const TResult r = m_api.DestroyOption(pContext->hOption);
    pContext->hOption = nullptr;
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_DestroyOption] OxaDestroyOption fail (%d) [%ld]",
                  static_cast<int>(r), m_nThreadId);
        return GXE_ERR_DESTROY_OPTION;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_DestroyOption] executed (%d) [%ld]", 0, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_AssignOption(STEngineContext* pContext) {
    // Both handles must have been created (GXE_CreateEngine, GXE_CreateOption) before the option
    // can be bound to the engine; a missing one returns GXE_ERR_HANDLE without calling the engine.
    if (pContext->hEngine == nullptr) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_AssignOption] hEngine handle is invalid (%d) [%ld]",
                  static_cast<int>(GXE_ERR_HANDLE), m_nThreadId);
        return GXE_ERR_HANDLE;
    }
    if (pContext->hOption == nullptr) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_AssignOption] hOption handle is invalid (%d) [%ld]",
                  static_cast<int>(GXE_ERR_HANDLE), m_nThreadId);
        return GXE_ERR_HANDLE;
    }
    GXE_THIN(m_api.AssignOption(pContext->hOption, pContext->hEngine), GXE_ERR_ASSIGN_OPTION,
             "[CGXEngineCore::GXE_AssignOption] OxaAssignOption fail (%d) [%ld]",
             "[CGXEngineCore::GXE_AssignOption] executed (%d) [%ld]");
}

uint32_t CGXEngineCore::GXE_SetOptionBit(STEngineContext* pContext, uint32_t nId, uint32_t nValue) {
    const TResult r = m_api.SetOptionBit(pContext->hOption, nId, nValue);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_SetOptionBit] OxaSetOptionBit fail : %d - %d (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(nValue), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_SET_BIT;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetOptionInt(STEngineContext* pContext, uint32_t nId, uint32_t nValue) {
    const TResult r = m_api.SetOptionInt(pContext->hOption, nId, nValue);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_SetOptionInt] OxaSetOptionInt fail : %d - %d (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(nValue), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_SET_INT;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetOptionString(STEngineContext* pContext, uint32_t nId, const char* szText) {
    const TResult r = m_api.SetOptionStringA(pContext->hOption, nId, szText);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_SetOptionString] OxaSetOptionString fail : %d  (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_SET_STRING;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetOptionBit(STEngineContext* pContext, uint32_t nId, uint32_t* pOut) {
    // The getters may be absent from the API table; a missing entry is treated as the failure
    // result 1 and is logged and returned like any other failure.
    const TResult r = m_api.GetOptionBit != nullptr ? m_api.GetOptionBit(pContext->hOption, nId, pOut) : 1;
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetOptionBit] OxaGetOptionBit fail : %d (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_GET_BIT;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetOptionInt(STEngineContext* pContext, uint32_t nId, uint32_t* pOut) {
    const TResult r = m_api.GetOptionInt != nullptr ? m_api.GetOptionInt(pContext->hOption, nId, pOut) : 1;
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetOptionInt] OxaGetOptionInt fail : %d (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_GET_INT;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetOptionString(STEngineContext* pContext, uint32_t nId, char* szOut, uint32_t nSize,
                                            uint32_t* pNeeded) {
    const TResult r = m_api.GetOptionStringA != nullptr
                          ? m_api.GetOptionStringA(pContext->hOption, nId, szOut, nSize, pNeeded)
                          : 1;
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetOptionString] OxaGetOptionString fail : %d (%d) [%ld]",
                  static_cast<int>(nId), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_GET_STRING;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetEngineUserData(STEngineContext* pContext, uint32_t nKey, void* pData) {
    // GXE_ScanFile uses this with GXE_USER_DATA_KEY to hand each scan's record to the callbacks.
    const TResult r = m_api.SetEngineUserData(pContext->hEngine, nKey, pData);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_SetEngineUserData] OxaSetEngineUserData fail : %d (%d) [%ld]",
                  static_cast<int>(nKey), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_USER_DATA;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetEngineCallback(STEngineContext* pContext, uint32_t nKey, TEngineCallback fn) {
    const TResult r = m_api.SetEngineCallback(pContext->hEngine, nKey, fn);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_SetEngineCallback] OxaSetEngineCallback fail : %d (%d) [%ld]",
                  static_cast<int>(nKey), static_cast<int>(r), m_nThreadId);
        return GXE_ERR_CALLBACK;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_SetEngineCallback] executed : %d (%d) [%ld]", static_cast<int>(nKey),
              0, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetDetectedType(TCallbackHandle hCallback, uint32_t* pOut) {
    const TResult r = m_api.CbGetDetectedType(hCallback, pOut);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetDetectedType] OxaCbGetDetectedType fail (%d) [%ld]",
                  static_cast<int>(r), m_nThreadId);
        return GXE_ERR_DETECTED_TYPE;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetVirusNum(TCallbackHandle hCallback, uint32_t* pOut) {
    const TResult r = m_api.CbGetDetectedCodeNum(hCallback, pOut);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetVirusNum] OxaCbGetDetectedCodeNum fail (%d) [%ld]",
                  static_cast<int>(r), m_nThreadId);
        return GXE_ERR_VIRUS_NUM;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_GetCleanStatus(TCallbackHandle hCallback, uint32_t* pAttributes, uint32_t* pMethod) {
    const TResult r = m_api.CbGetCleanStatus(hCallback, pAttributes, pMethod);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_GetCleanStatus] OxaCbGetCleanStatus fail (%d) [%ld]",
                  static_cast<int>(r), m_nThreadId);
        return GXE_ERR_CLEAN_STATUS;
    }
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetLog(const std::string& strDir, int nLevel, int nSizeMiB) {
    FB_LOG(5, "[CGXEngineCore::GXE_SetLog] LogPath : %s", strDir.c_str());
    FB_LOG(5, "[CGXEngineCore::GXE_SetLog] LogLevel : %d", nLevel);
    ScanLog()->SetLog(strDir, FB_LOG_SCAN_NAME, nLevel, nSizeMiB);
    VirusLog()->SetLog(strDir, FB_LOG_VIRUS_NAME, nLevel, nSizeMiB);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetEngineCallbackForDefault(STEngineContext* pContext) {
    const struct {
        uint32_t nKey;
        TEngineCallback fn;
    } callbacks[] = {{1, CBScanResult}, {2, CBCleanRequest}, {3, CBCleanResult}};
    for (const auto& c : callbacks) {
        const uint32_t n = GXE_SetEngineCallback(pContext, c.nKey, c.fn);
        if (n != GXE_OK) return n;
    }
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_SetEngineCallbackForDefault] executed (%d) [%ld]", 0, m_nThreadId);
    return GXE_OK;
}

uint32_t CGXEngineCore::GXE_SetEngineOptionForRealTime(STEngineContext* pContext) {
    const struct {
        uint32_t nId, nValue;
    } bits[] = {{70, 1},
                {OPTION_BIT_USE_NETWORK_QUERY_CACHE_FILE, 1},
                {OPTION_BIT_SCAN_EXTS_ALL, 1},
                {OPTION_BIT_SCAN_TYPE_MALICIOUS, 1},
                {OPTION_BIT_SCAN_TYPE_SPYWARE, 1},
                {OPTION_BIT_CALLBACK_UNICODE, 0},
                {OPTION_BIT_RECEIVE_ALL_RESULT, 0},
                {OPTION_BIT_SCAN_EXTS_PROGRAM, 1}};
    // Bits are set in order; on the first failure its code is returned and the bits set before it
    // stay applied.
    for (const auto& b : bits) {
        const uint32_t n = GXE_SetOptionBit(pContext, b.nId, b.nValue);
        if (n != GXE_OK) return n;
    }
    // An engine that cannot bound a file's read still scans; the bound is
    // then the workers' turns alone (logged by GXE_SetOptionInt).
    if (m_api.SetOptionInt != nullptr)
        (void)GXE_SetOptionInt(pContext, OPTION_INT_MAX_FILE_SCAN_MSEC, GXE_FILE_SCAN_MSEC_MAX);
    FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_SetEngineOptionForRealTime] executed (%d) [%ld]", 0, m_nThreadId);
    return GXE_OK;
}

void CGXEngineCore::GXE_SetCureOptions(int nCure, int nKill, int nQuarantine) {
    // Read atomically by the callbacks on any worker thread, so a change applies from the next
    // detection on. Only the value 1 switches an option on.
    m_nCureOption.store(nCure);
    m_nKillOption.store(nKill);
    m_nQuarantineOption.store(nQuarantine);
}

uint32_t CGXEngineCore::GXE_SetAllowedMalwareLists(const std::vector<std::string>& vecNames) {
    // The whole list is replaced under the exclusive lock; GXE_IsAllowedMalwareLists reads it
    // under the shared lock.
    std::unique_lock<std::shared_mutex> lock(m_allowedLock);
    m_vecAllowed = vecNames;
    return GXE_OK;
}

// A null name is never allowed. The match is exact but ignores case, and it is a linear walk over
// the list.
bool CGXEngineCore::GXE_IsAllowedMalwareLists(const char* szName) {
    if (szName == nullptr) return false;
    std::shared_lock<std::shared_mutex> lock(m_allowedLock);
    for (const std::string& s : m_vecAllowed) {
        if (strcasecmp(s.c_str(), szName) == 0) {
            FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_IsAllowedMalwareLists] Registered Malware name : %s [%ld]",
                      szName, m_nThreadId);
            return true;
        }
    }
    return false;
}

uint32_t CGXEngineCore::GXE_ScanFile(STEngineContext* pContext, const char* szPath, int* pOutcome,
                                     const struct stat* pVersion) {
    // Only the version is filled in; every other field of SScanFileInfo keeps its default.
    SScanFileInfo info;
    info.pVersion = pVersion;
    return GXE_ScanFile(pContext, szPath, pOutcome, info);
}

uint32_t CGXEngineCore::GXE_ScanFile(STEngineContext* pContext, const char* szScanPath, int* pOutcome,
                                     const SScanFileInfo& info) {
    *pOutcome = SCAN_OUTCOME_CLEAN;
    // The record, fence and notified-removal tracker live only for this call. The callbacks reach
    // them through the user-data pointer while ScanA runs.
    STFileScanResult record;
    q8::CWriteFence fence;
    CNotifiedRemoval notified;
    record.pCore = this;
    record.pFence = &fence;
    record.pNotified = &notified;
    record.pVersion = info.pVersion;
    record.bNameless = info.bNameless;
    record.nHeldFd = info.nHeldFd;
    record.bLookOnly = info.bLookOnly;
    // Expected identity is set only when a version is given; nExpectIno left at 0 tells
    // OnScanResult not to compare identities.
    if (info.pVersion != nullptr) {
        record.nExpectDev = info.pVersion->st_dev;
        record.nExpectIno = info.pVersion->st_ino;
    }
    // szScanPath is set only together with a shown path, so ShownPath swaps names only for scans
    // that asked for it.
    if (info.szShownPath != nullptr) {
        record.szScanPath = szScanPath;
        record.szShownPath = info.szShownPath;
    }
    // The name used in this method's logs and in ReportNotScanned.
    const char* szPath = info.szShownPath != nullptr ? info.szShownPath : szScanPath;
    (void)GXE_SetEngineUserData(pContext, GXE_USER_DATA_KEY, &record);
    const TResult r = m_api.ScanA(pContext->hEngine, szScanPath, nullptr);
    // The record lives on this stack: the engine must not hand it to a later scan.
    (void)GXE_SetEngineUserData(pContext, GXE_USER_DATA_KEY, nullptr);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_ScanFile] OxaScan failed : %s (%d) (0x%x) [%ld]", szPath, 0, r,
                  m_nThreadId);
        *pOutcome = SCAN_OUTCOME_FAILED;
        return GXE_ERR_SCAN;
    }
    // In look-only mode this is whether anything was detected. Otherwise it is whether a detection
    // lay in the file with the expected device and inode, which stays false when no version was
    // given.
    if (info.pFound != nullptr) *info.pFound = record.bLookOnly ? record.nLooked != 0 : record.nInExpected != 0;
    // A look-only scan with a finding stops here. One without a finding falls through and is
    // judged like any other scan.
    if (record.bLookOnly && record.nLooked != 0) {
        *pOutcome = SCAN_OUTCOME_LOOKED;
        return GXE_OK;
    }
    // Detected but not cleaned covers allowed names, cure switched off, detections that cannot be
    // cleaned, files kept without a quarantine copy, and failed cleans. Detected and cleaned means
    // OnCleanResult saw a clean succeed.
    if (record.nDetected == 1 && record.nCleaned == 0) {
        FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_ScanFile] OxaScan Detected but Skipped : %s (%d) (0x%x) [%ld] ",
                  szPath, 0, r, m_nThreadId);
        *pOutcome = SCAN_OUTCOME_DETECTED;
    } else if (record.nDetected == 1) {
        FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_ScanFile] OxaScan Detected : %s (%d) (0x%x) [%ld] ", szPath, 0, r,
                  m_nThreadId);
        *pOutcome = SCAN_OUTCOME_CLEANED;
    } else if (record.nNotJudged != 0) {
        // Some object of the file was not scanned or a detection not judged:
        // the file is not clean, only not known to be infected.
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_ScanFile] OxaScan incomplete : %s (%d) (0x%x) [%ld] ", szPath, 0,
                  r, m_nThreadId);
        *pOutcome = SCAN_OUTCOME_FAILED;
        // Only objects the engine answered with ERR_OXA_NOT_SUPPORTED get a not-scanned report;
        // other unjudged objects only make the outcome FAILED.
        if (record.nOverLimit != 0) ReportNotScanned(szPath, info.pVersion);
    } else {
        FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::GXE_ScanFile] OxaScan : %s (%d) (0x%x) [%ld] ", szPath, 0, r,
                  m_nThreadId);
    }
    return GXE_OK;
}

TResult CGXEngineCore::CBScanResult(uint32_t nId, TCallbackHandle hCallback, TCallbackData pData, void* pUser) {
    auto* pRecord = static_cast<STFileScanResult*>(pUser);
    // A call with another id, or with no record (for instance once GXE_ScanFile has cleared the
    // user data), returns 0 and is ignored.
    if (nId != VTCB_SCAN_RESULT || pRecord == nullptr || pRecord->pCore == nullptr) return 0;
    return pRecord->pCore->OnScanResult(hCallback, pData, pRecord);
}

TResult CGXEngineCore::CBCleanRequest(uint32_t nId, TCallbackHandle, TCallbackData pData, void* pUser) {
    auto* pRecord = static_cast<STFileScanResult*>(pUser);
    if (nId != VTCB_CLEAN_REQUEST || pRecord == nullptr || pRecord->pCore == nullptr) return 0;
    return pRecord->pCore->OnCleanRequest(pData, pRecord);
}

TResult CGXEngineCore::CBCleanResult(uint32_t nId, TCallbackHandle, TCallbackData pData, void* pUser) {
    auto* pRecord = static_cast<STFileScanResult*>(pUser);
    if (nId != VTCB_CLEAN_RESULT || pRecord == nullptr || pRecord->pCore == nullptr) return 0;
    return pRecord->pCore->OnCleanResult(pData, pRecord);
}

// Returns ERR_OXA_CB_SKIP so that the engine leaves the object as it is after the row is
// attempted; a failed row is only logged.
TResult CGXEngineCore::ReportNotCleaned(const char* szName, const char* szFile) {
    if (m_services.InsertVirusLog(szName, szFile, VIRUS_LOG_NOT_CLEANABLE) == 0)
        FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBScanResult] insert_VIRUS_LOG : %s [%ld]", szFile, m_nThreadId);
    else
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile,
                  m_nThreadId);
    return ERR_OXA_CB_SKIP;
}

TResult CGXEngineCore::OnScanResult(TCallbackHandle hCallback, TCallbackData pData, STFileScanResult* pRecord) {
    void* pResult = nullptr;
    void* pPathInfo = nullptr;
    TResult r = m_api.CbGetCallbackData(pData, VTCBDATA_RESULT, &pResult);
    if (r != 0 || pResult == nullptr) {
        FB_LOG_TO(ScanLog(), 3,
                  "[CGXEngineCore::CBScanResult] OxaCbGetCallbackData for VTCBDATA_RESULT Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        // Without the result the object cannot be judged, so the scan counts as incomplete;
        // returning 0 lets the engine go on.
        pRecord->nNotJudged = 1;
        return 0;
    }
    r = m_api.CbGetCallbackData(pData, VTCBDATA_PATH_INFO_A, &pPathInfo);
    if (r != 0 || pPathInfo == nullptr) {
        FB_LOG_TO(ScanLog(), 3,
                  "[CGXEngineCore::CBScanResult] OxaCbGetCallbackData for VTCBDATA_PATH_INFO_A Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        pRecord->nNotJudged = 1;
        return 0;
    }
    const uint32_t nResult = static_cast<const STCbResult*>(pResult)->nResult;
    const auto* pPath = static_cast<const STCbPathInfoA*>(pPathInfo);
    const char* szFile = pPath->szTopPath != nullptr ? ShownPath(pPath->szTopPath, pRecord) : "";
    if (nResult != OXA_RESULT_DETECTED) {
        // An object the engine could not read or that a limit stopped is not clean.
        if (nResult != 0) pRecord->nNotJudged = 1;
        if (nResult == ERR_OXA_NOT_SUPPORTED) pRecord->nOverLimit = 1;
        return 0;
    }

    if (pRecord->bLookOnly) {
        // Acted on by the scan that follows; here only noted.
        pRecord->nLooked = 1;
        return ERR_OXA_CB_SKIP;
    }
    // Only a detection whose top file has the expected device and inode counts as being in the
    // expected file. A file swapped in under the same name does not count.
    if (pRecord->nExpectIno != 0) {
        const SScannedFile top = ScannedFileOf(m_api, pData);
        if (top.bKnown && top.nDev == pRecord->nExpectDev && top.nIno == pRecord->nExpectIno) pRecord->nInExpected = 1;
    }

    char szName[100] = {};
    // One byte short of the buffer so that the name stays terminated. A name on the allowed list
    // sets nDetected, so the outcome is DETECTED rather than clean, and the object is skipped.
    r = m_api.CbGetDetectedName(hCallback, szName, sizeof szName - 1);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] OxaCbGetDetectedName for exception Fail (0x%8x) [%ld]",
                  r, m_nThreadId);
    } else if (GXE_IsAllowedMalwareLists(szName)) {
        FB_LOG_TO(VirusLog(), 5, "[CGXEngineCore::CBScanResult] Skipped : %s | %s [%ld]", szFile, szName, m_nThreadId);
        pRecord->nDetected = 1;
        return ERR_OXA_CB_SKIP;
    }
    // Cleared because the buffer is filled again below by number; a failed lookup must not leave
    // the earlier name in it.
    std::memset(szName, 0, sizeof szName);

    uint32_t nType = 0;
    r = m_api.CbGetDetectedType(hCallback, &nType);
    if (r != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] OxaCbGetDetectedType Fail (0x%8x) [%ld]", r, m_nThreadId);
        pRecord->nNotJudged = 1;
        return 0;
    }
    if (!HandledCategory(nType)) return 0;

    uint32_t nNumber = 0, nAttributes = 0, nMethod = 0;
    if ((r = m_api.CbGetDetectedCodeNum(hCallback, &nNumber)) != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] OxaCbGetDetectedCodeNum Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        pRecord->nNotJudged = 1;
        return 0;
    }
    if ((r = m_api.GetDetectedNameWithCodeNum(hCallback, nNumber, szName, sizeof szName)) != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] OxaGetDetectedNameWithCodeNum Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        pRecord->nNotJudged = 1;
        return 0;
    }
    // The lookup above was given the full buffer, so the terminator is forced here.
    szName[sizeof szName - 1] = '\0';
    if ((r = m_api.CbGetCleanStatus(hCallback, &nAttributes, &nMethod)) != 0) {
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] OxaCbGetCleanStatus Fail (0x%8x) [%ld]", r, m_nThreadId);
        pRecord->nNotJudged = 1;
        return 0;
    }
    if (m_api.CleanMethodToString(hCallback, nMethod, pRecord->szMethodText, sizeof pRecord->szMethodText) != 0)
        std::snprintf(pRecord->szMethodText, sizeof pRecord->szMethodText, "%s", "N/A");
    pRecord->szMethodText[sizeof pRecord->szMethodText - 1] = '\0';

    pRecord->nDetected = 1;
    pRecord->nDetectionNumber = nNumber;
    pRecord->nCleanMethod = nMethod;
    pRecord->nCleanAttributes = nAttributes;
    std::memcpy(pRecord->szName, szName, sizeof pRecord->szName);
    FB_LOG_TO(VirusLog(), 5, "[CGXEngineCore::CBScanResult]  Detected : %s | %s (Attr:0x%x) (Method:0x%x) [%ld]", szFile,
              szName, nAttributes, nMethod, m_nThreadId);

    // Cleanable only when at least one attribute bit is set and none of kNotCleanableBits is. For
    // example, attributes of 0 can never be cleaned.
    const bool bCleanable = nAttributes != 0 && (nAttributes & kNotCleanableBits) == 0;
    // With cure switched off, the detection is only reported and skipped; no kill, quarantine or
    // removal follows.
    if (m_nCureOption.load() != 1) {
        // The file stays, so every open scans it again: one row per version
        // of it (and per object and detection inside), not one per open.
        if (pRecord->pVersion != nullptr) {
            const struct stat& st = *pRecord->pVersion;
            // The object by the file's shown name: the name the engine read
            // it under (its descriptor's) differs from one scan to the next.
            std::string strObject = pPath->szObjectPath != nullptr ? pPath->szObjectPath : "";
            if (pRecord->szScanPath != nullptr && strObject.rfind(pRecord->szScanPath, 0) == 0)
                strObject = pRecord->szShownPath + strObject.substr(std::strlen(pRecord->szScanPath));
            // A rewrite that changes the size or the modification time gives a new key, and so a
            // new row. Repeated opens of an unchanged file hit RememberReported's duplicate and
            // add nothing.
            const ReportKey key{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, strObject,
                                szName};
            if (!RememberReported(key)) {
                FB_LOG_TO(ScanLog(), 8, "[CGXEngineCore::CBScanResult] Already reported : %s | %s [%ld]", szFile,
                          szName, m_nThreadId);
                return ERR_OXA_CB_SKIP;
            }
            if (m_services.InsertVirusLog(szName, szFile, VIRUS_LOG_CURE_OFF) != 0) {
                // Not reported after all: the next open tries again.
                ForgetReported(key);
                FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile,
                          m_nThreadId);
            }
        } else if (m_services.InsertVirusLog(szName, szFile, VIRUS_LOG_CURE_OFF) != 0) {
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile,
                      m_nThreadId);
        }
        FB_LOG_TO(VirusLog(), 5, "[CGXEngineCore::CBScanResult] Detected Target for Cure Skipped : %s [%ld]", szFile,
                  m_nThreadId);
        return ERR_OXA_CB_SKIP;
    }
    if (!bCleanable) {
        return ReportNotCleaned(szName, szFile);
    }
    // Processes are ended before the copy and the removal are attempted, whether those later
    // succeed or not.
    if (m_nKillOption.load() == 1) {
        if (m_services.KillProcessByPath(szFile, ScannedFileOf(m_api, pData)) == 0)
            FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBScanResult] KillProcessByPath : %s [%ld]", szFile, m_nThreadId);
        else
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] KillProcessByPath Fail : %s [%ld]", szFile,
                      m_nThreadId);
    }
    if (m_nQuarantineOption.load() == 1) {
        // A file no name leads to is copied from the descriptor it is held
        // by, and recorded under the name it had (the one its descriptor
        // shows, without the mark of its removal), where a restore puts it.
        std::string strRecorded = szFile;
        // A held descriptor is used only for nameless scans; a file with a name is copied by its
        // name, and -1 says so to InsertQuarantine.
        const int nHeldFd = pRecord->bNameless ? pRecord->nHeldFd : -1;
        constexpr std::string_view kDeleted = " (deleted)";
        // For example, "/tmp/x (deleted)" is recorded as "/tmp/x"; a name no longer than the
        // suffix is left as it is.
        if (nHeldFd >= 0 && strRecorded.size() > kDeleted.size() &&
            strRecorded.compare(strRecorded.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
            strRecorded.resize(strRecorded.size() - kDeleted.size());
        bool bCopied = false;
        // A file with a name is removed next: nobody may hold it writable
        // from before its copy is read until then, so that the copy is its
        // bytes as removed. (One held by no name is copied under q8mdd's
        // own fence alone: nothing is removed.)
        bool bFenced = pRecord->bNameless;
        if (!bFenced) {
            std::string strWhy;
            bFenced = pRecord->pFence != nullptr &&
                      m_services.KeepWritersOut(szFile, ScannedFileOf(m_api, pData), *pRecord->pFence, strWhy);
            if (!bFenced)
                FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] Not copied, writers not kept out : %s (%s) [%ld]",
                          szFile, strWhy.c_str(), m_nThreadId);
        }
        // Up to kQuarantineTries attempts, only once writers are kept out, stopping at the first
        // success. A nameless file also needs its held descriptor, so without one no copy is made
        // and the file is kept.
        for (int nTry = 1; nTry <= kQuarantineTries && bFenced && !bCopied && (!pRecord->bNameless || nHeldFd >= 0);
             ++nTry) {
            if (m_services.InsertQuarantine(szName, strRecorded.c_str(), 1, ScannedFileOf(m_api, pData), nHeldFd) ==
                0) {
                FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBScanResult] insert_QUARANTINE Success : %s [%ld]", szFile,
                          m_nThreadId);
                bCopied = true;
            } else {
                FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] insert_QUARANTINE Fail : %s (%d th try) [%ld]",
                          szFile, nTry, m_nThreadId);
            }
        }
        if (!bCopied) {
            // Never deleted without its copy: the file stays and is reported as not cleaned.
            FB_LOG_TO(VirusLog(), 3, "[CGXEngineCore::CBScanResult] Kept without a quarantine copy : %s | %s [%ld]",
                      szFile, szName, m_nThreadId);
            if (m_services.InsertVirusLog(szName, szFile, VIRUS_LOG_NOT_CLEANABLE) != 0)
                FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBScanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile,
                          m_nThreadId);
            return ERR_OXA_CB_SKIP;
        }
    }
    if (pRecord->bNameless) {
        // No name leads to it: there is nothing to remove. Its holders have
        // it until they let it go (a process running it as its program was
        // ended above, when that is asked for); it is reported as a
        // detection not cleaned, its copy (when asked for) in quarantine.
        FB_LOG_TO(VirusLog(), 3, "[CGXEngineCore::CBScanResult] Kept (no name left to remove) : %s | %s [%ld]", szFile,
                  szName, m_nThreadId);
        return ReportNotCleaned(szName, szFile);
    }
    // Asks the engine to clean; the engine then calls CBCleanRequest and, once done,
    // CBCleanResult.
    return ERR_OXA_CB_CLEAN;
}

namespace {

// A remembered object's path can be long (a member below a long name, each
// of many members repeating it): past this many bytes the key holds its
// length, its hash and its end in its place, so that what is remembered
// stays small whatever the names.
constexpr size_t kReportedPathMax = 512;

template <class Key>
Key CompactKey(const Key& key) {
    Key compact = key;
    std::string& path = std::get<5>(compact);
    if (path.size() > kReportedPathMax)
        path = "#" + std::to_string(path.size()) + "#" + std::to_string(std::hash<std::string>{}(path)) + "#" +
               path.substr(path.size() - kReportedPathMax / 2);
    return compact;
}

}  // namespace

// Logged to the virus log every time; the row is limited to one per version only when a version is
// known.
void CGXEngineCore::ReportNotScanned(const char* szPath, const struct stat* pVersion) {
    FB_LOG_TO(VirusLog(), 5, "[CGXEngineCore::GXE_ScanFile] %s : %s [%ld]", GXE_NOT_SCANNED_NAME, szPath, m_nThreadId);
    // Each open of such a file scans it again: one row per version of it.
    ReportKey key;
    if (pVersion != nullptr) {
        key = ReportKey{pVersion->st_dev, pVersion->st_ino, pVersion->st_size, pVersion->st_mtim.tv_sec,
                        pVersion->st_mtim.tv_nsec, szPath, GXE_NOT_SCANNED_NAME};
        if (!RememberReported(key)) return;
    }
    if (m_services.InsertVirusLog(GXE_NOT_SCANNED_NAME, szPath, VIRUS_LOG_NOT_SCANNED) != 0) {
        if (pVersion != nullptr) ForgetReported(key);
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::GXE_ScanFile] insert_VIRUS_LOG Fail : %s [%ld]", szPath, m_nThreadId);
    }
}

bool CGXEngineCore::GXE_WasRemoved(dev_t nDev, ino_t nIno) {
    // True while the identity is still among the last GXE_REMOVED_MAX files that OnCleanRequest
    // removed.
    std::lock_guard<std::mutex> lock(m_removedLock);
    return m_setRemoved.count({nDev, nIno}) != 0;
}

bool CGXEngineCore::RememberReported(const ReportKey& whole) {
    // Returns false for a key already remembered, which means it was already reported. Otherwise
    // the key is added at the FIFO's back, and past GXE_REPORTED_VERSIONS_MAX the oldest key is
    // dropped, so that version may be reported again later.
    const ReportKey key = CompactKey(whole);
    std::lock_guard<std::mutex> lock(m_reportedLock);
    if (!m_setReported.insert(key).second) return false;
    m_queReported.push_back(key);
    if (m_queReported.size() > GXE_REPORTED_VERSIONS_MAX) {
        m_setReported.erase(m_queReported.front());
        m_queReported.pop_front();
    }
    return true;
}

void CGXEngineCore::ForgetReported(const ReportKey& whole) {
    const ReportKey key = CompactKey(whole);
    std::lock_guard<std::mutex> lock(m_reportedLock);
    // Nothing is done when the key is not remembered. Otherwise it leaves the set and the FIFO
    // both, the latter by a linear search.
    if (m_setReported.erase(key) == 0) return;
    const auto it = std::find(m_queReported.begin(), m_queReported.end(), key);
    if (it != m_queReported.end()) m_queReported.erase(it);
}

// Only two methods are handled: a removal done here, and a removal the engine does itself after
// telling us.
TResult CGXEngineCore::OnCleanRequest(TCallbackData pData, const STFileScanResult* pRecord) {
    void* pInfo = nullptr;
    TResult r = m_api.CbGetCallbackData(pData, VTCBDATA_CLEAN_INFO, &pInfo);
    if (r != 0 || pInfo == nullptr) {
        FB_LOG_TO(ScanLog(), 3,
                  "[CGXEngineCore::CBCleanRequest] OxaCbGetCallbackData for VTCBDATA_CLEAN_INFO Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const uint32_t nMethod = static_cast<const STCbCleanInfo*>(pInfo)->nMethod;
    void* pPathInfo = nullptr;
    if (nMethod == CLEAN_METHOD_DELETE) {
        r = m_api.CbGetCallbackData(pData, VTCBDATA_PATH_INFO_A, &pPathInfo);
        if (r != 0 || pPathInfo == nullptr) {
            FB_LOG_TO(ScanLog(), 3,
                      "[CGXEngineCore::CBCleanRequest] OxaCbGetCallbackData for VTCBDATA_PATH_INFO_A Fail (0x%8x) [%ld]",
                      r, m_nThreadId);
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        const char* szFile = ShownPath(static_cast<const STCbPathInfoA*>(pPathInfo)->szTopPath, pRecord);
        const SScannedFile file = ScannedFileOf(m_api, pData);
        // The fence is passed on only when it holds this very file; otherwise the removal proceeds
        // without one.
        q8::CWriteFence* pFence =
            pRecord->pFence != nullptr && file.bKnown && pRecord->pFence->Holds(file.nDev, file.nIno) ? pRecord->pFence
                                                                                                      : nullptr;
        const int nRemoved = szFile != nullptr ? m_services.RemoveFile(szFile, file, pFence) : -1;
        // Only a removal of a file with known identity is remembered for GXE_WasRemoved, in a FIFO
        // bounded by GXE_REMOVED_MAX that forgets the oldest first.
        if (nRemoved == 0 && file.bKnown) {
            std::lock_guard<std::mutex> lock(m_removedLock);
            if (m_setRemoved.emplace(file.nDev, file.nIno).second) {
                m_queRemoved.emplace_back(file.nDev, file.nIno);
                if (m_queRemoved.size() > GXE_REMOVED_MAX) {
                    m_setRemoved.erase(m_queRemoved.front());
                    m_queRemoved.pop_front();
                }
            }
        }
        if (nRemoved == 0) {
            FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBCleanRequest] RemoveFile : %s [%ld]", szFile, m_nThreadId);
            return 0;
        }
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanRequest] RemoveFile Fail : %s (0x%8x) [%ld]",
                  szFile != nullptr ? szFile : "", nRemoved, m_nThreadId);
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    if (nMethod == CLEAN_METHOD_DELETE_NOTIFIED) {
        void* pResult = nullptr;
        if ((r = m_api.CbGetCallbackData(pData, VTCBDATA_PATH_INFO_A, &pPathInfo)) != 0 ||
            (r = m_api.CbGetCallbackData(pData, VTCBDATA_RESULT, &pResult)) != 0) {
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanRequest] OxaCbGetCallbackData Fail [%08x] [%ld]", r,
                      m_nThreadId);
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        // The engine removes it next, while the fence of its copy holds.
        const SScannedFile file = ScannedFileOf(m_api, pData);
        const auto* pPath = static_cast<const STCbPathInfoA*>(pPathInfo);
        std::string strWhy;
        const bool bFenced =
            pRecord->pFence != nullptr && file.bKnown && pRecord->pFence->Holds(file.nDev, file.nIno);
        // A fence that holds the file but is no longer intact refuses the clean, so the engine
        // does not remove a file that may have changed since its copy was read.
        if (bFenced && !pRecord->pFence->Intact(strWhy)) {
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanRequest] Clean Request Refused : %s [%ld]", strWhy.c_str(),
                      m_nThreadId);
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        if (!CbIsTopLevel(*pPath)) {
            // A member: the engine rewrites its archive in place, which needs
            // the archive open by no one else (its own lease then keeps
            // writers out, and it leaves the archive as it is when anything
            // changed it since it was read). The archive keeps its names.
            if (bFenced) pRecord->pFence->Release();
            return 0;
        }
        // The top-level name is tracked from here to OnCleanResult, which reads how many names are
        // left before ending it.
        if (pRecord->pNotified != nullptr) pRecord->pNotified->Begin(ShownPath(pPath->szTopPath, pRecord), file);
        return 0;
    }
    FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanRequest] invalid clean function (%d) [%ld]",
              static_cast<int>(nMethod), m_nThreadId);
    // Any other clean method is refused without touching the file.
    return ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED;
}

TResult CGXEngineCore::OnCleanResult(TCallbackData pData, STFileScanResult* pRecord) {
    // The clean is over, whatever it says: writers may come again.
    if (pRecord->pFence != nullptr) pRecord->pFence->Release();
    // Read before End(), which closes the tracking that NamesLeft depends on.
    const unsigned long nLeft = pRecord->pNotified != nullptr ? pRecord->pNotified->NamesLeft() : 0;
    if (pRecord->pNotified != nullptr) pRecord->pNotified->End();
    void* pResult = nullptr;
    void* pPathInfo = nullptr;
    TResult r = m_api.CbGetCallbackData(pData, VTCBDATA_RESULT, &pResult);
    if (r != 0 || pResult == nullptr) {
        FB_LOG_TO(ScanLog(), 3,
                  "[CGXEngineCore::CBCleanResult] OxaCbGetCallbackData for VTCBDATA_RESULT Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        return 0;
    }
    r = m_api.CbGetCallbackData(pData, VTCBDATA_PATH_INFO_A, &pPathInfo);
    if (r != 0 || pPathInfo == nullptr) {
        FB_LOG_TO(ScanLog(), 3,
                  "[CGXEngineCore::CBCleanResult] OxaCbGetCallbackData for VTCBDATA_PATH_INFO_A Fail (0x%8x) [%ld]", r,
                  m_nThreadId);
        return 0;
    }
    const uint32_t nResult = static_cast<const STCbResult*>(pResult)->nResult;
    const char* szFile = ShownPath(static_cast<const STCbPathInfoA*>(pPathInfo)->szTopPath, pRecord);
    if (szFile == nullptr) szFile = "";
    // (A name the engine removed while another keeps the file: not cleaned.)
    const bool bFailed = (nResult & CLEAN_REASON_MASK) != 0 || nLeft > 0;
    FB_LOG_TO(VirusLog(), 5, "[CGXEngineCore::CBCleanResult] Cleaned :  %s | %s | %d | %d | %d | | %s [%s] [%ld]", szFile,
              pRecord->szName, static_cast<int>(pRecord->nDetectionNumber),
              static_cast<int>(pRecord->nCleanAttributes), static_cast<int>(pRecord->nCleanMethod),
              pRecord->szMethodText, bFailed ? "Fail" : "Success", m_nThreadId);
    if (bFailed) {
        // A clean that failed is reported as a detection that was not cleaned,
        // never as cleaned, and counts no cleaned file in the statistics.
        if (m_services.InsertVirusLog(pRecord->szName, szFile, VIRUS_LOG_NOT_CLEANABLE) != 0)
            FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile,
                      m_nThreadId);
        return 0;
    }
    // Makes GXE_ScanFile report CLEANED for this scan.
    pRecord->nCleaned = 1;
    if (m_services.InsertVirusLog(pRecord->szName, szFile, VIRUS_LOG_CLEANED) == 0)
        FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBCleanResult] insert_VIRUS_LOG : %s  [%ld]", szFile, m_nThreadId);
    else
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanResult] insert_VIRUS_LOG Fail : %s [%ld]", szFile, m_nThreadId);
    if (m_services.InsertStatistics(szFile) == 0)
        FB_LOG_TO(ScanLog(), 5, "[CGXEngineCore::CBCleanResult] insert_STATISTICS : %s [%ld]", szFile, m_nThreadId);
    else
        FB_LOG_TO(ScanLog(), 3, "[CGXEngineCore::CBCleanResult] insert_STATISTICS Fail : %s [%ld]", szFile,
                  m_nThreadId);
    return 0;
}

}  // namespace fbmon
