#pragma once
// Helpers of the CPU limiter tests: a process clock the test steers, and a
// poll for conditions another thread brings about.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "daemon/scan/cpu_usage.h"

namespace scan_test {

// Polls until pred holds; the deadline only keeps a broken build from hanging.
inline bool Eventually(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Each reading is 10 ticks after the last, in which the process used
// nBusyTicks of processor time (20: 200 percent, 5: 50 percent).
class CSteppingClock {
public:
    std::atomic<long> nBusyTicks{0};
    std::atomic<int> nReads{0};
    CpuTimesSource Source() {
        return [this](STCpuTimes& st) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_now.elapsed += 10;
            m_now.user += nBusyTicks.load();
            st = m_now;
            ++nReads;
            return true;
        };
    }

private:
    std::mutex m_mutex;
    STCpuTimes m_now{1000, 0, 0};
};

}  // namespace scan_test
