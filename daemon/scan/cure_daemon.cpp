// The daemon's cure decisions: CCureHelper on the scan job and the quarantine.

#include "daemon/scan/cure_helper.h"
#include "daemon/scan/quarantine.h"
#include "daemon/scan/scan.h"

namespace {

class CScanCureJob final : public ICureJob {
public:
    explicit CScanCureJob(CScan& scan) : m_scan(scan) {}
    bool GetAutoCure() override { return m_scan.GetAutoCure(); }
    bool GetMoveQuarantine() override { return m_scan.GetMoveQuarantine(); }
    int GetCureOption() override { return m_scan.GetCureOption(); }
    int GetCompressOption() override { return m_scan.GetCompressOption(); }
    int GetStatus() override { return m_scan.GetRunKind(); }
    void IncInfected() override { m_scan.IncInfected(); }
    void IncRepaired() override { m_scan.IncRepaired(); }
    void ScanResultPush(stScanResult& st) override { m_scan.ScanResultPush(st); }
    void NotifyDetectTime() override { m_scan.NotifyDetectTime(); }
    void SetCureSuccess() override { m_scan.SetCureSuccess(); }
    void SetCureFail() override { m_scan.SetCureFail(); }
    void SetCureSelf() override { m_scan.SetCureSelf(); }

private:
    CScan& m_scan;
};

class CDaemonCureQuarantine final : public ICureQuarantine {
public:
    // The copy's row waits for the virus-log row of its detection, which the
    // job's next row carries (a start writes it should the daemon end first).
    int CopyFile(const char* szPath, const char* szName, int nStatus, int nTarget, const SScannedFile& file,
                 q8::CWriteFence& fence) override {
        CScan* pScan = CScan::GetInstance();
        int64_t nNo = 0;
        const int nResult = CQuarantine::GetInstance()->CopyFile(szPath, szName, nStatus, nTarget, file,
                                                                 pScan->GetScanType(), &nNo, nullptr, &fence);
        if (nResult == 0) pScan->SetPendingQuarantineNo(nNo);
        return nResult;
    }
};

}  // namespace

CCureHelper* CCureHelper::GetInstance() {
    static CScanCureJob s_job(*CScan::GetInstance());
    static CDaemonCureQuarantine s_quarantine;
    static CCureHelper s_instance(s_job, s_quarantine);
    return &s_instance;
}
