/*
 * Tests how CReserveScan handles schedules. Each test writes reserve and dir rows into the test
 * database, sets the fake clock, calls Check or Init, then reads back cure_time and status. It
 * also inspects what the fake job and environment recorded. CFakeJob stands in for the scan job:
 * it records Init arguments and the CPU option it was given, and it keeps the items pushed to its
 * scan and count queues. CFakeEnv supplies the time and update state and records events by index.
 * The fixture pins TZ to UTC and builds a new CReserveScan over the same job and environment for
 * each test.
 */
#include "daemon/scan/reserve_scan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/db_access.h"
#include "daemon/core/tests/db_test_util.h"
#include "daemon/core/time_util.h"
#include "daemon/scan/tests/scan_test_support.h"

namespace {

using q8test::RawDb;
using scan_test::CLogCapture;

using Item = std::pair<EReserveItem, std::string>;

// Records the job's set-up and its queued items.
class CFakeJob final : public IReserveScanJob {
public:
    int GetStatus() override { return nStatus; }
    std::unique_lock<std::mutex> LockSetUp() override { return std::unique_lock<std::mutex>(m_mutex); }
    // Records what the scheduler asked for. When bResumePossible is false it zeroes nResume, which
    // tells the caller that saved state cannot be resumed. It returns nInitResult so a test can
    // make set-up fail.
    int Init(int nKind, int& nResume) override {
        ++nInits;
        nLastKind = nKind;
        nLastResumeAsked = nResume;
        if (!bResumePossible) nResume = 0;
        return nInitResult;
    }
    int ScanStart() override {
        // Only status 1 lets a start succeed, and it then becomes 2, which is how tests see that
        // ScanStart was reached. Any other status is returned unchanged.
        if (nStatus != 1) return nStatus;
        nStatus = 2;
        return 0;
    }
    int SetScanOption(const SCAN_OPTION& st) override {
        nOptionCpu = st.cpu_usage;
        return 0;
    }
    void PushScan(EReserveItem e, std::string_view s) override { vecScan.emplace_back(e, std::string(s)); }
    void PushCount(EReserveItem e, std::string_view s) override { vecCount.emplace_back(e, std::string(s)); }

    // Tests treat 1 as the state in which schedules can start; BlockedScheduleIsSkipped sets 2 or
    // 3 to block them.
    int nStatus = 1;
    int nInitResult = 0;
    bool bResumePossible = true;
    // The -1 defaults tell "never called" apart from a call that passed 0.
    int nInits = 0, nLastKind = 0, nLastResumeAsked = -1, nOptionCpu = -1;
    std::vector<Item> vecScan, vecCount;

private:
    std::mutex m_mutex;
};

class CFakeEnv final : public IReserveScanEnv {
public:
    time_t Now() override { return tNow; }
    int GetUpdateState() override { return nUpdateState; }
    void Event(int nIndex, const std::vector<std::string>& vecArgs) override { vecEvents.emplace_back(nIndex, vecArgs); }

    time_t tNow = 0;
    // 14 is the state under which schedules run in these tests; BlockedScheduleIsSkipped uses 16
    // to block them with event 29.
    int nUpdateState = 14;
    std::vector<std::pair<int, std::vector<std::string>>> vecEvents;
};

// Wall-clock texts are read in a fixed zone so that test times mean the same
// everywhere; the zone of the process is put back afterwards.
class ReserveScanTest : public q8test::DbTest {
protected:
    // The old TZ is saved so TearDown can restore or unset it. tzset must follow setenv so the C
    // library rereads the zone before any time text is converted.
    void SetUp() override {
        const char* tz = std::getenv("TZ");
        m_hadTz = tz != nullptr;
        if (tz) m_oldTz = tz;
        ::setenv("TZ", "UTC0", 1);
        ::tzset();
        PatchMeridel();
        m_folder = m_tmp / "data";
        ::mkdir(m_folder.c_str(), 0700);
        // The scheduler is built only after the data folder exists, so tests can list that folder
        // as an existing path.
        m_sched = std::make_unique<CReserveScan>(Db(), m_job, m_env);
    }
    void TearDown() override {
        if (m_hadTz) {
            ::setenv("TZ", m_oldTz.c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

    // Converts through CTimeUtil in the pinned zone, so "2026-03-10 09:00:30" always gives the
    // same instant.
    void At(const char* szTime) { m_env.tNow = CTimeUtil::GetInstance()->ToTime(szTime); }

    // A schedule with its folders; returns its number.
    int AddSchedule(const std::string& name, int cycle, const std::string& view, const std::string& cure,
                    const std::vector<std::string>& dirs, int type = 1, int scanOption = 1) {
        // Inserts with status 0. The new number is taken as MAX(no), so this relies on the row
        // just inserted having the largest no. Type 2 is used for console schedules; scanOption
        // picks the scan_option row, which defaults to row 1.
        RawDb raw(m_path);
        raw.Exec("INSERT INTO reserve (scan_option_no, name, cycle, view_time, cure_time, status, type) VALUES (" +
                 std::to_string(scanOption) + ", '" + name + "', " + std::to_string(cycle) + ", '" + view + "', '" +
                 cure + "', 0, " + std::to_string(type) + ");");
        const int no = std::stoi(raw.One("SELECT MAX(no) FROM reserve;"));
        for (const auto& d : dirs) {
            raw.Exec("INSERT INTO dir (reserve_no, path) VALUES (" + std::to_string(no) + ", '" + d + "');");
        }
        return no;
    }
    // Joins cure_time and status as "cure_time|status" so one comparison checks both; status is 1
    // after a started run and 0 otherwise.
    std::string Row(int no) {
        return RawDb(m_path).One("SELECT cure_time || '|' || status FROM reserve WHERE no = " + std::to_string(no) +
                                 ";");
    }
    void Sql(const std::string& sql) { RawDb(m_path).Exec(sql); }

    std::vector<int> EventIndexes() const {
        std::vector<int> out;
        for (const auto& e : m_env.vecEvents) out.push_back(e.first);
        return out;
    }

    CLogCapture m_log;  // log lines go to a temporary folder
    CFakeJob m_job;
    CFakeEnv m_env;
    std::unique_ptr<CReserveScan> m_sched;
    std::string m_folder;
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(ReserveScanTest, DueScheduleStartsAReservedJobAndMovesToTheNextDay) {
    // This path is never created, so it stands for a vanished folder.
    const std::string gone = m_tmp / "gone";
    // Row 5 has cpu_usage 37, which differs from the default row, so the check below proves the
    // schedule's own option was used.
    Sql("INSERT INTO scan_option (no, target, cpu_usage, period_use, period, resume_use) VALUES (5, 1, 37, 0, 60, 0);");
    const int no = AddSchedule("nightly", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder, gone}, 1, 5);
    // This is 30 seconds past cure_time. Cycle 1 then moves cure_time one day: 2026-03-10 09:00:00
    // becomes 2026-03-11 09:00:00.
    At("2026-03-10 09:00:30");

    m_sched->Check();

    EXPECT_EQ("2026-03-11 09:00:00|1", Row(no));
    EXPECT_EQ(1, m_job.nInits);
    EXPECT_EQ(2, m_job.nLastKind);
    // resume_use is 0 in row 5, so the job is not asked to resume.
    EXPECT_EQ(0, m_job.nLastResumeAsked);
    EXPECT_EQ(37, m_job.nOptionCpu);  // the schedule's own option row
    EXPECT_EQ(2, m_job.nStatus);
    ASSERT_EQ(1u, m_env.vecEvents.size());
    // Event 5, carrying the schedule's name, marks a started run.
    EXPECT_EQ(5, m_env.vecEvents[0].first);
    EXPECT_EQ(std::vector<std::string>{"nightly"}, m_env.vecEvents[0].second);
    // A missing folder is still queued as long as one folder exists.
    const std::vector<Item> expected{{EReserveItem::START, ""},
                                     {EReserveItem::PATH, m_folder},
                                     {EReserveItem::PATH, gone},
                                     {EReserveItem::END, ""}};
    EXPECT_EQ(expected, m_job.vecScan);
    EXPECT_EQ(expected, m_job.vecCount);
}

TEST_F(ReserveScanTest, ScheduleNotYetDueIsLeftAlone) {
    const int no = AddSchedule("nightly", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    // A cure_time equal to now is not yet due; the schedule only becomes due once now is strictly
    // later.
    for (const char* now : {"2026-03-10 08:59:59", "2026-03-10 09:00:00"}) {
        SCOPED_TRACE(now);
        At(now);
        m_sched->Check();
        EXPECT_EQ("2026-03-10 09:00:00|0", Row(no));
        EXPECT_EQ(0, m_job.nInits);
        EXPECT_TRUE(m_env.vecEvents.empty());
    }
}

// A due schedule that cannot start now is skipped, not postponed: its run is
// lost and cure_time moves on.
TEST_F(ReserveScanTest, BlockedScheduleIsSkippedWithItsEvent) {
    struct Case {
        const char* what;
        int scanState;
        int updateState;
        std::vector<int> events;
    };
    const Case cases[] = {
        {"a scan runs", 3, 14, {28}},
        {"a scan is being set up", 2, 14, {28}},
        {"an update runs", 1, 16, {29}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows and events are cleared because the fixture is shared across cases. nInits needs no
        // reset since no case starts a job.
        Sql("DELETE FROM reserve;");
        m_env.vecEvents.clear();
        m_job.nStatus = c.scanState;
        m_env.nUpdateState = c.updateState;
        // Cycle 2 moves the run seven days: 2026-03-11 becomes 2026-03-18 at the same time.
        const int no = AddSchedule("weekly-scan", 2, "2026-03-04 10:00:00", "2026-03-11 10:00:00", {m_folder});
        At("2026-03-11 10:01:00");

        m_sched->Check();

        EXPECT_EQ("2026-03-18 10:00:00|0", Row(no));
        EXPECT_EQ(c.events, EventIndexes());
        EXPECT_EQ(std::vector<std::string>{"weekly-scan"}, m_env.vecEvents.at(0).second);
        EXPECT_EQ(0, m_job.nInits);
        EXPECT_TRUE(m_job.vecScan.empty());
    }
}

TEST_F(ReserveScanTest, ScheduleWhoseFoldersAllVanishedIsSkippedWithEvent7) {
    // Neither folder is created, so every path of this schedule is missing.
    const int no = AddSchedule("gone", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00",
                               {m_tmp / "a", m_tmp / "b"});
    // Lets Since return only the lines logged after this point.
    const size_t mark = m_log.Mark("event.log");
    At("2026-03-10 09:05:00");

    m_sched->Check();

    EXPECT_EQ("2026-03-11 09:00:00|0", Row(no));
    EXPECT_EQ(std::vector<int>{7}, EventIndexes());
    EXPECT_EQ(std::vector<std::string>{"gone"}, m_env.vecEvents[0].second);
    EXPECT_EQ(0, m_job.nInits);
    EXPECT_TRUE(m_job.vecScan.empty());
    // A skipped schedule leaves no folder list in the scheduler.
    EXPECT_TRUE(m_sched->GetDirs().empty());
    const auto lines = m_log.Since("event.log", mark);
    EXPECT_TRUE(CLogCapture::Has(lines, "Not Exist path : " + (m_tmp / "a")));
    EXPECT_TRUE(CLogCapture::Has(lines, "Not Exist path : " + (m_tmp / "b")));
    EXPECT_TRUE(CLogCapture::Has(lines, "Skip reserve scan : Not Exist Path"));
}

// Otherwise it would stay the first due row and hold back every schedule
// behind it at every check.
TEST_F(ReserveScanTest, ScheduleWithoutFoldersIsMovedOnAndTheNextOneRunsLater) {
    // A schedule with no folders is handled like one whose folders all vanished: event 7 and one
    // day on.
    const int empty = AddSchedule("empty", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {});
    const int next = AddSchedule("next", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    At("2026-03-10 09:05:00");

    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(empty));
    EXPECT_EQ(std::vector<int>{7}, EventIndexes());

    // The first Check dealt only with the empty schedule, so the next schedule starts here.
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|1", Row(next));
    EXPECT_EQ(1, m_job.nInits);
}

TEST_F(ReserveScanTest, TwoDaysDownDailyScheduleMovesOnAtStartWithoutRunning) {
    const int daily = AddSchedule("daily", 1, "2026-01-01 09:00:00", "2026-03-08 09:00:00", {m_folder});
    const int once = AddSchedule("once", 4, "2026-03-08 09:00:00", "2026-03-08 09:00:00", {m_folder});
    m_job.nStatus = 3;  // the once-schedule is then blocked and skipped for good
    At("2026-03-10 12:00:00");

    // At 2026-03-10 12:00 the daily run of 03-08 09:00 is moved past both missed days to 03-11
    // 09:00 without running. The once-schedule is not moved.
    m_sched->Init();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(daily));
    EXPECT_EQ("2026-03-08 09:00:00|0", Row(once));  // a passed once-schedule stays due

    // Init already put the daily schedule in the future, so only the once-schedule is due here.
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(daily));
    // A skipped once-schedule gets 2222-01-01, so it is not due again.
    EXPECT_EQ("2222-01-01 00:00:00|0", Row(once));
    EXPECT_EQ(std::vector<int>{28}, EventIndexes());
    EXPECT_EQ(std::vector<std::string>{"once"}, m_env.vecEvents[0].second);
    EXPECT_EQ(0, m_job.nInits);
}

TEST_F(ReserveScanTest, OnceScheduleRunsOnceAndIsNeverDueAgain) {
    const int no = AddSchedule("once", 4, "2026-03-10 09:00:00", "2026-03-10 09:00:00", {m_folder});
    At("2026-03-10 09:00:40");
    m_sched->Check();
    EXPECT_EQ("2222-01-01 00:00:00|1", Row(no));
    EXPECT_EQ(1, m_job.nInits);
}

// Stored run times keep the view time's day even where the month is shorter;
// the due query reads them as the days after the month's end.
TEST_F(ReserveScanTest, MonthEndAndLeapDaySchedules) {
    struct Case {
        const char* what;
        int cycle;
        const char* view;
        const char* cure;
        const char* notDueAt;
        const char* dueAt;
        const char* next;
    };
    const Case cases[] = {
        {"day 31 after February", 3, "2026-01-31 10:00:00", "2026-02-31 10:00:00", "2026-03-02 23:59:59",
         "2026-03-03 10:00:30", "2026-03-31 10:00:00"},
        {"day 31 after April", 3, "2026-01-31 10:00:00", "2026-04-31 10:00:00", "2026-04-30 23:00:00",
         "2026-05-01 10:00:01", "2026-05-31 10:00:00"},
        {"day 31 in December", 3, "2026-01-31 10:00:00", "2026-12-31 10:00:00", "2026-12-31 09:59:59",
         "2026-12-31 10:00:01", "2027-01-31 10:00:00"},
        {"day 29 in a common year", 3, "2024-02-29 09:00:00", "2027-02-29 09:00:00", "2027-02-28 23:59:59",
         "2027-03-01 09:00:01", "2027-03-29 09:00:00"},
        {"day 29 in a leap year", 3, "2024-02-29 09:00:00", "2028-02-29 09:00:00", "2028-02-28 23:59:59",
         "2028-02-29 09:00:01", "2028-03-29 09:00:00"},
        {"daily onto a leap day", 1, "2026-01-01 09:00:00", "2028-02-28 09:00:00", "2028-02-28 08:59:59",
         "2028-02-28 09:00:01", "2028-02-29 09:00:00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // dir is cleared too, since each AddSchedule adds a dir row. Status is reset because the
        // previous case's start left it at 2.
        Sql("DELETE FROM reserve; DELETE FROM dir;");
        m_job.nStatus = 1;
        m_job.nInits = 0;
        const int no = AddSchedule("month", c.cycle, c.view, c.cure, {m_folder});

        At(c.notDueAt);
        m_sched->Check();
        EXPECT_EQ(std::string(c.cure) + "|0", Row(no));
        EXPECT_EQ(0, m_job.nInits);

        At(c.dueAt);
        m_sched->Check();
        EXPECT_EQ(std::string(c.next) + "|1", Row(no));
        EXPECT_EQ(1, m_job.nInits);
    }
}

// reserve_use 0 leaves only schedules set by the management console to run.
TEST_F(ReserveScanTest, ReserveUseOffLetsOnlyConsoleSchedulesRun) {
    Sql("UPDATE info SET reserve_use = 0 WHERE no = 1;");
    const int local = AddSchedule("local", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    At("2026-03-10 09:00:30");

    // No console schedule: the local one is skipped without an event.
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(local));
    EXPECT_TRUE(m_env.vecEvents.empty());
    EXPECT_EQ(0, m_job.nInits);

    // Makes the local schedule due again so it competes with the console schedule in the same
    // check.
    Sql("UPDATE reserve SET cure_time = '2026-03-10 09:00:00';");
    const int console = AddSchedule("console", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder}, 2);
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|1", Row(console));
    EXPECT_EQ("2026-03-10 09:00:00|0", Row(local));  // neither started nor moved on
    EXPECT_EQ(std::vector<int>{5}, EventIndexes());

    // The next check with the scanner busy moves the local one on.
    m_job.nStatus = 3;
    // Status 3 blocks the run, so the local schedule is moved on with event 28.
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(local));
    EXPECT_EQ((std::vector<int>{5, 28}), EventIndexes());
}

TEST_F(ReserveScanTest, EngineNotUsableSkipsWithoutEvent) {
    // With the engine marked unusable, a due schedule still moves one day on, but no event is
    // raised and no job is set up.
    Sql("UPDATE info SET scan_vailable = 0 WHERE no = 1;");
    const int no = AddSchedule("nightly", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    At("2026-03-10 09:00:30");
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(no));
    EXPECT_TRUE(m_env.vecEvents.empty());
    EXPECT_EQ(0, m_job.nInits);
}

TEST_F(ReserveScanTest, ResumedJobQueuesStartResumeAndEndOnly) {
    // Row 1 is the option row that AddSchedule uses by default.
    Sql("UPDATE scan_option SET resume_use = 1 WHERE no = 1;");
    AddSchedule("resumed", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    At("2026-03-10 09:00:30");
    m_sched->Check();
    // The fake keeps nResume at 1, so the job resumes. Only START, RESUME_PATH and END are queued,
    // and nothing goes to the count queue.
    EXPECT_EQ(1, m_job.nLastResumeAsked);
    const std::vector<Item> expected{
        {EReserveItem::START, ""}, {EReserveItem::RESUME_PATH, ""}, {EReserveItem::END, ""}};
    EXPECT_EQ(expected, m_job.vecScan);
    EXPECT_TRUE(m_job.vecCount.empty());

    // Saved state that cannot be loaded: a fresh job over the folders.
    Sql("DELETE FROM reserve; DELETE FROM dir;");
    AddSchedule("fresh", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    // Status is reset because the previous run left it at 2.
    m_job.nStatus = 1;
    m_job.bResumePossible = false;
    m_job.vecScan.clear();
    m_sched->Check();
    EXPECT_EQ((std::vector<Item>{{EReserveItem::START, ""}, {EReserveItem::PATH, m_folder}, {EReserveItem::END, ""}}),
              m_job.vecScan);
    // The count queue gets the same three items as the scan queue.
    EXPECT_EQ(3u, m_job.vecCount.size());
}

TEST_F(ReserveScanTest, FailedJobSetUpLosesTheRunAndReleasesTheSchedule) {
    // The log shows this result in hex without a prefix, as "[20101]". The run is lost: status
    // stays 0, cure_time moves on, and no event is raised.
    m_job.nInitResult = 0x20101;
    const int no = AddSchedule("nightly", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder});
    const size_t mark = m_log.Mark("event.log");
    At("2026-03-10 09:00:30");
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(no));
    EXPECT_TRUE(m_env.vecEvents.empty());
    EXPECT_TRUE(m_job.vecScan.empty());
    EXPECT_TRUE(CLogCapture::Has(m_log.Since("event.log", mark), "Failed to Initialize Scan [20101]"));
}

TEST_F(ReserveScanTest, MissingScanOptionRowLeavesTheScheduleWaiting) {
    // Option row 99 does not exist. The test expects no job set-up, status 0, and cure_time moved
    // one day.
    const int no = AddSchedule("nightly", 1, "2026-01-01 09:00:00", "2026-03-10 09:00:00", {m_folder}, 1, 99);
    At("2026-03-10 09:00:30");
    m_sched->Check();
    EXPECT_EQ("2026-03-11 09:00:00|0", Row(no));
    EXPECT_EQ(0, m_job.nInits);
}

}  // namespace
