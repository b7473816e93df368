// The hit queue's hold on writers: each writer to be ended is held by its
// pidfd until it is gone only while the held ones stay within their bound;
// one beyond it is killed the moment it is handed over, so that a burst of
// writers can never use up the monitor's descriptors, and none is left
// running unacted-on. A held writer is killed while it is stopped, with every
// process that shares its memory, and never let run again.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/core/tests/temp_dir.h"
#include "filemon/decoy_hit_queue.h"
#include "filemon/netdbaccess.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

// A process that ignores SIGTERM and waits until it is killed.
pid_t StartStubborn() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        (void)signal(SIGTERM, SIG_IGN);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    (void)close(ready[1]);
    char c;
    (void)!read(ready[0], &c, 1);
    (void)close(ready[0]);
    return pid;
}

// Whether pid has ended (reaped here), and by which signal.
bool EndedBy(pid_t pid, int nSignal, int nWaitMs) {
    for (int i = 0; i <= nWaitMs / 10; ++i) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFSIGNALED(status) && WTERMSIG(status) == nSignal;
        usleep(10000);
    }
    return false;
}

SDecoyHit HitOf(pid_t pid) {
    SDecoyHit hit;
    hit.writer.nPid = pid;
    hit.writer.pidfd.reset(PidfdOpen(pid));
    hit.writer.eEnd = EDecoyEnd::kNotYet;
    hit.strFile = "/nowhere/abcdef.jpg";
    hit.match.eWrite = EDecoyWrite::kHit;
    return hit;
}

TEST(DecoyHitQueueTest, AWriterBeyondTheHeldBoundIsKilledAtOnce) {
    q8test::TempDir tmp;
    // No q8mdd: the rows fail and are logged, nothing else.
    CNetDBAccess::GetInstance()->SetSocketPath(tmp / "none.sock");
    CDecoyHitQueue queue;
    queue.SetHeldMax(2);
    std::vector<pid_t> pids;
    for (int i = 0; i < 4; ++i) pids.push_back(StartStubborn());
    for (pid_t pid : pids) {
        ASSERT_GT(pid, 0);
        SDecoyHit hit = HitOf(pid);
        ASSERT_TRUE(hit.writer.pidfd);
        queue.Push(std::move(hit));
    }
    // The two beyond the bound are dead already (no grace, no SIGTERM
    // waited on); the two held still run, handed over but not yet ended.
    EXPECT_TRUE(EndedBy(pids[2], SIGKILL, 5000));
    EXPECT_TRUE(EndedBy(pids[3], SIGKILL, 5000));
    for (int i = 0; i < 2; ++i) EXPECT_EQ(0, kill(pids[i], 0)) << "held writer " << i << " ended before its turn";
    // Their turn: SIGKILL, with no grace.
    queue.Drain();
    EXPECT_TRUE(EndedBy(pids[0], SIGKILL, 5000));
    EXPECT_TRUE(EndedBy(pids[1], SIGKILL, 5000));
    // Their descriptors are given back: the next two are held again.
    const pid_t a = StartStubborn(), b = StartStubborn();
    queue.Push(HitOf(a));
    queue.Push(HitOf(b));
    EXPECT_EQ(0, kill(a, 0));
    EXPECT_EQ(0, kill(b, 0));
    queue.Drain();
    EXPECT_TRUE(EndedBy(a, SIGKILL, 5000));
    EXPECT_TRUE(EndedBy(b, SIGKILL, 5000));
}

}  // namespace
