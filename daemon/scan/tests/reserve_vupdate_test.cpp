/*
 * Exercises CReserveVupdate, which on Init and on each Check requests a scheduler-kind update when
 * the automatic term has run out or the reserved time has passed, and moves both stored times on.
 * The fixture gives the scheduler an update client from VUpdateTest, a FakeReserveSettings
 * standing in for vupdate row 1, and a clock lambda reading m_now, so a test moves time by
 * changing m_now between calls. Each test checks the client's state, the stored times, the event
 * log and the database rows. The last test runs the same path through the daemon's real database
 * and update client singletons in a fresh process.
 */
#include "daemon/scan/reserve_vupdate.h"

#include "daemon/core/db_access.h"
#include "daemon/core/time_util.h"
#include "daemon/core/tests/fresh_process.h"
#include "daemon/scan/tests/vupdate_fixture.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <filesystem>
#include <ctime>
#include <string>
#include <vector>

namespace {

using q8test::Has;
using q8test::VUpdateTest;

constexpr time_t kHour = 3600;

// Converts local "YYYY-MM-DD hh:mm:ss" text to time_t through the daemon's own time utility, so
// the fake and the scheduler parse times the same way.
time_t LocalTime(const char* szText) { return CTimeUtil::GetInstance()->ToTime(szText); }

// Inverse of LocalTime; the expected strings in the tests are compared against this format.
std::string Text(time_t t) {
    char sz[TIME_TEXT_SIZE] = "";
    CTimeUtil::FormatTime(t, sz);
    return sz;
}

// vupdate row 1 against the test's clock.
struct FakeReserveSettings : IReserveVupdateSettings {
    // Holds a reference, not a copy, so every later change to the fixture's m_now is seen by the
    // fake's due checks; this relies on m_now being declared before m_rows.
    explicit FakeReserveSettings(const time_t& now) : now(now) {}
    const time_t& now;
    int auto_check = 0;
    int auto_term = 24;
    std::string auto_cure_time;  // "" until set
    int reserve_check = 0;
    int reserve_cycle = 1;
    std::string reserve_view_time = "2026-01-01 03:00:00";
    std::string reserve_cure_time;
    bool fail_term = false;
    bool fail_available = false;

    // With bOnlyIfEmpty the stamp is written only when none exists, which is how Init keeps an
    // earlier stamp (second half of the first test).
    int update_VUPDATE_auto_cure_time_ToCurrentTime(bool bOnlyIfEmpty) override {
        if (!bOnlyIfEmpty || auto_cure_time.empty()) auto_cure_time = Text(now);
        return 0;
    }
    int select_VUPDATE_auto_check(int& n) override { return n = auto_check, 0; }
    int select_VUPDATE_auto_term(int& n) override { return fail_term ? -1 : (n = auto_term, 0); }
    // Due when stamp + nHours*3600 <= now: stamp 03-10 04:00 with a 24 hour term is due from 03-11
    // 04:00, so 23 hours on is not due and 25 hours on is.
    int select_VUPDATE_autoupdate_available(int nHours, int& n) override {
        if (fail_available) return -1;
        n = LocalTime(auto_cure_time.c_str()) + nHours * kHour <= now ? 1 : 0;
        return 0;
    }
    int select_VUPDATE_reserve_check(int& n) override { return n = reserve_check, 0; }
    int select_VUPDATE_reserve_info(bool& bCheck, int& nCycle, char* szView, int nSize) override {
        bCheck = reserve_check != 0;
        nCycle = reserve_cycle;
        std::snprintf(szView, static_cast<size_t>(nSize), "%s", reserve_view_time.c_str());
        return 0;
    }
    // Reports a reserved run only when a cure time is set and lies strictly before now; otherwise
    // -1, which the scheduler sees as nothing due.
    int select_VUPDATE_resserve_vupdate_available(int& nCycle, char* szView, int nSize) override {
        if (reserve_cure_time.empty() || LocalTime(reserve_cure_time.c_str()) >= now) return -1;
        nCycle = reserve_cycle;
        std::snprintf(szView, static_cast<size_t>(nSize), "%s", reserve_view_time.c_str());
        return 0;
    }
    int update_VUPDATE_reserve_cure_time(const char* szTime) override {
        reserve_cure_time = szTime;
        return 0;
    }
};

class ReserveVupdateTest : public VUpdateTest {
protected:
    // A fixed local clock at 04:00, one hour after the default reserved view time of 03:00, so a
    // daily reservation for today is already missed.
    ReserveVupdateTest() : m_now(LocalTime("2026-03-10 04:00:00")), m_rows(m_now) {}

    // The lambda captures this, so the scheduler reads m_now at each call rather than the value at
    // construction.
    CReserveVupdate Scheduler() {
        return CReserveVupdate(m_up.get(), &m_rows, [this] { return m_now; });
    }

    time_t m_now;
    FakeReserveSettings m_rows;
};

TEST_F(ReserveVupdateTest, InitStampsTheTermAndSkipsAMissedReservedTime) {
    // Reserved daily at 03:00, daemon back at 04:00: the next time is tomorrow.
    CReserveVupdate sched = Scheduler();
    // Stamps the empty auto_cure_time with now and computes the next reserved time: 03:00 today is
    // past at 04:00, so cycle 1 gives 03-11 03:00.
    sched.Init();
    EXPECT_EQ("2026-03-10 04:00:00", m_rows.auto_cure_time);
    EXPECT_EQ("2026-03-11 03:00:00", m_rows.reserve_cure_time);

    // A stamp already there stays; the reserved time is recomputed even while off.
    m_rows.auto_cure_time = "2026-03-01 00:00:00";
    // With cycle 4 Init stores ONCE_SENTINEL_TIME instead of a date, although reserve_check is
    // still 0.
    m_rows.reserve_cycle = 4;
    sched.Init();
    EXPECT_EQ("2026-03-01 00:00:00", m_rows.auto_cure_time);
    EXPECT_EQ(ONCE_SENTINEL_TIME, m_rows.reserve_cure_time);
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
}

TEST_F(ReserveVupdateTest, AutomaticUpdateComesDueAfterItsTerm) {
    m_rows.auto_check = 1;
    m_rows.auto_term = 24;
    CReserveVupdate sched = Scheduler();
    sched.Init();

    // 23 hours on: not yet.
    m_now += 23 * kHour;
    // Now 03-11 03:00, one hour short of stamp plus term, so nothing is requested and the stamp is
    // left as it was.
    sched.Check();
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ("2026-03-10 04:00:00", m_rows.auto_cure_time);
    EXPECT_TRUE(Has(EventLog(), "[AutoVUpdateStart] Update is Not Available"));

    // 25 hours on: the run is requested as the scheduler's and the term starts again.
    m_now += 2 * kHour;
    // Now 03-11 05:00: the request is made and the stamp becomes the current time, so the next
    // term counts from here.
    sched.Check();
    EXPECT_EQ(VUPDATE_REQUESTED, m_up->GetState());
    EXPECT_EQ(VUPDATE_KIND_SCHEDULER, m_up->GetKind());
    EXPECT_EQ("2026-03-11 05:00:00", m_rows.auto_cure_time);
    EXPECT_TRUE(Has(EventLog(), "[AutoVUpdateStart] Update is Available"));
    // Requesting writes no rows; the rows come only when the update thread runs.
    EXPECT_TRUE(m_db.Rows().empty());

    // The update thread then writes the start and end rows of the run.
    m_progress.push_back(q8test::Progress(0, 0, {}, "0"));
    // One progress entry is queued so RunOnce has a run to report.
    ASSERT_TRUE(m_up->RunOnce());
    EXPECT_EQ((std::vector<std::string>{"4008", "4011"}), m_db.Rows());
}

TEST_F(ReserveVupdateTest, RefusedRequestsWriteTheirEventAndStillMoveTheTimesOn) {
    struct Case {
        const char* name;
        bool updateBusy;
        bool noDownloader;
        bool reserveDue;
        std::vector<std::string> rows;
        int state;
    } cases[] = {
        {"update already requested", true, false, false, {"4019"}, VUPDATE_REQUESTED},
        {"preparation fails", false, true, false, {"4010"}, VUPDATE_IDLE},
        // The automatic request goes first; the reserved one finds the update busy.
        {"both due in one check", false, false, true, {"4019"}, VUPDATE_REQUESTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh client and an empty row list per case, so one case's request or rows cannot leak
        // into the next.
        m_up = MakeClient(m_config.get());
        m_db.Clear();
        // A local update already started makes the scheduler's request be refused, which writes
        // 4019 and leaves the state REQUESTED.
        if (c.updateBusy) {
            ASSERT_EQ(VUPDATE_START_OK, m_up->Start(VUPDATE_KIND_LOCAL));
        }
        // Removing the dovrin directory makes preparation fail (4010, state IDLE); the directory
        // is made again at the end of the case for the cases after it.
        if (c.noDownloader) std::filesystem::remove_all(m_inst + "/dovrin");
        m_rows.auto_check = 1;
        // 25 hours old with a 24 hour term, so the automatic update is due in every case.
        m_rows.auto_cure_time = Text(m_now - 25 * kHour);
        m_rows.reserve_check = c.reserveDue ? 1 : 0;
        m_rows.reserve_cure_time = Text(m_now - 60);
        CReserveVupdate sched = Scheduler();
        sched.Check();
        EXPECT_EQ(c.rows, m_db.Rows());
        EXPECT_EQ(c.state, m_up->GetState());
        // In every case, refused or not, the automatic stamp is moved to now.
        EXPECT_EQ(Text(m_now), m_rows.auto_cure_time);
        if (c.reserveDue) {
            EXPECT_EQ("2026-03-11 03:00:00", m_rows.reserve_cure_time);
        }
        if (c.noDownloader) {
            ASSERT_EQ(0, ::mkdir((m_inst + "/dovrin").c_str(), 0755));
        }
    }
}

TEST_F(ReserveVupdateTest, NothingMovesWhileAScanRuns) {
    m_rows.auto_check = 1;
    m_rows.auto_cure_time = Text(m_now - 25 * kHour);
    m_rows.reserve_check = 1;
    m_rows.reserve_cure_time = "2026-03-10 03:00:00";
    CReserveVupdate sched = Scheduler();

    // Status 3 counts as a scan running; Check then changes neither time nor state.
    m_nScanStatus = 3;
    EXPECT_TRUE(sched.IsScanBusy());
    sched.Check();
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ("2026-03-10 03:00:00", m_rows.reserve_cure_time);
    EXPECT_EQ(Text(m_now - 25 * kHour), m_rows.auto_cure_time);

    // The first check after the scan runs the late reserved update and moves it on.
    m_rows.auto_check = 0;
    // Status 1 is not busy; with the automatic update off, only the reserved 03:00, an hour late,
    // runs and is moved to 03-11 03:00.
    m_nScanStatus = 1;
    sched.Check();
    EXPECT_EQ(VUPDATE_REQUESTED, m_up->GetState());
    EXPECT_EQ("2026-03-11 03:00:00", m_rows.reserve_cure_time);
    EXPECT_TRUE(m_db.Rows().empty());

    // A reserved time still ahead asks for nothing.
    EXPECT_EQ(0, sched.ReserveVUpdateStart());
    EXPECT_EQ("2026-03-11 03:00:00", m_rows.reserve_cure_time);
}

TEST_F(ReserveVupdateTest, FailedReadsEndTheAttempt) {
    CReserveVupdate sched = Scheduler();
    m_rows.auto_cure_time = Text(m_now - 25 * kHour);
    m_rows.fail_term = true;
    // A failed term read returns -1 and logs it before anything is requested or stamped.
    EXPECT_EQ(-1, sched.AutoVUpdateStart());
    EXPECT_TRUE(Has(EventLog(), "[AutoVUpdateStart] select_VUPDATE_auto_term fail"));
    m_rows.fail_term = false;
    m_rows.fail_available = true;
    // Likewise a failed due check; after both, the stamp is still the old one and the client is
    // idle.
    EXPECT_EQ(-1, sched.AutoVUpdateStart());
    EXPECT_TRUE(Has(EventLog(), "[AutoVUpdateStart] select_VUPDATE_autoupdate_available fail"));
    EXPECT_EQ(VUPDATE_IDLE, m_up->GetState());
    EXPECT_EQ(Text(m_now - 25 * kHour), m_rows.auto_cure_time);
}

// The same through the daemon's database and update client singletons.
TEST(ReserveVupdateDb, AutomaticUpdateFromTheDatabaseRow) {
    // The daemon's singletons as a fresh daemon has them, whatever ran before.
    q8test::RunInFreshProcess([&] {
        // Log directory doubles as the install root: db and dovrin are made under it before the
        // singletons are used.
        q8test::DaemonLogs logs;
        const std::string inst = logs.dir().path();
        ASSERT_EQ(0, ::mkdir((inst + "/db").c_str(), 0700));
        ASSERT_EQ(0, ::mkdir((inst + "/dovrin").c_str(), 0755));
        UpdateMonitorEnv env;
        env.strDownPath = logs.dir() / "vu.down";
        env.strPidPath = logs.dir() / "vu.pid";
        // The monitor environment is set to this process's own effective uid and temporary paths,
        // and cleared again at the end.
        env.trustedUid = ::geteuid();
        UpdateMonitor_SetEnv(env);
        CDBAccess* db = CDBAccess::GetInstance();
        PatchSettings patch;
        patch.nProductType = PRODUCT_TYPE_MERIDEL;
        ASSERT_EQ(0, db->Patch(patch));
        // Sets row 1 through the database class; the 23 and 25 hour stamps below sit either side
        // of the 24 passed here.
        ASSERT_EQ(0, db->update_VUPDATE(1, 24, 3));

        sqlite3* raw = nullptr;
        // A second connection to the same database file lets the test write auto_cure_time
        // directly, in local time as the scheduler reads it.
        ASSERT_EQ(SQLITE_OK, sqlite3_open((inst + "/db/q8md.db").c_str(), &raw));
        auto exec = [&](const char* sql) { EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw, sql, nullptr, nullptr, nullptr)) << sql; };
        // 23 hours old: Init keeps this stamp since it is not empty, and Check finds nothing due.
        exec("UPDATE vupdate SET auto_cure_time = DATETIME('now', 'localtime', '-23 hours') WHERE no = 1;");
        CReserveVupdate sched;
        sched.Init();
        sched.Check();
        EXPECT_EQ(VUPDATE_IDLE, CVUpdate::GetInstance()->GetState());

        // 25 hours old, so this Check requests the scheduler's update.
        exec("UPDATE vupdate SET auto_cure_time = DATETIME('now', 'localtime', '-25 hours') WHERE no = 1;");
        sched.Check();
        EXPECT_EQ(VUPDATE_REQUESTED, CVUpdate::GetInstance()->GetState());
        EXPECT_EQ(VUPDATE_KIND_SCHEDULER, CVUpdate::GetInstance()->GetKind());
        sqlite3_stmt* st = nullptr;
        // Checks that the request restamped the row to within 60 seconds of now, a margin for the
        // time the test takes.
        ASSERT_EQ(SQLITE_OK, sqlite3_prepare_v2(raw,
                                                "SELECT ABS(STRFTIME('%s', auto_cure_time) - "
                                                "STRFTIME('%s', 'now', 'localtime')) < 60 FROM vupdate WHERE no = 1;",
                                                -1, &st, nullptr));
        ASSERT_EQ(SQLITE_ROW, sqlite3_step(st));
        EXPECT_EQ(1, sqlite3_column_int(st, 0)) << "auto_cure_time is now";
        sqlite3_finalize(st);
        sqlite3_close(raw);
        // The monitor environment is reset here.
        UpdateMonitor_SetEnv(UpdateMonitorEnv{});
    });
}

}  // namespace
