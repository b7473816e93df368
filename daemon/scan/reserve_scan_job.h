#pragma once
// The scan job and the directory counter as the schedule sees them: a reserved
// job's items go to CScan's command queue and, when the job does not resume,
// to CScanCount's queue too, so that its progress has a directory total.

#include "daemon/scan/reserve_scan.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"

// The queue item of a reserved job's step.
SCAN_QUEUE_ITEM MakeReserveItem(EReserveItem eItem, std::string_view strPath = {});

class CReserveScanJob final : public IReserveScanJob {
public:
    CReserveScanJob(CScan& scan, CScanCount& count) : m_scan(scan), m_count(count) {}

    int GetStatus() override { return m_scan.GetStatus(); }
    std::unique_lock<std::mutex> LockSetUp() override { return m_scan.LockSetUp(); }
    int Init(int nKind, int& nResume) override { return m_scan.Init(nKind, nResume); }
    int ScanStart() override { return m_scan.ScanStart(); }
    int SetScanOption(const SCAN_OPTION& stOption) override { return m_scan.SetScanOption(stOption); }
    void PushScan(EReserveItem eItem, std::string_view strPath = {}) override {
        m_scan.PushCommand(MakeReserveItem(eItem, strPath));
    }
    // The count thread takes the start item from its idle state itself: a
    // reserved job needs no ScanCountStart.
    void PushCount(EReserveItem eItem, std::string_view strPath = {}) override {
        m_count.PushCommand(MakeReserveItem(eItem, strPath));
    }

private:
    CScan& m_scan;
    CScanCount& m_count;
};
