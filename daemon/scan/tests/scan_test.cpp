/*
 * Exercises the scan job (CScan) against a fake engine and a fake store by feeding it the same
 * item queue the scan thread reads. SJobRig builds a job as request 1 does: Init, ScanStart and
 * SetScanOption, then a start item, one item per path and an end item. RunOne takes one item,
 * Drain takes items until none is left, and Reach walks a fresh job into a chosen state. The fakes
 * count calls and keep what they are given. The engine's fnOnRun hook lets a test act on the job
 * while a path is being scanned, so stops, pauses, detections and cures land mid-run.
 */
#include "daemon/scan/scan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/core/queue_pool.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using scan_test::CLogCapture;

// Records what the job asks of the engine; Run can act on the job (a
// detection, a stop) through a hook.
class CFakeScanEngine final : public IScanEngine {
public:
    bool Start(IScanJob&) override {
        ++nStarts;
        return bStartOk;
    }
    void Stop() override { ++nStops; }
    int CreateTraverse() override {
        ++nTraverses;
        return nCreateResult;
    }
    int DestroyTraverse() override {
        ++nDestroys;
        return 0;
    }
    // Records each path in call order, with a null path recorded as "<resume>" so the list stays
    // comparable; the hook then runs with the recorded string.
    int Run(const char* szPath) override {
        vecRuns.emplace_back(szPath != nullptr ? szPath : "<resume>");
        if (fnOnRun) fnOnRun(vecRuns.back());
        return 0;
    }
    // Keeps only the target, the include and exclude lists and the cloud flag of the last call,
    // which the exclusion and cloud tests read back; the other three values are dropped.
    int SetScanOption(int nTarget, int, int, int, const std::string& strInclude, const std::string& strExclude,
                      bool bCloud) override {
        nLastTarget = nTarget;
        strLastInclude = strInclude;
        strLastExclude = strExclude;
        bLastCloud = bCloud;
        return 0;
    }

    // With bStartOk false, Start fails, as the no-engine test needs; nCreateResult is handed back
    // by CreateTraverse so Init's error path can be checked.
    bool bStartOk = true;
    int nCreateResult = 0;
    int nStarts = 0, nStops = 0, nTraverses = 0, nDestroys = 0;
    std::vector<std::string> vecRuns;
    // Called from inside Run, so whatever it does to the job happens while a path is being
    // scanned.
    std::function<void(const std::string&)> fnOnRun;
    int nLastTarget = 0;
    std::string strLastInclude, strLastExclude;
    bool bLastCloud = false;
};

class CFakeScanStore final : public IScanStore {
public:
    int SelectDmz(int nType, const DmzSink& fnAdd) override {
        for (const auto& [type, value] : vecDmz) {
            if (type == nType) fnAdd(type, value.c_str());
        }
        return 0;
    }
    // Joins the values of the asked type with "|" and counts them; a nonzero nAllowedResult is
    // returned before any row is read, leaving an empty list and a zero count.
    int SelectDmzList(int nType, std::string& strList, int& nCount) override {
        strList.clear();
        nCount = 0;
        if (nAllowedResult != 0) return nAllowedResult;
        for (const auto& [type, value] : vecDmz) {
            if (type != nType) continue;
            if (!strList.empty()) strList += "|";
            strList += value;
            ++nCount;
        }
        return 0;
    }
    int SelectDmzUse(int& nUse) override {
        nUse = nDmzUse;
        return 0;
    }
    int SelectScanOptionAdvAll(std::map<std::string, std::string>& mapOut) override {
        mapOut = mapAdv;
        return nAdvResult;
    }
    int UpdateLastScanDate() override {
        ++nLastScanDates;
        return 0;
    }
    std::string RunningReserveName() override { return "nightly"; }
    int ResetReserveStatus() override {
        ++nReserveResets;
        return 0;
    }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override { vecEvents.emplace_back(nIndex, vecArgs); }
    // Stores rows at consecutive indexes from nFirst, replacing any already there; with
    // bRefuseResults it returns -1 and keeps nothing, which shows whether refused rows stay in
    // memory.
    int InsertScanResults(size_t nFirst, const std::vector<stScanResult>& vecRows) override {
        if (bRefuseResults) return -1;
        for (size_t i = 0; i < vecRows.size(); ++i) mapResults[nFirst + i] = vecRows[i];
        return 0;
    }
    int SelectScanResult(size_t nIndex, stScanResult& stOut) override {
        const auto it = mapResults.find(nIndex);
        if (it == mapResults.end()) return -1;
        stOut = it->second;
        return 0;
    }
    int UpdateScanResult(size_t nIndex, int nCode, int nStatus) override {
        const auto it = mapResults.find(nIndex);
        if (it == mapResults.end()) return -1;
        it->second.code = nCode;
        it->second.status = nStatus;
        return 0;
    }
    int DeleteScanResults() override {
        mapResults.clear();
        ++nResultDeletes;
        return 0;
    }

    std::map<size_t, stScanResult> mapResults;
    bool bRefuseResults = false;
    int nResultDeletes = 0;
    // Pairs of (type, value) read by both SelectDmz and SelectDmzList; nDmzUse starts at 1, so the
    // lists apply unless a test sets it to 0.
    std::vector<std::pair<int, std::string>> vecDmz;
    int nDmzUse = 1;
    int nAllowedResult = 0;
    std::map<std::string, std::string> mapAdv;
    int nAdvResult = 0;
    int nLastScanDates = 0;
    int nReserveResets = 0;
    std::vector<std::pair<int, std::vector<std::string>>> vecEvents;
};

// The include list "exe/com" is what the exclusion test expects the engine to receive unchanged.
SCAN_OPTION DefaultOption() {
    SCAN_OPTION st{};
    st.no = 1;
    st.target = 1;
    std::strcpy(st.extension, "exe/com");
    st.filesize = 1000;
    st.period = 60;
    return st;
}

// Code 1 with the given status; name and path are copied with strcpy, so they must fit the
// struct's arrays.
stScanResult Detection(const char* szName, const char* szPath, int nStatus = 2) {
    stScanResult st{};
    st.code = 1;
    st.status = nStatus;
    std::strcpy(st.name, szName);
    std::strcpy(st.path, szPath);
    return st;
}

// A job with its fakes, and the steps request 1 and the scan thread take.
struct SJobRig {
    // A manual job set up as request 1 does it, with the given paths queued.
    void QueueJob(const std::vector<std::string>& vecPaths) {
        // Each step is asserted; an ASSERT inside this void helper leaves only the helper, so the
        // calling test goes on with a partly built job.
        int nResume = 0;
        ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
        ASSERT_EQ(0, m_scan.ScanStart());
        ASSERT_EQ(0, m_scan.SetScanOption(DefaultOption()));
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_START));
        for (const auto& p : vecPaths) m_scan.PushCommand(MakeScanItem(ITEM_SCAN_PATH, p));
        m_scan.PushCommand(MakeScanItem(ITEM_SCAN_END));
    }
    // Takes items on the calling thread until RunOne reports that it took none, without any of the
    // scan thread's waiting.
    void Drain() {
        while (m_scan.RunOne()) {
        }
    }
    // Moves the job into a state as its own operations and the scan thread do.
    void Reach(int nState) {
        // Standby needs nothing and SCAN_START only the queued job; every other state first takes
        // the start item (SCAN_ING), then asks for pause, stop or server stop.
        if (nState == SCAN_STANDBY) return;
        QueueJob({});
        if (nState == SCAN_START) return;
        ASSERT_TRUE(m_scan.RunOne());  // the start item: scanning
        if (nState == SCAN_PAUSE) {
            ASSERT_EQ(0, m_scan.ScanPause());
        } else if (nState == SCAN_STOP) {
            ASSERT_EQ(0, m_scan.ScanStop());
        } else if (nState == SCAN_STOP_SERVER) {
            ASSERT_EQ(SCAN_STOP_SERVER, m_scan.ScanStopServer());
        }
    }
    // Counts rows waiting in the pool's virus-log queue; only the stop-or-pause test empties it.
    size_t VirusLogRows() { return m_pool.VirusLogQueue().Size(); }

    CFakeScanEngine m_engine;
    CFakeScanStore m_store;
    CQueuePool m_pool;
    CScan m_scan{m_engine, m_store, m_pool};
};

// Each test gets its own rig through this base, so fakes, pool and job start fresh.
class ScanTest : public ::testing::Test, public SJobRig {
protected:
    CLogCapture m_log;  // the daemon logger of this test, gone with it
};

TEST_F(ScanTest, StateOperationsMoveOnlyFromTheirStatesAndAnswerTheRefusingState) {
    struct Case {
        int nFrom;
        const char* szOp;
        int nResult;
        int nTo;
    };
    // Each case gives the state reached, the operation, its result and the state after. A refused
    // operation returns the current state, so start from SCAN_START yields SCAN_START; an accepted
    // one returns 0, except a server stop, which returns SCAN_STOP_SERVER when it succeeds.
    const Case cases[] = {
        {SCAN_STANDBY, "start", 0, SCAN_START},     {SCAN_START, "start", SCAN_START, SCAN_START},
        {SCAN_ING, "start", SCAN_ING, SCAN_ING},    {SCAN_STANDBY, "stop", SCAN_STANDBY, SCAN_STANDBY},
        {SCAN_START, "stop", SCAN_START, SCAN_START}, {SCAN_ING, "stop", 0, SCAN_STOP},
        {SCAN_PAUSE, "stop", 0, SCAN_STOP},         {SCAN_ING, "server", SCAN_STOP_SERVER, SCAN_STOP_SERVER},
        {SCAN_PAUSE, "server", SCAN_STOP_SERVER, SCAN_STOP_SERVER},
        {SCAN_STANDBY, "server", SCAN_STANDBY, SCAN_STANDBY},
        {SCAN_ING, "pause", 0, SCAN_PAUSE},         {SCAN_PAUSE, "pause", SCAN_PAUSE, SCAN_PAUSE},
        {SCAN_STANDBY, "pause", SCAN_STANDBY, SCAN_STANDBY}, {SCAN_PAUSE, "restart", 0, SCAN_ING},
        {SCAN_ING, "restart", SCAN_ING, SCAN_ING},  {SCAN_STOP, "restart", SCAN_STOP, SCAN_STOP},
        {SCAN_ING, "curestop", SCAN_ING, SCAN_ING},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.szOp) + " from " + std::to_string(c.nFrom));
        // A new rig per case, so no state from one case leaks into the next.
        SJobRig rig;
        rig.Reach(c.nFrom);
        CScan& scan = rig.m_scan;
        ASSERT_EQ(c.nFrom, scan.GetStatus());
        const std::string op = c.szOp;
        // No operation name sets -100, so a mistyped name fails the EXPECT instead of passing by
        // chance.
        int nResult = -100;
        if (op == "start") nResult = scan.ScanStart();
        if (op == "stop") nResult = scan.ScanStop();
        if (op == "server") nResult = scan.ScanStopServer();
        if (op == "pause") nResult = scan.ScanPause();
        if (op == "restart") nResult = scan.ScanReStart();
        if (op == "curestop") nResult = scan.CureStop();
        EXPECT_EQ(c.nResult, nResult);
        EXPECT_EQ(c.nTo, scan.GetStatus());
    }
}

TEST_F(ScanTest, AJobRunsEachPathAndEndsWithTheScanEndEvent) {
    // Each path counts two files, and "/b" also reports one infection and one detection.
    m_engine.fnOnRun = [this](const std::string& strPath) {
        m_scan.IncScanCount();
        m_scan.IncScanCount();
        if (strPath == "/b") {
            m_scan.IncInfected();
            stScanResult st = Detection("EICAR-Test-File", "/b/eicar.com");
            m_scan.ScanResultPush(st);
        }
    };
    QueueJob({"/a", "/b"});
    EXPECT_EQ(SCAN_START, m_scan.GetStatus());
    Drain();
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), m_engine.vecRuns);
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    ASSERT_EQ(1u, m_store.vecEvents.size());
    // One event, index 26; the "4" matches the four IncScanCount calls (two per path) and the "1"
    // the single IncInfected.
    EXPECT_EQ(26, m_store.vecEvents[0].first);
    EXPECT_EQ((std::vector<std::string>{"4", "1", "0"}), m_store.vecEvents[0].second);
    EXPECT_EQ(1, m_store.nLastScanDates);
    EXPECT_EQ(1, m_engine.nDestroys);
    // At the end progress reads 100, although while scanning it stays at or below 99 (see the
    // progress test).
    EXPECT_EQ(100, m_scan.GetProgress());
    EXPECT_EQ(1u, VirusLogRows());
    // The detections stay readable after the end, until the next set-up.
    EXPECT_EQ(1, m_scan.GetScanResultCount());
    // Init clears the results and the counters, so a new job starts from zero.
    int nResume = 0;
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
    EXPECT_EQ(0, m_scan.GetScanResultCount());
    EXPECT_EQ(0, m_scan.GetInfectedCount());
}

TEST_F(ScanTest, AStopSkipsTheRemainingPathsAndTheEndItemStillRuns) {
    // The stop is asked for while "/a" is scanned; "/b" and "/c" never reach the engine, while the
    // end item still closes the job, this time with event 20 rather than 26.
    m_engine.fnOnRun = [this](const std::string&) { EXPECT_EQ(0, m_scan.ScanStop()); };
    QueueJob({"/a", "/b", "/c"});
    Drain();
    EXPECT_EQ((std::vector<std::string>{"/a"}), m_engine.vecRuns);
    ASSERT_EQ(1u, m_store.vecEvents.size());
    EXPECT_EQ(20, m_store.vecEvents[0].first);
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    EXPECT_EQ(100, m_scan.GetProgress());
    EXPECT_EQ(1, m_store.nLastScanDates);
}

TEST_F(ScanTest, AServerStopEndsWithTheOrdinaryEndEvent) {
    // A server stop succeeds by returning SCAN_STOP_SERVER rather than 0, and ends with the same
    // event 26 as a finished job, not the 20 of a user stop.
    m_engine.fnOnRun = [this](const std::string&) { EXPECT_EQ(SCAN_STOP_SERVER, m_scan.ScanStopServer()); };
    QueueJob({"/a", "/b"});
    Drain();
    EXPECT_EQ(1u, m_engine.vecRuns.size());
    ASSERT_EQ(1u, m_store.vecEvents.size());
    EXPECT_EQ(26, m_store.vecEvents[0].first);
}

TEST_F(ScanTest, AReservedJobEndsWithTheScheduleNameAndResetsTheSchedules) {
    int nResume = 0;
    // A reserved job uses the ITEM_RESV_* items and ITEM_RESERVE_END; its single event is index 6,
    // its first argument is the store's RunningReserveName, and ResetReserveStatus is called once.
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_RESERVE, nResume));
    ASSERT_EQ(0, m_scan.ScanStart());
    m_scan.PushCommand(MakeScanItem(ITEM_RESV_SCAN_START));
    m_scan.PushCommand(MakeScanItem(ITEM_RESV_SCAN_PATH, "/r"));
    m_scan.PushCommand(MakeScanItem(ITEM_RESERVE_END));
    Drain();
    EXPECT_EQ((std::vector<std::string>{"/r"}), m_engine.vecRuns);
    ASSERT_EQ(1u, m_store.vecEvents.size());
    EXPECT_EQ(6, m_store.vecEvents[0].first);
    EXPECT_EQ("nightly", m_store.vecEvents[0].second.at(0));
    EXPECT_EQ(1, m_store.nReserveResets);
}

// Run's argument is its idle wait; the engine is started once on entry and stopped once on exit
// even though the job never reached its end item.
TEST_F(ScanTest, AfterTheRunFlagIsClearedTheThreadTakesNoFurtherItem) {
    m_scan.StartRun();
    // The flag is cleared while the first path is scanned (SIGTERM): that path
    // finishes, the next one and the end item stay queued, no end event.
    m_engine.fnOnRun = [this](const std::string&) { m_scan.StopRun(); };
    QueueJob({"/a", "/b"});
    m_scan.Run(1);
    EXPECT_EQ((std::vector<std::string>{"/a"}), m_engine.vecRuns);
    EXPECT_TRUE(m_store.vecEvents.empty());
    EXPECT_FALSE(m_scan.IsCommandEmpty());
    EXPECT_EQ(1, m_engine.nStarts);
    EXPECT_EQ(1, m_engine.nStops);
}

// The thread waits for an item, not a fixed time: with an idle wait of an
// hour, an item queued after it went idle is still taken at once, and a
// stop ends the wait.
TEST_F(ScanTest, AnItemQueuedWhileTheThreadIsIdleIsTakenAtOnce) {
    std::mutex mutex;
    std::condition_variable changed;
    int nRuns = 0;
    // The hook counts runs under the mutex and wakes waitRuns, which is how the main thread learns
    // the worker has scanned a path.
    m_engine.fnOnRun = [&](const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        ++nRuns;
        changed.notify_all();
    };
    auto waitRuns = [&](int n) {
        std::unique_lock<std::mutex> lock(mutex);
        // A minute: far less than the idle wait, far more than a busy machine needs.
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return nRuns >= n; });
    };
    m_scan.StartRun();
    QueueJob({"/a"});
    // The worker blocks in Run until StopRun; since the idle wait is an hour, a second run within
    // waitRuns' minute can only come from the queued item waking it.
    std::thread thread([this] { m_scan.Run(3600 * 1000); });
    ASSERT_TRUE(waitRuns(1));
    // The first job ends and the thread goes idle; the next one is queued then.
    while (m_scan.GetStatus() != SCAN_STANDBY) std::this_thread::yield();
    QueueJob({"/b"});
    EXPECT_TRUE(waitRuns(2)) << "the item queued while idle waited for the idle time";
    m_scan.StopRun();
    thread.join();  // returns at once: the stop ends the idle wait
    EXPECT_EQ((std::vector<std::string>{"/a", "/b"}), m_engine.vecRuns);
}

// With Start failing no item is taken: the path stays queued, the engine runs nothing, and the job
// stays at SCAN_START where QueueJob left it.
TEST_F(ScanTest, WithoutAnEngineNoItemIsEverTaken) {
    m_engine.bStartOk = false;
    m_scan.StartRun();
    QueueJob({"/a"});
    m_scan.Run(1);
    EXPECT_TRUE(m_engine.vecRuns.empty());
    EXPECT_FALSE(m_scan.IsCommandEmpty());
    EXPECT_EQ(SCAN_START, m_scan.GetStatus());
}

TEST_F(ScanTest, ProgressFollowsDirectoriesDoneOverTheTotal) {
    struct Case {
        int nDone, nTotal, nExpected;
    };
    // The cases expect the percentage truncated and held between 1 and 99 while scanning: 5 of 200
    // is 2.5, giving 2; 3 of 400 is 0.75, raised to 1; 9 of 10 gives 90; 12 of 10 is 120, held at
    // 99; a zero total gives 1.
    const Case cases[] = {{0, 0, 1}, {5, 200, 2}, {3, 400, 1}, {0, 10, 1}, {9, 10, 90}, {12, 10, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nDone) + "/" + std::to_string(c.nTotal));
        SJobRig rig;
        rig.QueueJob({});
        // Progress is read after the start item; SetDirCount sets the total and each
        // IncScanDirCount adds one directory done.
        ASSERT_TRUE(rig.m_scan.RunOne());  // scanning
        rig.m_scan.SetDirCount(c.nTotal);
        for (int i = 0; i < c.nDone; ++i) rig.m_scan.IncScanDirCount();
        EXPECT_EQ(c.nExpected, rig.m_scan.GetProgress());
    }
}

TEST_F(ScanTest, TheRecentPathQueueKeepsTheSixtyNewest) {
    // Sixty-one pushes into a queue that keeps sixty: "/p1" is dropped, and pops return oldest
    // first, "/p2" through "/p61".
    for (int i = 1; i <= 61; ++i) m_scan.PushScanDir("/p" + std::to_string(i));
    std::vector<std::string> vecOut;
    std::string s;
    while (m_scan.PopScanDir(s)) vecOut.push_back(s);
    ASSERT_EQ(60u, vecOut.size());
    EXPECT_EQ("/p2", vecOut.front());
    EXPECT_EQ("/p61", vecOut.back());
    EXPECT_TRUE(m_scan.IsScanDirEmpty());
    m_scan.PushScanDir("/x");
    // ClearScanDir empties the queue, so the pop after it fails.
    m_scan.ClearScanDir();
    EXPECT_FALSE(m_scan.PopScanDir(s));
}

// A result pushed in standby is kept but goes to no log; one pushed while scanning is also queued
// for the virus log and stamped with the job's kind.
TEST_F(ScanTest, DetectionsAreReadByIndexAndLoggedOnlyWhileScanning) {
    stScanResult st = Detection("A", "/a");
    m_scan.ScanResultPush(st);  // standby: kept, not logged
    EXPECT_EQ(0u, VirusLogRows());
    QueueJob({});
    ASSERT_TRUE(m_scan.RunOne());
    stScanResult st2 = Detection("B", "/b");
    m_scan.ScanResultPush(st2);
    EXPECT_EQ(1u, VirusLogRows());
    EXPECT_EQ(SCAN_KIND_MANUAL, st2.scan_type);

    // The 77 shows that a failed read leaves the output untouched.
    stScanResult out{};
    out.code = 77;
    EXPECT_FALSE(m_scan.GetScanResult(1, out));  // the count is 1 after Init
    EXPECT_EQ(77, out.code);
    // Index 0 holds B, not A: the Init inside QueueJob discarded A.
    ASSERT_TRUE(m_scan.GetScanResult(0, out));
    EXPECT_STREQ("B", out.name);
    EXPECT_STREQ("/b", out.path);
}

// However many detections a job makes, it keeps a bounded number in memory:
// the older ones are in the store, read and cured by their index as the rest.
TEST_F(ScanTest, ManyDetectionsAreKeptInTheStoreBeyondABound) {
    // Three times the in-memory bound plus 17 results, so the older ones must have gone to the
    // store; the check asks only that all but one bound's worth are there.
    const size_t nTotal = 3 * SCAN_RESULTS_IN_MEMORY + 17;
    for (size_t i = 0; i < nTotal; ++i) {
        stScanResult st = Detection(("N" + std::to_string(i)).c_str(), ("/p/" + std::to_string(i)).c_str());
        m_scan.ScanResultPush(st);
    }
    EXPECT_EQ(static_cast<int>(nTotal), m_scan.GetScanResultCount());
    EXPECT_GE(m_store.mapResults.size(), nTotal - SCAN_RESULTS_IN_MEMORY);
    // Indexes at both ends, at the bound itself and in the middle each read back their own name
    // and path, whether held in memory or in the store.
    for (size_t i : {size_t{0}, size_t{1}, SCAN_RESULTS_IN_MEMORY, nTotal / 2, nTotal - 1}) {
        stScanResult out{};
        ASSERT_TRUE(m_scan.GetScanResult(static_cast<unsigned>(i), out)) << i;
        EXPECT_EQ("N" + std::to_string(i), std::string(out.name)) << i;
        EXPECT_EQ("/p/" + std::to_string(i), std::string(out.path)) << i;
    }
    // A cure by index of one kept in the store.
    m_engine.fnOnRun = [this](const std::string&) { m_scan.SetCureSuccess(); };
    // CureStart from standby, then a cure of index 3: the engine runs on "/p/3" and the store's
    // row 3 is updated in place through UpdateScanResult.
    ASSERT_EQ(0, m_scan.CureStart());
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_START));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_INDEX, "3"));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_STOP));
    Drain();
    EXPECT_EQ((std::vector<std::string>{"/p/3"}), m_engine.vecRuns);
    ASSERT_EQ(1u, m_store.mapResults.count(3));
    EXPECT_EQ(3, m_store.mapResults[3].code);
    EXPECT_EQ(3, m_store.mapResults[3].status);
    // The next job starts with none, in memory or in the store.
    int nResume = 0;
    // Init also deletes the store's rows, counted by DeleteScanResults.
    ASSERT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
    EXPECT_EQ(0, m_scan.GetScanResultCount());
    EXPECT_TRUE(m_store.mapResults.empty());

    // A store that does not take them: all stay in memory, none is lost.
    m_store.bRefuseResults = true;
    for (size_t i = 0; i < SCAN_RESULTS_IN_MEMORY + 5; ++i) {
        stScanResult st = Detection("M", "/m");
        m_scan.ScanResultPush(st);
    }
    stScanResult out{};
    // Index bound+4 is the last of the bound+5 pushed; the first and last are both still readable
    // from memory.
    EXPECT_TRUE(m_scan.GetScanResult(static_cast<unsigned>(SCAN_RESULTS_IN_MEMORY + 4), out));
    EXPECT_TRUE(m_scan.GetScanResult(0, out));
}

// With one pending detection, IncRepaired then SetCureFail: the failure takes back the repair, so
// the count returns to 0, the newest result ends with code 5 and status 2, and each outcome adds a
// virus-log row.
TEST_F(ScanTest, CureOutcomesDuringAScanSettleTheNewestDetection) {
    QueueJob({});
    ASSERT_TRUE(m_scan.RunOne());
    stScanResult st = Detection("A", "/a", 1);
    m_scan.ScanResultPush(st);
    m_scan.IncRepaired();
    m_scan.SetCureFail();
    stScanResult out{};
    ASSERT_TRUE(m_scan.GetScanResult(0, out));
    EXPECT_EQ(5, out.code);
    EXPECT_EQ(2, out.status);
    EXPECT_EQ(0, m_scan.GetRepairedCount());
    EXPECT_EQ(2u, VirusLogRows());  // the detection, then its outcome
}

// A stop or a pause asked for while the engine reports a detection and its
// cure (the file already copied and removed) loses neither: the detection
// is listed and logged, and the cure's row carries its quarantine copy.
TEST_F(ScanTest, AStopOrPauseAskedForDuringACureKeepsItsRecords) {
    // One pass per kind of request on the same rig, so each pass empties the log queue first and
    // ends by draining the job back to standby.
    for (int nAsked : {SCAN_STOP, SCAN_PAUSE, SCAN_STOP_SERVER}) {
        SCOPED_TRACE(nAsked);
        QueueJob({"/t"});
        CRowQueue<stScanResult>::Item item;
        while (m_pool.VirusLogQueue().PopFront(item)) {
        }
        // The hook asks for the stop or pause first, then reports a detection and its successful
        // cure carrying quarantine number 41.
        m_engine.fnOnRun = [&](const std::string&) {
            if (nAsked == SCAN_STOP) { EXPECT_EQ(0, m_scan.ScanStop()); }
            if (nAsked == SCAN_PAUSE) { EXPECT_EQ(0, m_scan.ScanPause()); }
            if (nAsked == SCAN_STOP_SERVER) { EXPECT_EQ(SCAN_STOP_SERVER, m_scan.ScanStopServer()); }
            stScanResult st = Detection("A", "/t/a", 1);
            m_scan.ScanResultPush(st);
            m_scan.SetPendingQuarantineNo(41);
            m_scan.IncRepaired();
            m_scan.SetCureSuccess();
        };
        ASSERT_TRUE(m_scan.RunOne());  // the start
        ASSERT_TRUE(m_scan.RunOne());  // the path
        // Cleared so that the later Drain runs no hook left over from this pass.
        m_engine.fnOnRun = nullptr;
        stScanResult out{};
        ASSERT_TRUE(m_scan.GetScanResult(0, out));
        // The cure settles the detection to code 3; the detection's row carries no quarantine
        // number and only the cure's row carries 41.
        EXPECT_EQ(3, out.code);
        std::vector<stScanResult> rows;
        while (m_pool.VirusLogQueue().PopFront(item)) rows.push_back(item.rec);
        ASSERT_EQ(2u, rows.size());  // the detection, then its cure
        EXPECT_EQ(0, rows[0].quarantine_no);
        EXPECT_EQ(3, rows[1].code);
        EXPECT_EQ(41, rows[1].quarantine_no);
        // A pause leaves the job paused, so it is stopped here to let Drain end it at standby like
        // the other two.
        if (nAsked == SCAN_PAUSE) { ASSERT_EQ(0, m_scan.ScanStop()); }
        Drain();
        EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    }
}

TEST_F(ScanTest, ExclusionsFollowTheDmzSwitch) {
    // As the checks below show, type 1 rows feed the folder check, type 3 the file check, type 2
    // the exclude list sent to the engine and type 4 the allowed malware names.
    m_store.vecDmz = {{1, "/home"}, {3, "x.exe"}, {2, "tmp"}, {2, "bak"}, {4, "EICAR-Test-File"}, {4, "Other"}};
    QueueJob({});
    EXPECT_TRUE(m_scan.IsSameDMZDir("/home"));
    EXPECT_TRUE(m_scan.IsSameDMZDir("/home/a"));
    // A folder matches itself and what lies under it, but not a longer name sharing its prefix,
    // nor a shorter one.
    EXPECT_FALSE(m_scan.IsSameDMZDir("/homer"));
    EXPECT_FALSE(m_scan.IsSameDMZDir("/hom"));
    // A file entry is compared with the file name of the path, so "x.exe" matches "/a/b/x.exe".
    EXPECT_TRUE(m_scan.IsSameDMZFile("/a/b/x.exe"));
    EXPECT_FALSE(m_scan.IsSameDMZFile("/a/b/y.exe"));
    // Malware names match regardless of case, but only as a whole name.
    EXPECT_TRUE(m_scan.IsAllowedMalware("eicar-test-file"));
    EXPECT_FALSE(m_scan.IsAllowedMalware("EICAR"));
    // Type 2 values reach the engine joined by "/", like the include list "exe/com".
    EXPECT_EQ("tmp/bak", m_engine.strLastExclude);
    EXPECT_EQ("exe/com", m_engine.strLastInclude);

    // A second set-up replaces the lists rather than adding to them.
    m_store.vecDmz = {{1, "/"}, {3, "b/x.exe"}};
    // "/" now excludes every folder; "b/x.exe" is no bare file name so matches nothing; with no
    // type 2 or type 4 rows both lists are empty.
    m_scan.SetScanOption(DefaultOption());
    EXPECT_TRUE(m_scan.IsSameDMZDir("/anything"));
    EXPECT_FALSE(m_scan.IsSameDMZFile("/a/b/x.exe"));
    EXPECT_FALSE(m_scan.IsAllowedMalware("EICAR-Test-File"));
    EXPECT_EQ("", m_engine.strLastExclude);

    // Folders stored in other spellings (rows of an older version) and walk
    // paths in other spellings still meet; one that names no folder for sure
    // excludes nothing.
    m_store.vecDmz = {{1, "/data/"}, {1, "//srv//x/./"}, {1, "rel"}, {1, "/a/../b"}};
    m_scan.SetScanOption(DefaultOption());
    // Trailing, doubled and "." parts are folded on both sides, so "//data//f" lies under "/data/"
    // and "/srv/./x/" equals "//srv//x/./".
    for (const char* szIn : {"/data", "/data/f", "/srv/x", "/srv/x/y", "//data//f", "/srv/./x/"})
        EXPECT_TRUE(m_scan.IsSameDMZDir(szIn)) << szIn;
    // "rel" is not absolute and "/a/../b" holds "..", so neither excludes anything; "/srv" is the
    // parent of "/srv/x" and "/database" only shares a prefix.
    for (const char* szOut : {"/database", "/srv", "/rel", "rel", "/b", "/a/../b"})
        EXPECT_FALSE(m_scan.IsSameDMZDir(szOut)) << szOut;

    // With the switch at 0 no list applies, and the engine's exclude list is EXCLUDE_EXTS_NONE
    // instead of the stored type 2 rows.
    m_store.nDmzUse = 0;
    m_store.vecDmz = {{1, "/"}, {3, "x.exe"}, {2, "tmp"}, {4, "A"}};
    m_scan.SetScanOption(DefaultOption());
    EXPECT_FALSE(m_scan.IsSameDMZDir("/anything"));
    EXPECT_FALSE(m_scan.IsSameDMZFile("/x.exe"));
    EXPECT_FALSE(m_scan.IsAllowedMalware("A"));
    EXPECT_EQ(EXCLUDE_EXTS_NONE, m_engine.strLastExclude);
}

TEST_F(ScanTest, CloudLookupsFollowTheAdvancedOption) {
    struct Case {
        int nResult;
        std::map<std::string, std::string> map;
        bool bCloud;
    };
    // A failed read of the advanced options (-1) turns cloud lookups on; after a successful read
    // only the exact value "1" does, so a missing key, "0" or "1 " leaves them off.
    const Case cases[] = {
        {-1, {}, true},
        {0, {}, false},
        {0, {{"cloud_scan_use", "1"}}, true},
        {0, {{"cloud_scan_use", "0"}}, false},
        {0, {{"cloud_scan_use", "1 "}}, false},
    };
    // Each case sets the store and then calls SetScanOption again, so the engine's last flag
    // reflects that case alone.
    for (const Case& c : cases) {
        m_store.nAdvResult = c.nResult;
        m_store.mapAdv = c.map;
        m_scan.SetScanOption(DefaultOption());
        EXPECT_EQ(c.bCloud, m_engine.bLastCloud);
    }
}

// Two detections, then a cure run: index 1 (B) is cured, index 2 lies past the end and "x" is no
// number, so only "/b" reaches the engine.
TEST_F(ScanTest, ACureRunCuresListedIndexesAndSkipsOthers) {
    stScanResult a = Detection("A", "/a", 2);
    stScanResult b = Detection("B", "/b", 2);
    QueueJob({});
    ASSERT_TRUE(m_scan.RunOne());
    m_scan.ScanResultPush(a);
    m_scan.ScanResultPush(b);
    Drain();
    m_store.vecEvents.clear();
    m_engine.vecRuns.clear();

    m_engine.fnOnRun = [this](const std::string&) { m_scan.SetCureSuccess(); };
    // InitTraverse readies the engine for the cure without Init, which would clear the two
    // results.
    ASSERT_EQ(0, m_scan.InitTraverse());
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_START));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_INDEX, "1"));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_INDEX, "2"));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_INDEX, "x"));
    m_scan.PushCommand(MakeScanItem(ITEM_CURE_STOP));
    ASSERT_TRUE(m_scan.RunOne());
    EXPECT_EQ(CURE_ING, m_scan.GetStatus());
    Drain();
    EXPECT_EQ((std::vector<std::string>{"/b"}), m_engine.vecRuns);
    stScanResult out{};
    ASSERT_TRUE(m_scan.GetScanResult(1, out));
    // The cured row gets code 3 and status 3 while the other keeps code 1; the run returns to
    // standby with one event, index 27.
    EXPECT_EQ(3, out.status);
    EXPECT_EQ(3, out.code);
    ASSERT_TRUE(m_scan.GetScanResult(0, out));
    EXPECT_EQ(1, out.code);
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    ASSERT_EQ(1u, m_store.vecEvents.size());
    EXPECT_EQ(27, m_store.vecEvents[0].first);
}

// A resume with nothing to resume from: Init sets nResume to 0 and creates one new traverse; a
// nonzero result from CreateTraverse, here 0x20101, comes back from Init unchanged.
TEST_F(ScanTest, InitWithResumeFallsBackToAFreshTraverse) {
    int nResume = 1;
    EXPECT_EQ(0, m_scan.Init(SCAN_KIND_MANUAL, nResume));
    EXPECT_EQ(0, nResume);
    EXPECT_EQ(1, m_engine.nTraverses);
    m_engine.nCreateResult = 0x20101;
    EXPECT_EQ(0x20101, m_scan.Init(SCAN_KIND_MANUAL, nResume));
}

TEST(ScanItem, ItemsCarryTheirTextWithLengthAndTerminator) {
    const SCAN_QUEUE_ITEM item = MakeScanItem(ITEM_SCAN_PATH, "/tmp/a");
    // "/tmp/a" has six characters; the other six bytes are the type at index 0, the length
    // starting at index 1, and the trailing terminator.
    ASSERT_EQ(6u + 6u, item.size());
    EXPECT_EQ(ITEM_SCAN_PATH, static_cast<unsigned char>(item[0]));
    EXPECT_EQ('\0', item.back());
    std::string s;
    ASSERT_TRUE(ScanItemText(item, s));
    EXPECT_EQ("/tmp/a", s);
    // An item without text is its type byte alone.
    EXPECT_EQ(1u, MakeScanItem(ITEM_SCAN_END).size());

    struct Case {
        SCAN_QUEUE_ITEM item;
        bool bOk;
    };
    // A copy whose length byte claims 40, more than the item holds.
    SCAN_QUEUE_ITEM lying = item;
    lying[1] = 40;  // longer than the item
    // Text is refused for a type-only item, a copy cut to four bytes and the lying length; an
    // empty text, framed with its length and terminator, is accepted.
    const Case cases[] = {{MakeScanItem(ITEM_SCAN_END), false}, {item.substr(0, 4), false}, {lying, false},
                          {MakeScanItem(ITEM_SCAN_PATH, ""), true}};
    for (const Case& c : cases) EXPECT_EQ(c.bOk, ScanItemText(c.item, s));
}

}  // namespace
