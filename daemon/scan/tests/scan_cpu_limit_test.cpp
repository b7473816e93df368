// The scan job and its CPU limiter: the limit handed over at set-up, the
// monitor started at the start item and ended at the end item, the cure run
// unthrottled, and SIGTERM ending the monitor.

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "daemon/core/queue_pool.h"
#include "daemon/scan/cpu_usage.h"
#include "daemon/scan/scan.h"
#include "daemon/scan/tests/cpu_test_support.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CLogCapture;
using scan_test::CSteppingClock;
using scan_test::Eventually;

class CPathEngine final : public IScanEngine {
public:
    bool Start(IScanJob&) override { return true; }
    void Stop() override {}
    int CreateTraverse() override { return 0; }
    int DestroyTraverse() override { return 0; }
    int Run(const char* szPath) override {
        vecRuns.emplace_back(szPath != nullptr ? szPath : "");
        if (fnOnRun) fnOnRun();
        return 0;
    }
    int SetScanOption(int, int, int, int, const std::string&, const std::string&, bool) override { return 0; }

    std::vector<std::string> vecRuns;
    std::function<void()> fnOnRun;
};

class CQuietStore final : public IScanStore {
public:
    int SelectDmz(int, const DmzSink&) override { return 0; }
    int SelectDmzList(int, std::string& strList, int& nCount) override {
        strList.clear();
        nCount = 0;
        return 0;
    }
    int SelectDmzUse(int& nUse) override {
        nUse = 0;
        return 0;
    }
    int SelectScanOptionAdvAll(std::map<std::string, std::string>&) override { return 0; }
    int UpdateLastScanDate() override { return 0; }
    std::string RunningReserveName() override { return {}; }
    int ResetReserveStatus() override { return 0; }
    void Event(int nIndex, const std::vector<std::string>&) override { vecEvents.push_back(nIndex); }

    std::vector<int> vecEvents;
};

class ScanCpuLimitTest : public ::testing::Test {
protected:
    // A manual job with one path, set up as request 1 does it.
    void QueueJob(int nCpuUsage) {
        int nResume = 0;
        ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
        ASSERT_EQ(0, m_scan.ScanStart());
        SCAN_OPTION st{};
        st.no = 1;
        st.cpu_usage = nCpuUsage;
        ASSERT_EQ(0, m_scan.SetScanOption(st));
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_PATH, "/a"));
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_END));
    }
    std::vector<std::string> Events() { return m_log.Since("event.log", m_nMark); }
    uint32_t Limit() {
        uint32_t n = 0xFFFF;
        EXPECT_EQ(CPU_OK, m_cpu.GetLimit(n));
        return n;
    }

    CLogCapture m_log;  // outlives the limiter and so its monitor
    size_t m_nMark = m_log.Mark("event.log");
    CSteppingClock m_clock;
    CCpuUsage m_cpu{m_clock.Source()};
    CPathEngine m_engine;
    CQuietStore m_store;
    CQueuePool m_pool;
    CScan m_scan{m_engine, m_store, m_pool, &m_cpu};
};

TEST_F(ScanCpuLimitTest, SetUpHandsTheRowsLimitToTheLimiter) {
    struct Case {
        int nRow;
        const char* szLog;
        uint32_t nLimit;
    };
    // Refused limits leave the fresh limiter's 0.
    const Case cases[] = {
        {30, "Set CPU Limit : 30 ", 30},
        {100, "Set CPU Limit : 100 ", 100},
        {0, "Set CPU Limit : 0 Error ( 0x10000003 )", 0},
        {101, "Set CPU Limit : 101 Error ( 0x10000003 )", 0},
        {-5, "Set CPU Limit : -5 Error ( 0x10000003 )", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nRow);
        m_cpu.Finalize();
        m_nMark = m_log.Mark("event.log");
        QueueJob(c.nRow);
        EXPECT_TRUE(m_cpu.IsInitialized());
        EXPECT_EQ(c.nLimit, Limit());
        const auto lines = Events();
        EXPECT_TRUE(CLogCapture::Has(lines, "CPUUsage Initialized"));
        EXPECT_TRUE(CLogCapture::Has(lines, c.szLog));
        m_scan.AbandonSetUp();
        SCAN_QUEUE_ITEM item;
        while (m_scan.PopCommand(item)) {
        }
    }
}

TEST_F(ScanCpuLimitTest, TheStartItemStartsTheMonitorAndTheEndItemEndsItBeforeTheNextSetUp) {
    m_scan.StartRun();
    QueueJob(100);
    int nWait = -1;
    // Held by the start item's sleep until the monitor lets the scan run.
    m_engine.fnOnRun = [&] { nWait = m_cpu.Wait(); };
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_TRUE(CLogCapture::Has(Events(), "Thread started.(thread_setcpulimit)"));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_EQ(CPU_OK, nWait);
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    // The monitor has finalised the limiter and is gone by now.
    EXPECT_FALSE(m_cpu.IsInitialized());
    EXPECT_TRUE(CLogCapture::Has(Events(), "CPUUsage Finalized"));

    // So the next job's limit and stop flag are its own.
    QueueJob(40);
    EXPECT_EQ(40u, Limit());
    EXPECT_FALSE(m_cpu.IsStopped());
}

TEST_F(ScanCpuLimitTest, AnInvalidLimitLetsTheJobRunUnthrottledToItsEnd) {
    m_scan.StartRun();
    QueueJob(101);
    int nWait = -1;
    m_engine.fnOnRun = [&] { nWait = m_cpu.Wait(); };
    while (m_scan.RunOne()) {
    }
    // The wait ends with the finalised limiter, not with its 10 s timeout.
    EXPECT_EQ(CPU_ERR_NOT_INITIALIZED, nWait);
    EXPECT_EQ(std::vector<std::string>{"/a"}, m_engine.vecRuns);
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    EXPECT_EQ(std::vector<int>{26}, m_store.vecEvents);
    EXPECT_TRUE(CLogCapture::Has(Events(), "Invalid CPU Limit  : 0"));
}

TEST_F(ScanCpuLimitTest, ACureRunsWithoutMonitorAndUnthrottled) {
    m_scan.StartRun();
    ASSERT_EQ(0, m_scan.InitTraverse());
    SCAN_OPTION st{};
    st.cpu_usage = 10;
    ASSERT_EQ(0, m_scan.SetScanOption(st));
    ASSERT_EQ(CPU_OK, m_cpu.SetThreadStatusToSleep());  // as the last job may have left it
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_START));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_EQ(CURE_ING, m_scan.GetStatus());
    EXPECT_EQ(CPU_OK, m_cpu.Wait());  // held, it would end in a timeout
    EXPECT_FALSE(CLogCapture::Has(Events(), "Thread started.(thread_setcpulimit)"));
}

TEST_F(ScanCpuLimitTest, StopRunReleasesAHeldScanAndEndsTheMonitor) {
    m_clock.nBusyTicks = 20;  // 200 percent against a limit of 95
    m_scan.StartRun();
    QueueJob(95);
    ASSERT_TRUE(m_scan.RunOne());  // start item: sleep, monitor
    auto waited = std::async(std::launch::async, [this] { return m_cpu.Wait(); });
    ASSERT_TRUE(Eventually([&] { return m_cpu.WaitingCount() == 1; }));
    m_scan.StopRun();
    EXPECT_EQ(CPU_OK, waited.get());
    EXPECT_TRUE(Eventually([&] { return !m_cpu.IsInitialized(); }));
    // The thread's loop ends at once; the monitor is joined on the way out
    // although the end item stays queued.
    m_scan.Run(1);
    EXPECT_FALSE(m_scan.IsCommandEmpty());
    EXPECT_TRUE(CLogCapture::Has(Events(), "CPUUsage Done"));
}

TEST_F(ScanCpuLimitTest, AfterStopRunAStartItemStartsNoMonitor) {
    QueueJob(30);  // the run flag is clear, as after SIGTERM
    ASSERT_TRUE(m_scan.RunOne());
    const auto lines = Events();
    EXPECT_FALSE(CLogCapture::Has(lines, "Thread started.(thread_setcpulimit)"));
    EXPECT_TRUE(CLogCapture::Has(lines, "thread_setcpulimit thread creation Error ( " + std::to_string(ECANCELED) + " )"));
    EXPECT_EQ(CPU_OK, m_cpu.Wait());  // put back on run
}

}  // namespace
