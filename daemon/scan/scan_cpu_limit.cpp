// The scan job's use of the CPU limiter: the limit is handed over at set-up,
// the scan thread holds the callbacks and starts the monitor at a start item,
// and ends the monitor at the end item, before the job returns to standby.

#include <cerrno>

#include "daemon/core/log.h"
#include "daemon/scan/cpu_usage.h"
#include "daemon/scan/scan.h"

void CScan::SetUpCpuLimit(int nLimit) {
    if (m_pCpu == nullptr) return;
    const int nInit = m_pCpu->Init();
    if (nInit != CPU_OK) {
        Q8_LOG_EVENT(LOGLV_ERROR, "CPUUsage Initialize Error ( 0x%x )", static_cast<unsigned>(nInit));
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "CPUUsage Initialized");
    }
    // A negative value from the row is refused like 0 rather than wrapped.
    const uint32_t nPercent = nLimit < 0 ? 0u : static_cast<uint32_t>(nLimit);
    const int nSet = m_pCpu->SetLimit(nPercent);
    if (nSet != CPU_OK) {
        Q8_LOG_EVENT(LOGLV_ERROR, "Set CPU Limit : %d Error ( 0x%x )", nLimit, static_cast<unsigned>(nSet));
    } else {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Set CPU Limit : %d ", nLimit);
    }
}

void CScan::StartCpuLimit() {
    if (m_pCpu == nullptr) return;
    // Sleep first, so the monitor's first decision is the one that counts.
    const int nSleep = m_pCpu->SetThreadStatusToSleep();
    if (nSleep != CPU_OK) {
        Q8_LOG_EVENT(LOGLV_ERROR, "SetThreadStatusToSleep for RESERVE_START Error ( 0x%x )",
                     static_cast<unsigned>(nSleep));
    }
    // After SIGTERM no monitor is started: nothing would end it.
    const int rc = m_bRun.load() ? m_pCpu->StartMonitor() : ECANCELED;
    if (rc == 0) {
        Q8_LOG_EVENT(LOGLV_NORMAL, "Thread started.(thread_setcpulimit)");
        return;
    }
    Q8_LOG_EVENT(LOGLV_ERROR, "thread_setcpulimit thread creation Error ( %d )", rc);
    const int nRun = m_pCpu->SetThreadStatusToRun();
    if (nRun != CPU_OK) {
        Q8_LOG_EVENT(LOGLV_ERROR, "SetThreadStatusToRun Error ( 0x%x )", static_cast<unsigned>(nRun));
    }
}

void CScan::EndCpuLimit() {
    if (m_pCpu != nullptr) m_pCpu->EndMonitor();
}

void CScan::RunCpuForCure() {
    if (m_pCpu == nullptr) return;
    const int nRun = m_pCpu->SetThreadStatusToRun();
    if (nRun != CPU_OK) {
        Q8_LOG_EVENT(LOGLV_ERROR, "SetThreadStatusToRun for CURE_START Error : 0x%x", static_cast<unsigned>(nRun));
    }
}
