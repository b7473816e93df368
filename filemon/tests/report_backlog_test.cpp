// What waits for q8mdd while it cannot be reached: rows sent later in their
// order and never twice, a cure's statistics row with its detection's row, a
// row q8mdd refuses dropped, a send that finds q8mdd gone again stopping
// there, a row q8mdd took without answering sent again only when no answer
// will come, files handed out once and scanned again until a scan is told of,
// the row of a file kept for a rescan standing for its detection only until
// that rescan's own row takes its place; a burst of ten thousand detections
// kept whole, and past the memory bound, statistics rows giving way before
// detections', each one logged by its path.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/tests/temp_dir.h"
#include "filemon/logger.h"
#include "filemon/report_backlog.h"

namespace {

using namespace fbmon;

SBacklogRow Row(int n, int nStatus = 3) {
    return SBacklogRow::VirusLog("EICAR-Test-File", "/tmp/f" + std::to_string(n), nStatus);
}

SBacklogRow Stats(int n, const std::string& strTime = "2026-01-02 03:04:05") {
    return SBacklogRow::Statistics(strTime, "/tmp/f" + std::to_string(n));
}

std::string Text(const SBacklogRow& r) {
    return r.eKind == EBacklogKind::STATISTICS ? "stats " + r.strPath : r.strPath + ":" + std::to_string(r.nStatus);
}

// q8mdd as the tests script it; every row handed over is recorded.
class CPeer final : public IBacklogPeer {
public:
    std::function<SBacklogSent(const SBacklogRow&)> fnSend = [](const SBacklogRow&) {
        return SBacklogSent{EBacklogSend::SENT, 0};
    };
    std::function<EBacklogSend(uint64_t)> fnLate = [](uint64_t) { return EBacklogSend::UNREACHABLE; };
    std::vector<std::string> sent;
    std::vector<uint64_t> asked;

    SBacklogSent Send(const SBacklogRow& r) override {
        sent.push_back(Text(r));
        return fnSend(r);
    }
    EBacklogSend LateReply(uint64_t nRequest) override {
        asked.push_back(nRequest);
        return fnLate(nRequest);
    }
};

CPeer Answering(EBacklogSend e) {
    CPeer peer;
    peer.fnSend = [e](const SBacklogRow&) { return SBacklogSent{e, 0}; };
    return peer;
}

// Sends everything that may go now and returns what went, in order.
std::vector<std::string> SendAll(CReportBacklog& backlog) {
    CPeer peer;
    (void)backlog.SendRows(peer);
    return peer.sent;
}

TEST(ReportBacklog, RowsGoOutInOrderUntilQ8mddIsGoneAgain) {
    CReportBacklog backlog;
    for (int n : {1, 2, 3}) backlog.KeepRow(Row(n));
    backlog.KeepRow(Stats(9));
    backlog.KeepRow(Stats(9));  // two cures in one second: two rows
    for (int n : {4, 5}) backlog.KeepRow(Row(n));
    backlog.KeepRow(Row(2));     // opened again during the outage: kept once
    backlog.KeepRow(Row(2, 4));  // another status is another row
    ASSERT_EQ(8u, backlog.RowCount());

    // f3 is refused (dropped), f5 finds q8mdd gone: it and what follows wait.
    CPeer peer;
    peer.fnSend = [](const SBacklogRow& r) {
        if (r.strPath == "/tmp/f3") return SBacklogSent{EBacklogSend::REFUSED, 0};
        if (r.strPath == "/tmp/f5") return SBacklogSent{EBacklogSend::UNREACHABLE, 0};
        return SBacklogSent{EBacklogSend::SENT, 0};
    };
    bool bUnreachable = false;
    EXPECT_EQ(5u, backlog.SendRows(peer, &bUnreachable));
    EXPECT_TRUE(bUnreachable);
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "/tmp/f2:3", "/tmp/f3:3", "stats /tmp/f9", "stats /tmp/f9",
                                        "/tmp/f4:3", "/tmp/f5:3"}),
              peer.sent);
    EXPECT_EQ(2u, backlog.RowCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f5:3", "/tmp/f2:4"}), SendAll(backlog));
    EXPECT_EQ(0u, backlog.RowCount());
    EXPECT_EQ(0u, backlog.ByteCount());
    EXPECT_TRUE(SendAll(backlog).empty());
}

TEST(ReportBacklog, ANewRowGoesBehindTheRowsThatWait) {
    struct Case {
        const char* szName;
        bool bOlderRow;
        EBacklogSend eSend;
        int nResult;
        bool bSendCalled;
        size_t nKept;
    };
    const Case cases[] = {
        {"nothing waits: sent at once", false, EBacklogSend::SENT, 0, true, 0},
        {"nothing waits, q8mdd unreachable: kept", false, EBacklogSend::UNREACHABLE, 0, true, 1},
        {"nothing waits, q8mdd took it without answering: kept for its answer", false, EBacklogSend::UNANSWERED, 0,
         true, 1},
        {"nothing waits, q8mdd refuses: dropped", false, EBacklogSend::REFUSED, -1, true, 0},
        {"an older row waits: kept behind it", true, EBacklogSend::SENT, 0, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CReportBacklog backlog;
        if (c.bOlderRow) backlog.KeepRow(Row(1));
        CPeer peer = Answering(c.eSend);
        EXPECT_EQ(c.nResult, backlog.Report(Stats(2), peer));
        EXPECT_EQ(c.bSendCalled, !peer.sent.empty());
        EXPECT_EQ(c.nKept, backlog.RowCount());
    }
}

// A cure made during the outage: its statistics row waits with its row and
// goes right after it, whatever waited between the two reports.
TEST(ReportBacklog, ACuresStatisticsRowGoesWithItsDetection) {
    CReportBacklog backlog;
    CPeer down = Answering(EBacklogSend::UNREACHABLE);
    EXPECT_EQ(0, backlog.Report(Row(1), down));
    EXPECT_EQ(0, backlog.Report(Row(2), down));  // another worker's cure in between
    EXPECT_EQ(0, backlog.Report(Stats(1, "t1"), down));
    EXPECT_EQ(0, backlog.Report(Stats(2, "t2"), down));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), down.sent) << "the rest went behind it";
    EXPECT_EQ(4u, backlog.RowCount());

    // q8mdd goes again after the first row: its statistics row is next.
    CPeer once;
    int nCalls = 0;
    once.fnSend = [&](const SBacklogRow&) {
        return SBacklogSent{++nCalls == 1 ? EBacklogSend::SENT : EBacklogSend::UNREACHABLE, 0};
    };
    EXPECT_EQ(1u, backlog.SendRows(once));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "stats /tmp/f1"}), once.sent);
    EXPECT_EQ((std::vector<std::string>{"stats /tmp/f1", "/tmp/f2:3", "stats /tmp/f2"}), SendAll(backlog));
}

// Five files detected while q8mdd is down and kept for want of a quarantine
// copy, as the scan workers report them; then q8mdd is back.
TEST(ReportBacklog, EachKeptFileIsRecordedOnceWithItsRescansOutcome) {
    CReportBacklog backlog;
    CPeer down = Answering(EBacklogSend::UNREACHABLE);
    for (int n = 1; n <= 5; ++n) {
        backlog.KeepForRescan("/tmp/f" + std::to_string(n));
        EXPECT_EQ(0, backlog.Report(Row(n, 2), down));  // not cleaned: no copy could be asked for
        EXPECT_EQ(0, backlog.Report(Row(n, 2), down));  // opened again, the same again
    }
    EXPECT_TRUE(down.sent.empty());
    EXPECT_EQ(5u, backlog.WaitingCount());
    EXPECT_TRUE(SendAll(backlog).empty()) << "the rows wait for the rescans";

    CPeer up;
    EXPECT_EQ(5u, backlog.TakeFiles().size());
    // f1 to f3 are cured now, f4 cannot be quarantined again (q8mdd refused
    // the copy), f5 is gone by the time it is scanned and reports nothing.
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(0, backlog.Report(Row(n, 3), up));
        EXPECT_EQ(0, backlog.Report(Stats(n), up));
        backlog.Scanned("/tmp/f" + std::to_string(n));
    }
    EXPECT_EQ(0, backlog.Report(Row(4, 2), up));
    backlog.Scanned("/tmp/f4");
    EXPECT_TRUE(up.sent.empty()) << "each in the place of its detection's row, or behind it";
    EXPECT_EQ(1u, backlog.WaitingCount()) << "f5 is still being scanned";
    backlog.Scanned("/tmp/f9");  // a scan of a file nothing waits for changes nothing
    backlog.Scanned("/tmp/f5");
    EXPECT_EQ(0u, backlog.WaitingCount());

    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "stats /tmp/f1", "/tmp/f2:3", "stats /tmp/f2", "/tmp/f3:3",
                                        "stats /tmp/f3", "/tmp/f4:2", "/tmp/f5:2"}),
              SendAll(backlog));
    EXPECT_EQ(0, backlog.Report(Row(6, 3), up));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f6:3"}), up.sent) << "nothing waits any more";
    EXPECT_EQ(0u, backlog.ByteCount());
}

TEST(ReportBacklog, ARescanThatFindsQ8mddGoneAgainWaitsForTheNextOne) {
    CReportBacklog backlog;
    backlog.KeepForRescan("/tmp/f1");
    backlog.KeepRow(Row(1, 2));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    // The rescan: the copy cannot be asked for again.
    backlog.KeepForRescan("/tmp/f1");
    backlog.KeepRow(Row(1, 2));
    backlog.Scanned("/tmp/f1");
    EXPECT_EQ(1u, backlog.RowCount());
    EXPECT_EQ(1u, backlog.WaitingCount());
    EXPECT_TRUE(SendAll(backlog).empty());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    CPeer up;
    (void)backlog.Report(Row(1, 3), up);
    backlog.Scanned("/tmp/f1");
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), SendAll(backlog));
}

// Rescans handed to the workers that left the queue unscanned (real-time
// scanning stopped, the queue cleared) are not given up: kept again, taken
// again, and their rows wait on.
TEST(ReportBacklog, RescansLeftUnscannedAreKeptAgain) {
    CReportBacklog backlog;
    for (int n : {1, 2, 3}) {
        backlog.KeepForRescan("/tmp/f" + std::to_string(n));
        backlog.KeepRow(Row(n, 2));
    }
    ASSERT_EQ(3u, backlog.TakeFiles().size());
    backlog.Scanned("/tmp/f1");  // scanned, reported nothing
    // f2 still waits in the queue; f3 left it unscanned.
    backlog.ReturnUnscanned([](const std::string& strPath) { return strPath == "/tmp/f2"; });
    EXPECT_EQ(1u, backlog.FileCount());
    EXPECT_EQ(2u, backlog.WaitingCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:2"}), SendAll(backlog));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f3"}), backlog.TakeFiles());
    backlog.Scanned("/tmp/f2");
    backlog.Scanned("/tmp/f3");
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2:2", "/tmp/f3:2"}), SendAll(backlog));
}

// The quarantine copy found q8mdd gone, but q8mdd answers again by the time
// the detection's row is reported: the file is still kept for its rescan, so
// its row waits for that rescan's outcome rather than go out now as well.
TEST(ReportBacklog, TheRowOfAFileKeptForItsRescanWaitsThoughQ8mddAnswers) {
    CReportBacklog backlog;
    backlog.KeepForRescan("/tmp/f1");
    CPeer up;
    EXPECT_EQ(0, backlog.Report(Row(1, 2), up));
    EXPECT_EQ(0, backlog.Report(Row(2, 3), up));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2:3"}), up.sent) << "only the file not kept goes at once";
    EXPECT_EQ(1u, backlog.WaitingCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    EXPECT_EQ(0, backlog.Report(Row(1, 3), up));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), SendAll(backlog));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2:3"}), up.sent);
}

TEST(ReportBacklog, FilesAreHandedOutOnce) {
    CReportBacklog backlog;
    for (const char* sz : {"/tmp/a", "/tmp/b", "/tmp/a"}) backlog.KeepForRescan(sz);
    EXPECT_EQ((std::vector<std::string>{"/tmp/a", "/tmp/b"}), backlog.TakeFiles());
    EXPECT_TRUE(backlog.TakeFiles().empty());
}

// q8mdd took the whole row and did not answer in time: it may still carry it
// out, so the row is not sent again until its late answer says what became of
// it, and nothing behind it overtakes it.
TEST(ReportBacklog, ARowQ8mddDidNotAnswerIsSentAgainOnlyWhenNoAnswerWillCome) {
    struct Case {
        const char* szName;
        EBacklogSend eLate;
        std::vector<std::string> after;  // what goes at the next send, in order
        size_t nLeft;
    };
    const Case cases[] = {
        {"answered late: not sent again, its statistics row next", EBacklogSend::SENT,
         {"stats /tmp/f1", "/tmp/f2:3"}, 0},
        {"refused late: dropped", EBacklogSend::REFUSED, {"stats /tmp/f1", "/tmp/f2:3"}, 0},
        {"no answer will come: sent again", EBacklogSend::UNREACHABLE,
         {"/tmp/f1:3", "stats /tmp/f1", "/tmp/f2:3"}, 0},
        {"the answer may still come: all wait", EBacklogSend::UNANSWERED, {}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CReportBacklog backlog;
        backlog.KeepRow(Row(1));
        backlog.KeepRow(Stats(1));
        CPeer slow;
        slow.fnSend = [](const SBacklogRow&) { return SBacklogSent{EBacklogSend::UNANSWERED, 42}; };
        bool bUnreachable = false;
        EXPECT_EQ(0u, backlog.SendRows(slow, &bUnreachable));
        EXPECT_TRUE(bUnreachable);
        EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), slow.sent);
        // A new row goes behind the one whose answer is awaited.
        CPeer up;
        EXPECT_EQ(0, backlog.Report(Row(2), up));
        EXPECT_TRUE(up.sent.empty());

        CPeer later;
        later.fnLate = [&](uint64_t) { return c.eLate; };
        (void)backlog.SendRows(later);
        EXPECT_EQ((std::vector<uint64_t>{42}), later.asked);
        EXPECT_EQ(c.after, later.sent);
        EXPECT_EQ(c.nLeft, backlog.RowCount());
    }
}

// A burst well past the thousand rows of a count bound, with paths of a usual
// length: every detection, its statistics row and every kept file wait whole,
// and go out in their order.
TEST(ReportBacklog, ABurstOfTenThousandDetectionsIsKeptWhole) {
    constexpr int kFiles = 10000;
    const auto Path = [](int n) { return "/home/user65534/Downloads/burst-" + std::to_string(n) + "/eicar.com"; };
    CReportBacklog backlog;
    for (int n = 0; n < kFiles; ++n) {
        backlog.KeepForRescan(Path(n));
        backlog.KeepRow(SBacklogRow::VirusLog("EICAR-Test-File", Path(n), 2));
    }
    EXPECT_EQ(0u, backlog.DroppedCount());
    EXPECT_LE(backlog.ByteCount(), BACKLOG_BYTES_MAX);
    const std::vector<std::string> files = backlog.TakeFiles();
    ASSERT_EQ(static_cast<size_t>(kFiles), files.size());
    for (int n = 0; n < kFiles; ++n) {
        ASSERT_EQ(Path(n), files[n]);
        backlog.KeepRow(SBacklogRow::VirusLog("EICAR-Test-File", Path(n), 3));
        backlog.KeepRow(SBacklogRow::Statistics("2026-01-02 03:04:05", Path(n)));
        backlog.Scanned(Path(n));
    }
    EXPECT_EQ(0u, backlog.DroppedCount());
    const std::vector<std::string> sent = SendAll(backlog);
    ASSERT_EQ(static_cast<size_t>(2 * kFiles), sent.size());
    for (int n = 0; n < kFiles; ++n) {
        ASSERT_EQ(Path(n) + ":3", sent[2 * n]);
        ASSERT_EQ("stats " + Path(n), sent[2 * n + 1]);
    }
}

// The monitor's own log and the backlog's, read back.
class BacklogLog : public ::testing::Test {
protected:
    void SetUp() override {
        CLogger::GetInstance()->SetLog(m_tmp.path(), "self", 5, 10);
        CLogger::GetBacklogLogger()->SetLog(m_tmp.path(), FB_LOG_BACKLOG_NAME, 5, 10);
    }
    // The lines of what gave way, from the backlog's log.
    std::vector<std::string> Lines(const std::string& strHas) const {
        return LinesOf(std::string(FB_LOG_BACKLOG_NAME) + ".log", strHas);
    }
    std::vector<std::string> LinesOf(const std::string& strFile, const std::string& strHas) const {
        std::vector<std::string> out;
        std::string err;
        EXPECT_TRUE(log_decode_records(
            q8test::ReadFile(m_tmp / strFile),
            [&](std::string_view r) {
                if (r.find(strHas) == std::string_view::npos) return;
                r.remove_prefix(r.find("[CReportBacklog]"));
                if (!r.empty() && r.back() == '\n') r.remove_suffix(1);
                out.emplace_back(r);
            },
            err))
            << err;
        return out;
    }
    q8test::TempDir m_tmp;
};

// Past the bound: statistics rows give way first, oldest first; then the
// oldest detection's row or kept file. Each is named in the log, with the
// count so far; what stays keeps its order.
TEST_F(BacklogLog, PastTheBoundWhatGivesWayIsLoggedByPath) {
    const size_t nEntry = BACKLOG_ENTRY_OVERHEAD + std::string("EICAR-Test-File").size() + 2 * 7;  // "/tmp/fN"
    const size_t nStats = std::string("2026-01-02 03:04:05").size() + 7;
    // Room for four detections with their statistics rows.
    CReportBacklog backlog(4 * (nEntry + nStats));
    for (int n = 1; n <= 4; ++n) {
        backlog.KeepRow(Row(n));
        backlog.KeepRow(Stats(n));
    }
    ASSERT_EQ(0u, backlog.DroppedCount());
    backlog.KeepRow(Row(5));  // every statistics row gives way for it, then the oldest row
    EXPECT_EQ(5u, backlog.DroppedCount());
    backlog.KeepRow(Row(6));  // no statistics row left: the oldest row
    EXPECT_EQ(6u, backlog.DroppedCount());
    EXPECT_LE(backlog.ByteCount(), 4 * (nEntry + nStats));
    EXPECT_EQ((std::vector<std::string>{
                  "[CReportBacklog] backlog full, gave way (1 given way) : statistics | /tmp/f1 | 2026-01-02 03:04:05",
                  "[CReportBacklog] backlog full, gave way (2 given way) : statistics | /tmp/f2 | 2026-01-02 03:04:05",
                  "[CReportBacklog] backlog full, gave way (3 given way) : statistics | /tmp/f3 | 2026-01-02 03:04:05",
                  "[CReportBacklog] backlog full, gave way (4 given way) : statistics | /tmp/f4 | 2026-01-02 03:04:05",
                  "[CReportBacklog] backlog full, gave way (5 given way) : /tmp/f1 | EICAR-Test-File | 3",
                  "[CReportBacklog] backlog full, gave way (6 given way) : /tmp/f2 | EICAR-Test-File | 3",
              }),
              Lines("backlog full"));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f3:3", "/tmp/f4:3", "/tmp/f5:3", "/tmp/f6:3"}), SendAll(backlog));
}

// A kept file that gives way is named as not scanned again, and its row goes
// out as it was kept rather than wait for a rescan that will not come.
TEST_F(BacklogLog, AKeptFileThatGivesWayIsNamedAndItsRowGoesAsKept) {
    const size_t nFile = BACKLOG_ENTRY_OVERHEAD + 2 * 7;
    const size_t nEntry = BACKLOG_ENTRY_OVERHEAD + std::string("EICAR-Test-File").size() + 2 * 7;
    CReportBacklog backlog(2 * (nFile + nEntry));
    for (int n = 1; n <= 3; ++n) {
        backlog.KeepForRescan("/tmp/f" + std::to_string(n));
        backlog.KeepRow(Row(n, 2));
    }
    EXPECT_EQ((std::vector<std::string>{
                  "[CReportBacklog] backlog full, not scanned again (1 given way) : /tmp/f1",
                  "[CReportBacklog] backlog full, gave way (2 given way) : /tmp/f1 | EICAR-Test-File | 2",
              }),
              Lines("backlog full"));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2", "/tmp/f3"}), backlog.TakeFiles());
    EXPECT_EQ(2u, backlog.WaitingCount());

    // Room for one kept file and its row: the older one's file gives way, its
    // row goes out as kept.
    CReportBacklog small(nFile + nEntry + nFile - 1);
    small.KeepForRescan("/tmp/f1");
    small.KeepRow(Row(1, 2));
    small.KeepForRescan("/tmp/f2");
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2"}), small.TakeFiles());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:2"}), SendAll(small));
}

// What gives way is named by its whole path, however long (up to PATH_MAX),
// escaped, in the backlog's own log; the monitor's busier log, rotated many
// times over meanwhile, neither holds those lines nor takes them along.
TEST_F(BacklogLog, WhatGivesWayIsNamedWholeWhereOtherLinesCannotRotateItAway) {
    const std::string strDeep = "/tmp/" + std::string(3000, 'd') + "/" + std::string(200, 'e') + "/";
    const std::string strLongest = strDeep + std::string(4095 - strDeep.size(), 'f');
    const std::string strOdd = strDeep + "new\nline\x1b[31m" + std::string(600, 'g');
    const std::string strOddShown = strDeep + "new\\nline\\x1b[31m" + std::string(600, 'g');
    const std::string strLast = strDeep + "h";
    ASSERT_EQ(4095u, strLongest.size());
    // Room for one kept file of the longest path and its row: each newer
    // detection pushes out the one before.
    CReportBacklog backlog(2 * BACKLOG_ENTRY_OVERHEAD + std::string("EICAR-Test-File").size() + 4 * 4095);
    CLogger::GetInstance()->SetLog(m_tmp.path(), "self", 5, 1);
    CLogger::GetBacklogLogger()->SetLog(m_tmp.path(), FB_LOG_BACKLOG_NAME, 5, 1);
    for (const std::string& strPath : {strLongest, strOdd, strLast}) {
        backlog.KeepForRescan(strPath);
        backlog.KeepRow(SBacklogRow::VirusLog("EICAR-Test-File", strPath, 2));
        // Some 2 MiB of other lines: the monitor's 1 MiB log rotates twice.
        for (int n = 0; n < 1600; ++n) FB_LOG(5, "[CTest] %s", std::string(1000, 'x').c_str());
    }
    EXPECT_EQ(4u, backlog.DroppedCount());
    EXPECT_EQ((std::vector<std::string>{
                  "[CReportBacklog] backlog full, not scanned again (1 given way) : " + strLongest,
                  "[CReportBacklog] backlog full, gave way (2 given way) : " + strLongest + " | EICAR-Test-File | 2",
                  "[CReportBacklog] backlog full, not scanned again (3 given way) : " + strOddShown,
                  "[CReportBacklog] backlog full, gave way (4 given way) : " + strOddShown + " | EICAR-Test-File | 2",
              }),
              Lines("backlog full"));
    EXPECT_TRUE(std::filesystem::exists(m_tmp / "self.log.2"));
    EXPECT_EQ(std::vector<std::string>{}, LinesOf("self.log", "backlog full"));
    EXPECT_EQ(std::vector<std::string>{}, LinesOf("self.log.2", "backlog full"));
    EXPECT_EQ((std::vector<std::string>{strLast}), backlog.TakeFiles());
}

// Workers report while the control thread sends and q8mdd comes and goes:
// every row reaches q8mdd exactly once, and each worker's rows in the order
// it reported them.
TEST(ReportBacklog, ConcurrentReportsAndSendsDeliverEachRowOnceInOrder) {
    constexpr int kWorkers = 4;
    constexpr int kRows = 2000;
    CReportBacklog backlog;
    std::mutex lock;
    std::vector<std::string> delivered;
    std::atomic<int> nCalls{0};
    CPeer peer;  // shared: its calls are serialised below
    std::mutex peerLock;
    peer.fnSend = [&](const SBacklogRow& r) {
        // q8mdd is away for three calls in every ten.
        if (nCalls.fetch_add(1) % 10 >= 7) return SBacklogSent{EBacklogSend::UNREACHABLE, 0};
        std::lock_guard<std::mutex> g(lock);
        delivered.push_back(r.eKind == EBacklogKind::STATISTICS ? "s" + r.strPath : r.strPath);
        return SBacklogSent{EBacklogSend::SENT, 0};
    };
    class CLocked final : public IBacklogPeer {
    public:
        CLocked(IBacklogPeer& inner, std::mutex& m) : m_inner(inner), m_lock(m) {}
        SBacklogSent Send(const SBacklogRow& r) override {
            std::lock_guard<std::mutex> g(m_lock);
            return m_inner.Send(r);
        }
        EBacklogSend LateReply(uint64_t n) override {
            std::lock_guard<std::mutex> g(m_lock);
            return m_inner.LateReply(n);
        }

    private:
        IBacklogPeer& m_inner;
        std::mutex& m_lock;
    } locked(peer, peerLock);

    std::atomic<int> nDone{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int n = 0; n < kRows; ++n) {
                const std::string strPath = "/w" + std::to_string(w) + "/" + std::to_string(n);
                (void)backlog.Report(SBacklogRow::VirusLog("EICAR-Test-File", strPath, 3), locked);
                (void)backlog.Report(SBacklogRow::Statistics("2026-01-02 03:04:05", strPath), locked);
            }
            ++nDone;
        });
    }
    while (nDone.load() < kWorkers) (void)backlog.SendRows(locked);
    for (std::thread& t : workers) t.join();
    // Each pass sends until q8mdd is away again; every tenth call finds it back.
    for (int n = 0; n < 100000 && backlog.RowCount() != 0; ++n) (void)backlog.SendRows(locked);
    ASSERT_EQ(0u, backlog.RowCount());

    ASSERT_EQ(static_cast<size_t>(2 * kWorkers * kRows), delivered.size());
    std::map<int, int> next;  // worker -> its next row
    for (int w = 0; w < kWorkers; ++w) next[w] = 0;
    std::map<int, bool> stats;  // worker -> its next one is a statistics row
    for (const std::string& d : delivered) {
        const bool bStats = d[0] == 's';
        const std::string strPath = bStats ? d.substr(1) : d;
        const int w = std::stoi(strPath.substr(2, strPath.find('/', 1) - 2));
        const int n = std::stoi(strPath.substr(strPath.find('/', 1) + 1));
        ASSERT_EQ(next[w], n) << d;
        ASSERT_EQ(stats[w], bStats) << d;
        if (bStats) ++next[w];
        stats[w] = !bStats;
    }
}

}  // namespace
