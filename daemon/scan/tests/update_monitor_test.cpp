/*
 * Tests the update monitor by injecting an UpdateMonitorEnv that points its progress and pid files
 * into a temporary folder and replaces its pause with a hook. Each pause advances a scripted list
 * of progress-file states, so one Run call can walk a download from start to end. Every callback
 * the monitor fires is captured as a Call in g_calls and compared with the expected sequence.
 * StopTest adds a live /bin/sleep child as the downloader so that pid checks, signals and gone
 * detection can be exercised. SetUp must call SetEnv before Init so that Init clears the temporary
 * paths.
 */
#include "daemon/scan/update_monitor.h"

#include "common/download_lock.h"
#include "daemon/scan/tests/update_test_util.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

extern char** environ;

namespace {

using q8test::TempDir;
using q8test::WriteFile;

// One captured callback. Equality covers all four fields so that whole vectors can be compared
// with EXPECT_EQ, and operator<< lets gtest print any mismatch.
struct Call {
    int id, a, b;
    std::string text;
    bool operator==(const Call& o) const { return std::tie(id, a, b, text) == std::tie(o.id, o.a, o.b, o.text); }
};
std::ostream& operator<<(std::ostream& os, const Call& c) {
    return os << "{" << c.id << "," << c.a << "," << c.b << ",\"" << c.text << "\"}";
}

// Global because the callbacks are plain function pointers with no context argument. Each case
// clears it before a run.
std::vector<Call> g_calls;

// A null text is stored as "", so a failure callback with no message compares equal to {4, -999,
// 0, ""}.
int Record(callback_id id, int a, int b, const char* text) {
    g_calls.push_back({static_cast<int>(id), a, b, text != nullptr ? text : ""});
    return 0;
}

// Slot 0 is left null. The expectations use id 1 for the file count, 2 for each file name, 3 for
// the pid check and 4 for a failure.
const UpdateMonitorCallback kRecordAll[UPDATE_MONITOR_CALLBACKS] = {nullptr, Record, Record, Record, Record, Record};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_calls.clear();
        m_env.strDownPath = m_tmp / "vu.down";
        m_env.strPidPath = m_tmp / "vu.pid";
        // Files the test writes are owned by the effective uid, so they pass the owner check. The
        // "other owner" case below uses trustedUid + 1 to fail it.
        m_env.trustedUid = ::geteuid();
        // Each pause lets the "downloader" write its next state of the file.
        m_env.fnSleep = [this] {
            ++m_nSleeps;
            if (m_nStep < m_steps.size()) WriteProgress(m_steps[m_nStep++]);
            // Runs after the state for this pause is written, so a hook that sees m_nStep == 1
            // already has the second state in place.
            if (m_onSleep) m_onSleep();
        };
        UpdateMonitor_SetEnv(m_env);
        // SetUp runs once per TEST_F, so table-driven tests reset g_calls, m_nStep and m_nSleeps
        // themselves for each case.
        ASSERT_EQ(0, UpdateMonitor_Init(kRecordAll));
    }
    void TearDown() override {
        // Resets the env so that no later code calls the sleep lambda, which captures this fixture
        // after it is destroyed.
        UpdateMonitor_SetEnv(UpdateMonitorEnv{});
        UpdateMonitor_ClearCallbacks();
    }
    void WriteProgress(const std::string& text) {
        // The state is written beside the target and renamed over it, so the monitor never reads a
        // half-written file. The chmod to 0600 keeps the file from being refused as
        // world-writable.
        const std::string tmp = m_env.strDownPath + ".new";
        WriteFile(tmp, text);
        ::chmod(tmp.c_str(), 0600);
        ASSERT_EQ(0, ::rename(tmp.c_str(), m_env.strDownPath.c_str()));
    }
    // The first state is there before the run; the rest follow pause by pause.
    int Run(const std::vector<std::string>& states) {
        // For states {A, B, C}, A is written now and m_steps becomes {B, C}. The first pause
        // writes B, the second writes C, and later pauses write nothing. With no states, no file
        // is written at all.
        if (!states.empty()) WriteProgress(states[0]);
        m_steps.assign(states.begin() + (states.empty() ? 0 : 1), states.end());
        // Run does not reset m_nStep, so callers zero it before reusing the fixture.
        return UpdateMonitor_Run();
    }

    TempDir m_tmp;
    UpdateMonitorEnv m_env;
    std::vector<std::string> m_steps;
    size_t m_nStep = 0;
    // Counts every pause, including those after the scripted states run out, so a test can assert
    // how many passes the monitor made.
    int m_nSleeps = 0;
    std::function<void()> m_onSleep;
};

// Message text of the file-count callback (id 1).
const char* kCount = "Get Total Update Down/Copy File Count";

TEST_F(MonitorTest, ResultsOfFinishedRuns) {
    // The expectations show that a file callback carries the index and TotalDown. For example,
    // with TotalDown=1 and TotalCopy=0, name "a" is reported as {2, 1, 1}. Names already reported
    // are not repeated when the same state is read again. ErrNo=4 returns 4, or 1 when TotalCopy
    // is 0, without a failure callback. Any other nonzero ErrNo is returned and reported as a
    // failure, and a negative one becomes -1. TotalDown=0 ends the run with 1, or with -999 and an
    // empty message when there is still something to copy.
    struct Case {
        const char* name;
        std::vector<std::string> states;
        int result;
        std::vector<Call> calls;
    } cases[] = {
        {"done in one pass",
         {"[COMMON]\nTotalDown=2\nTotalCopy=2\n[DOWN]\n1=a/x.dat\n2=b\n[END]\nErrNo=0\n"},
         0,
         {{1, 2, 2, kCount}, {2, 1, 2, "a/x.dat"}, {2, 2, 2, "b"}}},
        {"names reported once as they appear",
         {"[COMMON]\nTotalDown=3\nTotalCopy=3\n[DOWN]\n1=a\n2=b\n",
          "[COMMON]\nTotalDown=3\nTotalCopy=3\n[DOWN]\n1=a\n2=b\n",
          "[COMMON]\nTotalDown=3\nTotalCopy=3\n[DOWN]\n1=a\n2=b\n3=c\n[END]\nErrNo=0\n"},
         0,
         {{1, 3, 3, kCount}, {2, 1, 3, "a"}, {2, 2, 3, "b"}, {2, 3, 3, "c"}}},
        {"nothing new before the end", {"[COMMON]\nTotalDown=0\nTotalCopy=0\n"}, 1, {{1, 0, 0, kCount}}},
        {"done with nothing to copy",
         {"[COMMON]\nTotalDown=1\nTotalCopy=0\n[DOWN]\n1=a\n[END]\nErrNo=0\n"},
         1,
         {{1, 1, 0, kCount}, {2, 1, 1, "a"}}},
        {"self-update", {"[COMMON]\nTotalDown=1\nTotalCopy=1\n", "[END]\nErrNo=4\n"}, 4, {{1, 1, 1, kCount}}},
        {"self-update with nothing to copy",
         {"[COMMON]\nTotalDown=1\nTotalCopy=0\n", "[END]\nErrNo=4\n"},
         1,
         {{1, 1, 0, kCount}}},
        {"failure code", {"[COMMON]\nTotalDown=1\nTotalCopy=1\n", "[END]\nErrNo=7\n"}, 7,
         {{1, 1, 1, kCount}, {4, 7, 0, "Update Fail."}}},
        {"failure wins over nothing to copy", {"[COMMON]\nTotalDown=0\nTotalCopy=5\n[END]\nErrNo=7\n"}, 7,
         {{4, 7, 0, "Update Fail."}}},
        {"negative code", {"[END]\nErrNo=-3\n"}, -1, {{4, -1, 0, "Update Fail."}}},
        {"nothing to download but something to copy", {"[COMMON]\nTotalDown=0\nTotalCopy=2\n"}, -999,
         {{1, 0, 2, kCount}, {4, -999, 0, ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        m_nStep = 0;
        // Each Run overwrites the progress file with its first state, so one case's end never
        // leaks into the next.
        EXPECT_EQ(c.result, Run(c.states));
        EXPECT_EQ(c.calls, g_calls);
    }
}

TEST_F(MonitorTest, GivesUpAfterTheLoadLimit) {
    struct Case {
        const char* name;
        std::vector<std::string> states;
        std::string message;
    } cases[] = {
        {"no progress file", {}, "failed to load " + m_env.strDownPath + " file.\n"},
        {"totals never written", {"[COMMON]\nStartTime=now\n"},
         "failed to load " + m_env.strDownPath + " file(Can't read TotalDown or TotalCopy value).\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_env.strDownPath.c_str());
        g_calls.clear();
        m_nSleeps = 0;
        m_nStep = 0;
        // Both a missing file and a file without its totals end as -40, after VU_MAX_FAILED_PASSES
        // + 1 pauses, with the reason carried in the failure message.
        EXPECT_EQ(-40, Run(c.states));
        EXPECT_EQ(VU_MAX_FAILED_PASSES + 1, m_nSleeps);
        EXPECT_EQ((std::vector<Call>{{4, -40, 0, c.message}}), g_calls);
    }
}

// The two failing streaks together pass the limit, so a result of 0 is only possible if a good
// pass resets the count.
TEST_F(MonitorTest, FailedPassesCountOnlyInARow) {
    // Up to the limit of failures, then totals, then failures again up to
    // the limit, then the end: the count restarted at the good pass.
    std::vector<std::string> states(VU_MAX_FAILED_PASSES + 1, "[COMMON]\n");
    states.push_back("[COMMON]\nTotalDown=1\nTotalCopy=1\n");
    for (int i = 0; i < VU_MAX_FAILED_PASSES; ++i) states.push_back("garbage line\n");
    states.push_back("[COMMON]\nTotalDown=1\nTotalCopy=1\n[DOWN]\n1=a\n[END]\nErrNo=0\n");
    EXPECT_EQ(0, Run(states));
}

// A downloader that is gone without its end (killed, or it died) ends the run
// as failed; one that wrote its end before it went is taken at its word.
TEST_F(MonitorTest, ADownloaderGoneWithoutItsEndFailsTheRun) {
    const std::string working = "[COMMON]\nTotalDown=2\nTotalCopy=2\n[DOWN]\n1=a\n";
    struct Case {
        const char* name;
        std::vector<std::string> states;
        int result;
        int sleeps;
    } cases[] = {
        {"gone", {working}, VU_RESULT_DOWNLOADER_GONE, VU_GONE_PASSES},
        {"its end read after it was seen gone",
         [&] {
             std::vector<std::string> v(VU_GONE_PASSES, working);
             v.push_back(working + "2=b\n[END]\nErrNo=0\n");
             return v;
         }(),
         0, VU_GONE_PASSES},
        {"its failure likewise",
         [&] {
             std::vector<std::string> v(VU_GONE_PASSES, working);
             v.push_back(working + "[END]\nErrNo=12\n");
             return v;
         }(),
         12, VU_GONE_PASSES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_calls.clear();
        m_nStep = 0;
        m_nSleeps = 0;
        ::unlink(m_env.strPidPath.c_str());
        // The pid file is removed first, so no running downloader can be found and only the
        // progress file decides the outcome.
        EXPECT_EQ(c.result, Run(c.states));
        EXPECT_EQ(c.sleeps, m_nSleeps);
        if (c.result == VU_RESULT_DOWNLOADER_GONE) {
            EXPECT_EQ((Call{4, VU_RESULT_DOWNLOADER_GONE, 0, "Update Fail."}), g_calls.back());
        }
    }
    // A pid file of a process that is not the downloader is no downloader either.
    WriteFile(m_env.strPidPath, std::to_string(::getpid()) + "\n");
    ::chmod(m_env.strPidPath.c_str(), 0600);
    // The pid file names the test process itself, which runs this test binary rather than the
    // downloader program.
    m_nStep = 0;
    EXPECT_EQ(VU_RESULT_DOWNLOADER_GONE, Run({working}));
}

TEST_F(MonitorTest, UntrustedProgressFileIsNotRead) {
    // If read, this state would end the run on its [END]. A result of -40 with a single failure
    // callback therefore shows that the file was refused.
    const std::string done = "[COMMON]\nTotalDown=0\nTotalCopy=0\n[END]\nErrNo=0\n";
    struct Case {
        const char* name;
        std::function<void()> make;
    } cases[] = {
        {"world-writable",
         [&] {
             WriteFile(m_env.strDownPath, done);
             ::chmod(m_env.strDownPath.c_str(), 0666);
         }},
        {"link",
         [&] {
             // The link's target is a private 0600 file, so only the link itself makes the path
             // untrusted.
             WriteFile(m_tmp / "real", done);
             ::chmod((m_tmp / "real").c_str(), 0600);
             ASSERT_EQ(0, ::symlink((m_tmp / "real").c_str(), m_env.strDownPath.c_str()));
         }},
        {"fifo", [&] { ASSERT_EQ(0, ::mkfifo(m_env.strDownPath.c_str(), 0600)); }},
        {"other owner",
         [&] {
             WriteFile(m_env.strDownPath, done);
             ::chmod(m_env.strDownPath.c_str(), 0600);
             ASSERT_EQ(0, ::chown(m_env.strDownPath.c_str(), m_env.trustedUid + 1, 0));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(m_env.strDownPath.c_str());
        c.make();
        g_calls.clear();
        // Run is called directly rather than through the Run helper: WriteProgress would replace
        // the untrusted file with a private copy, and an empty m_steps keeps every pause from
        // writing anything.
        m_steps.clear();
        m_nStep = 0;
        EXPECT_EQ(-40, UpdateMonitor_Run());
        ASSERT_EQ(1u, g_calls.size());
        EXPECT_EQ(4, g_calls[0].id);
    }
}

// Only a copy step's failure is taken up when a daemon starts: a download's
// result was the daemon's before it, and an untrusted file says nothing.
TEST_F(MonitorTest, ACopyStepFailureIsReadFromTheProgressFile) {
    // Only a nonzero numeric ErrNo under Step=copy is returned. Download results, zero,
    // non-numbers, other steps and a missing [END] all give 0.
    struct Case {
        const char* name;
        std::string text;
        int errNo;
    } cases[] = {
        {"copy step failed", "[COMMON]\nStartTime=x\n[END]\nErrNo=14\nStep=copy\n", 14},
        {"download failed", "[COMMON]\nTotalDown=1\nTotalCopy=1\n[END]\nErrNo=12\n", 0},
        {"download done", "[COMMON]\nTotalDown=1\nTotalCopy=1\n[END]\nErrNo=0\n", 0},
        {"copy step with 0", "[END]\nErrNo=0\nStep=copy\n", 0},
        {"copy step without a number", "[END]\nErrNo=x\nStep=copy\n", 0},
        {"another step", "[END]\nErrNo=13\nStep=download\n", 0},
        {"no end yet", "[COMMON]\nTotalDown=1\nTotalCopy=1\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteProgress(c.text);
        EXPECT_EQ(c.errNo, UpdateMonitor_CopyFailure());
        // Taken up once: a daemon started again finds nothing to report.
        EXPECT_EQ(c.errNo == 0, ::access(m_env.strDownPath.c_str(), F_OK) == 0);
        EXPECT_EQ(0, UpdateMonitor_CopyFailure());
    }
    ::unlink(m_env.strDownPath.c_str());
    EXPECT_EQ(0, UpdateMonitor_CopyFailure()) << "no progress file";
    WriteFile(m_env.strDownPath, "[END]\nErrNo=14\nStep=copy\n");
    ::chmod(m_env.strDownPath.c_str(), 0666);
    // The same copy failure in a world-writable file is ignored.
    EXPECT_EQ(0, UpdateMonitor_CopyFailure()) << "world-writable";
}

TEST_F(MonitorTest, InitRemovesOldFilesOrFails) {
    WriteFile(m_env.strDownPath, "[END]\nErrNo=0\n");
    WriteFile(m_env.strPidPath, "123\n");
    ASSERT_EQ(0, UpdateMonitor_Init(kRecordAll));
    EXPECT_NE(0, ::access(m_env.strDownPath.c_str(), F_OK));
    EXPECT_NE(0, ::access(m_env.strPidPath.c_str(), F_OK));
    EXPECT_TRUE(g_calls.empty());

    // A progress file name that cannot be freed (here: its folder is gone):
    // the pid file is left alone.
    const std::string down = m_env.strDownPath;
    // The parent folder "gone" is never created, so the file at this path cannot be removed.
    m_env.strDownPath = m_tmp / "gone/vu.down";
    UpdateMonitor_SetEnv(m_env);
    // The first Init removed the pid file, so it is written again here. The failed Init must then
    // leave it in place, which shows the progress file is handled first.
    WriteFile(m_env.strPidPath, "123\n");
    EXPECT_EQ(-25, UpdateMonitor_Init(kRecordAll));
    EXPECT_EQ((std::vector<Call>{{4, -25, 0, "Vorla Update Initialize Fail [Can't delete Down File] !!!"}}), g_calls);
    EXPECT_EQ(0, ::access(m_env.strPidPath.c_str(), F_OK));

    m_env.strDownPath = down;
    m_env.strPidPath = m_tmp / "gone/vu.pid";
    UpdateMonitor_SetEnv(m_env);
    g_calls.clear();
    EXPECT_EQ(-25, UpdateMonitor_Init(kRecordAll));
    EXPECT_EQ((std::vector<Call>{{4, -25, 0, "Vorla Update Initialize Fail [Can't delete PID File] !!!"}}), g_calls);

    // What a user put there is no reason to fail: it is moved aside.
    m_env.strPidPath = m_tmp / "vu.pid";
    UpdateMonitor_SetEnv(m_env);
    // The Init just above failed on the "gone" pid path, so the file written for the restored path
    // is still there. It is removed to make room for a folder.
    ASSERT_EQ(0, ::unlink(m_env.strPidPath.c_str()));
    for (const std::string& path : {m_env.strDownPath, m_env.strPidPath}) {
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        WriteFile(path + "/theirs", "x");
    }
    g_calls.clear();
    EXPECT_EQ(0, UpdateMonitor_Init(kRecordAll));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_NE(0, ::access(m_env.strDownPath.c_str(), F_OK));
    EXPECT_NE(0, ::access(m_env.strPidPath.c_str(), F_OK));
}

TEST_F(MonitorTest, InitLeavesARunningDownloadsFilesAlone) {
    // A download run by hand holds the download lock: its files stay.
    const std::string work = m_tmp / "work";
    ASSERT_EQ(0, ::mkdir(work.c_str(), 0700));
    // The download lock lives in the work folder given here, next to the downloader program's
    // path.
    UpdateMonitor_SetDownloader(m_tmp / "dovrin", work);
    q8::UniqueFd held;
    // A zero timeout means the lock is taken at once or the call fails.
    ASSERT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(work, std::chrono::milliseconds(0), held));
    WriteFile(m_env.strDownPath, "[COMMON]\nTotalDown=3\nTotalCopy=3\n");
    WriteFile(m_env.strPidPath, "123\n");
    EXPECT_EQ(-25, UpdateMonitor_Init(kRecordAll));
    EXPECT_EQ((std::vector<Call>{{4, -25, 0, "Vorla Update Initialize Fail [Can't delete PID File] !!!"}}), g_calls);
    EXPECT_EQ("123\n", q8test::ReadFile(m_env.strPidPath));
    EXPECT_EQ("[COMMON]\nTotalDown=3\nTotalCopy=3\n", q8test::ReadFile(m_env.strDownPath));
    // Ended: the next preparation clears them, and lets the lock go again.
    held.reset();
    g_calls.clear();
    EXPECT_EQ(0, UpdateMonitor_Init(kRecordAll));
    EXPECT_TRUE(g_calls.empty());
    EXPECT_NE(0, ::access(m_env.strPidPath.c_str(), F_OK));
    EXPECT_NE(0, ::access(m_env.strDownPath.c_str(), F_OK));
    // Init has let the lock go again, so this test can take it immediately.
    EXPECT_EQ(q8::EDownloadLock::kTaken, q8::TakeDownloadLock(work, std::chrono::milliseconds(0), held));
    // The run prepared is followed until its end is read: a download run by
    // hand in between sees that; a preparation again keeps it so.
    EXPECT_TRUE(q8::DownloadFollowed(work));
    // The lock is released so that the next Init can take it and mark the run as followed again.
    held.reset();
    EXPECT_EQ(0, UpdateMonitor_Init(kRecordAll));
    EXPECT_TRUE(q8::DownloadFollowed(work));
    UpdateMonitor_EndFollow();
    EXPECT_FALSE(q8::DownloadFollowed(work));
    // Clears the downloader so later tests do not look for locks in this test's temporary folder.
    UpdateMonitor_SetDownloader("", "");
}

TEST_F(MonitorTest, NotifyReachesOnlySetCallbacks) {
    const UpdateMonitorCallback some[UPDATE_MONITOR_CALLBACKS] = {nullptr, Record, nullptr, nullptr, nullptr, nullptr};
    ASSERT_EQ(0, UpdateMonitor_Init(some));
    EXPECT_EQ(0, UpdateMonitor_Notify(CALLBACK_FILES, 1, 2, "x"));
    // An id beyond the table returns 0 without any call, just as the unset CALLBACK_FILES slot
    // does.
    EXPECT_EQ(0, UpdateMonitor_Notify(static_cast<callback_id>(9), 1, 2, "y"));
    EXPECT_EQ(0, UpdateMonitor_Notify(CALLBACK_FILE_COUNT, 3, 4, "z"));
    EXPECT_EQ((std::vector<Call>{{1, 3, 4, "z"}}), g_calls);
}

// A child running a known program stands in for the downloader.
class StopTest : public MonitorTest {
protected:
    void SetUp() override {
        MonitorTest::SetUp();
        // The monitor is told the downloader runs /bin/sleep, so the spawned child is recognised
        // as the downloader once a pid file names it.
        m_strProgram = "/bin/sleep";
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        ASSERT_EQ(0, posix_spawn(&m_child, m_strProgram.c_str(), nullptr, nullptr, argv, environ));
        UpdateMonitor_SetDownloader(m_strProgram);
    }
    void TearDown() override {
        // A child already reaped by EndSignal has m_child set to 0 and is not killed. Otherwise
        // the child is killed and reaped so that no zombie outlives the test.
        if (m_child > 0) {
            ::kill(m_child, SIGKILL);
            ::waitpid(m_child, nullptr, 0);
        }
        UpdateMonitor_SetDownloader("");
        MonitorTest::TearDown();
    }
    void WritePid(const std::string& text, mode_t mode = 0600) {
        ::unlink(m_env.strPidPath.c_str());
        WriteFile(m_env.strPidPath, text);
        ::chmod(m_env.strPidPath.c_str(), mode);
    }
    // The signal that ended the child, 0 while it runs.
    int EndSignal() {
        int status = 0;
        // WNOHANG returns at once while the child runs. A normal exit gives -1, and m_child is
        // cleared so TearDown never signals a pid that may have been reused.
        if (::waitpid(m_child, &status, WNOHANG) != m_child) return 0;
        m_child = 0;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }
    std::string m_strProgram;
    pid_t m_child = 0;
};

TEST_F(StopTest, SignalsOnlyTheDownloader) {
    struct Case {
        const char* name;
        std::string pidText;
        mode_t mode;
    } cases[] = {
        {"pid 1", "1\n", 0600},
        {"pid 0", "0\n", 0600},
        {"no number", "abc\n", 0600},
        {"negative", "-5\n", 0600},
        {"writable by others", std::to_string(m_child) + "\n", 0666},
        {"huge", "99999999999999999999\n", 0600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePid(c.pidText, c.mode);
        // Every rejected pid file gives -1 and leaves the child running.
        EXPECT_EQ(-1, UpdateMonitor_Stop());
        EXPECT_EQ(0, EndSignal());
    }
    ::unlink(m_env.strPidPath.c_str());
    m_nSleeps = 0;
    EXPECT_EQ(-1, UpdateMonitor_Stop());
    // With no pid file, Stop waits VU_PID_WAIT_SECONDS pauses for one to appear before giving up.
    EXPECT_EQ(VU_PID_WAIT_SECONDS, m_nSleeps);
}

// A downloader that ended (killed) while the run waited for it: nothing is
// signalled, and the cancel ends the run, which nothing else would end soon.
TEST_F(StopTest, CancelOfADownloaderThatEndedEndsTheRun) {
    struct Case {
        const char* name;
        std::function<pid_t()> pid;
    } cases[] = {
        {"another program", [] { return ::getpid(); }},
        {"a process that has ended",
         [] {
             const pid_t pid = ::fork();
             // The child exits at once and is reaped, so the returned pid names no running
             // process.
             if (pid == 0) ::_exit(0);
             ::waitpid(pid, nullptr, 0);
             return pid;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WritePid(std::to_string(c.pid()) + "\n");
        g_calls.clear();
        m_nStep = 0;
        int nStop = 1;
        m_onSleep = [&] {
            // Stop is called from inside the run's own pause. It accepts the cancel with 0, the
            // run returns -99, and the sleep child is never signalled.
            if (m_nStep == 1) nStop = UpdateMonitor_Stop();
        };
        EXPECT_EQ(-99, Run({"[COMMON]\nTotalDown=1\nTotalCopy=1\n", "[COMMON]\nTotalDown=1\nTotalCopy=1\n"}));
        EXPECT_EQ(0, nStop);
        EXPECT_EQ(0, EndSignal()) << "the child that stands in for the downloader was signalled";
        // Prepares the monitor again between cases. Init must succeed after a cancelled run.
        ASSERT_EQ(0, UpdateMonitor_Init(kRecordAll));
    }
}

// Anyone may run the downloader's program: one that another user runs at the
// pid a stale pid file names is neither followed as the run's downloader
// (the run would wait on it for as long as that user likes) nor signalled.
TEST_F(StopTest, TheProgramRunByAnotherUserIsNoDownloader) {
    if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
    // /proc/<pid>/exe shows the resolved path, so the program path is resolved the same way for
    // comparison.
    char* szReal = ::realpath(m_strProgram.c_str(), nullptr);
    ASSERT_NE(nullptr, szReal);
    const std::string strReal = szReal;
    std::free(szReal);
    const pid_t user = ::fork();
    ASSERT_LE(0, user);
    if (user == 0) {
        char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
        // If dropping to uid and gid 65534 fails, the child exits with 127 rather than running the
        // program as root.
        if (::setgid(65534) == 0 && ::setuid(65534) == 0) ::execv(m_strProgram.c_str(), argv);
        ::_exit(127);
    }
    const std::string strExe = "/proc/" + std::to_string(user) + "/exe";
    // Polls for up to about five seconds until the forked child has exec'd the program. Before
    // exec, the link still shows the test binary.
    for (int i = 0; i < 5000; ++i) {
        char sz[4096];
        const ssize_t n = ::readlink(strExe.c_str(), sz, sizeof(sz));
        if (n > 0 && std::string(sz, static_cast<size_t>(n)) == strReal) break;
        ::usleep(1000);
    }
    WritePid(std::to_string(user) + "\n");
    // Followed, it would be until its end came, long after.
    m_onSleep = [&] {
        // The end only appears after 3 * VU_GONE_PASSES pauses. Getting the gone result instead
        // shows that the run stopped following that process well before then.
        if (m_nSleeps == 3 * VU_GONE_PASSES) WriteProgress("[COMMON]\nTotalDown=1\nTotalCopy=1\n[END]\nErrNo=0\n");
    };
    EXPECT_EQ(VU_RESULT_DOWNLOADER_GONE, Run({"[COMMON]\nTotalDown=1\nTotalCopy=1\n"}));
    m_onSleep = nullptr;
    EXPECT_EQ(0, UpdateMonitor_Stop());
    int status = 0;
    // Under WNOHANG, 0 means the process is still running, even though Stop returned 0.
    EXPECT_EQ(0, ::waitpid(user, &status, WNOHANG)) << "the user's process was signalled";
    ::kill(user, SIGKILL);
    ::waitpid(user, nullptr, 0);
}

// A downloader that runs is never given up, however long it takes.
TEST_F(StopTest, ARunningDownloaderIsFollowedToItsEnd) {
    WritePid(std::to_string(m_child) + "\n");
    // Three times the gone limit of unchanged states is followed by the end. A result of 0 shows
    // that a live downloader is not subject to that limit.
    std::vector<std::string> states(3 * VU_GONE_PASSES, "[COMMON]\nTotalDown=1\nTotalCopy=1\n");
    states.push_back("[COMMON]\nTotalDown=1\nTotalCopy=1\n[DOWN]\n1=a\n[END]\nErrNo=0\n");
    EXPECT_EQ(0, Run(states));
}

// A downloader that ran and is gone without a progress file that can be read
// (its writes failed) ends the run as failed, without waiting for the load limit.
TEST_F(StopTest, ADownloaderGoneWithoutAReadableProgressFileFailsTheRun) {
    WritePid(std::to_string(m_child) + "\n");
    m_onSleep = [&] {
        // The child is killed at the third pause and reaped, so it is certainly gone before the
        // next check.
        if (m_nSleeps == 3) {
            ::kill(m_child, SIGKILL);
            while (EndSignal() == 0) ::usleep(1000);
        }
    };
    EXPECT_EQ(VU_RESULT_DOWNLOADER_GONE, Run({}));
    // The gone count starts from the kill, giving 3 + VU_GONE_PASSES pauses in all.
    EXPECT_EQ(3 + VU_GONE_PASSES, m_nSleeps);
    EXPECT_EQ((Call{4, VU_RESULT_DOWNLOADER_GONE, 0, "Update Fail."}), g_calls.back());
}

TEST_F(StopTest, CancelEndsTheRunAndWinsOverDone) {
    WritePid(std::to_string(m_child) + "\n");
    int nStop = 1;
    m_onSleep = [&] {
        // The first pause writes the done state and then cancels. The result of -99 shows that the
        // cancel wins over the [END] being read.
        if (m_nStep == 1) nStop = UpdateMonitor_Stop();
    };
    EXPECT_EQ(-99, Run({"[COMMON]\nTotalDown=1\nTotalCopy=1\n",
                        "[COMMON]\nTotalDown=1\nTotalCopy=1\n[DOWN]\n1=a\n[END]\nErrNo=0\n"}));
    EXPECT_EQ(0, nStop);
    const pid_t child = m_child;
    int nSignal = 0;
    // Polls for up to 500 × 10 ms for the child to end, then expects SIGTERM to be what ended it.
    for (int i = 0; i < 500 && (nSignal = EndSignal()) == 0; ++i) ::usleep(10000);
    EXPECT_EQ(SIGTERM, nSignal);
    ASSERT_GE(g_calls.size(), 2u);
    // The pid check comes right after the file count and reports the pid found in both its number
    // and its text.
    EXPECT_EQ((Call{3, child, 0, "Check Dovrin PID : " + std::to_string(child)}), g_calls[1]);
    // A cancelled run fires no failure callback.
    for (const Call& c : g_calls) EXPECT_NE(4, c.id) << c;
}

}  // namespace
