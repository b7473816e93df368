#include "daemon/scan/callback.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "daemon/core/log.h"
#include "daemon/scan/share/scanned_file.h"
#include "daemon/scan/share/scan_outcome.h"

namespace {

// Log lines carry the name of the engine-facing handler they belong to.
constexpr const char* SIG_SCAN_RESULT = "static TResult CCallback::OutputScanResult(ECallbackId, ...)";
constexpr const char* SIG_CLEAN_REQUEST = "static TResult CCallback::CleanRequest(ECallbackId, ...)";
constexpr const char* SIG_CLEAN_RESULT = "static TResult CCallback::CleanResult(ECallbackId, ...)";
constexpr const char* SIG_BEGIN_ENTRY = "static TResult CCallback::BeginEntry(ECallbackId, ...)";
constexpr const char* SIG_END_ENTRY = "static TResult CCallback::EndEntry(ECallbackId, ...)";
constexpr const char* SIG_BEGIN_DIR = "static TResult CCallback::DirScanBegin(ECallbackId, ...)";
constexpr const char* SIG_END_DIR = "static TResult CCallback::DirScanEnd(ECallbackId, ...)";
constexpr const char* SIG_READ_PROGRESS = "static TResult CCallback::ReadProgress(ECallbackId, ...)";

#define VLOG(sig, lvl, ...) Q8_LOG_AS(sig, LOGCAT_VIRUS, lvl, __VA_ARGS__)

constexpr size_t RULE_WIDTH = 90;
constexpr size_t ALLOWED_NAME_SIZE = 99;  // the first name read, for the allowed-malware check
constexpr double BYTES_PER_MB = 1000000.0;
constexpr uint64_t BYTES_PER_MIB = 1048576;

const std::string& RuleLine(char c) {
    static const std::string eq(RULE_WIDTH, '=');
    static const std::string dash(RULE_WIDTH, '-');
    return c == '=' ? eq : dash;
}

bool PathUsable(const STCbPathInfoA* p) {
    return p != nullptr && p->szObjectPath != nullptr && p->szTopPath != nullptr;
}

// What the engine's walk opened for an event, as its descriptor gave it; null
// when the engine did not say (then nothing is decided from a path looked up
// again, which may lead elsewhere by now: the object is scanned).
const STCbObjectStat* OpenedObject(const SOxaApi& api, TCallbackData pData) {
    const STCbObjectStat* pStat = nullptr;
    if (api.CbGetCallbackData == nullptr || CbGetRecord(api, pData, VTCBDATA_OBJECT_STAT, pStat) != ECbRecord::kOk)
        return nullptr;
    return pStat;
}

bool StartsWith(const char* sz, const char* szPrefix) {
    return std::strncmp(sz, szPrefix, std::strlen(szPrefix)) == 0;
}

void SleepMs(unsigned nMs) {
    struct timespec ts {
        static_cast<time_t>(nMs / 1000), static_cast<long>(nMs % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Neutral stand-ins until the scan job, the cure decisions and the limiter
// are handed in: a running job without exclusions or limits, no cure.
class CIdleScanJob final : public IScanJob {
public:
    int GetStatus() override { return SCAN_STATE_ING; }
    void IncScanCount() override {}
    void IncNotScannedCount() override {}
    void IncScanDirCount() override {}
    void PushScanDir(const std::string&) override {}
    int GetScanDirBusy() override { return 0; }
    bool IsSameDMZFile(const char*) override { return false; }
    bool IsSameDMZDir(const char*) override { return false; }
    bool IsAllowedMalware(const char*) override { return false; }
    int GetCompressUse() override { return 0; }
    int GetFileSizeUse() override { return 0; }
    unsigned GetFileSize() override { return 0; }
    void SetCureSuccess() override {}
    void SetCureFail() override {}
};

class CNoCure final : public ICureHelper {
public:
    TResult CureFileNomal(const char*, char*, unsigned, const SScannedFile&) override { return 0; }
    TResult CureFileArichive(const char*, const char*, char*, const SScannedFile&) override { return 0; }
    TResult CureFileMacro(const char*, const char*, char*, const SScannedFile&) override { return 0; }
    int IsArchiveName(const char*) override { return -1; }
    void SetArchiveName(const char*) override {}
    void Reset() override {}
    q8::CWriteFence* CopyFence(const SScannedFile&) override { return nullptr; }
    void ReleaseCopyFence() override {}
};

class CNoThrottle final : public ICpuThrottle {
public:
    int Wait() override { return 0; }
};

}  // namespace

CCallback* CCallback::GetInstance() {
    static CCallback instance;
    return &instance;
}

CCallback::CCallback() : m_pApi(&OxaLibraryApi()) {
    SetHandler(VTCB_SCAN_RESULT, OutputScanResult);
    SetHandler(VTCB_BEGIN_ENTRY, BeginEntry);
    SetHandler(VTCB_END_ENTRY, EndEntry);
    SetHandler(VTCB_BEGIN_DIR, DirScanBegin);
    SetHandler(VTCB_END_DIR, DirScanEnd);
    SetHandler(VTCB_CLEAN_REQUEST, CleanRequest);
    SetHandler(VTCB_CLEAN_RESULT, CleanResult);
    (void)AddHandler(VTCB_READ_PROGRESS, ReadProgress);  // the table has room for it
}

IScanJob& CCallback::Job() {
    static CIdleScanJob idle;
    IScanJob* p = m_pJob.load();
    return p != nullptr ? *p : idle;
}

ICureHelper& CCallback::Cure() {
    static CNoCure none;
    ICureHelper* p = m_pCure.load();
    return p != nullptr ? *p : none;
}

ICpuThrottle& CCallback::Cpu() {
    static CNoThrottle none;
    ICpuThrottle* p = m_pCpu.load();
    return p != nullptr ? *p : none;
}

void CCallback::EndRun() {
    Cure().ReleaseCopyFence();
    m_notified.End();
}

int CCallback::BeginRun() {
    Cure().Reset();
    return 0;
}

TResult CCallback::Leave(TResult nAnswer) {
    (void)Cpu().Wait();  // a hold that ends in a timeout lets the scan go on all the same
    return nAnswer;
}

// ---- engine-facing handlers ----

TResult CCallback::OutputScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo*) {
    CCallback* self = GetInstance();
    return self->Leave(self->ScanResult(nId, hCallback, pData));
}

TResult CCallback::CleanRequest(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo* pInfo) {
    CCallback* self = GetInstance();
    return self->Leave(self->CleanRequestBody(nId, pData, pInfo));
}

TResult CCallback::CleanResult(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = GetInstance();
    return self->Leave(self->CleanResultBody(nId, pData));
}

TResult CCallback::BeginEntry(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo* pInfo) {
    CCallback* self = GetInstance();
    return self->Leave(self->BeginEntryBody(nId, pData, pInfo));
}

TResult CCallback::EndEntry(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo* pInfo) {
    CCallback* self = GetInstance();
    return self->Leave(self->EndEntryBody(nId, pData, pInfo));
}

TResult CCallback::DirScanBegin(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = GetInstance();
    return self->Leave(self->DirScanBeginBody(nId, pData));
}

TResult CCallback::DirScanEnd(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = GetInstance();
    return self->Leave(self->DirScanEndBody(nId, pData));
}

TResult CCallback::ReadProgress(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = GetInstance();
    return self->Leave(self->ReadProgressBody(nId, pData));
}

// ---- bodies ----

TResult CCallback::ScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData) {
    if (nId != VTCB_SCAN_RESULT) {
        Job().IncScanCount();
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return 0;
    }
    const SOxaApi& api = Api();
    const STCbResult* pResult = nullptr;
    if (CbGetRecord(api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
        Job().IncScanCount();
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get result");
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        Job().IncScanCount();
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get target file path");
        return 0;
    }
    const EScanOutcome eOutcome = ScanOutcome(pResult->nResult);
    if (eOutcome == EScanOutcome::kNotScanned) {
        // Not a scanned object: the job counts it apart and the virus log names it.
        Job().IncNotScannedCount();
        VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "NOT SCANNED : %s (%s)", pPath->szObjectPath,
             NotScannedReason(pResult->nResult).c_str());
        return 0;
    }
    Job().IncScanCount();
    if (eOutcome != EScanOutcome::kDetected) return 0;

    // The allowed-malware check works with what could be read of the name.
    char szAllowed[DETECTED_NAME_SIZE] = {};
    if (api.CbGetDetectedName(hCallback, szAllowed, ALLOWED_NAME_SIZE) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get virus name for exception");
    }
    szAllowed[sizeof(szAllowed) - 1] = '\0';
    if (Job().IsAllowedMalware(szAllowed)) {
        VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "[SKIP] Target : %s [%s]", pPath->szObjectPath, szAllowed);
        return ERR_OXA_CB_SKIP;
    }

    uint32_t nCodeNum = 0, nType = 0, nAttrs = 0, nMethod = 0;
    char szName[DETECTED_NAME_SIZE] = {};
    if (api.CbGetDetectedCodeNum(hCallback, &nCodeNum) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get virus NO");
        return 0;
    }
    if (api.CbGetDetectedName(hCallback, szName, sizeof(szName)) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get virus name");
        return 0;
    }
    szName[sizeof(szName) - 1] = '\0';
    if (api.CbGetDetectedType(hCallback, &nType) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get virus type");
        return 0;
    }
    if (api.CbGetCleanAttributes(hCallback, &nAttrs) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get clean attributes");
        return 0;
    }
    if (api.CbHowToClean(hCallback, &nMethod) != 0) {
        VLOG(SIG_SCAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_SCAN_RESULT] : fail to get clean method");
        return 0;
    }
    char szType[VIRUS_TYPE_TEXT_SIZE] = {};
    char szAttrs[CLEAN_ATTR_TEXT_SIZE] = {};
    (void)GetVirusTypeString(nCodeNum, szType, sizeof(szType));  // every type text fits; a failure leaves it empty
    (void)GetCleanAttrString(nAttrs, szAttrs, sizeof(szAttrs));

    const uint32_t nCategory = nType & DETECT_CATEGORY_MASK;
    if (nCategory == 0x60000000 || nCategory == 0x70000000 || nCategory == 0) {
        if ((nType >> 24) == DETECT_KIND_ARCHIVE_FILE) {
            if (Job().GetCompressUse() != 0) {
                Cure().SetArchiveName(pPath->szTopPath);
                return 0;
            }
            VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "SKIP DETECTED_ARCHIVE_FILE : %s", pPath->szObjectPath);
            return ERR_OXA_CB_SKIP;
        }
        return 0;
    }

    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "%s", RuleLine('=').c_str());
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "Scan : %s", pPath->szObjectPath);
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "Scan Result - Virus Name  : [0x%08X] %s", nCodeNum, szName);
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "Scan Result - Virus Type  : [%08x] %s", nCategory, szType);
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "Scan Result - Clean Method: [%d]", static_cast<int>(nMethod));
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "Scan Result - Clean Attrs : [0x%08x] %s", nAttrs, szAttrs);
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "[%s][%s]", pPath->szTopPath, pPath->szObjectPath);
    TResult nAnswer;
    const SScannedFile file = ScannedFileOf(api, pData);
    if (CbIsTopLevel(*pPath)) {
        nAnswer = Cure().CureFileNomal(pPath->szTopPath, szName, nAttrs, file);
    } else if (Cure().IsArchiveName(pPath->szTopPath) == 0) {
        nAnswer = Cure().CureFileArichive(pPath->szTopPath, pPath->szObjectPath, szName, file);
    } else {
        nAnswer = Cure().CureFileMacro(pPath->szTopPath, pPath->szObjectPath, szName, file);
    }
    VLOG(SIG_SCAN_RESULT, LOGLV_NORMAL, "%s", RuleLine('-').c_str());
    return nAnswer;
}

TResult CCallback::BeginEntryBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_BEGIN_ENTRY) {
        VLOG(SIG_BEGIN_ENTRY, LOGLV_ERROR, "Callback Error [VTCB_BEGIN_ENTRY] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(Api(), pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        VLOG(SIG_BEGIN_ENTRY, LOGLV_ERROR, "Callback Error [VTCBDATA_PATH_INFO_A] : fail to get target file path");
        return 0;
    }
    IScanJob& job = Job();
    const bool bTop = CbIsTopLevel(*pPath);
    // What the walk opened passed over here is counted and named as not
    // scanned, never dropped.
    const auto passOver = [&](const char* szWhy) {
        if (bTop) {
            job.IncNotScannedCount();
            VLOG(SIG_BEGIN_ENTRY, LOGLV_NORMAL, "NOT SCANNED : %s (%s)", pPath->szObjectPath, szWhy);
        }
        return ERR_OXA_CB_SKIP;
    };
    if (bTop) {
        if (pInfo != nullptr) pInfo->nInfected = 0;
        if (job.IsSameDMZFile(pPath->szObjectPath)) {
            VLOG(SIG_BEGIN_ENTRY, LOGLV_NORMAL, "DMZ FILE SKIP : %s ", pPath->szObjectPath);
            return passOver("excluded file");
        }
    }
    // The size limit is judged by the file the engine opened and reads (for a
    // member, the file on disk holding it). A file of no length is read as
    // any other: it holds nothing to find, or, when its length is not its
    // data, the engine says it could not scan it.
    const STCbObjectStat* pFile = OpenedObject(Api(), pData);
    // A file of a virtual file system (named as a root, or one such a file
    // system's folder the walk was not kept out of): made as it is read.
    if (pFile != nullptr && IsVirtualFileSystem(pFile->nFsType)) return passOver(NOT_SCANNED_VIRTUAL_FS);
    if (pFile != nullptr && job.GetFileSizeUse() == 1) {
        const unsigned nLimit = job.GetFileSize();
        const uint64_t nSize = pFile->nSize;
        if (static_cast<double>(nSize) / BYTES_PER_MB > static_cast<double>(nLimit)) {
            VLOG(SIG_BEGIN_ENTRY, LOGLV_DEBUG, "BeginEntry - SKIP FILE, exceeds file size limit(%d, %.2f) : %s",
                 static_cast<int>(nLimit), static_cast<double>(nSize / BYTES_PER_MIB), pPath->szTopPath);
            return passOver("over the file size limit");
        }
    }
    if (job.GetScanDirBusy() == 0) job.PushScanDir(pPath->szObjectPath);
    VLOG(SIG_BEGIN_ENTRY, LOGLV_DEBUG, "BeginEntry - Scan FileName : %s", pPath->szObjectPath);

    // A paused scan waits here, one look at the state per poll, until it is
    // resumed or stopped.
    for (;;) {
        switch (job.GetStatus()) {
            case SCAN_STATE_STOP:
                VLOG(SIG_BEGIN_ENTRY, LOGLV_NORMAL, "STATUS : SCAN_CANCEL");
                return ERR_OXA_CB_STOP;
            case SCAN_STATE_STOP_SERVER:
                VLOG(SIG_BEGIN_ENTRY, LOGLV_NORMAL, "STATUS : SCAN_CANCEL (SERVER COMMAND)");
                return ERR_OXA_CB_STOP;
            case SCAN_STATE_PAUSE:
                SleepMs(m_nPausePollMs.load());
                VLOG(SIG_BEGIN_ENTRY, LOGLV_NORMAL, "STATUS : SCAN_PAUSE");
                break;
            default:
                return 0;
        }
    }
}

TResult CCallback::EndEntryBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_END_ENTRY) {
        VLOG(SIG_END_ENTRY, LOGLV_ERROR, "Callback Error [VTCB_END_ENTRY] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(Api(), pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        VLOG(SIG_END_ENTRY, LOGLV_ERROR, "Callback Error [VTCBDATA_PATH_INFO_A] : fail to get target file path");
        return 0;
    }
    if (CbIsTopLevel(*pPath) && pInfo != nullptr) {
        ++pInfo->nEntries;
        if (pInfo->nInfected != 0) {
            ++pInfo->nInfectedEntries;
        } else {
            ++pInfo->nCleanEntries;
        }
    }
    return 0;
}

TResult CCallback::DirScanBeginBody(ECallbackId nId, TCallbackData pData) {
    if (nId != VTCB_BEGIN_DIR) {
        VLOG(SIG_BEGIN_DIR, LOGLV_ERROR, "Callback Error [VTCB_BEGIN_DIR] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return ERR_OXA_CB_STOP;
    }
    const STCbPathInfoA* pPath = nullptr;
    const ECbRecord e = CbGetRecord(Api(), pData, VTCBDATA_PATH_INFO_A, pPath);
    if (e == ECbRecord::kWrongId) {
        VLOG(SIG_BEGIN_DIR, LOGLV_ERROR, "Callback Error [VTCB_BEGIN_DIR] : invalid path info data ");
        return ERR_OXA_CB_STOP;
    }
    if (e != ECbRecord::kOk || !PathUsable(pPath)) {
        VLOG(SIG_BEGIN_DIR, LOGLV_ERROR, "Callback Error [VTCB_BEGIN_DIR] : fail to get path info");
        return ERR_OXA_CB_STOP;
    }
    // A link is what the walk reports without entering it (what it leads to
    // is scanned where it lies); a folder the walk opened is judged as opened,
    // whatever its path leads to by now.
    const STCbObjectStat* pDir = OpenedObject(Api(), pData);
    if (pDir != nullptr && S_ISLNK(pDir->nMode)) {
        VLOG(SIG_BEGIN_DIR, LOGLV_ERROR, "SYMBOLIK LINK : %s ", pPath->szObjectPath);
        return ERR_OXA_CB_SKIP;
    }
    Q8_LOG_AS(SIG_BEGIN_DIR, LOGCAT_EVENT, LOGLV_DEBUG, "Dir Scan : %s", pPath->szObjectPath);
    IScanJob& job = Job();
    // Passed over on purpose, and counted and named as not scanned.
    const auto passOver = [&](const char* szWhy) {
        job.IncNotScannedCount();
        VLOG(SIG_BEGIN_DIR, LOGLV_NORMAL, "NOT SCANNED : %s (%s)", pPath->szObjectPath, szWhy);
        return ERR_OXA_CB_SKIP;
    };
    if (job.IsSameDMZDir(pPath->szTopPath)) {
        VLOG(SIG_BEGIN_DIR, LOGLV_NORMAL, "DMZ DIR SKIP : %s ", pPath->szTopPath);
        return passOver("excluded folder");
    }
    // A virtual file system by the type of what the walk opened, wherever it
    // is mounted (/proc itself included), or by the name of its usual place.
    if (StartsWith(pPath->szTopPath, "/proc/") || StartsWith(pPath->szTopPath, "/sys/") ||
        (pDir != nullptr && IsVirtualFileSystem(pDir->nFsType)))
        return passOver(NOT_SCANNED_VIRTUAL_FS);
    if (CbIsTopLevel(*pPath)) job.IncScanDirCount();
    return 0;
}

TResult CCallback::DirScanEndBody(ECallbackId nId, TCallbackData pData) {
    if (nId != VTCB_END_DIR) {
        VLOG(SIG_END_DIR, LOGLV_ERROR, "Callback Error [VTCB_END_DIR] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    const ECbRecord e = CbGetRecord(Api(), pData, VTCBDATA_PATH_INFO_A, pPath);
    if (e == ECbRecord::kWrongId) {
        VLOG(SIG_END_DIR, LOGLV_ERROR, "Callback Error [VTCB_END_DIR] : invalid path info data");
    } else if (e != ECbRecord::kOk) {
        VLOG(SIG_END_DIR, LOGLV_ERROR, "Callback Error [VTCB_END_DIR] : fail to get path info");
    }
    return 0;
}

TResult CCallback::ReadProgressBody(ECallbackId nId, TCallbackData pData) {
    if (nId != VTCB_READ_PROGRESS) return 0;
    // A long read of one file looks at the job as often as a walk from file
    // to file does: a stop ends it within the file, a pause holds it here.
    IScanJob& job = Job();
    for (;;) {
        switch (job.GetStatus()) {
            case SCAN_STATE_STOP:
            case SCAN_STATE_STOP_SERVER: {
                const STCbPathInfoA* pPath = nullptr;
                const bool bPath = CbGetRecord(Api(), pData, VTCBDATA_PATH_INFO_A, pPath) == ECbRecord::kOk &&
                                   PathUsable(pPath);
                VLOG(SIG_READ_PROGRESS, LOGLV_NORMAL, "STATUS : SCAN_CANCEL while reading %s",
                     bPath ? pPath->szObjectPath : "a file");
                return ERR_OXA_CB_STOP;
            }
            case SCAN_STATE_PAUSE:
                SleepMs(m_nPausePollMs.load());
                break;
            default:
                return 0;
        }
    }
}

TResult CCallback::CleanRequestBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_CLEAN_REQUEST) {
        VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_REQUEST] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const SOxaApi& api = Api();
    const STCbCleanInfo* pClean = nullptr;
    if (CbGetRecord(api, pData, VTCBDATA_CLEAN_INFO, pClean) != ECbRecord::kOk) {
        VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_REQUEST] : fail to get clean info");
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const uint32_t nMethod = pClean->nMethod;
    if (nMethod != CLEAN_METHOD_DELETE && nMethod != CLEAN_METHOD_DELETE_NOTIFIED) {
        VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_REQUEST] : not implemented clean function %d",
             static_cast<int>(nMethod));
        return ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_REQUEST] : fail to get path info");
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const char* szPath = pPath->szObjectPath;

    if (nMethod == CLEAN_METHOD_DELETE_NOTIFIED) {
        const STCbResult* pResult = nullptr;
        if (CbGetRecord(api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
            VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_REQUEST] : fail to get result");
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        // The engine removes it next, while the fence of its copy still
        // holds (given up at the clean's result): the copy is its bytes then.
        std::string strWhy;
        q8::CWriteFence* pFence = Cure().CopyFence(ScannedFileOf(api, pData));
        if (pFence != nullptr && !pFence->Intact(strWhy)) {
            VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Clean Request Refused - Delete File : %s (%s)", szPath,
                 strWhy.c_str());
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        // A member: the engine rewrites its archive in place, which needs the
        // archive open by no one else (its own lease then keeps writers out,
        // and it leaves the archive as it is when anything changed it since
        // it was read).
        if (pFence != nullptr && !CbIsTopLevel(*pPath)) pFence->Release();
        m_notified.Begin(szPath, ScannedFileOf(api, pData));
        if ((pResult->nResult & CLEAN_REASON_MASK) == 0) {
            VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL,
                 "Clean Request - Delete file notified with known reason. delete it [%s]", szPath);
        } else if (pInfo != nullptr && pInfo->nDeleteUncleanable == 1) {
            VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Clean Request - Delete file which cannot cleaned. delete it [%s]",
                 szPath);
        }
        return 0;  // the engine deletes the object itself
    }

    const SScannedFile file = ScannedFileOf(api, pData);
    const bool bRemoved = RemoveScannedFile(szPath, file, [szPath](ERemoveStep e, const std::string& strWhy) {
        switch (e) {
            case ERemoveStep::kRemoved:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Clean Request Success - Delete File: %s", szPath);
                break;
            case ERemoveStep::kRemoveFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Clean Request Fail - Delete File : %s", szPath);
                break;
            case ERemoveStep::kOpenFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Clean Request Fail - : %s", szPath);
                break;
            case ERemoveStep::kGetFlagsOk:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Get File Flags Success : %s", szPath);
                break;
            case ERemoveStep::kGetFlagsFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Get File Flags Fail : %s", szPath);
                break;
            case ERemoveStep::kSetFlagsOk:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Set File Flags Success : %s", szPath);
                break;
            case ERemoveStep::kSetFlagsFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Set File Flags Fail : %s", szPath);
                break;
            case ERemoveStep::kSecondRemoved:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "Second Clean Request Success - Delete File : %s", szPath);
                break;
            case ERemoveStep::kSecondRemoveFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Second Clean Request Fail - Delete File: %s", szPath);
                break;
            case ERemoveStep::kRefused:
                // The path leads elsewhere than to the file scanned, or the
                // file was opened for writing since its copy: nothing is
                // removed, and the engine reports the clean as failed.
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Clean Request Refused - Delete File : %s (%s)", szPath,
                     strWhy.c_str());
                break;
            case ERemoveStep::kFlagsPutBack:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "File Flags Put Back : %s", szPath);
                break;
            case ERemoveStep::kFlagsNotPutBack:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "File Flags Not Put Back : %s (%s)", szPath, strWhy.c_str());
                break;
            case ERemoveStep::kNoHoldFolder:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_NORMAL, "No folder of root's beside it, removed in place : %s (%s)",
                     szPath, strWhy.c_str());
                break;
            case ERemoveStep::kNamesLeft:
                // Its name is gone, but not the file: the clean failed.
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Not cleaned, its other names keep it : %s (%s)", szPath,
                     strWhy.c_str());
                break;
            case ERemoveStep::kFailed:
                VLOG(SIG_CLEAN_REQUEST, LOGLV_ERROR, "Clean Request Fail - Delete File : %s (%s)", szPath,
                     strWhy.c_str());
                break;
        }
    }, Cure().CopyFence(file));
    return bRemoved ? 0 : ERR_OXA_CB_CLEAN_FAILED;
}

TResult CCallback::CleanResultBody(ECallbackId nId, TCallbackData pData) {
    // The clean is over, whatever it says: writers may come again.
    Cure().ReleaseCopyFence();
    const unsigned long nLeft = m_notified.NamesLeft();
    m_notified.End();
    if (nId != VTCB_CLEAN_RESULT) {
        VLOG(SIG_CLEAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_RESULT] : Invalid Callback ID (%d)",
             static_cast<int>(nId));
        return 0;
    }
    const SOxaApi& api = Api();
    const STCbResult* pResult = nullptr;
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
        VLOG(SIG_CLEAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_RESULT] : fail to get clean info");
    } else if (CbGetRecord(api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk) {
        VLOG(SIG_CLEAN_RESULT, LOGLV_ERROR, "Callback Error [VTCB_CLEAN_RESULT] : fail to get path info");
    } else if (pResult->nResult == 0 && nLeft > 0) {
        // The engine removed its name, but another keeps the file.
        VLOG(SIG_CLEAN_RESULT, LOGLV_ERROR, "Clean Result - Fail! Not cleaned, its other names keep it : %s (%lu)",
             PathUsable(pPath) ? pPath->szObjectPath : "", nLeft);
        Job().SetCureFail();
    } else if (pResult->nResult == 0) {
        VLOG(SIG_CLEAN_RESULT, LOGLV_NORMAL, "Clean Result - Success!");
        Job().SetCureSuccess();
    } else {
        VLOG(SIG_CLEAN_RESULT, LOGLV_ERROR, "Clean Result - Fail!(0x%08x)", pResult->nResult);
        Job().SetCureFail();
    }
    VLOG(SIG_CLEAN_RESULT, LOGLV_NORMAL, "%s", RuleLine('=').c_str());
    return 0;
}
