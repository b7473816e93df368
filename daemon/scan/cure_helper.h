#pragma once
// CCureHelper: what happens to each detection the scan-result callback hands
// over: which record the job keeps (and the virus log gets), whether a copy
// goes to quarantine first, whether an infected archive is deleted here, and
// what the engine is told (clean, skip, or go on). A cure that asks for a
// quarantine copy first happens only when the copy was made; otherwise the
// file stays and the detection is recorded as cure failed. Three cases: a file on
// disk, an object inside the remembered archive, an object inside any other
// container. Within one engine run each archive and container is recorded,
// quarantined and deleted once. A copied file is kept from writers from before
// its copy is read until it is removed (CopyFence); a container cleaned in
// place by the engine only while it is copied (the engine's rewrite must open
// it for writing).
//
// Runs on the scan thread only, inside the engine callbacks; the remembered
// names need no lock.

#include <string>

#include "daemon/core/db_records.h"
#include "daemon/scan/scan_services.h"

// What the cure decisions need of the scan job (CScan in the daemon).
class ICureJob {
public:
    virtual ~ICureJob() = default;
    virtual bool GetAutoCure() = 0;
    virtual bool GetMoveQuarantine() = 0;
    virtual int GetCureOption() = 0;      // 1 report only, 3 delete to clean, other cure
    virtual int GetCompressOption() = 0;  // 1 nothing cured inside archives
    virtual int GetStatus() = 0;
    virtual void IncInfected() = 0;
    virtual void IncRepaired() = 0;
    virtual void ScanResultPush(stScanResult& stResult) = 0;
    virtual void NotifyDetectTime() = 0;
    virtual void SetCureSuccess() = 0;
    virtual void SetCureFail() = 0;
    virtual void SetCureSelf() = 0;
};

// What the cure decisions need of the quarantine (CQuarantine in the daemon).
class ICureQuarantine {
public:
    virtual ~ICureQuarantine() = default;
    // fence: held on the file from before its copy is read, left held for
    // its removal (CQuarantine::CopyFile's pFence).
    virtual int CopyFile(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file,
                         q8::CWriteFence& fence) = 0;
};

// Result codes of a detection record.
enum : int {
    CURE_CODE_POSSIBLE = 1,
    CURE_CODE_IMPOSSIBLE = 2,
    CURE_CODE_END = 3,
    CURE_CODE_NOTHING = 4,
    CURE_CODE_ARCHIVE = 7,
};
// Record status: the outcome is still to come, or final.
enum : int { CURE_STATUS_PENDING = 1, CURE_STATUS_FINAL = 2 };
// Quarantine targets.
enum : int { QUAR_TARGET_FILE = 1, QUAR_TARGET_ARCHIVE = 2 };

constexpr unsigned CURE_ATTR_UNCURABLE_BITS = 0x100003;
constexpr int CURE_OPTION_REPORT_ONLY = 1;
constexpr int COMPRESS_OPTION_NO_CURE = 1;
constexpr int CURE_JOB_SCANNING = 3;

class CCureHelper final : public ICureHelper {
public:
    // The daemon's instance, on CScan and CQuarantine.
    static CCureHelper* GetInstance();


    CCureHelper(ICureJob& job, ICureQuarantine& quarantine) : m_job(job), m_quarantine(quarantine) {}
    CCureHelper(const CCureHelper&) = delete;
    CCureHelper& operator=(const CCureHelper&) = delete;

    TResult CureFileNomal(const char* szPath, char* szName, unsigned nCleanAttrs, const SScannedFile& file) override;
    TResult CureFileArichive(const char* szArchive, const char* szMember, char* szName,
                             const SScannedFile& file) override;
    TResult CureFileMacro(const char* szContainer, const char* szMember, char* szName,
                          const SScannedFile& file) override;
    static bool IsCurable(unsigned nAttributes);
    void SetArchiveName(const char* szPath) override;
    int IsArchiveName(const char* szPath) override;
    int SetOrgName(const char* szPath);
    int SetContainerName(const char* szPath);
    void Reset() override;
    q8::CWriteFence* CopyFence(const SScannedFile& file) override;
    void ReleaseCopyFence() override { m_fence.Release(); }

private:
    stScanResult NewRecord(const char* szPath, const char* szName);
    // The quarantine copy that comes before a cure; false (logged) when it
    // failed, and the cure must then not happen.
    bool CopyToQuarantine(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file);
    // A cure given up: the detection is recorded as cure failed (5).
    void RecordCureFailed();
    // Removes the archive the engine read, clearing its immutable flag for a
    // second try; anything else at its path is left alone and counts as failed.
    void RemoveArchive(const char* szArchive, const SScannedFile& file);

    ICureJob& m_job;
    ICureQuarantine& m_quarantine;
    std::string m_strArchive;          // last archive reported with a detection
    std::string m_strRecordedArchive;  // archive already recorded in this run
    std::string m_strContainer;        // container already recorded in this run
    bool m_bContainerKept = false;     // its quarantine copy failed: nothing in it is cleaned
    // Writers kept out of the file last copied, from its copy until the
    // engine's clean of it is over: the copy is then the file's bytes as it
    // was removed.
    q8::CWriteFence m_fence;
};
