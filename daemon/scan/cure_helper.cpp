/*
 * Decides, for each detection the engine reports, what record the job keeps, whether a quarantine
 * copy is made first, and what the return value tells the engine: 0 to go on, ERR_OXA_CB_CLEAN to
 * clean, ERR_OXA_CB_SKIP to skip. CureFileNomal handles a file on disk, CureFileArichive a member
 * of the remembered archive, and CureFileMacro a member of any other container. State shared
 * between calls (the remembered archive and container names, m_bContainerKept and the write fence)
 * carries decisions from an archive's or container's first member to its later ones. Reset clears
 * all of it. The fence taken by a quarantine copy is released when the copy fails, after
 * RemoveArchive, or before the engine cleans a container in place.
 */
#include "daemon/scan/cure_helper.h"

#include <cstring>

#include "daemon/core/log.h"
#include "daemon/core/string_util.h"
#include "daemon/scan/share/scanned_file.h"

namespace {

// __VA_OPT__ drops the comma when no arguments follow the format, so CLOG(level, "text") also
// compiles; it needs C++20.
#define CLOG(lvl, fmt, ...) Q8_LOG(LOGCAT_VIRUS, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

// Maps null to an empty string, so the %s logs and bounded copies below never read through a null
// pointer.
const char* Safe(const char* sz) { return sz != nullptr ? sz : ""; }

}  // namespace

// Zero attributes count as not curable, as does any bit of the mask: 0x4 is curable, while 0x1,
// 0x100000 and 0 are not.
bool CCureHelper::IsCurable(unsigned nAttributes) {
    return nAttributes != 0 && (nAttributes & CURE_ATTR_UNCURABLE_BITS) == 0;
}

stScanResult CCureHelper::NewRecord(const char* szPath, const char* szName) {
    stScanResult st{};
    // StrCopyBounded keeps at most size - 1 characters: 99 of the name, 2047 of the path.
    (void)StrCopyBounded(Safe(szName), st.name, sizeof(st.name));
    (void)StrCopyBounded(Safe(szPath), st.path, sizeof(st.path));
    // Pending when auto-cure is on, because a cure outcome is still to follow. Callers overwrite
    // the status where no cure follows.
    st.status = m_job.GetAutoCure() ? CURE_STATUS_PENDING : CURE_STATUS_FINAL;
    return st;
}

bool CCureHelper::CopyToQuarantine(const char* szPath, const char* szName, int nStatus, int nTarget,
                                   const SScannedFile& file) {
    // The quarantine takes the fence before reading the file. On success the fence stays held for
    // the clean or removal that follows.
    if (m_quarantine.CopyFile(szPath, szName, nStatus, nTarget, file, m_fence) == 0) return true;
    // The file stays where it is after a failed copy, so writers must not go on being kept out of
    // it.
    m_fence.Release();
    // No cure without its copy: the file stays where it is. The reason of the
    // failure is in the event log just before this line.
    CLOG(LOGLV_ERROR, "Failed copy file [%s]", Safe(szPath));
    Q8_LOG(LOGCAT_EVENT, LOGLV_ERROR, "Quarantine copy failed, cure cancelled and file kept : %s", Safe(szPath));
    return false;
}

void CCureHelper::RecordCureFailed() {
    // Counted as a cure attempt that failed, as a failed clean is:
    // SetCureFail takes the repaired count back and marks the detection 5.
    m_job.IncRepaired();
    m_job.SetCureFail();
}

// Report-only pushes a final record and returns 0 without any cure. Otherwise the record is pushed
// only while scanning, and auto-cure decides the rest. For example, with auto-cure on, cure option
// 2, attributes 0x4 and a successful copy: code 1 is pushed, the repaired count rises, and
// ERR_OXA_CB_CLEAN asks the engine to clean.
TResult CCureHelper::CureFileNomal(const char* szPath, char* szName, unsigned nCleanAttrs, const SScannedFile& file) {
    stScanResult st = NewRecord(szPath, szName);
    const bool bCurable = IsCurable(nCleanAttrs);
    CLOG(LOGLV_DEBUG, "RESULT : Can Try to Cure : ATTR CURE (path: \"%s\")(unCleanAttr: 0x%08x)(isCurable: %d)",
         Safe(szPath), nCleanAttrs, bCurable ? 1 : 0);

    if (m_job.GetCureOption() == CURE_OPTION_REPORT_ONLY) {
        CLOG(LOGLV_DEBUG, "RESULT : CURE_NOTHING");
        if (bCurable) {
            CLOG(LOGLV_NORMAL, "RESULT : CURE_NOTHING ==> ATTR_CURE_NOTHING");
            st.code = CURE_CODE_NOTHING;
        } else {
            CLOG(LOGLV_NORMAL, "RESULT : CURE_NOTHING ==> ATTR_CURE_IMPOSSIBLE");
            st.code = CURE_CODE_IMPOSSIBLE;
        }
        // No cure follows in report-only mode, so this replaces the pending status NewRecord sets
        // when auto-cure is on.
        st.status = CURE_STATUS_FINAL;
        m_job.IncInfected();
        m_job.ScanResultPush(st);
        return 0;
    }

    st.code = bCurable ? CURE_CODE_POSSIBLE : CURE_CODE_IMPOSSIBLE;
    // In any other job status the detection is neither counted nor recorded, but the cure below
    // still runs.
    if (m_job.GetStatus() == CURE_JOB_SCANNING) {
        m_job.IncInfected();
        m_job.ScanResultPush(st);
    }
    if (!m_job.GetAutoCure()) return 0;
    // An uncurable file gets no clean request; SetCureSelf is the only outcome recorded for it.
    if (!bCurable) {
        CLOG(LOGLV_NORMAL, "STATUS : CURE NOTHING");
        m_job.SetCureSelf();
        return 0;
    }
    // st.code is always CURE_CODE_POSSIBLE at this point, so the copy carries status 1.
    if (m_job.GetMoveQuarantine() && !CopyToQuarantine(szPath, szName, st.code, QUAR_TARGET_FILE, file)) {
        RecordCureFailed();
        return 0;
    }
    CLOG(LOGLV_NORMAL, "STATUS : CURE");
    m_job.IncRepaired();
    m_job.NotifyDetectTime();
    return ERR_OXA_CB_CLEAN;
}

// RemoveScannedFile reports each step through the lambda. The lambda only logs, except for
// kOpenFailed, which it also notes. The fence is handed over only when it holds this very file's
// device and inode, so a fence left over from another file is never used here.
void CCureHelper::RemoveArchive(const char* szArchive, const SScannedFile& file) {
    bool bOpened = true;
    const bool bRemoved = RemoveScannedFile(szArchive, file, [&](ERemoveStep e, const std::string& strWhy) {
        switch (e) {
            case ERemoveStep::kRemoved:
                CLOG(LOGLV_NORMAL, "STATUS : CURE REMOVE[%s] SUCCESS", szArchive);
                break;
            case ERemoveStep::kRemoveFailed:
                CLOG(LOGLV_NORMAL, "STATUS : CURE REMOVE[%s] FAILED", szArchive);
                break;
            case ERemoveStep::kOpenFailed:
                bOpened = false;
                CLOG(LOGLV_ERROR, "[CureFileArichive] Clean Request Fail - : %s", szArchive);
                break;
            case ERemoveStep::kGetFlagsOk:
                CLOG(LOGLV_NORMAL, "[CureFileArichive] Get File Flags Success : %s", szArchive);
                break;
            case ERemoveStep::kGetFlagsFailed:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Get File Flags Fail : %s", szArchive);
                break;
            case ERemoveStep::kSetFlagsOk:
                CLOG(LOGLV_NORMAL, "[CureFileArichive] Set File Flags Success : %s", szArchive);
                break;
            case ERemoveStep::kSetFlagsFailed:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Set File Flags Fail : %s", szArchive);
                break;
            case ERemoveStep::kSecondRemoved:
                CLOG(LOGLV_NORMAL, "[CureFileArichive] Second Clean Request Success - Delete File : %s", szArchive);
                break;
            case ERemoveStep::kSecondRemoveFailed:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Second Clean Request Fail - Delete File: %s", szArchive);
                break;
            case ERemoveStep::kRefused:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Clean Request Refused - Delete File : %s (%s)", szArchive,
                     strWhy.c_str());
                break;
            case ERemoveStep::kFlagsPutBack:
                CLOG(LOGLV_NORMAL, "[CureFileArichive] File Flags Put Back : %s", szArchive);
                break;
            case ERemoveStep::kFlagsNotPutBack:
                CLOG(LOGLV_ERROR, "[CureFileArichive] File Flags Not Put Back : %s (%s)", szArchive, strWhy.c_str());
                break;
            case ERemoveStep::kNoHoldFolder:
                CLOG(LOGLV_NORMAL, "[CureFileArichive] No folder of root's beside it, removed in place : %s (%s)",
                     szArchive, strWhy.c_str());
                break;
            case ERemoveStep::kNamesLeft:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Not cleaned, its other names keep it : %s (%s)", szArchive,
                     strWhy.c_str());
                break;
            case ERemoveStep::kFailed:
                CLOG(LOGLV_ERROR, "[CureFileArichive] Clean Request Fail - Delete File : %s (%s)", szArchive,
                     strWhy.c_str());
                break;
        }
    }, m_fence.Holds(file.nDev, file.nIno) ? &m_fence : nullptr);
    // Released whatever the outcome: the archive is either gone or stays in place.
    m_fence.Release();
    // A file that could not even be opened for its flags counts neither way.
    if (bRemoved) {
        m_job.SetCureSuccess();
    } else if (bOpened) {
        m_job.SetCureFail();
    }
}

// Runs once for each detected member. The archive itself is recorded, copied and removed only on
// the first call after SetArchiveName, because only then does SetOrgName return 0. Every call then
// pushes a member record with code 7. For example, with auto-cure on, compress option 0 and a
// successful copy, the code is 3, the archive is removed and ERR_OXA_CB_SKIP is returned. If the
// copy fails, the code is 1 and the cure is recorded as failed.
TResult CCureHelper::CureFileArichive(const char* szArchive, const char* szMember, char* szName,
                                      const SScannedFile& file) {
    stScanResult st = NewRecord(szArchive, szName);
    TResult nAnswer = 0;
    const bool bScanning = m_job.GetStatus() == CURE_JOB_SCANNING;

    if (SetOrgName(szArchive) == 0) {
        const bool bAuto = m_job.GetAutoCure();
        const bool bNoCure = m_job.GetCompressOption() == COMPRESS_OPTION_NO_CURE;
        // The copy comes before the record: an archive whose copy failed is
        // kept, and its record must not say it was removed.
        const bool bKept = bAuto && !bNoCure && m_job.GetMoveQuarantine() &&
                           !CopyToQuarantine(szArchive, szName, 1, QUAR_TARGET_ARCHIVE, file);
        if (bNoCure) {
            CLOG(LOGLV_NORMAL, "RESULT : ATTR CURE NOTHING");
            st.code = CURE_CODE_NOTHING;
        } else if (bAuto && !bKept) {
            CLOG(LOGLV_NORMAL, "RESULT : ATTR CURE END");
            st.code = CURE_CODE_END;
        } else {
            CLOG(LOGLV_NORMAL, "RESULT : ATTR CURE POSSIBLE");
            st.code = CURE_CODE_POSSIBLE;
        }
        if (bScanning) {
            CLOG(LOGLV_NORMAL, "ORG NAME PUSH STATUS:[%d]", m_job.GetStatus());
            st.status = CURE_STATUS_FINAL;
            m_job.ScanResultPush(st);
        }
        if (bAuto) {
            if (bNoCure) {
                CLOG(LOGLV_NORMAL, "STATUS : CURE SKIP ARCHIVE");
            } else if (bKept) {
                RecordCureFailed();
            } else {
                // Safe keeps a null archive path from reaching the %s logs inside the lambda.
                RemoveArchive(Safe(szArchive), file);
                m_job.IncRepaired();
                m_job.NotifyDetectTime();
                nAnswer = ERR_OXA_CB_SKIP;
            }
        }
        m_job.IncInfected();
    }

    st.status = CURE_STATUS_FINAL;
    st.code = CURE_CODE_ARCHIVE;
    CLOG(LOGLV_NORMAL, "RESULT : ATTR CURE ARCHIVE");
    (void)StrCopyBounded(Safe(szMember), st.path, sizeof(st.path));
    if (bScanning) {
        m_job.ScanResultPush(st);
    } else {
        // Outside a scan no member record is kept, and the engine is told to skip.
        nAnswer = ERR_OXA_CB_SKIP;
    }
    return nAnswer;
}

// A container is recorded only when its name differs from the last one seen. m_bContainerKept
// keeps the first member's copy result, so later members of a container whose copy failed also
// return 0.
TResult CCureHelper::CureFileMacro(const char* szContainer, const char* szMember, char* szName,
                                   const SScannedFile& file) {
    (void)szMember;  // the record names the container
    const bool bReportOnly = m_job.GetCureOption() == CURE_OPTION_REPORT_ONLY;
    const bool bAuto = m_job.GetAutoCure();
    if (SetContainerName(szContainer) == 0) {
        // Set anew for each new container, so a failure in the previous one does not carry over.
        m_bContainerKept = false;
        stScanResult st = NewRecord(szContainer, szName);
        CLOG(LOGLV_NORMAL, "RESULT : ARCHIVE NOT ZIP");
        m_job.IncInfected();
        if (bReportOnly) {
            CLOG(LOGLV_NORMAL, "RESULT : ATTR CURE NOTHING");
            st.status = CURE_STATUS_FINAL;
            st.code = CURE_CODE_NOTHING;
        } else {
            st.code = CURE_CODE_POSSIBLE;
            if (bAuto) {
                const bool bCopy = m_job.GetMoveQuarantine();
                const bool bKept = bCopy && !CopyToQuarantine(szContainer, szName, 1, QUAR_TARGET_FILE, file);
                // The engine cleans a container in place, through a
                // descriptor open for writing, which the fence would hold up.
                m_fence.Release();
                if (bKept) {
                    m_bContainerKept = true;
                } else {
                    m_job.IncRepaired();
                    m_job.NotifyDetectTime();
                }
            }
        }
        if (m_job.GetStatus() == CURE_JOB_SCANNING) {
            CLOG(LOGLV_NORMAL, "SCAN STATUS : SCAN_ING");
            m_job.ScanResultPush(st);
        }
        // Runs after the push, so the record already exists when the detection is marked as
        // failed.
        if (m_bContainerKept) RecordCureFailed();
    }
    // A container whose copy failed is left as it is, every member of it.
    return !bReportOnly && bAuto && !m_bContainerKept ? ERR_OXA_CB_CLEAN : 0;
}

// A report of the archive already recorded is ignored, which keeps its record from being made
// twice. A new path clears the recorded name, so the next SetOrgName records the new archive.
void CCureHelper::SetArchiveName(const char* szPath) {
    if (szPath == nullptr || m_strRecordedArchive == szPath) return;
    m_strArchive = szPath;
    m_strRecordedArchive.clear();
}

// Returns 0 on a match and -1 otherwise, including for a null path.
int CCureHelper::IsArchiveName(const char* szPath) {
    return szPath != nullptr && m_strArchive == szPath ? 0 : -1;
}

// Succeeds once per archive, until SetArchiveName gets a new path or Reset runs.
int CCureHelper::SetOrgName(const char* szPath) {
    if (!m_strRecordedArchive.empty()) return -1;
    m_strRecordedArchive = Safe(szPath);
    return 0;
}

// Compares only with the previous container, so the sequence A, B, A records A twice.
int CCureHelper::SetContainerName(const char* szPath) {
    const char* sz = Safe(szPath);
    if (m_strContainer == sz) return -1;
    m_strContainer = sz;
    return 0;
}

// Returns the fence only for a known file whose device and inode it holds; otherwise returns
// nullptr.
q8::CWriteFence* CCureHelper::CopyFence(const SScannedFile& file) {
    return file.bKnown && m_fence.Holds(file.nDev, file.nIno) ? &m_fence : nullptr;
}

// The fence is released first, so no file stays kept from writers between engine runs.
void CCureHelper::Reset() {
    m_fence.Release();
    m_strArchive.clear();
    m_strRecordedArchive.clear();
    m_strContainer.clear();
    m_bContainerKept = false;
}
