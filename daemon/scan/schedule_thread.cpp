#include "daemon/scan/schedule_thread.h"

#include "daemon/scan/quarantine.h"

#include <time.h>
#include <unistd.h>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/reserve_scan.h"
#include "daemon/scan/reserve_vupdate.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/vupdate.h"

namespace {

constexpr unsigned START_DELAY_SECONDS = 5;
constexpr unsigned PASS_SLEEP_SECONDS = 1;

unsigned char ScanItemCode(EReserveItem eItem) {
    switch (eItem) {
        case EReserveItem::START: return ITEM_RESV_SCAN_START;
        case EReserveItem::PATH: return ITEM_RESV_SCAN_PATH;
        case EReserveItem::END: return ITEM_RESERVE_END;
        case EReserveItem::RESUME_PATH: return ITEM_SCAN_RESUME_PATH;
    }
    return ITEM_RESERVE_END;
}

// The daemon's scan job as the schedule sees it.
class CDaemonReserveScanJob final : public IReserveScanJob {
public:
    int GetStatus() override { return Scan().GetStatus(); }
    std::unique_lock<std::mutex> LockSetUp() override { return Scan().LockSetUp(); }
    int Init(int nKind, int& nResume) override { return Scan().Init(nKind, nResume); }
    int ScanStart() override { return Scan().ScanStart(); }
    int SetScanOption(const SCAN_OPTION& stOption) override { return Scan().SetScanOption(stOption); }
    void PushScan(EReserveItem eItem, std::string_view strPath) override {
        const unsigned char nCode = ScanItemCode(eItem);
        Scan().PushCommand(eItem == EReserveItem::PATH ? MakeScanItem(nCode, strPath) : MakeScanItem(nCode));
    }
    void PushCount(EReserveItem, std::string_view) override {
        // DIRECTORY COUNT: the directory-count queue does not exist yet; a
        // reserved job then shows progress 1 until it ends. Hand the item to
        // CScanCount here once it does.
    }

private:
    static CScan& Scan() { return *CScan::GetInstance(); }
};

class CDaemonReserveScanEnv final : public IReserveScanEnv {
public:
    time_t Now() override { return ::time(nullptr); }
    int GetUpdateState() override { return CVUpdate::GetInstance()->GetState(); }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override {
        (void)CLog::GetInstance()->Event(nIndex, vecArgs);  // a failed row is logged by the logger
    }
};

}  // namespace

void CSchedulePeriods::Tick(int& nCounter, int nLimit, const std::function<void()>& fn) {
    if (nCounter == nLimit) {
        if (fn) fn();
        nCounter = 0;
    } else {
        ++nCounter;
    }
}

void CSchedulePeriods::Pass(const Actions& actions) {
    Tick(m_nScan, CHECK_PASSES, actions.fnScanCheck);
    Tick(m_nUpdate, CHECK_PASSES, actions.fnUpdateCheck);
    Tick(m_nLog, TRIM_PASSES, actions.fnTrimLogs);
    Tick(m_nQuarantine, TRIM_PASSES, actions.fnTrimQuarantine);
}

void RunScheduleThread() {
    // Owned by this thread for the life of the process.
    static CDaemonReserveScanJob s_job;
    static CDaemonReserveScanEnv s_env;
    static CReserveScan s_reserveScan(*CDBAccess::GetInstance(), s_job, s_env);

    ::sleep(START_DELAY_SECONDS);
    static CReserveVupdate s_reserveVupdate;
    s_reserveScan.Init();
    s_reserveVupdate.Init();

    const CSchedulePeriods::Actions actions{
        [] { s_reserveScan.Check(); },
        [] { s_reserveVupdate.Check(); },
        [] { (void)CLog::GetInstance()->TrimDBLogs(); },
        [] { (void)CQuarantine::GetInstance()->SizeTheorem(); },  // a failed trim is logged by it
    };
    CSchedulePeriods periods;
    for (;;) {
        periods.Pass(actions);
        ::sleep(PASS_SLEEP_SECONDS);
    }
}
