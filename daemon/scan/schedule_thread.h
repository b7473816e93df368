#pragma once
// The schedule thread of q8mdd: scheduled scans and updates about every 61
// seconds, trimming of the log tables and of the quarantine about every 31
// seconds. The periods are counts of one-second passes, not a clock schedule.

#include <chrono>
#include <functional>

// The four pass counters. Each counter fires when it has reached its limit and
// is then reset; otherwise it is raised by one, so a limit of 60 fires on the
// 61st pass and every 61 passes after it.
class CSchedulePeriods {
public:
    static constexpr int CHECK_PASSES = 60;  // scan and update checks
    static constexpr int TRIM_PASSES = 30;   // log tables and quarantine

    struct Actions {
        std::function<void()> fnScanCheck;
        std::function<void()> fnUpdateCheck;
        std::function<void()> fnTrimLogs;
        std::function<void()> fnTrimQuarantine;
    };

    // One pass, the actions in the order above.
    void Pass(const Actions& actions);

private:
    static void Tick(int& nCounter, int nLimit, const std::function<void()>& fn);

    int m_nScan = 0;
    int m_nUpdate = 0;
    int m_nLog = 0;
    int m_nQuarantine = 0;
};

// Test hook: Q8_TEST_SCHEDULE_SECOND_MS in q8mdd's environment, a whole number
// from 1 to 1000, makes every second of the schedule that many milliseconds:
// the start delay, each pass, and a reserved scan's time limit, whose minute
// is 60 of them. End-to-end tests see a scheduled scan start and stop in
// seconds that way. Unset or any other value: real seconds.
constexpr const char* SCHEDULE_SECOND_ENV = "Q8_TEST_SCHEDULE_SECOND_MS";
std::chrono::milliseconds ScheduleSecond(const char* szValue);
// The length of a schedule second in this process.
std::chrono::milliseconds ScheduleSecond();

// Body of thread_schedule; never returns.
void RunScheduleThread();
