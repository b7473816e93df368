// What waits for q8mdd while it cannot be reached: rows sent later in their
// order and never twice, statistics rows among them, a row q8mdd refuses
// dropped, a send that finds q8mdd gone again stopping there, files handed out
// once, both lists bounded, and the row of a file kept for a rescan standing
// for its detection only until that rescan's own row takes its place.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filemon/report_backlog.h"

namespace {

using namespace fbmon;

SBacklogRow Row(int n, int nStatus = 3) {
    return SBacklogRow::VirusLog("EICAR-Test-File", "/tmp/f" + std::to_string(n), nStatus);
}

std::string Text(const SBacklogRow& r) {
    return r.eKind == EBacklogKind::STATISTICS ? "stats " + r.strTime : r.strPath + ":" + std::to_string(r.nStatus);
}

// Sends everything that may go now and returns what went, in order.
std::vector<std::string> SendAll(CReportBacklog& backlog) {
    std::vector<std::string> seen;
    (void)backlog.SendRows([&](const SBacklogRow& r) {
        seen.push_back(Text(r));
        return EBacklogSend::SENT;
    });
    return seen;
}

TEST(ReportBacklog, RowsGoOutInOrderUntilQ8mddIsGoneAgain) {
    CReportBacklog backlog(10, 10);
    for (int n : {1, 2, 3}) backlog.KeepRow(Row(n));
    backlog.KeepRow(SBacklogRow::Statistics("2026-01-02 03:04:05"));
    backlog.KeepRow(SBacklogRow::Statistics("2026-01-02 03:04:05"));  // two cures in one second: two rows
    for (int n : {4, 5}) backlog.KeepRow(Row(n));
    backlog.KeepRow(Row(2));     // opened again during the outage: kept once
    backlog.KeepRow(Row(2, 4));  // another status is another row
    ASSERT_EQ(8u, backlog.RowCount());

    std::vector<std::string> seen;
    // f3 is refused (dropped), f5 finds q8mdd gone: it and what follows wait.
    bool bUnreachable = false;
    EXPECT_EQ(5u, backlog.SendRows(
                      [&](const SBacklogRow& r) {
                          seen.push_back(Text(r));
                          if (r.strPath == "/tmp/f3") return EBacklogSend::REFUSED;
                          if (r.strPath == "/tmp/f5") return EBacklogSend::UNREACHABLE;
                          return EBacklogSend::SENT;
                      },
                      &bUnreachable));
    EXPECT_TRUE(bUnreachable);
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "/tmp/f2:3", "/tmp/f3:3", "stats 2026-01-02 03:04:05",
                                        "stats 2026-01-02 03:04:05", "/tmp/f4:3", "/tmp/f5:3"}),
              seen);
    EXPECT_EQ(2u, backlog.RowCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f5:3", "/tmp/f2:4"}), SendAll(backlog));
    EXPECT_EQ(0u, backlog.RowCount());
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
        {"nothing waits, q8mdd refuses: dropped", false, EBacklogSend::REFUSED, -1, true, 0},
        {"an older row waits: kept behind it", true, EBacklogSend::SENT, 0, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        CReportBacklog backlog(10, 10);
        if (c.bOlderRow) backlog.KeepRow(Row(1));
        bool bCalled = false;
        EXPECT_EQ(c.nResult, backlog.Report(SBacklogRow::Statistics("2026-01-02 03:04:05"), [&](const SBacklogRow&) {
            bCalled = true;
            return c.eSend;
        }));
        EXPECT_EQ(c.bSendCalled, bCalled);
        EXPECT_EQ(c.nKept, backlog.RowCount());
    }
}

// Five files detected while q8mdd is down and kept for want of a quarantine
// copy, as the scan workers report them; then q8mdd is back.
TEST(ReportBacklog, EachKeptFileIsRecordedOnceWithItsRescansOutcome) {
    CReportBacklog backlog(100, 100);
    for (int n = 1; n <= 5; ++n) {
        backlog.KeepForRescan("/tmp/f" + std::to_string(n));
        backlog.KeepRow(Row(n, 2));  // not cleaned: no copy could be asked for
        backlog.KeepRow(Row(n, 2));  // opened again, the same again
    }
    EXPECT_EQ(5u, backlog.WaitingCount());
    EXPECT_TRUE(SendAll(backlog).empty()) << "the rows wait for the rescans";

    std::vector<std::string> direct;
    const auto Direct = [&](const SBacklogRow& r) {
        direct.push_back(Text(r));
        return EBacklogSend::SENT;
    };
    EXPECT_EQ(5u, backlog.TakeFiles().size());
    // f1 to f3 are cured now, f4 cannot be quarantined again (q8mdd refused
    // the copy), f5 is gone by the time it is scanned and reports nothing.
    for (int n : {1, 2, 3}) {
        EXPECT_EQ(0, backlog.Report(Row(n, 3), Direct));
        EXPECT_EQ(0, backlog.Report(SBacklogRow::Statistics("t" + std::to_string(n)), Direct));
    }
    EXPECT_EQ(0, backlog.Report(Row(4, 2), Direct));
    EXPECT_TRUE(direct.empty()) << "each in the place of its detection's row, or behind it";
    backlog.ReleaseRescanned([](const std::string& strPath) { return strPath == "/tmp/f5"; });
    EXPECT_EQ(1u, backlog.WaitingCount()) << "f5 is still queued for its rescan";
    backlog.ReleaseRescanned([](const std::string&) { return false; });
    EXPECT_EQ(0u, backlog.WaitingCount());

    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "/tmp/f2:3", "/tmp/f3:3", "/tmp/f4:2", "/tmp/f5:2", "stats t1",
                                        "stats t2", "stats t3"}),
              SendAll(backlog));
    EXPECT_EQ(0u, backlog.Report(Row(6, 3), Direct));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f6:3"}), direct) << "nothing waits any more";
}

TEST(ReportBacklog, ARescanThatFindsQ8mddGoneAgainWaitsForTheNextOne) {
    CReportBacklog backlog(10, 10);
    backlog.KeepForRescan("/tmp/f1");
    backlog.KeepRow(Row(1, 2));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    // The rescan: the copy cannot be asked for again.
    backlog.KeepForRescan("/tmp/f1");
    backlog.KeepRow(Row(1, 2));
    backlog.ReleaseRescanned([](const std::string&) { return false; });
    EXPECT_EQ(1u, backlog.RowCount());
    EXPECT_EQ(1u, backlog.WaitingCount());
    EXPECT_TRUE(SendAll(backlog).empty());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    (void)backlog.Report(Row(1, 3), [](const SBacklogRow&) { return EBacklogSend::SENT; });
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), SendAll(backlog));
}

// The quarantine copy found q8mdd gone, but q8mdd answers again by the time
// the detection's row is reported: the file is still kept for its rescan, so
// its row waits for that rescan's outcome rather than go out now as well.
TEST(ReportBacklog, TheRowOfAFileKeptForItsRescanWaitsThoughQ8mddAnswers) {
    CReportBacklog backlog(10, 10);
    backlog.KeepForRescan("/tmp/f1");
    std::vector<std::string> direct;
    const auto Direct = [&](const SBacklogRow& r) {
        direct.push_back(Text(r));
        return EBacklogSend::SENT;
    };
    EXPECT_EQ(0, backlog.Report(Row(1, 2), Direct));
    EXPECT_EQ(0, backlog.Report(Row(2, 3), Direct));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2:3"}), direct) << "only the file not kept goes at once";
    EXPECT_EQ(1u, backlog.WaitingCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1"}), backlog.TakeFiles());
    EXPECT_EQ(0, backlog.Report(Row(1, 3), Direct));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3"}), SendAll(backlog));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f2:3"}), direct);
}

TEST(ReportBacklog, FilesAreHandedOutOnce) {
    CReportBacklog backlog(10, 10);
    for (const char* sz : {"/tmp/a", "/tmp/b", "/tmp/a"}) backlog.KeepForRescan(sz);
    EXPECT_EQ((std::vector<std::string>{"/tmp/a", "/tmp/b"}), backlog.TakeFiles());
    EXPECT_TRUE(backlog.TakeFiles().empty());
}

TEST(ReportBacklog, BoundedTheOldestGiveWay) {
    CReportBacklog backlog(3, 2);
    for (int n = 1; n <= 5; ++n) backlog.KeepRow(Row(n));
    for (const char* sz : {"/tmp/a", "/tmp/b", "/tmp/c"}) backlog.KeepForRescan(sz);
    EXPECT_EQ(3u, backlog.RowCount());
    EXPECT_EQ(3u, backlog.DroppedCount());
    EXPECT_EQ((std::vector<std::string>{"/tmp/f3:3", "/tmp/f4:3", "/tmp/f5:3"}), SendAll(backlog));
    EXPECT_EQ((std::vector<std::string>{"/tmp/b", "/tmp/c"}), backlog.TakeFiles());

    // A file that gives way is not scanned again: its row goes out as kept.
    CReportBacklog files(10, 1);
    files.KeepForRescan("/tmp/f1");
    files.KeepRow(Row(1, 2));
    files.KeepForRescan("/tmp/f2");
    files.KeepRow(Row(2, 2));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:2"}), SendAll(files));
    EXPECT_EQ(1u, files.WaitingCount());

    // A row that finds q8mdd gone while newer rows filled the backlog is the
    // oldest one then: it gives way rather than grow the backlog.
    CReportBacklog full(2, 2);
    full.KeepRow(Row(1));
    full.KeepRow(Row(2));
    (void)full.SendRows([&](const SBacklogRow&) {
        full.KeepRow(Row(3));
        full.KeepRow(Row(4));
        return EBacklogSend::UNREACHABLE;
    });
    EXPECT_EQ((std::vector<std::string>{"/tmp/f3:3", "/tmp/f4:3"}), SendAll(full));
}

}  // namespace
