// What waits for q8mdd while it cannot be reached: rows sent later in their
// order and never twice, a row q8mdd refuses dropped, a send that finds q8mdd
// gone again stopping there, files handed out once, and both lists bounded.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filemon/report_backlog.h"

namespace {

using namespace fbmon;

SBacklogRow Row(int n, int nStatus = 3) {
    return SBacklogRow{"EICAR-Test-File", "/tmp/f" + std::to_string(n), nStatus};
}

TEST(ReportBacklog, RowsGoOutInOrderUntilQ8mddIsGoneAgain) {
    CReportBacklog backlog(10, 10);
    for (int n : {1, 2, 3, 4, 5}) backlog.KeepRow(Row(n));
    backlog.KeepRow(Row(2));  // opened again during the outage: kept once
    backlog.KeepRow(Row(2, 4));  // another status is another row
    ASSERT_EQ(6u, backlog.RowCount());

    std::vector<std::string> seen;
    // f3 is refused (dropped), f5 finds q8mdd gone: it and what follows wait.
    const auto Send = [&](const SBacklogRow& r) {
        seen.push_back(r.strPath + ":" + std::to_string(r.nStatus));
        if (r.strPath == "/tmp/f3") return EBacklogSend::REFUSED;
        if (r.strPath == "/tmp/f5") return EBacklogSend::UNREACHABLE;
        return EBacklogSend::SENT;
    };
    EXPECT_EQ(3u, backlog.SendRows(Send));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f1:3", "/tmp/f2:3", "/tmp/f3:3", "/tmp/f4:3", "/tmp/f5:3"}), seen);
    EXPECT_EQ(2u, backlog.RowCount());

    seen.clear();
    EXPECT_EQ(2u, backlog.SendRows([&](const SBacklogRow& r) {
        seen.push_back(r.strPath + ":" + std::to_string(r.nStatus));
        return EBacklogSend::SENT;
    }));
    EXPECT_EQ((std::vector<std::string>{"/tmp/f5:3", "/tmp/f2:4"}), seen);
    EXPECT_EQ(0u, backlog.RowCount());
    EXPECT_EQ(0u, backlog.SendRows([](const SBacklogRow&) { return EBacklogSend::SENT; }));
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
    std::vector<std::string> seen;
    (void)backlog.SendRows([&](const SBacklogRow& r) {
        seen.push_back(r.strPath);
        return EBacklogSend::SENT;
    });
    EXPECT_EQ((std::vector<std::string>{"/tmp/f3", "/tmp/f4", "/tmp/f5"}), seen);
    EXPECT_EQ((std::vector<std::string>{"/tmp/b", "/tmp/c"}), backlog.TakeFiles());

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
    EXPECT_EQ(2u, full.RowCount());
}

}  // namespace
