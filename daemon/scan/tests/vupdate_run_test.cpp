#include "daemon/scan/vupdate.h"

#include "common/unique_fd.h"
#include "daemon/scan/tests/vupdate_fixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using q8test::Has;
using q8test::Progress;
using q8test::VUpdateTest;
using q8test::WriteFile;

const std::vector<std::string> kTwoFiles = {"lib/libnew.so", "system/oxa/update.dat"};

TEST_F(VUpdateTest, StartIsRefusedWithoutChangingTheRun) {
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(1, m_up->GetUnchanged());
    EXPECT_FALSE(m_up->RunOnce());  // nothing requested

    m_nScanStatus = 3;  // a scan runs
    EXPECT_EQ(VUPDATE_START_SCAN_BUSY, m_up->Start(VUPDATE_KIND_CONSOLE));
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(0, m_up->GetKind());

    m_nScanStatus = 1;
    EXPECT_EQ(VUPDATE_START_OK, m_up->Start(VUPDATE_KIND_LOCAL));
    EXPECT_EQ(VUPDATE_REQUESTED, m_up->GetState());
    EXPECT_EQ(VUPDATE_START_NOT_IDLE, m_up->Start(VUPDATE_KIND_SCHEDULER));
    EXPECT_EQ(VUPDATE_KIND_LOCAL, m_up->GetKind());

    // Nothing to cancel before the update thread has taken the run up.
    EXPECT_EQ(-1, m_up->Stop());
    EXPECT_EQ(VUPDATE_REQUESTED, m_up->GetState());

    // A requested run refuses a second preparation without touching its files.
    const VUpdateRequest again = m_up->PrepareAndStart(VUPDATE_KIND_SCHEDULER);
    EXPECT_FALSE(again.bIdle);
    EXPECT_NE(0, ::access((m_inst + "/dovrin/conf/q8md_update.conf").c_str(), F_OK));
}

// A daemon started on the files a failed copy step put back reports that
// update as failed, and a later run starts afresh.
TEST_F(VUpdateTest, ACopyStepThatFailedIsTheLastResultOfTheNextDaemon) {
    WriteFile(DownPath(), "[COMMON]\nStartTime=x\n[END]\nErrNo=14\nStep=copy\n");
    EXPECT_TRUE(m_up->TakeCopyFailure());
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(14, m_up->GetResult());
    EXPECT_EQ(1, m_up->GetUnchanged());
    EXPECT_TRUE(Has(EventLog(), "Update Fail. : (errcode=14)")) << EventLog();
    EXPECT_TRUE(Has(EventLog(), "Dovrin File Copy Fail: the files the update replaced were put back."));
    // The copy step's daemon had written its row of the download; none is added here.
    EXPECT_TRUE(m_db.Rows().empty());

    m_progress.push_back(Progress(0, 0, {}, "0"));
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    EXPECT_TRUE(m_up->RunOnce());
    EXPECT_EQ(1, m_up->GetResult());

    // A download's own result is the daemon's that followed it: nothing to take up.
    auto fresh = MakeClient(m_config.get());
    WriteFile(DownPath(), Progress(1, 1, {"a"}, "12"));
    EXPECT_FALSE(fresh->TakeCopyFailure());
    EXPECT_EQ(0, fresh->GetResult());
}

// Each copy step failure says what became of the files, once: a daemon
// started again does not report it a second time.
TEST_F(VUpdateTest, ACopyStepFailureIsReportedOnceWithWhatBecameOfTheFiles) {
    const struct {
        int errNo;
        const char* line;
    } cases[] = {
        {13, "Dovrin File Copy Fail: the files the update replaced were put back."},
        {15, "Dovrin File Copy Fail: the copy step was cut short; the files the update replaced were put back."},
        {16, "Dovrin File Copy Fail: not every file the update replaced could be put back; they are tried again at "
             "the next start (see the downloader's log); the way out: the update's whole set in the mirror folder the "
             "update settings name, then \"dovrin/bin/dovrin -cf dovrin/conf/q8md_update.conf reinstall\""},
    };
    // A stuck install's mark is there while it is stuck (code 16).
    const std::string stuck = std::string(m_config->GetDovrinPath()) + "/conf/copy.stuck";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.errNo);
        WriteFile(DownPath(), "[END]\nErrNo=" + std::to_string(c.errNo) + "\nStep=copy\n");
        ::chmod(DownPath().c_str(), 0600);
        if (c.errNo == 16) {
            std::filesystem::create_directories(std::string(m_config->GetDovrinPath()) + "/conf");
            WriteFile(stuck, "0a1b\n");
            ::chmod(stuck.c_str(), 0600);
        }
        auto first = MakeClient(m_config.get());
        const size_t nBefore = EventLog().size();
        EXPECT_TRUE(first->TakeCopyFailure());
        EXPECT_EQ(c.errNo, first->GetResult());
        const std::string added = EventLog().substr(nBefore);
        EXPECT_TRUE(Has(added, c.line)) << added;
        EXPECT_TRUE(Has(added, "Update Fail. : (errcode=" + std::to_string(c.errNo) + ")")) << added;
        auto again = MakeClient(m_config.get());
        EXPECT_FALSE(again->TakeCopyFailure());
        EXPECT_EQ(0, again->GetResult());
        EXPECT_EQ(added, EventLog().substr(nBefore)) << "reported again";
    }
    // Reported before the set was made whole again (a reinstall): the line
    // once, but the result reads the install as it is.
    ::unlink(stuck.c_str());
    WriteFile(DownPath(), "[END]\nErrNo=16\nStep=copy\n");
    ::chmod(DownPath().c_str(), 0600);
    auto whole = MakeClient(m_config.get());
    const size_t nBefore = EventLog().size();
    EXPECT_TRUE(whole->TakeCopyFailure());
    EXPECT_EQ(0, whole->GetResult());
    EXPECT_TRUE(Has(EventLog().substr(nBefore), "Update Fail. : (errcode=16)"));
}

// A downloader stand-in in the install folder: it records its arguments (and
// what it was handed of a copy step's token) in "args", keeps a copy of the
// event log as it found it ("log/seen.log"), and exits with nStatus.
std::string FakeDownloader(const std::string& inst, const q8test::DaemonLogs& logs, int nStatus) {
    const std::string dir = inst + "/dovrin";
    const std::string args = logs.dir() / "args";
    std::filesystem::create_directories(dir + "/bin");
    std::filesystem::create_directories(dir + "/conf");
    WriteFile(dir + "/bin/dovrin", "#!/bin/sh\necho \"$@\" \"${DOVRIN_COPY_TOKEN-none}\" >> " + args + "\ncp " +
                                       (logs.dir() / "log/event.log") + " " + (logs.dir() / "log/seen.log") +
                                       "\nexit " + std::to_string(nStatus) + "\n");
    EXPECT_EQ(0, ::chmod((dir + "/bin/dovrin").c_str(), 0755));
    WriteFile(dir + "/conf/q8md_update.conf", "x");
    return args;
}

// The downloader is asked to look after a cut-short copy step only once an
// update was prepared (its configuration is there). One that does not end
// well keeps the engine from loading, and the client from reading success;
// the token of an update's start goes no further than it.
TEST_F(VUpdateTest, TheDownloaderTakesBackACopyStepBeforeTheEngineRuns) {
    const std::string dir = m_inst + "/dovrin";
    const std::string args = FakeDownloader(m_inst, m_logs, 0);
    ::unlink((dir + "/conf/q8md_update.conf").c_str());
    EXPECT_EQ(0, m_up->RecoverCopyStep());
    EXPECT_NE(0, ::access(args.c_str(), F_OK)) << "run without a configuration";
    EXPECT_FALSE(m_up->Held());

    WriteFile(dir + "/conf/q8md_update.conf", "x");
    ASSERT_EQ(0, ::setenv(DOVRIN_COPY_TOKEN_ENV, "0123abcd", 1));
    EXPECT_EQ(0, m_up->RecoverCopyStep());
    EXPECT_EQ(nullptr, std::getenv(DOVRIN_COPY_TOKEN_ENV));
    EXPECT_EQ("-cf " + dir + "/conf/q8md_update.conf report 0123abcd\n", q8test::ReadFile(args));
    EXPECT_EQ(0, m_up->GetResult());
    EXPECT_FALSE(m_up->Held());
}

// Each way the downloader's look at a copy step ends without taking it back
// holds the engine and says which it is, with a code of its own: only files
// that could not be put back are a stuck install (16), whose way out is a
// reinstall; the others are left to a start, which is named.
TEST_F(VUpdateTest, WhatKeepsTheEngineFromLoadingIsToldApart) {
    const struct {
        int status;
        int code;
        const char* says;
    } cases[] = {
        {DOVRIN_EXIT_NOT_BACK, VU_COPY_NOT_PUT_BACK, "the files it replaced are not all in place"},
        {DOVRIN_EXIT_COPY_RUNS, VU_COPY_RUNS, "runs and had not ended within a minute"},
        {DOVRIN_EXIT_UNSETTLED, VU_COPY_UNSETTLED, "no engine runs until q8md.sh start settles it"},
        {DOVRIN_EXIT_REINSTALL_RUNS, VU_COPY_REINSTALL_RUNS, "a reinstall of an update's files runs"},
        {8, VU_COPY_NOT_FINISHED, "did not finish (the downloader ended with 8;"},
        {128 + SIGKILL, VU_COPY_NOT_FINISHED, "did not finish (the downloader ended with 137;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        FakeDownloader(m_inst, m_logs, c.status);
        auto up = MakeClient(m_config.get());
        const size_t nBefore = EventLog().size();
        EXPECT_EQ(c.status, up->RecoverCopyStep());
        EXPECT_TRUE(up->Held());
        EXPECT_EQ(c.code, up->GetResult());
        EXPECT_EQ(1, up->GetUnchanged());
        EXPECT_TRUE(Has(up->HeldText(), c.says)) << up->HeldText();
        EXPECT_EQ(c.code == VU_COPY_NOT_PUT_BACK, Has(up->HeldText(), "the way out")) << up->HeldText();
        // A start is refused with the same words.
        EXPECT_EQ(VUPDATE_START_NOT_IDLE, up->Start(VUPDATE_KIND_CONSOLE));
        const std::string added = EventLog().substr(nBefore);
        EXPECT_TRUE(Has(added, "(code " + std::to_string(c.code) + ")")) << added;
        EXPECT_TRUE(Has(added, c.says)) << added;
        EXPECT_EQ(c.code == VU_COPY_NOT_PUT_BACK, Has(added, "the way out")) << added;
        EXPECT_FALSE(Has(added, "Update Fail.")) << added;
    }
}

// With no downloader or settings to look at what a copy step left (its
// journal, or its mark), nothing can take it back: the engine is held all
// the same, and the words say so; a mark that outlived its journal is a stuck
// install, as a mark found later is.
TEST_F(VUpdateTest, ACopyStepLeftWithNoDownloaderToSettleItHoldsTheEngine) {
    const std::string dir = m_inst + "/dovrin";
    const std::string args = FakeDownloader(m_inst, m_logs, 0);
    ::unlink((dir + "/conf/q8md_update.conf").c_str());
    const std::string work = dir + "/" + DOVRIN_WORK_NAME;  // the fixture's
    const std::string journal = work + "/" + DOVRIN_JOURNAL_NAME;
    const std::string begun = dir + "/conf/" + DOVRIN_COPY_BEGUN_NAME;
    const struct {
        std::vector<std::string> left;
        int code;
        const char* says;
    } cases[] = {
        {{journal}, VU_COPY_NOT_FINISHED, "are missing: nothing can take it back"},
        {{journal, begun}, VU_COPY_NOT_FINISHED, "are missing: nothing can take it back"},
        {{begun}, VU_COPY_NOT_PUT_BACK, "reinstall"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left.size() * 10 + static_cast<size_t>(c.code));
        for (const std::string& path : c.left) WriteFile(path, "0a1b2c3d\n");
        auto up = MakeClient(m_config.get());
        EXPECT_NE(0, up->RecoverCopyStep());
        EXPECT_TRUE(up->Held());
        EXPECT_EQ(c.code, up->GetResult());
        EXPECT_TRUE(Has(up->HeldText(), c.says)) << up->HeldText();
        EXPECT_TRUE(Has(EventLog(), c.says)) << EventLog();
        for (const std::string& path : c.left) ::unlink(path.c_str());
    }
    EXPECT_NE(0, ::access(args.c_str(), F_OK)) << "run without a configuration";
}

// An install that holds part of an update (the downloader's recovery ended
// with 1): every start is refused as while an update runs, the reason and the
// way out logged, and the failure stays the last result; a daemon started on
// a whole set takes updates again.
TEST_F(VUpdateTest, AnInstallHoldingPartOfAnUpdateRefusesEveryStart) {
    FakeDownloader(m_inst, m_logs, DOVRIN_EXIT_NOT_BACK);
    EXPECT_EQ(DOVRIN_EXIT_NOT_BACK, m_up->RecoverCopyStep());
    EXPECT_TRUE(m_up->Held());
    EXPECT_TRUE(Has(EventLog(), "reinstall")) << EventLog();
    const size_t nBefore = EventLog().size();
    for (const int nKind : {VUPDATE_KIND_LOCAL, VUPDATE_KIND_CONSOLE, VUPDATE_KIND_SCHEDULER}) {
        SCOPED_TRACE(nKind);
        const VUpdateRequest request = m_up->PrepareAndStart(nKind);
        EXPECT_FALSE(request.bIdle);
        EXPECT_EQ(VUPDATE_START_NOT_IDLE, m_up->Start(nKind));
        EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
        EXPECT_EQ(VU_COPY_NOT_PUT_BACK, m_up->GetResult());
        EXPECT_EQ(1, m_up->GetUnchanged());
    }
    const std::string added = EventLog().substr(nBefore);
    EXPECT_TRUE(Has(added, "Update refused: the install holds part of an earlier update")) << added;
    EXPECT_TRUE(Has(added, "reinstall")) << added;
    EXPECT_FALSE(Has(added, "Update Fail.")) << "reported again: " << added;
    EXPECT_FALSE(m_up->RunOnce());

    auto whole = MakeClient(m_config.get());
    FakeDownloader(m_inst, m_logs, 0);
    EXPECT_EQ(0, whole->RecoverCopyStep());
    EXPECT_FALSE(whole->Held());
}

// A failure the downloader handed over at the daemon's start is its last
// result before any client can ask, not only once the update thread has
// logged it: request 35 never reads like a good update in between.
TEST_F(VUpdateTest, AHandedOverFailureIsTheResultFromTheStart) {
    FakeDownloader(m_inst, m_logs, 0);
    WriteFile(DownPath(), "[END]\nErrNo=15\nStep=copy\n");
    ::chmod(DownPath().c_str(), 0600);
    EXPECT_EQ(0, m_up->RecoverCopyStep());
    EXPECT_EQ(VU_COPY_INTERRUPTED, m_up->GetResult());
    EXPECT_EQ(1, m_up->GetUnchanged());
    EXPECT_FALSE(Has(EventLog(), "Update Fail.")) << EventLog();
    EXPECT_TRUE(m_up->TakeCopyFailure());
    EXPECT_TRUE(Has(EventLog(), "Update Fail. : (errcode=15)")) << EventLog();
}

// The downloader's record of a failed copy step goes only once the failure is
// in the event log: it is told so after the line was written.
TEST_F(VUpdateTest, TheRecordOfACopyStepFailureGoesOnlyOnceItIsLogged) {
    const std::string args = FakeDownloader(m_inst, m_logs, 0);
    WriteFile(DownPath(), "[END]\nErrNo=15\nStep=copy\n");
    ::chmod(DownPath().c_str(), 0600);
    EXPECT_TRUE(m_up->TakeCopyFailure());
    EXPECT_EQ("-cf " + m_inst + "/dovrin/conf/q8md_update.conf reported none\n", q8test::ReadFile(args));
    EXPECT_TRUE(Has(m_logs.Text("seen.log"), "Update Fail. : (errcode=15)")) << m_logs.Text("seen.log");
}

// The line of a copy step's failure carries its record's id; a record whose
// id the event log holds already (its report outlived a power cut) only goes,
// without a second line. An id that is not the downloader's is none.
TEST_F(VUpdateTest, AFailureRecordAlreadyLoggedGoesWithoutASecondLine) {
    const std::string args = FakeDownloader(m_inst, m_logs, 0);
    const struct {
        const char* id;
        const char* line;  // what the report adds; "" for nothing
    } cases[] = {
        {"812-1765800000.123456789", "Update Fail. : (errcode=15) [copy step 812-1765800000.123456789]"},
        {"812-1765800000.123456789", ""},  // the same record again
        {"813-1765800001.5", "Update Fail. : (errcode=15) [copy step 813-1765800001.5]"},
        {"x]; 9", "Update Fail. : (errcode=15)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        ::unlink(args.c_str());
        WriteFile(DownPath(), std::string("[END]\nErrNo=15\nStep=copy\nId=") + c.id + "\n");
        ::chmod(DownPath().c_str(), 0600);
        auto daemon = MakeClient(m_config.get());
        const size_t nBefore = EventLog().size();
        EXPECT_TRUE(daemon->TakeCopyFailure());
        EXPECT_EQ(VU_COPY_INTERRUPTED, daemon->GetResult());
        const std::string added = EventLog().substr(nBefore);
        if (c.line[0] == '\0') {
            EXPECT_FALSE(Has(added, "Update Fail.")) << added;
        } else {
            EXPECT_TRUE(Has(added, c.line)) << added;
            // Only the downloader's ids are carried into the log.
            EXPECT_EQ(Has(c.line, "[copy step"), Has(added, "[copy step")) << added;
        }
        // The record goes either way.
        EXPECT_EQ("-cf " + m_inst + "/dovrin/conf/q8md_update.conf reported none\n", q8test::ReadFile(args));
    }
}

// Started by a copy step that still runs (its token handed, its lock held),
// the daemon says the update runs until the copy step ends, then what it
// ended in: in when its journal is gone, or committed by the downloader;
// code 15 when the journal is left and the downloader cannot commit it.
TEST_F(VUpdateTest, ADaemonACopyStepStartedSaysTheUpdateRunsUntilItEnds) {
    const std::string work = m_inst + "/dovrin/tmp";
    std::filesystem::create_directories(work);
    const struct {
        bool journal;
        int settle;  // the downloader's status in settle mode
        int result;
    } cases[] = {{false, 9, 0}, {true, 0, 0}, {true, 4, VU_COPY_INTERRUPTED}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.journal) + " " + std::to_string(c.settle));
        FakeDownloader(m_inst, m_logs, 0);
        q8::UniqueFd lock(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(lock);
        ASSERT_EQ(0, ::flock(lock.get(), LOCK_EX));
        ASSERT_EQ(0, ::setenv(DOVRIN_COPY_TOKEN_ENV, "0123abcd", 1));
        auto daemon = MakeClient(m_config.get());
        EXPECT_EQ(0, daemon->RecoverCopyStep());
        EXPECT_EQ(VUPDATE_RUNNING, daemon->GetState());
        EXPECT_EQ(0, daemon->GetResult());
        EXPECT_EQ(1, daemon->GetUnchanged());
        EXPECT_EQ(VUPDATE_START_NOT_IDLE, daemon->Start(VUPDATE_KIND_LOCAL));
        daemon->WatchCopyStep();
        EXPECT_EQ(VUPDATE_RUNNING, daemon->GetState()) << "while it holds its lock";
        if (c.journal) WriteFile(work + "/" + DOVRIN_JOURNAL_NAME, "journal");
        FakeDownloader(m_inst, m_logs, c.settle);
        lock.reset();
        daemon->WatchCopyStep();
        EXPECT_EQ(VUPDATE_IDLE, daemon->GetState());
        EXPECT_EQ(c.result, daemon->GetResult());
        EXPECT_EQ(1, daemon->GetUnchanged());
        ::unlink((work + "/" + DOVRIN_JOURNAL_NAME).c_str());
    }
    // Without a copy step that holds the lock, a token changes nothing.
    FakeDownloader(m_inst, m_logs, 0);
    ASSERT_EQ(0, ::setenv(DOVRIN_COPY_TOKEN_ENV, "0123abcd", 1));
    auto plain = MakeClient(m_config.get());
    EXPECT_EQ(0, plain->RecoverCopyStep());
    EXPECT_EQ(VUPDATE_IDLE, plain->GetState());
}

// A download that found a copy step cut short took it back and ended with its
// failure: reported as such, and its record dropped once logged.
TEST_F(VUpdateTest, ADownloadThatTookBackACopyStepReportsItsFailure) {
    const std::string args = FakeDownloader(m_inst, m_logs, 0);
    m_progress.push_back("[COMMON]\nStartTime=x\n[END]\nErrNo=15\nStep=copy\n");
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    EXPECT_TRUE(m_up->RunOnce());
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(VU_COPY_INTERRUPTED, m_up->GetResult());
    const std::string seen = m_logs.Text("seen.log");
    EXPECT_TRUE(Has(seen, "Update Fail. : (errcode=15)")) << seen;
    EXPECT_TRUE(Has(seen, "Dovrin File Copy Fail: the copy step was cut short; the files the update replaced were "
                          "put back.")) << seen;
    EXPECT_EQ("-cf " + m_inst + "/dovrin/conf/q8md_update.conf reported none\n", q8test::ReadFile(args));
    // Taken up: the next daemon does not report it again.
    auto next = MakeClient(m_config.get());
    EXPECT_FALSE(next->TakeCopyFailure());
}

// A download that took back a copy step logs the record's id with the
// failure: should the record outlive that (a power cut before it is dropped),
// the next daemon drops it without a second line.
TEST_F(VUpdateTest, ADownloadsReportOfACopyStepCarriesTheRecordsId) {
    FakeDownloader(m_inst, m_logs, 0);
    m_progress.push_back("[COMMON]\nStartTime=x\n[END]\nErrNo=15\nStep=copy\nId=77-1765800000.25\n");
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    EXPECT_TRUE(m_up->RunOnce());
    EXPECT_TRUE(Has(EventLog(), "were put back. [copy step 77-1765800000.25]")) << EventLog();
    const size_t nBefore = EventLog().size();
    WriteFile(DownPath(), "[END]\nErrNo=15\nStep=copy\nId=77-1765800000.25\n");
    ::chmod(DownPath().c_str(), 0600);
    auto next = MakeClient(m_config.get());
    EXPECT_TRUE(next->TakeCopyFailure());
    EXPECT_FALSE(Has(EventLog().substr(nBefore), "Fail")) << EventLog().substr(nBefore);
}

TEST_F(VUpdateTest, TwoStartersAtOnceGetOneRun) {
    std::vector<VUpdateRequest> results(2);
    std::thread a([&] { results[0] = m_up->PrepareAndStart(VUPDATE_KIND_LOCAL); });
    std::thread b([&] { results[1] = m_up->PrepareAndStart(VUPDATE_KIND_SCHEDULER); });
    a.join();
    b.join();
    int nAccepted = 0;
    for (const VUpdateRequest& r : results) {
        if (r.bIdle && r.nInit == 0 && r.nStart == VUPDATE_START_OK) ++nAccepted;
    }
    EXPECT_EQ(1, nAccepted);
    EXPECT_EQ(VUPDATE_REQUESTED, m_up->GetState());
}

TEST_F(VUpdateTest, RunEndsByResultAndKind) {
    struct Case {
        const char* name;
        int kind;
        std::string progress;
        int agentResult;
        int result;
        int state;
        int unchanged;
        std::vector<std::string> events;  // codes; "4009|" / "4002|" carry the time
        std::vector<int> agent;
        int handOvers;
        const char* line;
    } cases[] = {
        {"scheduler, done", 1, Progress(2, 2, kTwoFiles, "0"), 0, 0, VUPDATE_RUNNING, 0, {"4008", "4009|"}, {45, 47}, 1,
         "Success."},
        {"console, done", 3, Progress(2, 2, kTwoFiles, "0"), 0, 0, VUPDATE_RUNNING, 0, {"4001", "4002|"}, {45, 47}, 1,
         "Success."},
        {"local, done: waits for its copy request", 2, Progress(2, 2, kTwoFiles, "0"), 0, 0, VUPDATE_RUNNING, 0, {},
         {45}, 0, "Success."},
        {"scheduler, nothing new", 1, Progress(0, 0, {}, nullptr), 0, 1, VUPDATE_IDLE, 1, {"4008", "4011"}, {45}, 0,
         "No need to update."},
        {"console, nothing new", 3, Progress(0, 0, {}, "0"), 0, 1, VUPDATE_IDLE, 1, {"4001", "4011"}, {45}, 0,
         "No need to update."},
        {"local, nothing new", 2, Progress(0, 0, {}, "0"), 0, 1, VUPDATE_IDLE, 1, {}, {45}, 0, "No need to update."},
        {"console, failure code", 3, Progress(2, 2, {}, "7"), 0, 7, VUPDATE_IDLE, 1, {"4001", "4003"}, {45}, 0,
         "Update Fail. : (errcode=7)"},
        {"scheduler, failure code", 1, Progress(-1, 0, {}, "12"), 0, 12, VUPDATE_IDLE, 1, {"4008", "4010"}, {45}, 0,
         "Update Fail. : (errcode=12)"},
        // The agent could not start the downloader: no progress file ever comes.
        {"scheduler, agent refused", 1, "", -1, VU_RESULT_NO_PROGRESS, VUPDATE_IDLE, 1, {"4008", "4010"}, {45}, 0,
         "Dovrin File Down Start Fail"},
        // Success without totals could never be copied: a failure, not a held state.
        {"scheduler, done without totals", 1, Progress(-1, 0, {}, "0"), 0, VU_RESULT_NO_PROGRESS, VUPDATE_IDLE, 1,
         {"4008", "4010"}, {45}, 0, "Dovrin ended without its file totals."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_up = MakeClient(m_config.get());
        m_db.Clear();
        m_agent.clear();
        m_nHandOvers = 0;
        m_nAgentResult = c.agentResult;
        m_progress.clear();
        if (!c.progress.empty()) m_progress.push_back(c.progress);

        const VUpdateRequest request = m_up->PrepareAndStart(c.kind);
        ASSERT_TRUE(request.bIdle);
        ASSERT_EQ(0, request.nInit);
        ASSERT_EQ(VUPDATE_START_OK, request.nStart);
        ASSERT_TRUE(m_up->RunOnce());

        EXPECT_EQ(c.result, m_up->GetResult());
        EXPECT_EQ(c.state, m_up->GetState());
        EXPECT_EQ(c.unchanged, m_up->GetUnchanged());
        std::vector<std::string> rows = m_db.Rows();
        // A success row carries the time of the end as its one argument.
        for (std::string& row : rows) {
            if (row.size() == 4 + 1 + 19) row.resize(5);
        }
        EXPECT_EQ(c.events, rows);
        EXPECT_EQ(c.agent, m_agent);
        EXPECT_EQ(c.handOvers, m_nHandOvers);
        EXPECT_TRUE(Has(EventLog(), c.line));
        EXPECT_FALSE(m_up->RunOnce());
    }
}

TEST_F(VUpdateTest, LocalRunCopiesOnlyOnRequestAndOnlyOnce) {
    // A fresh client has result 0 but nothing downloaded: no copy, no hand-over.
    EXPECT_EQ(-1, m_up->VUpdateAutoCopy());
    EXPECT_TRUE(Has(EventLog(), "Dovrin File Copy Start.(LastErrorCode 0)"));
    EXPECT_TRUE(m_agent.empty());

    m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    ASSERT_TRUE(m_up->RunOnce());
    EXPECT_EQ(2, m_up->GetTotalCopyCount());
    ASSERT_EQ(2, m_up->GetUpdatedFileCount());
    EXPECT_EQ("libnew.so", m_up->GetUpdatedFile(0));
    EXPECT_EQ("update.dat", m_up->GetUpdatedFile(1));

    EXPECT_EQ(0, m_up->VUpdateAutoCopy());
    EXPECT_EQ((std::vector<int>{45, 47}), m_agent);
    EXPECT_EQ(1, m_nHandOvers);
    EXPECT_TRUE(Has(EventLog(), "Socket & FileDescriptor Closing."));
    EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());  // until the service is stopped
    EXPECT_EQ(-1, m_up->VUpdateAutoCopy());
    EXPECT_EQ(1, m_nHandOvers);
    EXPECT_TRUE(m_db.Rows().empty());

    // After a failed run the copy step is refused too.
    m_up = MakeClient(m_config.get());
    m_agent.clear();
    m_progress.push_back(Progress(2, 2, {}, "7"));
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    ASSERT_TRUE(m_up->RunOnce());
    EXPECT_EQ(-1, m_up->VUpdateAutoCopy());
    EXPECT_TRUE(Has(EventLog(), "Dovrin File Copy Start.(LastErrorCode 7)"));
    EXPECT_EQ(std::vector<int>{45}, m_agent);
}

// A hand-over the agent does not take (none runs, it refuses or does not
// answer, it goes before the go) leaves the daemon serving: no hand-over, no
// mark of it on disk, the download still waiting for its copy step with the
// code that says why, and the next 39 hands over. The daemon makes no mark
// of its own: the agent makes it once it has the go, so that no one's death
// before the go leaves a mark of a copy step never handed over.
TEST_F(VUpdateTest, AHandOverTheAgentDoesNotTakeLeavesTheDaemonServingAndTheDownloadReady) {
    struct Case {
        const char* name;
        int kind;
        EAgentCopy copy;
        int reply;   // of VUpdateAutoCopy (for 39)
        int result;  // request 35 then
        const char* line;
    } cases[] = {
        {"39, no agent", VUPDATE_KIND_LOCAL, EAgentCopy::kNotTaken, VU_COPY_NOT_TAKEN, VU_COPY_NOT_TAKEN,
         "the agent could not take the copy step: no agent takes connections"},
        {"39, gone before the go", VUPDATE_KIND_LOCAL, EAgentCopy::kGoLost, VU_COPY_NOT_TAKEN, VU_COPY_NOT_TAKEN,
         "the agent could not take the copy step: the agent went before it was told to go"},
        {"console, no agent", VUPDATE_KIND_CONSOLE, EAgentCopy::kNotTaken, 0, VU_COPY_NOT_TAKEN,
         "the agent could not take the copy step"},
        {"scheduler, no agent", VUPDATE_KIND_SCHEDULER, EAgentCopy::kNotTaken, 0, VU_COPY_NOT_TAKEN,
         "the agent could not take the copy step"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_up = MakeClient(m_config.get());
        m_agent.clear();
        m_nHandOvers = 0;
        m_eCopy = c.copy;
        m_bMarkedAtGo = false;
        m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
        ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(c.kind).nStart);
        ASSERT_TRUE(m_up->RunOnce());
        if (c.kind == VUPDATE_KIND_LOCAL) {
            EXPECT_EQ(c.reply, m_up->VUpdateAutoCopy());
        }
        EXPECT_EQ((std::vector<int>{45, 47}), m_agent);
        EXPECT_EQ(0, m_nHandOvers);
        EXPECT_FALSE(m_up->HandedOver());
        EXPECT_NE(0, ::access(CopyRequested().c_str(), F_OK)) << "no mark of a hand-over that did not happen";
        EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());
        EXPECT_EQ(c.result, m_up->GetResult());
        EXPECT_TRUE(Has(EventLog(), c.line)) << EventLog();
        // The agent back: the next 39 hands over, with no mark of the
        // daemon's.
        m_eCopy = EAgentCopy::kHanded;
        EXPECT_EQ(0, m_up->VUpdateAutoCopy());
        EXPECT_FALSE(m_bMarkedAtGo);
        EXPECT_EQ(1, m_nHandOvers);
        EXPECT_TRUE(m_up->HandedOver());
        EXPECT_EQ(-1, m_up->VUpdateAutoCopy()) << "handed over once";
        ::unlink(CopyRequested().c_str());
    }
}

// After the go the daemon watches the work folder's lock, which the agent
// holds for the copy step and hands on to it: held, the copy step is under
// way and the daemon waits, up to the limit, then ends; free, nobody carries
// it: the mark goes, the daemon serves again (or ends when it cannot), and
// the download waits for its copy step.
TEST_F(VUpdateTest, AHandOverNobodyCarriesOnIsTakenBackOrTheDaemonEnds) {
    struct Case {
        const char* name;
        bool held;           // the lock stays held
        bool canServeAgain;
        std::chrono::milliseconds limit;
        int servedAgain, ends;
        bool markStays;
    } cases[] = {
        {"copy step under way", true, true, std::chrono::minutes(10), 0, 0, true},
        {"copy step under way past the limit", true, true, std::chrono::milliseconds(0), 0, 1, true},
        {"nobody carries it", false, true, std::chrono::minutes(10), 1, 0, false},
        {"nobody carries it, no socket again", false, false, std::chrono::minutes(10), 1, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_up = MakeClient(m_config.get());
        m_up->SetHandOverLimit(c.limit);
        m_agent.clear();
        m_nHandOvers = m_nServedAgain = m_nEnds = 0;
        m_bCanServeAgain = c.canServeAgain;
        m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
        ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
        ASSERT_TRUE(m_up->RunOnce());
        // The agent's hold of the lock from its answer on.
        q8::UniqueFd agent(::open(Work().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_EQ(0, ::flock(agent.get(), LOCK_EX));
        ASSERT_EQ(0, m_up->VUpdateAutoCopy());
        ASSERT_TRUE(m_up->HandedOver());
        // The agent's mark, made on the go.
        WriteFile(CopyRequested(), "");
        m_up->WatchHandOver();
        EXPECT_EQ(0, m_nServedAgain) << "held: under way";
        if (!c.held) {
            agent.reset();
            m_up->WatchHandOver();
        }
        EXPECT_EQ(c.servedAgain, m_nServedAgain);
        EXPECT_EQ(c.ends, m_nEnds);
        EXPECT_EQ(c.markStays, ::access(CopyRequested().c_str(), F_OK) == 0);
        if (!c.held) {
            EXPECT_FALSE(m_up->HandedOver());
            EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());
            EXPECT_EQ(VU_COPY_NOT_TAKEN, m_up->GetResult());
            EXPECT_TRUE(Has(EventLog(), "before it handed it on to the downloader")) << EventLog();
            // Waits for its copy step: the next 39 hands over again.
            EXPECT_EQ(0, m_up->VUpdateAutoCopy());
            EXPECT_EQ(2, m_nHandOvers);
        }
        if (c.held && c.ends > 0) {
            EXPECT_TRUE(Has(EventLog(), "q8mdd ends")) << EventLog();
            // Ended once: nothing more is watched.
            m_up->WatchHandOver();
            EXPECT_EQ(1, m_nEnds);
        }
        agent.reset();
        ::unlink(CopyRequested().c_str());
    }
}

// A copy mark that says the install holds part of an update, found after
// the start (put back by hand, a reinstall killed), holds the daemon as its
// start would have: a download waiting for its copy step is given up and
// never copied in, 35 reads no ready state, and no run starts. A mark while a
// copy step runs (it holds the work folder's lock) is that copy step's own.
TEST_F(VUpdateTest, ACopyMarkFoundAfterTheStartHoldsTheDaemon) {
    const std::string conf = m_inst + "/dovrin/conf";
    (void)::mkdir(conf.c_str(), 0755);
    const std::string work = m_inst + "/dovrin/" + DOVRIN_WORK_NAME;
    (void)::mkdir(work.c_str(), 0700);
    for (const char* mark : {DOVRIN_COPY_BEGUN_NAME, DOVRIN_COPY_STUCK_NAME}) {
        SCOPED_TRACE(mark);
        m_up = MakeClient(m_config.get());
        m_agent.clear();
        m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
        ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
        ASSERT_TRUE(m_up->RunOnce());
        EXPECT_FALSE(m_up->CheckHeld());
        ASSERT_EQ(VUPDATE_RUNNING, m_up->GetState());  // ready for its copy step

        WriteFile(conf + "/" + mark, "0a1b2c3d\n");
        if (std::string(mark) == DOVRIN_COPY_BEGUN_NAME) {
            // Beside its journal: a copy step cut short, taken back by the next start.
            WriteFile(work + "/" + DOVRIN_JOURNAL_NAME, "x");
            EXPECT_FALSE(m_up->CheckHeld());
            EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());
            ::unlink((work + "/" + DOVRIN_JOURNAL_NAME).c_str());
        }
        {
            q8::UniqueFd lock(::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_EQ(0, ::flock(lock.get(), LOCK_EX));
            EXPECT_FALSE(m_up->CheckHeld()) << "a copy step that runs";
            EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());
        }
        EXPECT_TRUE(m_up->CheckHeld());
        EXPECT_TRUE(m_up->Held());
        EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
        EXPECT_EQ(VU_COPY_NOT_PUT_BACK, m_up->GetResult());
        EXPECT_EQ(1, m_up->GetUnchanged());
        EXPECT_EQ(-1, m_up->VUpdateAutoCopy());
        EXPECT_EQ(std::vector<int>{45}, m_agent) << "no copy requested";
        EXPECT_EQ(0, m_nHandOvers);
        EXPECT_EQ(VUPDATE_START_NOT_IDLE, m_up->Start(VUPDATE_KIND_CONSOLE));
        EXPECT_FALSE(m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).bIdle);
        EXPECT_TRUE(Has(EventLog(), "reinstall")) << EventLog();
        ::unlink((conf + "/" + mark).c_str());
    }
}

TEST_F(VUpdateTest, SelfUpdatedDownloaderIsStartedAgain) {
    m_progress.push_back(Progress(-1, 0, {}, "4"));
    m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_SCHEDULER).nStart);
    ASSERT_TRUE(m_up->RunOnce());
    EXPECT_EQ(0, m_up->GetResult());
    EXPECT_EQ((std::vector<int>{45, 45, 47}), m_agent);
    EXPECT_EQ(VUPDATE_SELF_UPDATE_WAIT, m_nSleeps);
    // One start row for the whole run.
    const std::vector<std::string> rows = m_db.Rows();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ("4008", rows[0]);
    EXPECT_EQ("4009|", rows[1].substr(0, 5));
    EXPECT_TRUE(Has(EventLog(), "Dovrin Self Updating. Waiting 10s."));
}

TEST_F(VUpdateTest, CancelDuringTheSelfUpdateWaitIsAFailureReportedAsZero) {
    m_progress.push_back(Progress(-1, 0, {}, "4"));
    m_onSleep = [this] {
        if (m_nSleeps == 3) {
            EXPECT_EQ(0, m_up->Stop());  // no pid file: the signal goes nowhere
        }
    };
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_CONSOLE).nStart);
    ASSERT_TRUE(m_up->RunOnce());
    EXPECT_EQ(3, m_nSleeps);
    EXPECT_EQ(0, m_up->GetResult());
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(1, m_up->GetUnchanged());
    EXPECT_EQ((std::vector<std::string>{"4001", "4003"}), m_db.Rows());
    EXPECT_EQ(std::vector<int>{45}, m_agent);
    EXPECT_EQ(-1, m_up->VUpdateAutoCopy());  // the raw result is 4, not a success
}

TEST_F(VUpdateTest, CancelAfterAFinishedLocalRunChangesNothing) {
    // A local run that finished waits in 16 for its copy request; no
    // downloader runs, so a cancel finds nothing to stop and leaves the state.
    m_progress.push_back(Progress(2, 2, kTwoFiles, "0"));
    WriteFile(PidPath(), "1\n");  // the downloader's file stays after its run
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_LOCAL).nStart);
    ASSERT_TRUE(m_up->RunOnce());
    ASSERT_EQ(VUPDATE_RUNNING, m_up->GetState());
    int nMonitorWaits = 0;
    m_onMonitorSleep = [&] { ++nMonitorWaits; };
    EXPECT_EQ(-1, m_up->Stop());
    EXPECT_EQ(0, nMonitorWaits) << "no wait for a pid file";
    EXPECT_EQ(VUPDATE_RUNNING, m_up->GetState());
    EXPECT_EQ(0, m_up->GetResult());
    EXPECT_FALSE(Has(EventLog(), "Dovrin Cancel."));
    // The copy step still follows as usual.
    EXPECT_EQ(0, m_up->VUpdateAutoCopy());
    EXPECT_EQ((std::vector<int>{45, 47}), m_agent);
    EXPECT_EQ(1, m_nHandOvers);
}

TEST_F(VUpdateTest, CancelSignalsTheDownloaderAndEndsTheRun) {
    // A stand-in downloader: a sleeping child whose program the monitor trusts.
    const std::string strSleep = std::filesystem::canonical("/bin/sleep").string();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl(strSleep.c_str(), "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Only the program itself may be signalled: wait until the child runs it.
    const std::string strExe = "/proc/" + std::to_string(child) + "/exe";
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink(strExe, ec) == strSleep) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_progress.push_back(Progress(2, 2, {"lib/libnew.so"}, nullptr));
    ASSERT_EQ(VUPDATE_START_OK, m_up->PrepareAndStart(VUPDATE_KIND_CONSOLE).nStart);
    UpdateMonitor_SetDownloader(strSleep);
    WriteFile(PidPath(), std::to_string(child) + "\n");
    int nPasses = 0;
    m_onMonitorSleep = [&] {
        // The cancel request arrives while the second file is awaited.
        if (++nPasses == 2) {
            EXPECT_EQ(0, m_up->Stop());
        }
        EXPECT_LT(nPasses, 10) << "the cancel did not end the run";
    };
    ASSERT_TRUE(m_up->RunOnce());

    int status = 0;
    ASSERT_EQ(child, ::waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(VU_RESULT_CANCELLED, m_up->GetResult());
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ((std::vector<std::string>{"4001", "4003"}), m_db.Rows());
    const std::string log = EventLog();
    EXPECT_TRUE(Has(log, "Dovrin Cancel."));
    EXPECT_TRUE(Has(log, "Update was stopped by user."));
    EXPECT_EQ(1, m_up->GetUpdatedFileCount());
    EXPECT_EQ(-1, m_up->Stop());  // nothing runs any more
}

}  // namespace
