#include "daemon/scan/schedule_thread.h"

#include "daemon/scan/quarantine.h"

#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/scan/reserve_scan.h"
#include "daemon/scan/reserve_scan_job.h"
#include "daemon/scan/reserve_vupdate.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/scan_count.h"
#include "daemon/scan/vupdate.h"

namespace {

constexpr unsigned START_DELAY_SECONDS = 5;
constexpr unsigned PASS_SLEEP_SECONDS = 1;

class CDaemonReserveScanEnv final : public IReserveScanEnv {
public:
    time_t Now() override { return ::time(nullptr); }
    int GetUpdateState() override { return CVUpdate::GetInstance()->GetState(); }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override {
        (void)CLog::GetInstance()->Event(nIndex, vecArgs);  // a failed row is logged by the logger
    }
};

}  // namespace

std::chrono::milliseconds ScheduleSecond(const char* szValue) {
    constexpr std::chrono::milliseconds kSecond(1000);
    if (szValue == nullptr || szValue[0] == '\0') return kSecond;
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(szValue, &end, 10);
    if (errno != 0 || *end != '\0' || n < 1 || n > 1000) return kSecond;
    return std::chrono::milliseconds(n);
}

std::chrono::milliseconds ScheduleSecond() { return ScheduleSecond(std::getenv(SCHEDULE_SECOND_ENV)); }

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
    static CReserveScanJob s_job(*CScan::GetInstance(), *CScanCount::GetInstance());
    static CDaemonReserveScanEnv s_env;
    static CReserveScan s_reserveScan(*CDBAccess::GetInstance(), s_job, s_env);

    // Copies that a daemon killed between a copy and its row left behind are
    // reported once at start-up (and kept), and rows of an older installation
    // get the weight of their copies before the first trim; the folder is
    // made here too, so it exists before the first job. Failures are logged
    // by CQuarantine.
    CQuarantine* pQuarantine = CQuarantine::GetInstance();
    if (pQuarantine->MakeQuarantineDir() == 0) {
        (void)pQuarantine->ReportUnrecordedFiles();
        (void)pQuarantine->WeighUnweighedRows();
    }

    const std::chrono::milliseconds second = ScheduleSecond();
    if (second != std::chrono::seconds(1)) {
        Q8_LOG_EVENT(LOGLV_WARNING, "%s: a schedule second lasts %lld ms", SCHEDULE_SECOND_ENV,
                     static_cast<long long>(second.count()));
    }
    std::this_thread::sleep_for(second * START_DELAY_SECONDS);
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
        std::this_thread::sleep_for(second * PASS_SLEEP_SECONDS);
    }
}
