/*
 * Checks CCpuUsage, the CPU limiter between the scan callbacks and a monitor thread. A limit from
 * 1 to 100 selects wait and loop sleep levels. Init, Finalize and Release govern every other call,
 * and without them each call answers CPU_ERR_NOT_INITIALIZED. Wait holds callers while the status
 * is sleep and is released by run, Stop or Finalize. Usage comes from successive readings of an
 * injected clock source, so scripted and stepping clocks make the numbers exact.
 */
#include "daemon/scan/cpu_usage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/scan/tests/cpu_test_support.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CLogCapture;
using scan_test::CSteppingClock;
using scan_test::Eventually;

// A clock that hands out prepared readings; nullopt (or running out) is a
// failed read.
class CScriptedClock {
public:
    // Each call consumes one entry, even when it fails, so a nullopt fails exactly once and any
    // call past the end always fails.
    explicit CScriptedClock(std::vector<std::optional<STCpuTimes>> vecReadings) : m_vec(std::move(vecReadings)) {}
    CpuTimesSource Source() {
        return [this](STCpuTimes& st) {
            if (m_nNext >= m_vec.size() || !m_vec[m_nNext]) {
                ++m_nNext;
                return false;
            }
            st = *m_vec[m_nNext++];
            return true;
        };
    }

private:
    std::vector<std::optional<STCpuTimes>> m_vec;
    size_t m_nNext = 0;
};

// Builds a reading as elapsed ticks, user ticks and system ticks.
STCpuTimes T(long e, long u, long s) { return STCpuTimes{e, u, s}; }

// Limits 1-10 give wait 999 and loop 100, then 400, 200, 100 and 10 for each band of ten up to 50.
// From 51 the wait is 0 and the loop falls from 5 to 1. A limit of 0, 100 or 101 gives wait 0 and
// loop 100.
TEST(CpuUsage, LevelsFollowTheLimitInBandsOfTen) {
    struct Case {
        uint32_t nLimit, nWait, nLoop;
    };
    // One limiter for all: a level never keeps values of the one before.
    const Case cases[] = {
        {0, 0, 100},  {1, 999, 100}, {10, 999, 100}, {11, 400, 100}, {20, 400, 100}, {21, 200, 100},
        {30, 200, 100}, {31, 100, 100}, {40, 100, 100}, {41, 10, 100}, {50, 10, 100},  {51, 0, 5},
        {60, 0, 5},   {61, 0, 4},    {70, 0, 4},     {71, 0, 3},     {80, 0, 3},     {81, 0, 2},
        {90, 0, 2},   {91, 0, 1},    {99, 0, 1},     {5, 999, 100},  {100, 0, 100},  {101, 0, 100},
    };
    // SetLevel needs no Init; the row 5 after 99 would catch any value carried over from the level
    // before.
    CCpuUsage cpu;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nLimit);
        cpu.SetLevel(c.nLimit);
        EXPECT_EQ(c.nWait, cpu.GetWaitSleep());
        EXPECT_EQ(c.nLoop, cpu.GetLoopSleep());
    }
}

// 0, 101 and 0xFFFFFFFF are refused and leave 30 in place, while 1 and 100 are accepted.
TEST(CpuUsage, AnOutOfRangeLimitIsRefusedAndTheOldOneKept) {
    CCpuUsage cpu;
    ASSERT_EQ(CPU_OK, cpu.Init());
    uint32_t nLimit = 77;
    ASSERT_EQ(CPU_OK, cpu.GetLimit(nLimit));
    EXPECT_EQ(0u, nLimit);  // a fresh limiter has none
    ASSERT_EQ(CPU_OK, cpu.SetLimit(30));
    for (uint32_t nBad : {0u, 101u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(nBad);
        EXPECT_EQ(CPU_ERR_INVALID_LIMIT, cpu.SetLimit(nBad));
        ASSERT_EQ(CPU_OK, cpu.GetLimit(nLimit));
        EXPECT_EQ(30u, nLimit);
    }
    for (uint32_t nGood : {1u, 100u}) {
        EXPECT_EQ(CPU_OK, cpu.SetLimit(nGood));
        ASSERT_EQ(CPU_OK, cpu.GetLimit(nLimit));
        EXPECT_EQ(nGood, nLimit);
    }
    // Init of a limiter that is initialised changes nothing; after Finalize it
    // starts over with no limit and no stop.
    ASSERT_EQ(CPU_OK, cpu.Init());
    ASSERT_EQ(CPU_OK, cpu.GetLimit(nLimit));
    EXPECT_EQ(100u, nLimit);
    ASSERT_EQ(CPU_OK, cpu.Stop());
    cpu.Finalize();
    ASSERT_EQ(CPU_OK, cpu.Init());
    ASSERT_EQ(CPU_OK, cpu.GetLimit(nLimit));
    EXPECT_EQ(0u, nLimit);
    EXPECT_FALSE(cpu.IsStopped());
}

// The same checks on a limiter never set up, on a finalised one and on a released one. GetUsage
// also zeroes its output on this error.
TEST(CpuUsage, WithoutInitialisationEveryOperationAnswersNotInitialisedAtOnce) {
    // Fresh, finalised, and released limiters; the finalised ones were left on
    // sleep, where an initialised limiter would hold Wait.
    const std::function<void(CCpuUsage&)> preparations[] = {
        [](CCpuUsage&) {},
        [](CCpuUsage& c) {
            ASSERT_EQ(CPU_OK, c.Init());
            ASSERT_EQ(CPU_OK, c.SetThreadStatusToSleep());
            c.Finalize();
        },
        [](CCpuUsage& c) {
            ASSERT_EQ(CPU_OK, c.Init());
            ASSERT_EQ(CPU_OK, c.SetThreadStatusToSleep());
            c.Release();
        },
    };
    for (size_t i = 0; i < std::size(preparations); ++i) {
        SCOPED_TRACE(i);
        CCpuUsage cpu;
        preparations[i](cpu);
        EXPECT_FALSE(cpu.IsInitialized());
        uint32_t nLimit = 0;
        int nUsage = 5;
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.Wait());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.TimedWait());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.SetLimit(50));
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.GetLimit(nLimit));
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.SetThreadStatusToSleep());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.SetThreadStatusToRun());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.GetUsage(nUsage));
        EXPECT_EQ(0, nUsage);
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.ClearStop());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, cpu.Stop());
    }
}

// A running limiter lets Wait through at once. A sleeping one holds it until one of the three
// releases.
TEST(CpuUsage, WaitPassesOnRunAndAHeldWaitIsReleasedByRunStopOrFinalize) {
    CCpuUsage running;
    ASSERT_EQ(CPU_OK, running.Init());
    ASSERT_EQ(CPU_OK, running.SetThreadStatusToRun());
    EXPECT_EQ(CPU_OK, running.Wait());

    struct Case {
        const char* szName;
        std::function<void(CCpuUsage&)> fnRelease;
        int nResult;
    };
    const Case cases[] = {
        {"run", [](CCpuUsage& c) { EXPECT_EQ(CPU_OK, c.SetThreadStatusToRun()); }, CPU_OK},
        {"stop", [](CCpuUsage& c) { EXPECT_EQ(CPU_OK, c.Stop()); }, CPU_OK},
        // Nobody would release a wait on a finalised limiter.
        {"finalize", [](CCpuUsage& c) { c.Finalize(); }, CPU_ERR_NOT_INITIALIZED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CCpuUsage cpu;
        ASSERT_EQ(CPU_OK, cpu.Init());
        ASSERT_EQ(CPU_OK, cpu.SetThreadStatusToSleep());
        auto waited = std::async(std::launch::async, [&cpu] { return cpu.Wait(); });
        // Releasing before the waiter is counted could miss it, so the test first polls until
        // WaitingCount shows it inside Wait.
        ASSERT_TRUE(Eventually([&] { return cpu.WaitingCount() == 1; }));
        c.fnRelease(cpu);
        // Not released, the wait would end in its timeout instead.
        EXPECT_EQ(c.nResult, waited.get());
        EXPECT_EQ(0, cpu.WaitingCount());
    }
}

// ClearStop is used here as the broadcast. The first calls may come before TimedWait is waiting,
// so the loop keeps broadcasting until the future is ready.
TEST(CpuUsage, TimedWaitEndsAtTheNextBroadcast) {
    CCpuUsage cpu;
    ASSERT_EQ(CPU_OK, cpu.Init());
    auto waited = std::async(std::launch::async, [&cpu] { return cpu.TimedWait(); });
    // Broadcasts until the waiter has seen one; each one ends a wait in progress.
    ASSERT_TRUE(Eventually([&] {
        EXPECT_EQ(CPU_OK, cpu.ClearStop());
        return waited.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready;
    }));
    EXPECT_EQ(CPU_OK, waited.get());
}

// Usage is (user + system ticks used) × 100 / elapsed ticks, truncated. For example, 30 + 15 over
// 100 gives 45, and 1 over 3 gives 33. Zero use counts as one tick: 1 over 10 gives 10. If elapsed
// stands still or any counter goes back, the result is 0.
TEST(CpuUsage, UsageIsProcessorTicksOverElapsedTicksSinceTheLastSample) {
    struct Case {
        const char* szName;
        STCpuTimes stLast, stNow;
        int nUsage;
    };
    const Case cases[] = {
        {"user and system", T(100, 10, 5), T(200, 40, 20), 45},
        {"truncated", T(100, 0, 0), T(103, 1, 0), 33},
        {"several processors", T(0, 0, 0), T(100, 150, 100), 250},
        {"idle counts one tick", T(100, 10, 5), T(200, 10, 5), 1},
        {"idle over ten ticks", T(100, 10, 5), T(110, 10, 5), 10},
        {"elapsed stood still", T(100, 10, 5), T(100, 50, 50), 0},
        {"elapsed went back", T(200, 10, 5), T(100, 50, 50), 0},
        {"user went back", T(100, 10, 5), T(200, 9, 50), 0},
        {"system went back", T(100, 10, 5), T(200, 50, 4), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        // The third reading is 10 ticks after the second with 5 ticks used:
        // 50 only when the second reading became the sample.
        STCpuTimes stThird = c.stNow;
        // The third reading adds 5 ticks of use over 10 elapsed, so the second call gives 50 only
        // if the second reading became the new sample, even in rows that reported 0.
        stThird.elapsed += 10;
        stThird.user += 5;
        CScriptedClock clock({c.stLast, c.stNow, stThird});
        CCpuUsage cpu(clock.Source());
        ASSERT_EQ(CPU_OK, cpu.Init());
        int nUsage = -1;
        EXPECT_EQ(CPU_OK, cpu.GetUsage(nUsage));
        EXPECT_EQ(c.nUsage, nUsage);
        EXPECT_EQ(CPU_OK, cpu.GetUsage(nUsage));
        EXPECT_EQ(50, nUsage);
    }
}

TEST(CpuUsage, AFailedClockReadKeepsTheLastSample) {
    // Init takes the first reading and the failed read keeps it as the sample, so the next call
    // measures 30 over 100 since that first reading: 30.
    CScriptedClock clock({T(100, 0, 0), std::nullopt, T(200, 30, 0)});
    CCpuUsage cpu(clock.Source());
    ASSERT_EQ(CPU_OK, cpu.Init());
    int nUsage = -1;
    EXPECT_EQ(CPU_ERR_CLOCK, cpu.GetUsage(nUsage));
    EXPECT_EQ(0, nUsage);
    EXPECT_EQ(CPU_OK, cpu.GetUsage(nUsage));
    EXPECT_EQ(30, nUsage);
}

TEST(CpuUsage, AHugeShareIsCappedRatherThanOverflowing) {
    // 0x7FFFFFFFFFFF ticks in one elapsed tick, times 100, does not fit an int; the result is
    // capped at INT_MAX.
    CScriptedClock clock({T(0, 0, 0), T(1, 0x7FFFFFFFFFFFL, 0)});
    CCpuUsage cpu(clock.Source());
    ASSERT_EQ(CPU_OK, cpu.Init());
    int nUsage = 0;
    EXPECT_EQ(CPU_OK, cpu.GetUsage(nUsage));
    EXPECT_EQ(INT_MAX, nUsage);
}

// ---- the monitor thread ----

class CpuMonitorTest : public ::testing::Test {
protected:
    std::vector<std::string> Events() { return m_log.Since("event.log", m_nMark); }

    // Declared first, so it is destroyed last, after the limiter whose monitor logs through it.
    CLogCapture m_log;  // outlives the limiter and so its monitor
    // Initialised after m_log because it is declared after it.
    size_t m_nMark = m_log.Mark("event.log");
    CSteppingClock m_clock;
    // Every reading of the stepping clock moves elapsed by 10 and user by nBusyTicks.
    CCpuUsage m_cpu{m_clock.Source()};
};

// thread_setcpulimit is run on the test thread itself and returns nullptr. With limit 0 it logs
// the invalid limit and finalises, whether it found the limiter already initialised or had to
// initialise it.
TEST_F(CpuMonitorTest, AnInvalidLimitEndsTheMonitorAndFinalisesTheLimiter) {
    // Initialised by the set-up with no valid limit, and not initialised at all
    // (the monitor initialises it itself, with limit 0).
    for (bool bInitFirst : {true, false}) {
        SCOPED_TRACE(bInitFirst);
        if (bInitFirst) {
            ASSERT_EQ(CPU_OK, m_cpu.Init());
            ASSERT_EQ(CPU_ERR_INVALID_LIMIT, m_cpu.SetLimit(101));
            ASSERT_EQ(CPU_OK, m_cpu.SetThreadStatusToSleep());
        }
        // A new mark each pass, so the second pass does not see the first pass's lines.
        m_nMark = m_log.Mark("event.log");
        EXPECT_EQ(nullptr, thread_setcpulimit(&m_cpu));
        EXPECT_FALSE(m_cpu.IsInitialized());
        EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, m_cpu.Wait());  // the callbacks no longer wait
        const auto lines = Events();
        EXPECT_TRUE(CLogCapture::Has(lines, "Invalid CPU Limit  : 0"));
        EXPECT_TRUE(CLogCapture::Has(lines, "CPUUsage Finalized"));
        EXPECT_EQ(bInitFirst, CLogCapture::Has(lines, "CPUUsage Initialized Already"));
        EXPECT_EQ(!bInitFirst, CLogCapture::Has(lines, "CPUUsage Initialized"));
        EXPECT_FALSE(CLogCapture::Has(lines, "CPUUsage Done"));
    }
}

// Limit 100 means no limit. Wait returning CPU_OK shows the monitor switched the sleeping limiter
// to run despite 1000 busy ticks per reading.
TEST_F(CpuMonitorTest, WithNoLimitTheMonitorLetsTheScanRunUntilItIsEnded) {
    ASSERT_EQ(CPU_OK, m_cpu.Init());
    ASSERT_EQ(CPU_OK, m_cpu.SetLimit(100));
    ASSERT_EQ(CPU_OK, m_cpu.SetThreadStatusToSleep());
    m_clock.nBusyTicks = 1000;  // no limit: the usage is never looked at
    ASSERT_EQ(0, m_cpu.StartMonitor());
    // Held until the monitor switches to run; a timeout would say it never did.
    EXPECT_EQ(CPU_OK, m_cpu.Wait());
    m_cpu.EndMonitor();
    EXPECT_FALSE(m_cpu.IsInitialized());
    const auto lines = Events();
    for (const char* szText : {"CPU Limit : 100", "Loop Sleep Time : 100", "CPUUsage No Limit", "CPUUsage Done",
                               "CPUUsage Finalized"}) {
        EXPECT_TRUE(CLogCapture::Has(lines, szText)) << szText;
    }
}

// At limit 95 the table gives wait 0 and loop 1. At 200 percent the monitor holds new waits after
// a few readings. Dropping to 50 percent lets the next pass release the waiter.
TEST_F(CpuMonitorTest, TheMonitorHoldsTheScanWhileTheUsageIsAboveTheLimit) {
    ASSERT_EQ(CPU_OK, m_cpu.Init());
    ASSERT_EQ(CPU_OK, m_cpu.SetLimit(95));  // 1 ms passes, no wait delay
    ASSERT_EQ(CPU_OK, m_cpu.SetThreadStatusToRun());
    m_clock.nBusyTicks = 20;  // 200 percent
    ASSERT_EQ(0, m_cpu.StartMonitor());
    ASSERT_TRUE(Eventually([&] { return m_clock.nReads.load() > 3; }));
    auto waited = std::async(std::launch::async, [this] { return m_cpu.Wait(); });
    ASSERT_TRUE(Eventually([&] { return m_cpu.WaitingCount() == 1; }));
    m_clock.nBusyTicks = 5;  // 50 percent: the next pass releases the wait
    EXPECT_EQ(CPU_OK, waited.get());
    m_cpu.EndMonitor();
    EXPECT_FALSE(m_cpu.IsInitialized());
}

// Stop releases the held waiter and the monitor finalises on its own; EndMonitor is still called
// after that and must cope with a monitor that has already finished.
TEST_F(CpuMonitorTest, AStopFromAnotherThreadReleasesTheScanAndEndsTheMonitor) {
    ASSERT_EQ(CPU_OK, m_cpu.Init());
    ASSERT_EQ(CPU_OK, m_cpu.SetLimit(95));
    ASSERT_EQ(CPU_OK, m_cpu.SetThreadStatusToSleep());
    m_clock.nBusyTicks = 20;
    ASSERT_EQ(0, m_cpu.StartMonitor());
    auto waited = std::async(std::launch::async, [this] { return m_cpu.Wait(); });
    ASSERT_TRUE(Eventually([&] { return m_cpu.WaitingCount() == 1; }));
    EXPECT_EQ(CPU_OK, m_cpu.Stop());
    EXPECT_EQ(CPU_OK, waited.get());
    // The monitor finalises on its own; later passes never put it back to sleep.
    EXPECT_TRUE(Eventually([&] { return !m_cpu.IsInitialized(); }));
    EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, m_cpu.Wait());
    m_cpu.EndMonitor();
    EXPECT_TRUE(CLogCapture::Has(Events(), "CPUUsage Done"));
}

}  // namespace
