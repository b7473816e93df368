// Time limit of a reserved scan (period_use 1): thread_setScanPeriod waits for
// the job's period and then stops the job as a user stop would, with the
// resume flag set, so that the end item saves the traverse for the schedule's
// next run. The scan thread starts it at the start item and joins it at the
// end item, or when the scan thread itself ends at shutdown.

#include <pthread.h>

#include <cstdint>
#include <system_error>

#include "daemon/core/log.h"
#include "daemon/scan/scan.h"

void CScan::PeriodScanInitialize() {
    PeriodScanFinalize();  // never two period threads: a stale one is ended first
    {
        std::lock_guard<std::mutex> lock(m_periodMutex);
        m_bPeriodWake = false;
    }
    try {
        m_periodThread = std::thread([this] { PeriodThreadBody(); });
    } catch (const std::system_error& e) {
        Q8_LOG_EVENT(LOGLV_ERROR, "thread_setScanPeriod thread creation Error ( %d )", e.code().value());
        return;
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Success to create Thread for scan period : %ld",
                 static_cast<long>(m_periodThread.native_handle()));
}

void CScan::PeriodThreadBody() {
    // A negative period is taken as none left: the job stops at once.
    const int nPeriod = GetPeriod();
    const int64_t nMinutes = nPeriod < 0 ? 0 : nPeriod;
    const int64_t nSeconds = nMinutes * 60;
    const auto deadline = std::chrono::steady_clock::now() + m_periodUnit * nMinutes;
    Q8_LOG_EVENT(LOGLV_NORMAL, "==> Scan Period TH, Time Wait BEFORE %lld", static_cast<long long>(nSeconds));
    bool bEnded = false;
    {
        std::unique_lock<std::mutex> lock(m_periodMutex);
        bEnded = m_periodCond.wait_until(lock, deadline, [this] { return m_bPeriodWake || m_bPeriodShutdown; });
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "==> Scan Period TH, Wakeup Time");
    if (!bEnded && m_nState.load() != SCAN_STANDBY) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "==> Scan Period TH, Scan Stop");
        m_bResume.store(true);
        (void)ScanStop();  // a job already stopping refuses; its end item still saves
        std::unique_lock<std::mutex> lock(m_periodMutex);
        m_periodCond.wait(lock, [this] { return m_bPeriodWake || m_bPeriodShutdown; });
    }
    Q8_LOG_EVENT(LOGLV_NORMAL, "Scan Period Thread is Finalized");
}

void CScan::PeriodScanFinalize() {
    if (!m_periodThread.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(m_periodMutex);
        m_bPeriodWake = true;
    }
    m_periodCond.notify_all();
    m_periodThread.join();
    Q8_LOG_EVENT(LOGLV_NORMAL, "==> Scan Period TH, Finalize");
}
