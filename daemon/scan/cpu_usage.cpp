/*
 * Throttles the scan thread by the process's CPU use. A monitor thread reads the process clock
 * once per loop period through GetUsage and lets ApplyUsage set the shared run status, while
 * engine callbacks block in Wait as long as that status is sleep. The limit, the run status, the
 * last sample and the wake sequence are guarded by m_mutex, and WakeAll broadcasts on m_cond
 * whenever one of them frees a waiter. The order is Init, then SetLimit, then StartMonitor; Stop
 * or EndMonitor ends the monitor loop, after which the monitor calls Finalize.
 */
#include "daemon/scan/cpu_usage.h"

#include <time.h>

#include <cerrno>
#include <chrono>
#include <climits>

#include "daemon/core/log.h"

namespace {

// Given to Q8_LOG_AS as the name that every monitor log line is logged under.
constexpr const char* MONITOR_SIGNATURE = "void* thread_setcpulimit(void*)";

#define CPU_MONITOR_LOG(lvl, fmt, ...) \
    Q8_LOG_AS(MONITOR_SIGNATURE, LOGCAT_EVENT, lvl, fmt __VA_OPT__(, ) __VA_ARGS__)

// Splits milliseconds into seconds and nanoseconds, so 1500 becomes {1, 500000000}. On EINTR,
// nanosleep writes the time still left into ts, so the loop sleeps only that remainder.
void SleepMs(unsigned nMs) {
    struct timespec ts {
        static_cast<time_t>(nMs / 1000), static_cast<long>(nMs % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Wait delay and loop period per band of ten percent; limits outside 1-99
// (100 included) keep the defaults.
struct SLevel {
    uint32_t nUpTo;
    uint32_t nWaitMs;
    uint32_t nLoopMs;
};
// SetLevel takes the first band whose nUpTo is at least the limit. A limit of 35 lands on {40,
// 100, 100}: each released callback sleeps 100 ms and the monitor samples every 100 ms. From 60 up
// there is no wait delay, and the loop gets shorter as the limit rises.
constexpr SLevel LEVELS[] = {
    {10, 999, 100}, {20, 400, 100}, {30, 200, 100}, {40, 100, 100}, {50, 10, 100},
    {60, 0, 5},     {70, 0, 4},     {80, 0, 3},     {90, 0, 2},     {99, 0, 1},
};
constexpr uint32_t DEFAULT_WAIT_MS = 0;
constexpr uint32_t DEFAULT_LOOP_MS = 100;

}  // namespace

// times() returns elapsed real ticks from an arbitrary start, or (clock_t)-1 when it fails. Only
// differences between two readings are used.
bool ReadProcessTimes(STCpuTimes& stOut) {
    struct tms t {};
    const clock_t nElapsed = times(&t);
    if (nElapsed == static_cast<clock_t>(-1)) return false;
    stOut.elapsed = nElapsed;
    stOut.user = t.tms_utime;
    stOut.system = t.tms_stime;
    return true;
}

CCpuUsage* CCpuUsage::GetInstance() {
    static CCpuUsage instance;
    return &instance;
}

CCpuUsage::CCpuUsage(CpuTimesSource fnTimes) : m_fnTimes(std::move(fnTimes)) {}

// Joins a running monitor before the mutex and the condition are destroyed.
CCpuUsage::~CCpuUsage() { EndMonitor(); }

// The sequence number lets TimedWait tell a real broadcast apart from a spurious wakeup.
void CCpuUsage::WakeAll() {
    ++m_nWakeSeq;
    m_cond.notify_all();
}

// ---- lifecycle ----

int CCpuUsage::Init() {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second Init keeps the current limit and sample.
    if (m_bInitialized.load()) return CPU_OK;
    m_bStop.store(false);
    // A limit of 0 is outside 1-100, so a monitor started before SetLimit treats it as invalid.
    m_nLimit = 0;
    STCpuTimes stNow;
    // Without a first reading the first sample compares against zero, which
    // only costs the first monitor pass its precision.
    m_last = m_fnTimes(stNow) ? stNow : STCpuTimes{};
    m_bInitialized.store(true);
    return CPU_OK;
}

void CCpuUsage::Finalize() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bInitialized.store(false);
    // A callback held at this moment has nobody left to release it.
    WakeAll();
}

void CCpuUsage::Release() {
    if (m_bInitialized.load()) Finalize();
}

// ---- limit and level ----

int CCpuUsage::SetLimit(uint32_t nPercent) {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    // Only 1 to 100 is accepted, and 100 means no limit.
    if (nPercent < CPU_LIMIT_MIN || nPercent > CPU_LIMIT_NONE) return CPU_ERR_INVALID_LIMIT;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nLimit = nPercent;
    return CPU_OK;
}

int CCpuUsage::GetLimit(uint32_t& nPercent) {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    nPercent = m_nLimit;
    return CPU_OK;
}

void CCpuUsage::SetLevel(uint32_t nLimit) {
    uint32_t nWait = DEFAULT_WAIT_MS;
    uint32_t nLoop = DEFAULT_LOOP_MS;
    // A limit of 0 keeps the defaults. A limit of 100 exceeds every band's nUpTo (at most 99), so
    // it also keeps the defaults of no wait delay and a 100 ms loop.
    if (nLimit >= CPU_LIMIT_MIN) {
        for (const SLevel& level : LEVELS) {
            if (nLimit <= level.nUpTo) {
                nWait = level.nWaitMs;
                nLoop = level.nLoopMs;
                break;
            }
        }
    }
    m_nWaitSleepMs.store(nWait);
    m_nLoopSleepMs.store(nLoop);
}

// ---- the switch ----

int CCpuUsage::SetThreadStatusToSleep() {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunStatus.store(0);
    return CPU_OK;
}

int CCpuUsage::SetThreadStatusToRun() {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunStatus.store(1);
    WakeAll();
    return CPU_OK;
}

int CCpuUsage::Wait() {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    // Fast path without the mutex, taken on most callbacks while the usage stays under the limit.
    if (m_nRunStatus.load() == 1) return CPU_OK;
    int nResult = CPU_OK;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_nWaiting;
        // The test and the wait are one step under the mutex: a release in
        // between is not missed.
        const bool bReleased = m_cond.wait_for(lock, std::chrono::milliseconds(CPU_WAIT_TIMEOUT_MS), [this] {
            return m_nRunStatus.load() == 1 || !m_bInitialized.load();
        });
        --m_nWaiting;
        // Released to run counts as such even when the monitor has finalised
        // the limiter since (a stop is followed by the monitor's Finalize).
        if (m_nRunStatus.load() != 1 && !m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
        // After the 10 second hold runs out, the callback still goes on, reporting
        // CPU_ERR_WAIT_TIMEOUT after the wait delay.
        if (!bReleased) nResult = CPU_ERR_WAIT_TIMEOUT;
    }
    // The delay is slept after the lock is released, so the monitor and other callers are not
    // blocked during it.
    const uint32_t nDelay = m_nWaitSleepMs.load();
    if (nDelay > 0) SleepMs(nDelay);
    return nResult;
}

int CCpuUsage::TimedWait() {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns CPU_OK only if some WakeAll happens within CPU_TIMED_WAIT_MS of this call.
    const uint64_t nSeq = m_nWakeSeq;
    const bool bWoken = m_cond.wait_for(lock, std::chrono::milliseconds(CPU_TIMED_WAIT_MS),
                                        [&] { return m_nWakeSeq != nSeq; });
    return bWoken ? CPU_OK : CPU_ERR_WAIT_TIMEOUT;
}

int CCpuUsage::GetUsage(int& nPercent) {
    nPercent = 0;
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    STCpuTimes stNow;
    if (!m_fnTimes(stNow)) return CPU_ERR_CLOCK;
    // If elapsed time has not advanced, the guard also prevents a division by zero below.
    if (m_last.elapsed >= stNow.elapsed || stNow.system < m_last.system || stNow.user < m_last.user) {
        // A counter went back (or stood still): no usage can be told.
        nPercent = 0;
    } else {
        // Worked case: user plus system time grew by 30 ticks over 100 elapsed ticks, giving 30
        // percent. times() counts every thread of the process, so the result can exceed 100.
        double dCpu = static_cast<double>(stNow.system - m_last.system) + static_cast<double>(stNow.user - m_last.user);
        if (dCpu <= 0) dCpu = 1;  // an idle period still counts one tick
        const clock_t nElapsed = stNow.elapsed - m_last.elapsed;
        if (nElapsed == 0) return CPU_ERR_NO_TIME_PASSED;
        const double dUsage = dCpu / static_cast<double>(nElapsed) * 100.0;
        nPercent = dUsage >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(dUsage);
    }
    // The next pass then measures only the interval since this reading.
    m_last = stNow;
    return CPU_OK;
}

int CCpuUsage::Stop() {
    // The flag is set even without initialisation so that KeepMonitoring turns false. Init clears
    // it again, which is why EndMonitor also sets m_bEndMonitor.
    if (!m_bInitialized.load()) {
        m_bStop.store(true);
        return CPU_ERR_NOT_INITIALIZED;
    }
    // Run and stop in one step: a monitor pass between the two would put a
    // stopped limiter back to sleep.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nRunStatus.store(1);
    m_bStop.store(true);
    WakeAll();
    return CPU_OK;
}

int CCpuUsage::ClearStop() {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bStop.store(false);
    WakeAll();
    return CPU_OK;
}

int CCpuUsage::ApplyUsage(int nUsage, uint32_t nLimit) {
    if (!m_bInitialized.load()) return CPU_ERR_NOT_INITIALIZED;
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once the limiter is stopped, the run status that Stop set stays untouched.
    if (m_bStop.load()) return CPU_OK;
    // Usage equal to the limit stays on run. With usage 45 and limit 40, the status becomes sleep.
    const bool bSleep = nUsage > static_cast<int64_t>(nLimit);
    m_nRunStatus.store(bSleep ? 0 : 1);
    if (!bSleep) WakeAll();
    return CPU_OK;
}

// The stop and end paths broadcast under this mutex, so the monitor wakes at once instead of
// finishing its loop period.
void CCpuUsage::SleepUnlessStopped(unsigned nMs) {
    std::unique_lock<std::mutex> lock(m_mutex);
    (void)m_cond.wait_for(lock, std::chrono::milliseconds(nMs), [this] { return !KeepMonitoring(); });
}

int CCpuUsage::WaitingCount() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWaiting;
}

// ---- the monitor thread ----

int CCpuUsage::StartMonitor() {
    // Joins any earlier monitor first, so a joinable m_monitor is never overwritten.
    EndMonitor();
    m_bEndMonitor.store(false);
    const int rc = pthread_create(&m_monitor, nullptr, thread_setcpulimit, this);
    // EndMonitor joins only when pthread_create succeeded.
    m_bMonitor = rc == 0;
    return rc;
}

void CCpuUsage::EndMonitor() {
    if (!m_bMonitor) return;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex with a broadcast, so a monitor inside SleepUnlessStopped sees the
        // flag straight away.
        m_bEndMonitor.store(true);
        WakeAll();
    }
    (void)Stop();  // not initialised: the monitor is finishing on its own
    (void)pthread_join(m_monitor, nullptr);
    m_bMonitor = false;
}

void* thread_setcpulimit(void* arg) {
    CCpuUsage& cpu = *static_cast<CCpuUsage*>(arg);
    // If the owner has already run Init and SetLimit, the monitor keeps that limit; otherwise it
    // initialises the limiter itself with a limit of 0.
    if (cpu.IsInitialized()) {
        CPU_MONITOR_LOG(LOGLV_DEBUG, "CPUUsage Initialized Already");
    } else {
        const int nInit = cpu.Init();
        if (nInit != CPU_OK) {
            CPU_MONITOR_LOG(LOGLV_ERROR, "CPUUsage is not initialized yet ( 0x%x )", static_cast<unsigned>(nInit));
            return nullptr;
        }
        CPU_MONITOR_LOG(LOGLV_NORMAL, "CPUUsage Initialized");
    }

    // The limit is read once, so a SetLimit during the run does not reach this monitor's loop.
    uint32_t nLimit = 0;
    const int nGet = cpu.GetLimit(nLimit);
    if (nGet != CPU_OK) {
        CPU_MONITOR_LOG(LOGLV_ERROR, "Get CPU Limit Error ( 0x%x )", static_cast<unsigned>(nGet));
    } else if (nLimit < CPU_LIMIT_MIN || nLimit > CPU_LIMIT_NONE) {
        CPU_MONITOR_LOG(LOGLV_ERROR, "Invalid CPU Limit  : %d", static_cast<int>(nLimit));
    } else {
        CPU_MONITOR_LOG(LOGLV_NORMAL, "CPU Limit : %d", static_cast<int>(nLimit));
        cpu.SetLevel(nLimit);
        CPU_MONITOR_LOG(LOGLV_DEBUG, "Loop Sleep Time : %d", static_cast<int>(cpu.GetLoopSleep()));
        // With no limit, the status is set to run once and the monitor only idles in 1-second
        // steps until it is stopped.
        if (nLimit == CPU_LIMIT_NONE) {
            CPU_MONITOR_LOG(LOGLV_DEBUG, "CPUUsage No Limit");
            const int nRun = cpu.SetThreadStatusToRun();
            if (nRun != CPU_OK) {
                CPU_MONITOR_LOG(LOGLV_ERROR, "SetThreadStatusToRun for No Limit Error ( 0x%x )",
                                static_cast<unsigned>(nRun));
            }
        }
        while (cpu.KeepMonitoring()) {
            if (nLimit == CPU_LIMIT_NONE) {
                cpu.SleepUnlessStopped(CPU_NO_LIMIT_SLEEP_MS);
                continue;
            }
            int nUsage = 0;
            if (cpu.GetUsage(nUsage) == CPU_OK) {
                const int nApply = cpu.ApplyUsage(nUsage, nLimit);
                if (nApply != CPU_OK) {
                    // The message is picked by the direction the failed decision would have taken.
                    CPU_MONITOR_LOG(LOGLV_ERROR, nUsage > static_cast<int>(nLimit) ? "SetToSleep Error ( 0x%x )"
                                                                                    : "SetToRun Error ( 0x%x )",
                                    static_cast<unsigned>(nApply));
                }
            }
            cpu.SleepUnlessStopped(cpu.GetLoopSleep());
        }
        CPU_MONITOR_LOG(LOGLV_NORMAL, "CPUUsage Done");
    }
    // Finalize broadcasts, so a callback still held in Wait is released rather than timing out.
    if (cpu.IsInitialized()) {
        cpu.Finalize();
        CPU_MONITOR_LOG(LOGLV_NORMAL, "CPUUsage Finalized");
    }
    return nullptr;
}
