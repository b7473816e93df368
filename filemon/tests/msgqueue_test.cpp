// The scan-target queue under one producer per path range and five consumers.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "filemon/msgqueue.h"

namespace {

using namespace fbmon;

TEST(FbMsgQueue, EveryPathOnceAndInOrderPerProducer) {
    CMsgQueue queue;
    constexpr int kProducers = 2;
    constexpr int kPerProducer = 10000;
    constexpr int kConsumers = 5;
    std::atomic<int> producersLeft{kProducers};
    // taken[c] = the paths consumer c got, in the order it got them.
    std::vector<std::vector<std::string>> taken(kConsumers);
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            std::string path;
            for (;;) {
                const int n = queue.MQ_GetMsgForScanTarget(path);
                if (n == MQ_OK) {
                    taken[c].push_back(path);
                } else {
                    ASSERT_EQ(MQ_EMPTY, n);
                    if (producersLeft.load() == 0) {
                        bool empty = false;
                        ASSERT_EQ(MQ_OK, queue.MQ_EmptyCheckMsgForScanTarget(empty));
                        if (empty) return;
                    }
                    std::this_thread::yield();
                }
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_EQ(MQ_OK, queue.MQ_PutMsgForScanTarget("/p" + std::to_string(p) + "/" + std::to_string(i)));
            --producersLeft;
        });
    }
    for (auto& t : threads) t.join();

    std::vector<std::vector<int>> seen(kProducers, std::vector<int>(kPerProducer, 0));
    int nConsumersUsed = 0;
    for (const auto& list : taken) {
        if (!list.empty()) ++nConsumersUsed;
        std::vector<int> last(kProducers, -1);
        for (const std::string& path : list) {
            const int p = path[2] - '0';
            const int i = std::stoi(path.substr(4));
            ++seen[p][i];
            // A FIFO hands each consumer a producer's paths in the order they went in.
            EXPECT_GT(i, last[p]) << path;
            last[p] = i;
        }
    }
    for (int p = 0; p < kProducers; ++p)
        for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(1, seen[p][i]) << p << "/" << i;
    EXPECT_GE(nConsumersUsed, 1);
}

TEST(FbMsgQueue, EmptyGetLeavesTheOutputAndClearEmpties) {
    CMsgQueue queue;
    std::string out = "as before";
    EXPECT_EQ(MQ_EMPTY, queue.MQ_GetMsgForScanTarget(out));
    EXPECT_EQ("as before", out);
    for (const char* p : {"/a", "/b", "/c"}) ASSERT_EQ(MQ_OK, queue.MQ_PutMsgForScanTarget(std::string(p)));
    ASSERT_EQ(MQ_OK, queue.MQ_GetMsgForScanTarget(out));
    EXPECT_EQ("/a", out);
    queue.MQ_ClearMsgForScanTarget();
    EXPECT_EQ(MQ_EMPTY, queue.MQ_GetMsgForScanTarget(out));
    EXPECT_EQ("/a", out);

    EXPECT_EQ(MQ_EMPTY, queue.GetMsg_ScanResult(out));
    ASSERT_EQ(MQ_OK, queue.PutMsg_ScanResult("r1"));
    bool empty = true;
    ASSERT_EQ(MQ_OK, queue.MQ_EmptyCheckMsgForScanResult(empty));
    EXPECT_FALSE(empty);
    ASSERT_EQ(MQ_OK, queue.GetMsg_ScanResult(out));
    EXPECT_EQ("r1", out);
}

}  // namespace

namespace {

fbmon::SScanTarget Target(uid_t nUid, const std::string& strPath, bool bFd = false, bool bNameless = false) {
    fbmon::SScanTarget t;
    t.nUid = nUid;
    t.strPath = strPath;
    t.bNameless = bNameless;
    if (bFd) t.fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
    return t;
}

}  // namespace

// Users take turns: a flood of one user's files waits behind each other
// user's next file, and each user's own files keep their order.
TEST(FbMsgQueue, UsersTakeTurns) {
    fbmon::CMsgQueue queue;
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1000, "a" + std::to_string(i))));
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "b0")));
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(0, "r0")));
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "b1")));
    std::vector<std::string> order;
    fbmon::SScanTarget t;
    while (queue.MQ_GetMsgForScanTarget(t) == fbmon::MQ_OK) order.push_back(t.strPath);
    ASSERT_EQ(1003u, order.size());
    EXPECT_EQ((std::vector<std::string>{"a0", "b0", "r0", "a1", "b1", "a2", "a3"}),
              std::vector<std::string>(order.begin(), order.begin() + 7));
    for (size_t i = 5; i < order.size(); ++i) EXPECT_EQ("a" + std::to_string(i - 3), order[i]);
    EXPECT_EQ(0u, queue.Size());
}

// A user holds at most her share of descriptors: past it her files wait by
// name (one with no name keeps its descriptor); past her share of entries
// her events are refused, and another user's still go in.
TEST(FbMsgQueue, SharesAreBounded) {
    fbmon::CMsgQueue queue;
    for (size_t i = 0; i < fbmon::MQ_FDS_PER_USER + 10; ++i)
        ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1000, "/f", true)));
    EXPECT_EQ(fbmon::MQ_FDS_PER_USER, queue.HeldFds());
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1000, "/gone (deleted)", true, true)));
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "/g", true)));
    EXPECT_EQ(fbmon::MQ_FDS_PER_USER + 2, queue.HeldFds());
    while (queue.SizeOf(1000) < fbmon::MQ_ENTRIES_PER_USER) {
        ASSERT_FALSE(queue.Full(1000));
        ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1000, "/x")));
    }
    EXPECT_TRUE(queue.Full(1000));
    EXPECT_FALSE(queue.Full(1001));
    EXPECT_FALSE(queue.Full(1002));
    fbmon::SScanTarget refused = Target(1000, "/y", true);
    EXPECT_EQ(fbmon::MQ_FULL, queue.MQ_PutMsgForScanTarget(std::move(refused)));
    EXPECT_TRUE(refused.fd.valid());  // left to the caller
    EXPECT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "/h")));
    queue.MQ_ClearMsgForScanTarget();
    EXPECT_EQ(0u, queue.HeldFds());
    EXPECT_EQ(0u, queue.Size());
}

// Of five workers, a user with a file being scanned never takes the last
// free one, and a user with none goes first: one user (or two) holding the
// workers with dear files leave the next free one to a newcomer.
TEST(FbMsgQueue, ALastWorkerIsKeptForAUserWithNone) {
    fbmon::CMsgQueue queue;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1000, "a" + std::to_string(i))));
    for (int i = 0; i < 10; ++i) ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(0, "r" + std::to_string(i))));
    fbmon::SScanTarget t;
    std::vector<std::string> got;
    while (queue.MQ_GetMsgForScanTarget(t, 5) == fbmon::MQ_OK) got.push_back(t.strPath);
    EXPECT_EQ((std::vector<std::string>{"a0", "r0", "a1", "r1"}), got);
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "b0")));
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_GetMsgForScanTarget(t, 5));
    EXPECT_EQ("b0", t.strPath);
    EXPECT_EQ(fbmon::MQ_EMPTY, queue.MQ_GetMsgForScanTarget(t, 5));
    // A worker let go goes to the user with the fewest being scanned.
    queue.MQ_ScanDone(1001);
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_PutMsgForScanTarget(Target(1001, "b1")));
    queue.MQ_ScanDone(1000);
    ASSERT_EQ(fbmon::MQ_OK, queue.MQ_GetMsgForScanTarget(t, 5));
    EXPECT_EQ("b1", t.strPath);
}
