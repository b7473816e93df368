#include "scan-cli/callback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/escape.h"
#include "common/held_removal.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"
#include "daemon/scan/share/detection_text.h"
#include "daemon/scan/share/scanned_file.h"
#include "daemon/scan/share/scan_outcome.h"
#include "scan-cli/cmd_option.h"
#include "scan-cli/output.h"

namespace q8scan {

namespace {

CCallback* g_pActive = nullptr;

bool PathUsable(const STCbPathInfoA* p) {
    return p != nullptr && p->szObjectPath != nullptr && p->szTopPath != nullptr;
}

// A name as printed: control characters and invalid UTF-8 escaped.
std::string Shown(const char* sz) { return q8::EscapeName(sz != nullptr ? sz : ""); }

// What the engine's walk opened for an event, as its descriptor gave it; null
// when the engine did not say.
const STCbObjectStat* OpenedObject(const SOxaApi& api, TCallbackData pData) {
    const STCbObjectStat* pStat = nullptr;
    if (api.CbGetCallbackData == nullptr || CbGetRecord(api, pData, VTCBDATA_OBJECT_STAT, pStat) != ECbRecord::kOk)
        return nullptr;
    return pStat;
}

bool IsVirtualFsPath(const char* szPath) {
    // With the slash, "/proc" itself matches as well as everything below it.
    const std::string strDir = std::string(szPath) + "/";
    return strDir.rfind("/proc/", 0) == 0 || strDir.rfind("/sys/", 0) == 0;
}

// Prints each step of removing a file the engine asked to delete.
RemoveReport PrintRemoveSteps(const std::string& strShown) {
    return [strShown](ERemoveStep e, const std::string& strWhy) {
        const char* sz = strShown.c_str();
        switch (e) {
            case ERemoveStep::kRemoved: Print("Clean Request Success - Delete File: %s\n", sz); break;
            case ERemoveStep::kRemoveFailed: Print("Clean Request Fail - Delete File : %s\n", sz); break;
            case ERemoveStep::kOpenFailed: Print("Clean Request Fail - : %s\n", sz); break;
            case ERemoveStep::kGetFlagsOk: Print("Get File Flags Success : %s\n", sz); break;
            case ERemoveStep::kGetFlagsFailed: Print("Get File Flags Fail : %s\n", sz); break;
            case ERemoveStep::kSetFlagsOk: Print("Set File Flags Success : %s\n", sz); break;
            case ERemoveStep::kSetFlagsFailed: Print("Set File Flags Fail : %s\n", sz); break;
            case ERemoveStep::kSecondRemoved: Print("Second Clean Request Success - Delete File : %s\n", sz); break;
            case ERemoveStep::kSecondRemoveFailed: Print("Second Clean Request Fail - Delete File: %s\n", sz); break;
            case ERemoveStep::kRefused:
                Print("Clean Request Refused - Delete File : %s (%s)\n", sz, q8::EscapeName(strWhy).c_str());
                break;
            case ERemoveStep::kFlagsPutBack: Print("File Flags Put Back : %s\n", sz); break;
            case ERemoveStep::kFlagsNotPutBack:
                Print("File Flags Not Put Back : %s (%s)\n", sz, q8::EscapeName(strWhy).c_str());
                break;
            case ERemoveStep::kNoHoldFolder:
                Print("No folder of root's beside it, removed in place : %s (%s)\n", sz,
                      q8::EscapeName(strWhy).c_str());
                break;
            case ERemoveStep::kNamesLeft:
                Print("Not cleaned, its other names keep it : %s (%s)\n", sz, q8::EscapeName(strWhy).c_str());
                break;
            case ERemoveStep::kFailed:
                Print("Clean Request Fail - Delete File : %s (%s)\n", sz, q8::EscapeName(strWhy).c_str());
                break;
        }
    };
}

bool IsLink(const char* szPath) {
    struct stat st {};
    return ::lstat(szPath, &st) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

CCallback::CCallback(CCmdOption* pOptions, const SOxaApi& api) : m_pOptions(pOptions), m_api(api) {
    SetHandler(VTCB_SCAN_RESULT, ScanResult);
    SetHandler(VTCB_CLEAN_REQUEST, CleanRequest);
    SetHandler(VTCB_CLEAN_RESULT, CleanResult);
    SetHandler(VTCB_BEGIN_ENTRY, BeginEntry);
    SetHandler(VTCB_END_ENTRY, EndEntry);
    SetHandler(VTCB_BEGIN_DIR, BeginDir);
    SetHandler(VTCB_END_DIR, EndDir);
    g_pActive = this;
}

CCallback* CCallback::Active() { return g_pActive; }

std::string& CCallback::CurrentArchive() {
    static std::string s;
    return s;
}

std::string& CCallback::LastRemovedArchive() {
    static std::string s;
    return s;
}

void CCallback::BeginScan(const char* szPath) {
    g_pActive = this;
    m_strGiven = szPath != nullptr ? szPath : "";
    m_bGivenCounted = false;
    CurrentArchive().clear();
    LastRemovedArchive().clear();
    m_strEntry.clear();
    m_bEntryNotScanned = false;
}

void CCallback::ListNotScanned(const char* szPath, const std::string& strReason) {
    std::string strLine = "Not Scanned: " + Shown(szPath) + " (" + strReason + ")";
    if (m_vecNotScanned.size() >= NOT_SCANNED_LIST_MAX || strLine.size() > NOT_SCANNED_LIST_BYTES - m_nListedBytes) {
        ++m_nNotListed;
        return;
    }
    m_nListedBytes += strLine.size();
    m_vecNotScanned.push_back(std::move(strLine));
}

void CCallback::Counted(const char* szPath) {
    if (!m_strGiven.empty() && szPath != nullptr && m_strGiven == szPath) m_bGivenCounted = true;
}

void CCallback::NotScanned(const char* szPath, const std::string& strReason) {
    ListNotScanned(szPath, strReason);
    ++m_nNotScanned;
    Counted(szPath);
}

void CCallback::PrintNotScanned() {
    if (m_vecNotScanned.empty()) return;
    Print("\n");
    for (const std::string& strLine : m_vecNotScanned) Print("\n%s", strLine.c_str());
    if (m_nNotListed != 0) Print("\n(%zu more not scanned, not listed)", m_nNotListed);
}

bool CCallback::AskCure() {
    FILE* in = Console().in;
    for (;;) {
        Print("Do you Want cure? (y or n): ");
        (void)std::fflush(Console().out);  // the question must show before the scanner waits
        std::string line;
        bool bTooLong = false;
        int c;
        while ((c = std::fgetc(in)) != EOF && c != '\n') {
            if (line.size() < PROMPT_LINE_MAX) {
                line.push_back(static_cast<char>(c));
            } else {
                bTooLong = true;  // the rest of an overlong line is read and dropped
            }
        }
        if (c == EOF && line.empty()) {
            Print("\n");
            return false;  // no more answers can come: no
        }
        if (!bTooLong && line.size() == 1) {
            if (line[0] == 'y' || line[0] == 'Y') return true;
            if (line[0] == 'n' || line[0] == 'N') return false;
        }
        if (c == EOF) {
            Print("\n");
            return false;
        }
    }
}

// ---- entries and directories ----

TResult CCallback::BeginEntry(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_BEGIN_ENTRY) {
        Print("Callback Error [VTCB_BEGIN_ENTRY] : Invalid Callback ID (%d) \n", static_cast<int>(nId));
        return 0;
    }
    CCallback* self = Active();
    const STCbPathInfoA* pPath = nullptr;
    if (self == nullptr || CbGetRecord(self->m_api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk ||
        !PathUsable(pPath)) {
        Print("Callback Error [VTCBDATA_PATH_INFO_A] : fail to get target file path ");
        return 0;
    }
    return self->OnBeginEntry(*pPath, OpenedObject(self->m_api, pData), pInfo);
}

TResult CCallback::OnBeginEntry(const STCbPathInfoA& stPath, const STCbObjectStat* pFile, STUInfo* pInfo) {
    if (!CbIsTopLevel(stPath)) return 0;
    if (pInfo != nullptr) pInfo->nInfected = 0;
    // A file of /proc or /sys named on the command line (or reached where
    // such a file system is mounted elsewhere): its contents are made up by
    // the kernel as they are read, not a file that could be infected.
    if (IsVirtualFsPath(stPath.szTopPath) || (pFile != nullptr && IsVirtualFileSystem(pFile->nFsType))) {
        NotScanned(stPath.szTopPath, NOT_SCANNED_VIRTUAL_FS);
        return ERR_OXA_CB_SKIP;
    }
    m_strEntry = stPath.szTopPath;
    m_bEntryNotScanned = false;
    return 0;
}

TResult CCallback::EndEntry(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_END_ENTRY) {
        Print("Callback Error [VTCB_END_ENTRY] : Invalid Callback ID (%d) \n", static_cast<int>(nId));
        return 0;
    }
    CCallback* self = Active();
    const STCbPathInfoA* pPath = nullptr;
    if (self == nullptr || CbGetRecord(self->m_api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk ||
        !PathUsable(pPath)) {
        Print("Callback Error [VTCBDATA_PATH_INFO_A] : fail to get target file path ");
        return 0;
    }
    self->OnEndEntry(*pPath, pInfo);
    return 0;
}

void CCallback::OnEndEntry(const STCbPathInfoA& stPath, STUInfo* pInfo) {
    if (!CbIsTopLevel(stPath)) return;
    const bool bNotScanned = m_bEntryNotScanned;
    m_strEntry.clear();
    m_bEntryNotScanned = false;
    if (pInfo == nullptr) return;
    Counted(stPath.szTopPath);
    if (pInfo->nInfected != 0) {
        ++pInfo->nEntries;
        ++pInfo->nInfectedEntries;
    } else if (bNotScanned) {
        // Its objects are listed already: an entry of which some object
        // could not be read is not known to be clean.
        ++m_nNotScanned;
    } else {
        ++pInfo->nEntries;
        ++pInfo->nCleanEntries;
    }
}

TResult CCallback::BeginDir(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    if (nId != VTCB_BEGIN_DIR) {
        Print("Callback Error [VTCB_BEGIN_DIR] : Invalid Callback ID (%d)\n", static_cast<int>(nId));
        return ERR_OXA_CB_STOP;
    }
    CCallback* self = Active();
    const STCbPathInfoA* pPath = nullptr;
    const ECbRecord e = self != nullptr ? CbGetRecord(self->m_api, pData, VTCBDATA_PATH_INFO_A, pPath)
                                        : ECbRecord::kReadFailed;
    if (e == ECbRecord::kWrongId) {
        Print("Callback Error [VTCB_BEGIN_DIR] : invalid path info data");
        return ERR_OXA_CB_STOP;
    }
    if (e != ECbRecord::kOk || !PathUsable(pPath)) {
        Print("Callback Error [VTCB_BEGIN_DIR] : fail to get path info (%d)\n", static_cast<int>(nId));
        return ERR_OXA_CB_STOP;
    }
    return self->OnBeginDir(*pPath, OpenedObject(self->m_api, pData));
}

TResult CCallback::OnBeginDir(const STCbPathInfoA& stPath, const STCbObjectStat* pDir) {
    // The walk is in a folder: the path given was one (its root is the first
    // folder it tells of), whose files count for it.
    m_bGivenCounted = true;
    // A linked folder is passed over: what it leads to is scanned where it
    // lies. Which it is, the walk says of what it opened (or did not enter):
    // the path looked up again may lead elsewhere by now. Without the
    // engine's word the folder is walked (the engine never follows a link
    // inside the tree).
    if (pDir != nullptr && S_ISLNK(pDir->nMode)) return ERR_OXA_CB_SKIP;
    // A virtual file system by the type of what the walk opened, wherever it
    // is mounted, or by the name of its usual place.
    if (IsVirtualFsPath(stPath.szObjectPath) || (pDir != nullptr && IsVirtualFileSystem(pDir->nFsType))) {
        NotScanned(stPath.szObjectPath, NOT_SCANNED_VIRTUAL_FS);
        return ERR_OXA_CB_SKIP;
    }
    return 0;
}

TResult CCallback::EndDir(ECallbackId, TCallbackHandle, TCallbackData, STUInfo*) { return 0; }

// ---- detections ----

TResult CCallback::ScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo) {
    CCallback* self = Active();
    if (self == nullptr) return 0;
    return self->OnScanResult(nId, hCallback, pData, pInfo);
}

TResult CCallback::OnScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo) {
    if (nId != VTCB_SCAN_RESULT) {
        Print("Callback Error [VTCB_SCAN_RESULT] : Invalid Callback ID (%d)\n", static_cast<int>(nId));
        return 0;
    }
    const STCbResult* pResult = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get result");
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get target file path");
        return 0;
    }
    const bool bFullLog = m_pOptions->GetFullLog() != 0;
    const EScanOutcome eOutcome = ScanOutcome(pResult->nResult);
    if (eOutcome == EScanOutcome::kNotScanned) {
        const std::string strReason = NotScannedReason(pResult->nResult);
        if (bFullLog) Print("SCAN PATH : %s\n", Shown(pPath->szObjectPath).c_str());
        if (!m_strEntry.empty() && m_strEntry == pPath->szTopPath) {
            // Counted once for its entry, when the entry ends.
            ListNotScanned(pPath->szObjectPath, strReason);
            m_bEntryNotScanned = true;
        } else {
            NotScanned(pPath->szObjectPath, strReason);  // a folder, say: there is no entry around it
        }
        return 0;
    }
    if (eOutcome != EScanOutcome::kDetected) {
        if (bFullLog) Print("SCAN PATH : %s\n", Shown(pPath->szObjectPath).c_str());
        return 0;
    }

    uint32_t nCodeNum = 0, nType = 0, nAttrs = 0, nMethod = 0;
    char szName[DETECTED_NAME_SIZE] = {};
    char szType[VIRUS_TYPE_TEXT_SIZE] = {};
    char szAttrs[CLEAN_ATTR_TEXT_SIZE] = {};
    if (m_api.CbGetDetectedCodeNum(hCallback, &nCodeNum) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get virus NO");
        return 0;
    }
    if (m_api.CbGetDetectedName(hCallback, szName, sizeof(szName)) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get virus name");
        return 0;
    }
    szName[sizeof(szName) - 1] = '\0';
    if (m_api.CbGetDetectedType(hCallback, &nType) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get virus type");
        return 0;
    }
    const TResult rType = GetVirusTypeString(nCodeNum, szType, sizeof(szType));
    if (rType != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get virus type string");
        return rType;
    }
    if (m_api.CbGetCleanAttributes(hCallback, &nAttrs) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get clean attributes");
        return 0;
    }
    if (GetCleanAttrString(nAttrs, szAttrs, sizeof(szAttrs)) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get virus type string");
        szAttrs[0] = '\0';
    }
    if (m_api.CbHowToClean(hCallback, &nMethod) != 0) {
        Print("Callback Error [VTCB_SCAN_RESULT] : fail to get clean method");
        return 0;
    }

    const uint32_t nKind = nType >> 28;
    if (nKind == 0 || nKind == 6 || nKind == 7) {
        if (bFullLog) Print("SCAN PATH : %s\n", Shown(pPath->szObjectPath).c_str());
        if ((nType >> 24) == DETECT_KIND_ARCHIVE_FILE) {
            if (m_pOptions->GetCompressCure() == 0) return ERR_OXA_CB_SKIP;
            Print("ARCHIVE PATH : %s\n", Shown(pPath->szObjectPath).c_str());
            CurrentArchive() = pPath->szTopPath;
        }
        return 0;
    }
    if (nMethod == CLEAN_METHOD_NO_CURE) return 0;

    if (pInfo != nullptr) pInfo->nInfected = 1;
    Print("Infected Virus Path: %s\n", Shown(pPath->szObjectPath).c_str());
    Print("Scan Result - Virus Name  : [0x%08X] %s\n", nCodeNum, Shown(szName).c_str());
    Print("Scan Result - Virus Type  : [%08x] %s\n", nType & DETECT_CATEGORY_MASK, szType);

    const bool bAuto = m_pOptions->GetAutoCure() != 0;
    const std::string strTop = pPath->szTopPath;
    if (CbIsTopLevel(*pPath) || strTop != CurrentArchive()) {
        return bAuto || AskCure() ? ERR_OXA_CB_CLEAN : 0;
    }
    if (strTop != LastRemovedArchive()) {
        // The archive is handled as one file: asked about and removed once.
        const bool bCure = bAuto || AskCure();
        LastRemovedArchive() = strTop;
        if (!bCure) return 0;
        if (m_pOptions->GetSkipCure() != 0) return ERR_OXA_CB_SKIP;
        Print("Remove Archive file  : %s\n\n", Shown(strTop.c_str()).c_str());
        const SScannedFile file = ScannedFileOf(m_api, pData);
        if (IsLink(strTop.c_str())) {
            // The archive was reached through a link named on the command line.
            (void)RemoveLinkTarget(strTop.c_str(), file);  // a refusal is printed
        } else if (!RemoveScannedFile(strTop.c_str(), file, [&](ERemoveStep e, const std::string& strWhy) {
                       if (e == ERemoveStep::kRefused || e == ERemoveStep::kNamesLeft || e == ERemoveStep::kFailed ||
                           e == ERemoveStep::kFlagsNotPutBack)
                           PrintRemoveSteps(Shown(strTop.c_str()))(e, strWhy);
                   })) {
            Print("Remove fail");
        }
        return ERR_OXA_CB_SKIP;
    }
    Print("\n");
    return ERR_OXA_CB_SKIP;
}

// ---- cleaning ----

TResult CCallback::CleanRequest(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = Active();
    if (self == nullptr) return ERR_OXA_CB_CLEAN_FAILED;
    return self->OnCleanRequest(nId, pData);
}

TResult CCallback::OnCleanRequest(ECallbackId nId, TCallbackData pData) {
    if (m_pOptions->GetSkipCure() != 0) return ERR_OXA_CB_SKIP;
    if (nId != VTCB_CLEAN_REQUEST) {
        Print("Callback Error [VTCB_CLEAN_REQUEST] : Invalid Callback ID (%d)\n", static_cast<int>(nId));
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const STCbCleanInfo* pClean = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_CLEAN_INFO, pClean) != ECbRecord::kOk) {
        Print("Callback Error [VTCB_CLEAN_REQUEST] : fail to get clean info");
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const uint32_t nMethod = pClean->nMethod;
    if (nMethod != CLEAN_METHOD_DELETE && nMethod != CLEAN_METHOD_DELETE_NOTIFIED) {
        Print("Callback Error [VTCB_CLEAN_REQUEST] : not implemented clean function %d\n", static_cast<int>(nMethod));
        return ERR_OXA_CB_CLEAN_NOT_IMPLEMENTED;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk || !PathUsable(pPath)) {
        Print("Callback Error [VTCB_CLEAN_REQUEST] : fail to get path info");
        return ERR_OXA_CB_CLEAN_FAILED;
    }
    const char* szPath = pPath->szObjectPath;
    const std::string strShown = Shown(szPath);
    if (nMethod == CLEAN_METHOD_DELETE_NOTIFIED) {
        const STCbResult* pResult = nullptr;
        if (CbGetRecord(m_api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
            Print("Callback Error [VTCB_CLEAN_REQUEST] : fail to get result");
            return ERR_OXA_CB_CLEAN_FAILED;
        }
        m_notified.Begin(szPath, ScannedFileOf(m_api, pData));
        if ((pResult->nResult & CLEAN_REASON_MASK) != 0) {
            Print("Clean Request - Delete file which cannot cleaned. delete it [%s]\n", strShown.c_str());
        } else {
            Print("Clean Request - Delete file notified with known reason. delete it [%s]\n", strShown.c_str());
        }
        return 0;
    }

    const SScannedFile file = ScannedFileOf(m_api, pData);
    if (CbIsTopLevel(*pPath) && IsLink(szPath)) {
        // A link named on the command line was scanned as the file it leads
        // to: removing the link would leave the threat in place.
        Print("Clean Request - Delete File: %s\n", strShown.c_str());
        return RemoveLinkTarget(szPath, file) ? 0 : ERR_OXA_CB_CLEAN_FAILED;
    }
    Print("Clean Request - Delete File: %s\n", strShown.c_str());
    const bool bRemoved = RemoveScannedFile(szPath, file, PrintRemoveSteps(strShown));
    return bRemoved ? 0 : ERR_OXA_CB_CLEAN_FAILED;
}

bool CCallback::RemoveLinkTarget(const char* szLink, const SScannedFile& file) {
    const std::string strLink = Shown(szLink);
    char szTarget[PATH_MAX];
    if (::realpath(szLink, szTarget) == nullptr) {
        Print("Clean Request Fail - link target not cleaned: %s (%s)\n", strLink.c_str(), std::strerror(errno));
        return false;
    }
    // The target is removed only when it is still the file the engine read.
    const std::string strTargetShown = Shown(szTarget);
    if (!RemoveScannedFile(szTarget, file, PrintRemoveSteps(strTargetShown))) {
        Print("Clean Request Fail - link target not cleaned: %s -> %s\n", strLink.c_str(), strTargetShown.c_str());
        return false;
    }
    // The link now leads nowhere; it goes too, so that the object the engine
    // scanned is gone from where it was named. Only that link is removed
    // there, in its folder reached without a link a user controls, looked at
    // again where nobody else can swap it (in a sticky folder another user
    // may make a file at the name the moment its owner takes the link away).
    // The link is held open meanwhile, so that no entry made since can have
    // its inode number and pass for it.
    q8::UniqueFd dir, link;
    std::string strName;
    struct stat seen {};
    const auto theLink = [&seen](int, const char*, const struct stat& st) {
        return S_ISLNK(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino;
    };
    if (q8::OpenParentRefusingUserLinks(szLink, dir, strName) != q8::EPathWalk::kOk ||
        !(link = q8::UniqueFd(::openat(dir.get(), strName.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC))) ||
        ::fstat(link.get(), &seen) != 0 || !S_ISLNK(seen.st_mode) ||
        q8::RemoveEntryHeld(dir.get(), strName, theLink) != q8::EHeldRemoval::kRemoved)
        Print("Clean Request Fail - Delete File : %s\n", strLink.c_str());
    return true;
}

TResult CCallback::CleanResult(ECallbackId nId, TCallbackHandle, TCallbackData pData, STUInfo*) {
    CCallback* self = Active();
    if (self == nullptr) return 0;
    return self->OnCleanResult(nId, pData);
}

TResult CCallback::OnCleanResult(ECallbackId nId, TCallbackData pData) {
    const unsigned long nLeft = m_notified.NamesLeft();
    m_notified.End();
    if (m_pOptions->GetSkipCure() != 0) return 0;
    if (nId != VTCB_CLEAN_RESULT) {
        Print("Callback Error [VTCB_CLEAN_RESULT] : Invalid Callback ID (%d)\n", static_cast<int>(nId));
        return 0;
    }
    const STCbResult* pResult = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_RESULT, pResult) != ECbRecord::kOk) {
        Print("Callback Error [VTCB_CLEAN_RESULT] : fail to get clean info");
        return 0;
    }
    const STCbPathInfoA* pPath = nullptr;
    if (CbGetRecord(m_api, pData, VTCBDATA_PATH_INFO_A, pPath) != ECbRecord::kOk) {
        Print("Callback Error [VTCB_CLEAN_RESULT] : fail to get path info");
        return 0;
    }
    if (pResult->nResult != 0) {
        Print("Clean Result - Fail!(0x%08x)\n", pResult->nResult);
    } else if (nLeft > 0) {
        // The engine removed its name, but another keeps the file.
        Print("Not cleaned, its other names keep it : %s (%lu)\n", Shown(pPath->szObjectPath).c_str(), nLeft);
        Print("Clean Result - Fail!\n");
    } else {
        Print("Clean Result - Success!\n");
        Print("\n");
    }
    return 0;
}

}  // namespace q8scan
