/*
 * Tests CQueuePool and the CDBAccess batch writers against a real SQLite database provided by
 * DbTest. Rows pushed onto a CRowQueue are written up to BATCH_ROWS per call, in one transaction.
 * A row that fails is put back until it runs out of tries, and a failed commit puts the whole
 * batch back. A commit hook counts transactions, and RawDb reads results through its own
 * connection. The last tests cover the producer-side waits, which need a writer thread to make
 * room.
 */
#include "daemon/core/queue_pool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <thread>

#include "daemon/core/charset.h"
#include "daemon/core/db_access.h"
#include "daemon/core/tests/db_test_util.h"

namespace {

using q8test::DbTest;
using q8test::RawDb;

// snprintf cuts a longer name or path to its field and always terminates it.
stScanResult Detection(const std::string& name, const std::string& path, int code = 3, int scanType = 1) {
    stScanResult st {};
    std::snprintf(st.name, sizeof(st.name), "%s", name.c_str());
    std::snprintf(st.path, sizeof(st.path), "%s", path.c_str());
    st.code = code;
    st.scan_type = scanType;
    std::snprintf(st.time, sizeof(st.time), "2026-01-02 03:04:05");
    return st;
}

// Returning 0 lets each commit go ahead while m_nCommits counts it.
int CountCommits(void* p) {
    ++*static_cast<int*>(p);
    return 0;
}

class QueuePoolTest : public DbTest {
protected:
    void SetUp() override {
        // The hook goes on the connection ConnectDB returns, and the batch tests count commits
        // made through it.
        PatchMeridel();
        m_db = Db().ConnectDB();
        sqlite3_commit_hook(m_db, CountCommits, &m_nCommits);
    }

    sqlite3* m_db = nullptr;
    int m_nCommits = 0;
};

TEST_F(QueuePoolTest, BatchesOfAThousandEachInOneTransaction) {
    CRowQueue<stScanResult> queue;
    for (int i = 0; i < 2500; ++i) queue.Push(Detection("V" + std::to_string(i), "/p/" + std::to_string(i)));
    RawDb raw(m_path);
    const char* const expectedRows[] = {"1000", "2000", "2500"};
    for (const char* szRows : expectedRows) {
        const int nBefore = m_nCommits;
        // 2500 rows take three calls of 1000, 1000 and 500 rows, each in exactly one commit, so
        // the table count reads 1000, 2000, then 2500.
        ASSERT_EQ(0, Db().insert_VIRUS_LOG(queue, CQueuePool::BATCH_ROWS));
        EXPECT_EQ(1, m_nCommits - nBefore);
        EXPECT_EQ(szRows, raw.One("SELECT COUNT(*) FROM virus_log"));
    }
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(0, Db().insert_VIRUS_LOG(queue, CQueuePool::BATCH_ROWS));  // nothing to do
    // Rows are written in queue order: the lowest no holds V0 and the highest V2499.
    EXPECT_EQ("V0|3|/p/0|1|2026-01-02 03:04:05", raw.One("SELECT virus_name, status, file_name, scan_type, time "
                                                         "FROM virus_log ORDER BY no LIMIT 1"));
    EXPECT_EQ("V2499", raw.One("SELECT virus_name FROM virus_log ORDER BY no DESC LIMIT 1"));
}

TEST_F(QueuePoolTest, FailingRowIsRequeuedWhileTheOthersCommit) {
    RawDb raw(m_path);
    // The trigger aborts only the "BAD" insert, so one row fails inside an otherwise good batch.
    raw.Exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON virus_log WHEN NEW.virus_name = 'BAD' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CRowQueue<stScanResult> queue;
    for (const char* szName : {"A", "B", "BAD", "C", "D"}) queue.Push(Detection(szName, "/x"));
    ASSERT_EQ(0, Db().insert_VIRUS_LOG(queue, CQueuePool::BATCH_ROWS));
    // The row right after the failing one is written too.
    EXPECT_EQ("A,B,C,D", raw.One("SELECT group_concat(virus_name) FROM (SELECT virus_name FROM virus_log ORDER BY no)"));
    // Only the failing row is put back, and once the trigger is dropped it is written last.
    ASSERT_EQ(1u, queue.Size());
    raw.Exec("DROP TRIGGER refuse_bad;");
    ASSERT_EQ(0, Db().insert_VIRUS_LOG(queue, CQueuePool::BATCH_ROWS));
    EXPECT_EQ("BAD", raw.One("SELECT virus_name FROM virus_log ORDER BY no DESC LIMIT 1"));
    EXPECT_TRUE(queue.Empty());
}

TEST_F(QueuePoolTest, RowThatAlwaysFailsIsDroppedAfterItsTries) {
    RawDb raw(m_path);
    raw.Exec("CREATE TRIGGER refuse_all BEFORE INSERT ON statistics BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    CRowQueue<std::string> queue;
    queue.Push("2026-01-01 00:00:00");
    // The first MAX_ROW_TRIES-1 calls each return 0 and keep the row queued, and the call that
    // reaches the limit drops it. With a limit of 3, the loop runs twice and the third call
    // empties the queue.
    for (int i = 1; i < CDBAccess::MAX_ROW_TRIES; ++i) {
        ASSERT_EQ(0, Db().insert_STATISTICS(queue, CQueuePool::BATCH_ROWS));
        ASSERT_EQ(1u, queue.Size()) << "try " << i;
    }
    ASSERT_EQ(0, Db().insert_STATISTICS(queue, CQueuePool::BATCH_ROWS));
    EXPECT_TRUE(queue.Empty());
}

// A non-zero return from a commit hook makes SQLite roll the transaction back.
int RefuseCommit(void*) { return 1; }

TEST_F(QueuePoolTest, FailedCommitPutsTheWholeBatchBack) {
    CRowQueue<std::string> queue;
    queue.Push("2026-01-01 00:00:01");
    queue.Push("2026-01-01 00:00:02");
    sqlite3_commit_hook(m_db, RefuseCommit, nullptr);
    // The rolled-back batch returns -1 with both rows requeued, and with the hook removed they are
    // written in their original order.
    EXPECT_EQ(-1, Db().insert_STATISTICS(queue, CQueuePool::BATCH_ROWS));
    EXPECT_EQ(2u, queue.Size());
    EXPECT_NE(0, sqlite3_get_autocommit(m_db));  // nothing left open
    sqlite3_commit_hook(m_db, nullptr, nullptr);
    ASSERT_EQ(0, Db().insert_STATISTICS(queue, CQueuePool::BATCH_ROWS));
    RawDb raw(m_path);
    EXPECT_EQ("2026-01-01 00:00:01,2026-01-01 00:00:02", raw.One("SELECT group_concat(time) FROM statistics"));
}

TEST_F(QueuePoolTest, QuarantineRowsKeepEveryFieldAndLargeSizes) {
    st_QUARANTINE st {};
    std::strcpy(st.time, "2026-01-01 00:00:00");
    std::strcpy(st.file_time, "2025-12-31 00:00:00");
    std::strcpy(st.file_name, "a.bin");
    std::strcpy(st.file_path, "/home/u");
    // 5000000000 does not fit in 32 bits, so the size must survive as a 64-bit value.
    st.file_size = 5000000000;
    std::strcpy(st.userid, "u");
    std::strcpy(st.groupid, "g");
    std::strcpy(st.virus_name, "EICAR-Test-File");
    st.status = 1;
    st.target = 2;
    std::strcpy(st.backup_file, "q0001");
    std::strcpy(st.permission, "rw-r-----");
    std::memset(st.encode, 'E', sizeof(st.encode));  // a full field without terminator
    CRowQueue<st_QUARANTINE> queue;
    queue.Push(st);
    ASSERT_EQ(0, Db().insert_QUARANTINE(queue, CQueuePool::BATCH_ROWS));
    RawDb raw(m_path);
    // encode must read back as exactly sizeof(encode) characters, so the writer bounds the
    // unterminated field by its size.
    EXPECT_EQ("2026-01-01 00:00:00|2025-12-31 00:00:00|a.bin|/home/u|5000000000|u|g|EICAR-Test-File|1|2|q0001|"
              "rw-r-----|" + std::string(sizeof(st.encode), 'E'),
              raw.One("SELECT time, file_time, file_name, file_path, file_size, userid, groupid, virus_name, status, "
                      "target, backup_file, permission, encode FROM quarantine"));
}

TEST_F(QueuePoolTest, PathsAreStoredAsUtf8) {
    // The test's own converter: the process-wide one belongs to whichever
    // test of this binary made it first.
    struct Case {
        unsigned country;
        const char* raw;
        const char* utf8;
    };
    const Case cases[] = {
        {82, "/tmp/\xb0\xa1.txt", "/tmp/\xea\xb0\x80.txt"},         // EUC-KR for U+AC00
        {86, "/tmp/\xb0\xa1.txt", "/tmp/\xe5\x95\x8a.txt"},         // GBK for U+554A
        {82, "/tmp/\xea\xb0\x80.txt", "/tmp/\xea\xb0\x80.txt"},   // already UTF-8
    };
    for (const Case& c : cases) {
        // Each case builds its own converter. Input that is already valid UTF-8 must come out
        // unchanged.
        const CCharsetConverter conv(c.country);
        Db().SetCharsetConverter(&conv);
        CRowQueue<stScanResult> queue;
        queue.Push(Detection("V", c.raw));
        ASSERT_EQ(0, Db().insert_VIRUS_LOG(queue, CQueuePool::BATCH_ROWS));
        // The converter is detached before conv is destroyed at the end of the iteration, so Db()
        // never keeps a pointer to it.
        Db().SetCharsetConverter(nullptr);
        RawDb raw(m_path);
        EXPECT_EQ(c.utf8, raw.One("SELECT file_name FROM virus_log ORDER BY no DESC LIMIT 1")) << c.country;
    }
}

TEST_F(QueuePoolTest, NoDatabaseLeavesTheQueue) {
    // The folder does not exist, so no database opens. The call returns -1 and keeps the row.
    CDBAccess db(m_tmp / "nofolder/q8md.db");
    CRowQueue<std::string> queue;
    queue.Push("t");
    EXPECT_EQ(-1, db.insert_STATISTICS(queue, CQueuePool::BATCH_ROWS));
    EXPECT_EQ(1u, queue.Size());
}

TEST_F(QueuePoolTest, PassWritesAllThreeQueuesAndPushStampsTheTime) {
    CQueuePool pool;
    stScanResult st = Detection("V", "/f");
    std::strcpy(st.time, "1999-01-01 00:00:00");
    // PushVirusLog replaces the row's time with the current time, so the 1999 value must not reach
    // the table. PushStatistics stores its argument as given.
    pool.PushVirusLog(st);
    pool.PushStatistics("2026-02-03 04:05:06");
    st_QUARANTINE q {};
    std::strcpy(q.file_name, "n");
    pool.PushQuarantine(q);
    pool.WritePass(Db());
    RawDb raw(m_path);
    const std::string time = raw.One("SELECT time FROM virus_log");
    EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
    EXPECT_NE("1999-01-01 00:00:00", time);
    EXPECT_EQ("2026-02-03 04:05:06", raw.One("SELECT time FROM statistics"));
    EXPECT_EQ("n", raw.One("SELECT file_name FROM quarantine"));
}

// A producer faster than the writer waits for room while rows are written,
// and gives up once nothing is written for its stall time; a backlog makes the
// passes follow each other.
TEST_F(QueuePoolTest, AFastProducerWaitsForRoomWhileRowsAreWritten) {
    // 2500 rows are above the 2000 threshold and nothing writes, so the first wait gives up after
    // its stall time. 2500 is already below 3000, so the second returns at once.
    CQueuePool pool;
    for (int i = 0; i < 2500; ++i) pool.PushVirusLog(Detection("V", "/p"));
    EXPECT_FALSE(pool.WaitForVirusLogRoom(2000, 50)) << "nothing writes: the wait gives up";
    EXPECT_TRUE(pool.WaitForVirusLogRoom(3000, 50)) << "room already";
    // WritePass(Db(), true) writes one batch and returns whether a backlog remains: 2500 goes to
    // 1500, then to 500, and that second pass returns false.
    std::thread writer([&] {
        // A pass at a time, as the worker with a backlog goes.
        bool bBacklog = true;
        while (bBacklog) bBacklog = pool.WritePass(Db(), true);
    });
    // The wait ends once the writer's passes bring the queue below 1000, well within the stall
    // time.
    EXPECT_TRUE(pool.WaitForVirusLogRoom(1000, 10000));
    EXPECT_LT(pool.VirusLogQueue().Size(), 1000u);
    writer.join();
    EXPECT_EQ(500u, pool.VirusLogQueue().Size()) << "a pass with less than a batch left is the last of a backlog";
    EXPECT_EQ("2000", RawDb(m_path).One("SELECT COUNT(*) FROM virus_log"));
}

TEST(QueuePool, WaitEndsOnAPushFromAnotherThread) {
    CQueuePool pool;
    pool.PushStatistics("x");
    EXPECT_FALSE(pool.WaitWhileEmpty());  // not empty: no wait
    CRowQueue<std::string>::Item item;
    ASSERT_TRUE(pool.StatisticsQueue().PopFront(item));
    // Whether the push lands before or during the wait, the waiter returns
    // (a lost wake-up would hang here until the test times out).
    std::thread waiter([&] { (void)pool.WaitWhileEmpty(); });
    pool.PushStatistics("y");
    waiter.join();
    // Only "y" remains, since "x" was popped before the waiter started.
    EXPECT_EQ(1u, pool.StatisticsQueue().Size());
}

}  // namespace
