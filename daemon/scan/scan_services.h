#pragma once
// What the engine callbacks need from the rest of the scan code: the scan job
// (pause, stop, counters, exclusions, recent paths, cure outcomes), the cure
// decisions and the CPU throttle. The scan job, the cure helper and the CPU
// limiter implement these and are handed to CCallback once they exist; until
// then CCallback uses neutral stand-ins (nothing excluded, no size limit, the
// scan running, nothing cured, no throttling).
//
// Every call is made on the scan thread, inside OxaScanA.

#include <string>

#include "daemon/scan/share/scanned_file.h"
#include "engine-frontend/include/oxa.h"

// Scan states the callbacks act on.
enum : int {
    SCAN_STATE_STANDBY = 1,
    SCAN_STATE_ING = 3,
    SCAN_STATE_STOP = 4,
    SCAN_STATE_PAUSE = 5,
    SCAN_STATE_STOP_SERVER = 18,
};

class IScanJob {
public:
    virtual ~IScanJob() = default;
    // The job state, read without a lock; polled once a second while paused.
    virtual int GetStatus() = 0;
    // Scanned objects (under the job's counter mutex).
    virtual void IncScanCount() = 0;
    // Objects the engine reported it could not scan (unreadable, or stopped
    // by a limit); they are not counted as scanned.
    virtual void IncNotScannedCount() = 0;
    // Directories done, for the progress.
    virtual void IncScanDirCount() = 0;
    // Appends a begun path to the recent-path queue (the newest 60 are kept).
    virtual void PushScanDir(const std::string& strPath) = 0;
    // Non-zero while a client drains the recent-path queue.
    virtual int GetScanDirBusy() = 0;
    // Exclusions; each is false while the job's exclusions are off.
    virtual bool IsSameDMZFile(const char* szPath) = 0;
    virtual bool IsSameDMZDir(const char* szPath) = 0;
    virtual bool IsAllowedMalware(const char* szName) = 0;  // case-insensitive
    // Settings of the job.
    virtual int GetCompressUse() = 0;
    virtual int GetFileSizeUse() = 0;       // 1: the size limit is on
    virtual unsigned GetFileSize() = 0;     // the limit in MB (1,000,000 bytes)
    // Outcome of the engine's clean of the newest detection.
    virtual void SetCureSuccess() = 0;
    virtual void SetCureFail() = 0;
};

class ICureHelper {
public:
    virtual ~ICureHelper() = default;
    // Each returns the answer for the engine (0, ERR_OXA_CB_CLEAN or ERR_OXA_CB_SKIP).
    // file is the top-level file the engine read (the file, archive or
    // container on disk): a copy or removal acts on it alone.
    virtual TResult CureFileNomal(const char* szPath, char* szName, unsigned nCleanAttrs,
                                  const SScannedFile& file) = 0;
    virtual TResult CureFileArichive(const char* szArchive, const char* szMember, char* szName,
                                     const SScannedFile& file) = 0;
    virtual TResult CureFileMacro(const char* szContainer, const char* szMember, char* szName,
                                  const SScannedFile& file) = 0;
    // 0 when szPath is the remembered archive, -1 otherwise.
    virtual int IsArchiveName(const char* szPath) = 0;
    virtual void SetArchiveName(const char* szPath) = 0;
    // Forgets the remembered archive and container names; before every engine run.
    virtual void Reset() = 0;
    // The fence held on file since its quarantine copy was read, for its
    // removal (common/write_fence.h); nullptr when no copy of it was made.
    virtual q8::CWriteFence* CopyFence(const SScannedFile& file) = 0;
    // Gives that fence up (the engine's clean of the detection is over).
    virtual void ReleaseCopyFence() = 0;
};

class ICpuThrottle {
public:
    virtual ~ICpuThrottle() = default;
    // Returns at once while the limiter lets the scan run; otherwise blocks.
    // 0, or the limiter's reason for not holding or for ending the hold; the
    // callback answers the engine the same either way.
    virtual int Wait() = 0;
};
