#pragma once
// CCpuUsage: the CPU limit of a scan. A monitor thread (thread_setcpulimit)
// samples the process's processor time once per loop period and flips a
// run/sleep switch; every engine callback ends in Wait, which returns at once
// while the switch is on run and otherwise holds the scan thread until the
// monitor lets it go (at most 10 seconds), then sleeps the wait delay of the
// limit's level.
//
// Threads and lifetime:
// - m_mutex guards the limit, the run status and the last sample. m_cond is
//   broadcast whenever the status becomes run, the stop flag is set or the
//   limiter is finalised, so no waiter outlives the reason it waits for.
// - The mutex and the condition live as long as the object (the process, for
//   the daemon's one limiter): Init and Finalize only set and clear flags, so a
//   late call from any thread never meets a destroyed mutex or condition.
// - The monitor thread is joinable and belongs to the scan thread, which starts
//   it at a job's start item (StartMonitor) and joins it at the end item
//   (EndMonitor) before the job goes back to standby. A new job is set up only
//   in standby, so its Init and SetLimit always come after the old monitor's
//   Finalize and are never undone by it.
// - The initialised flag, the run status, the stop flag, the wait delay and the
//   loop period are atomics: Wait tests the status without the mutex, and the
//   flags are read without it.

#include <pthread.h>
#include <sys/times.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "daemon/scan/scan_services.h"

// Result codes of the limiter.
enum : int {
    CPU_OK = 0,
    CPU_ERR_NOT_INITIALIZED = 0x10000002,
    CPU_ERR_INVALID_LIMIT = 0x10000003,
    CPU_ERR_WAIT_TIMEOUT = 0x10000004,
    CPU_ERR_CLOCK = 0x10000005,
    CPU_ERR_NO_TIME_PASSED = 0x10000006,
    CPU_ERR_COND_CREATE = 0x10000007,
    CPU_ERR_MUTEX_CREATE = 0x10000008,
    CPU_ERR_WAIT = 0x1000000D,
};

constexpr uint32_t CPU_LIMIT_MIN = 1;
constexpr uint32_t CPU_LIMIT_NONE = 100;      // 100 percent: no limit
constexpr unsigned CPU_WAIT_TIMEOUT_MS = 10000;   // longest hold of one callback
constexpr unsigned CPU_TIMED_WAIT_MS = 3000;
constexpr unsigned CPU_NO_LIMIT_SLEEP_MS = 1000;  // monitor pass with no limit

// One reading of the process's clock: elapsed, user and system time in clock
// ticks, as times() reports them.
struct STCpuTimes {
    clock_t elapsed = 0;
    clock_t user = 0;
    clock_t system = 0;
};

// Reads the process's times; false when the clock cannot be read.
using CpuTimesSource = std::function<bool(STCpuTimes&)>;
bool ReadProcessTimes(STCpuTimes& stOut);

class CCpuUsage final : public ICpuThrottle {
public:
    // The daemon's limiter, on the process clock.
    static CCpuUsage* GetInstance();

    // For tests: another clock.
    explicit CCpuUsage(CpuTimesSource fnTimes = ReadProcessTimes);
    ~CCpuUsage() override;
    CCpuUsage(const CCpuUsage&) = delete;
    CCpuUsage& operator=(const CCpuUsage&) = delete;

    int Init();
    void Finalize();
    bool IsInitialized() const { return m_bInitialized.load(); }
    void Release();

    int SetLimit(uint32_t nPercent);
    int GetLimit(uint32_t& nPercent);
    void SetLevel(uint32_t nLimit);
    uint32_t GetLoopSleep() const { return m_nLoopSleepMs.load(); }
    uint32_t GetWaitSleep() const { return m_nWaitSleepMs.load(); }

    int SetThreadStatusToSleep();
    int SetThreadStatusToRun();
    int Wait() override;
    int TimedWait();
    int GetUsage(int& nPercent);

    int Stop();
    bool IsStopped() const { return m_bStop.load(); }
    int ClearStop();

    // ---- the monitor thread, owned by the scan thread ----
    // Starts thread_setcpulimit on this limiter; 0 or the pthread error number.
    // A monitor still running from before is ended first.
    int StartMonitor();
    // Stop, then wait until the monitor has finalised the limiter and ended.
    void EndMonitor();
    // Decision of one monitor pass: sleep when the usage is above the limit.
    // Left on run once the limiter is stopped, so a stop is never undone.
    int ApplyUsage(int nUsage, uint32_t nLimit);
    // False once the limiter is stopped or the owner ends the monitor.
    bool KeepMonitoring() const { return !m_bStop.load() && !m_bEndMonitor.load(); }
    // Sleeps up to nMs; returns early once KeepMonitoring turns false.
    void SleepUnlessStopped(unsigned nMs);

    // Callbacks held in Wait right now (diagnostics and tests).
    int WaitingCount();

private:
    // m_mutex held.
    void WakeAll();

    CpuTimesSource m_fnTimes;
    std::atomic<bool> m_bInitialized{false};
    uint32_t m_nLimit = 0;             // m_mutex
    std::atomic<int> m_nRunStatus{0};  // 1 run, 0 sleep; written under m_mutex
    STCpuTimes m_last;                 // m_mutex
    std::mutex m_mutex;
    std::condition_variable m_cond;
    uint64_t m_nWakeSeq = 0;  // m_mutex; counts broadcasts, for TimedWait
    int m_nWaiting = 0;       // m_mutex
    std::atomic<bool> m_bStop{false};
    std::atomic<uint32_t> m_nWaitSleepMs{0};
    std::atomic<uint32_t> m_nLoopSleepMs{0};

    // The scan thread's own: the monitor of the running job.
    pthread_t m_monitor{};
    bool m_bMonitor = false;
    // Set by EndMonitor. Unlike the stop flag, Init cannot clear it, so a
    // monitor that initialises the limiter itself still ends when asked.
    std::atomic<bool> m_bEndMonitor{false};
};

// Body of the monitor thread; arg is the CCpuUsage to drive. Returns once the
// limiter is stopped (or at once for an invalid limit), having finalised it.
void* thread_setcpulimit(void* arg);
