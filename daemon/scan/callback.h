#pragma once
// CCallback: the resident daemon's engine callback table. The engine calls
// CCallbackTable::Dispatch on the scan thread inside OxaScanA; the handlers
// here apply the job's exclusions and size limit, feed its progress, hold a
// paused scan, stop a cancelled one, log detections to the virus log, hand
// them to the cure decisions and delete what the engine asks to delete.

#include <atomic>
#include <cstddef>

#include "daemon/scan/scan_services.h"
#include "daemon/scan/share/callback_table.h"
#include "daemon/scan/share/detection_text.h"
#include "daemon/scan/share/oxa_api.h"

class CCallback : public CCallbackTable {
public:
    // The one table, made on the first call.
    static CCallback* GetInstance();

    CCallback();

    // The services of the scan code; null restores the neutral stand-in.
    void SetScanJob(IScanJob* pJob) { m_pJob.store(pJob); }
    void SetCureHelper(ICureHelper* pCure) { m_pCure.store(pCure); }
    void SetCpuThrottle(ICpuThrottle* pCpu) { m_pCpu.store(pCpu); }
    // The engine calls the handlers make (tests play the engine through it).
    void SetApi(const SOxaApi* pApi) { m_pApi.store(pApi != nullptr ? pApi : &OxaLibraryApi()); }
    // How long a paused scan sleeps between two looks at the state.
    void SetPausePollMs(unsigned nMs) { m_nPausePollMs.store(nMs); }

    // Before each engine run: the cure decisions forget their names.
    int BeginRun();
    // After a run: what a clean cut short by a stop still held is let go.
    void EndRun();

    static TResult OutputScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult CleanRequest(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult CleanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult BeginEntry(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult EndEntry(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult DirScanBegin(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    static TResult DirScanEnd(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);
    // While the engine reads one file long: a stopped job stops it there, a
    // paused one waits there.
    static TResult ReadProgress(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData, STUInfo* pInfo);

    static TResult GetVirusTypeString(uint32_t nCodeNum, char* szBuffer, size_t nSize) {
        return ::GetVirusTypeString(nCodeNum, szBuffer, nSize);
    }
    static TResult GetCleanAttrString(uint32_t nAttributes, char* szBuffer, size_t nSize) {
        return ::GetCleanAttrString(nAttributes, szBuffer, nSize);
    }

private:
    IScanJob& Job();
    ICureHelper& Cure();
    ICpuThrottle& Cpu();
    const SOxaApi& Api() { return *m_pApi.load(); }

    TResult ScanResult(ECallbackId nId, TCallbackHandle hCallback, TCallbackData pData);
    TResult CleanRequestBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo);
    TResult CleanResultBody(ECallbackId nId, TCallbackData pData);
    TResult BeginEntryBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo);
    TResult EndEntryBody(ECallbackId nId, TCallbackData pData, STUInfo* pInfo);
    TResult DirScanBeginBody(ECallbackId nId, TCallbackData pData);
    TResult DirScanEndBody(ECallbackId nId, TCallbackData pData);
    TResult ReadProgressBody(ECallbackId nId, TCallbackData pData);
    // Every handler leaves through the CPU throttle.
    TResult Leave(TResult nAnswer);

    std::atomic<IScanJob*> m_pJob{nullptr};
    std::atomic<ICureHelper*> m_pCure{nullptr};
    // The file the engine removes itself, from its clean's request to its
    // result (scan thread only).
    CNotifiedRemoval m_notified;
    std::atomic<ICpuThrottle*> m_pCpu{nullptr};
    std::atomic<const SOxaApi*> m_pApi;
    std::atomic<unsigned> m_nPausePollMs{1000};
};
