// The real-time handler's waiting files: a file waits once in the turn of each
// user whose process touched it, so an event of one user's is never merged
// into an entry that waits in another's (root's included); one user's
// repeated events are merged into her own entry; a scan under way covers
// only the events of the user in whose turn it runs (her write is queued
// again after it), never another user's.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/fanotify_realtime_fileeventhandler.h"
#include "filemon/msgqueue.h"

namespace {

using namespace fbmon;

constexpr uid_t kRoot = 0, kAlice = 4601, kBob = 4602;
constexpr int kMerged = 1;  // Fan_OfferEventTarget: no entry of its own needed

SScanTarget EventOf(const std::string& path, uid_t nUid) {
    SScanTarget t;
    t.strPath = path;
    t.fd.reset(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(0, fstat(t.fd.get(), &st));
    t.bKnown = true;
    t.nDev = st.st_dev;
    t.nIno = st.st_ino;
    t.nUid = nUid;
    return t;
}

TEST(RealTimePending, EachUsersEventWaitsInHerOwnTurn) {
    q8test::TempDir tmp;
    const std::string file = tmp / "his.com";
    q8test::WriteFile(file, "x");
    CMsgQueue queue;
    CFanRealTimeFileEvtHandler h;
    ASSERT_EQ(0, h.Fan_SetMsgQueue(&queue));
    h.Fan_StartFileEventsHandler();
    struct Step {
        const char* what;
        uid_t nUid;
        bool bWritten;
        int nExpect;
    };
    const Step steps[] = {
        {"alice opens his file: her turn", kAlice, false, MQ_OK},
        {"he closes his write: his own turn, not hers", kBob, true, MQ_OK},
        {"alice opens it again: merged into her entry", kAlice, false, kMerged},
        {"he opens it again: merged into his entry", kBob, false, kMerged},
        {"root reads it: root's own turn", kRoot, false, MQ_OK},
    };
    for (const Step& s : steps) EXPECT_EQ(s.nExpect, h.Fan_OfferEventTarget(EventOf(file, s.nUid), s.bWritten)) << s.what;
    for (uid_t nUid : {kAlice, kBob, kRoot}) EXPECT_EQ(1u, queue.SizeOf(nUid)) << "uid " << nUid;
    bool bFound = false;
    EXPECT_EQ(0, h.Fan_CheckScanTarget(file.c_str(), bFound));
    EXPECT_TRUE(bFound);
}

TEST(RealTimePending, AScanCoversOnlyItsOwnUsersEvents) {
    q8test::TempDir tmp;
    const std::string file = tmp / "f";
    q8test::WriteFile(file, "x");
    CMsgQueue queue;
    CFanRealTimeFileEvtHandler h;
    ASSERT_EQ(0, h.Fan_SetMsgQueue(&queue));
    h.Fan_StartFileEventsHandler();
    ASSERT_EQ(MQ_OK, h.Fan_OfferEventTarget(EventOf(file, kAlice), false));
    SScanTarget taken;
    ASSERT_EQ(MQ_OK, queue.MQ_GetMsgForScanTarget(taken, 5));
    h.Fan_TakeScanTarget(taken.nDev, taken.nIno, taken.nUid);
    struct Step {
        const char* what;
        uid_t nUid;
        bool bWritten;
        int nExpect;
    };
    // While a worker scans the file in alice's turn (maybe at the lowest
    // priority, past her share):
    const Step steps[] = {
        {"her open: left to her scan", kAlice, false, kMerged},
        {"her write: kept for after her scan", kAlice, true, kMerged},
        {"her second write: the same entry", kAlice, true, kMerged},
        {"his write: his own turn at once, not after her scan", kBob, true, MQ_OK},
        {"his open: merged into his entry", kBob, false, kMerged},
    };
    for (const Step& s : steps) EXPECT_EQ(s.nExpect, h.Fan_OfferEventTarget(EventOf(file, s.nUid), s.bWritten)) << s.what;
    EXPECT_EQ(1u, queue.SizeOf(kBob));
    EXPECT_EQ(0u, queue.SizeOf(kAlice));
    EXPECT_TRUE(h.Fan_WaitsAgain(taken.nDev, taken.nIno, kAlice)) << "written during her scan: no mark";
    h.Fan_EndScanTarget(taken.nDev, taken.nIno, kAlice);
    queue.MQ_ScanDone(kAlice);
    EXPECT_EQ(1u, queue.SizeOf(kAlice)) << "her write queued again after her scan";
    EXPECT_EQ(kMerged, h.Fan_OfferEventTarget(EventOf(file, kAlice), false));
    h.Fan_StopFileEventsHandler();
}

}  // namespace
