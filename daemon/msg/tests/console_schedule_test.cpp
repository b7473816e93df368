// Console scans and schedules: requests 100, 102, 114, 224 and 406 on a
// temporary install folder and database, and the view-time composition they
// share.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "daemon/core/time_util.h"
#include "daemon/msg/msg_console_schedule.h"
#include "daemon/msg/msg_kol_scan_option_set.h"
#include "daemon/msg/msg_kol_scan_reserve.h"
#include "daemon/msg/msg_kol_scan_reserve_clean.h"
#include "daemon/msg/msg_kol_scan_start.h"
#include "daemon/msg/msg_rux_rearrange_reserve_scan.h"
#include "daemon/msg/msg_vemt_schd_scan.h"
#include "daemon/msg/tests/console_msg_fixture.h"
#include "daemon/scan/scan_count.h"
#include "daemon/scan/vupdate.h"

namespace {

using q8test::Field;
using q8test::Int32;
using q8test::MsgReply;

// Builds a time_t from local calendar fields; tm_isdst = -1 makes mktime work out daylight saving
// itself, so the hour given stays the wall-clock hour.
time_t LocalTime(int y, int mo, int d, int h, int mi, int s) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Each case gives a cycle, weekday, view text and once-mode. It says whether ComposeScheduleTimes
// accepts them, and which view and cure texts it stores against a fixed now of 2026-03-10
// 12:00:00.
TEST(ScheduleTimes, ComposedByCycleAndRefusedWhenMalformed) {
    const time_t tNow = LocalTime(2026, 3, 10, 12, 0, 0);
    char szWeekDate[TIME_TEXT_SIZE] = {};
    CTimeUtil::GetInstance()->GetWeekdayDate(szWeekDate, 5);  // Friday of the running week
    // The first ten characters of the weekday text are its date; the view's clock time is added to
    // them, giving the view a weekly schedule is expected to store.
    const std::string strFriday = std::string(szWeekDate, 10) + " 09:30:00";
    struct Case {
        int nCycle, nWeekday;
        std::string strView;
        OnceNextRun eOnce;
        bool bOk;
        std::string strStoredView, strCure;  // "" for the cure: not checked
    } const cases[] = {
        {1, 0, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, true, "2010-01-01 09:30:00", "2026-03-11 09:30:00"},
        {1, 0, "2024-05-17 13:00:00", OnceNextRun::ViewWhileAhead, true, "2010-01-01 13:00:00", "2026-03-10 13:00:00"},
        {3, 0, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, true, "2010-01-17 09:30:00", "2026-03-17 09:30:00"},
        {2, 5, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, true, strFriday, ""},
        {4, 0, "2026-03-11 08:00:00", OnceNextRun::ViewWhileAhead, true, "2026-03-11 08:00:00", "2026-03-11 08:00:00"},
        {4, 0, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, true, "2024-05-17 09:30:00", ONCE_SENTINEL_TIME},
        {4, 0, "2024-05-17 09:30:00", OnceNextRun::AlwaysView, true, "2024-05-17 09:30:00", "2024-05-17 09:30:00"},
        {9, 0, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, true, "2024-05-17 09:30:00", ""},
        // Refused: would read as a 1970 date, or name no day of the week.
        {4, 0, "", OnceNextRun::ViewWhileAhead, false, "", ""},
        {1, 0, "09:30", OnceNextRun::ViewWhileAhead, false, "", ""},
        {1, 0, "2024-05-17 9:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {4, 0, "2024-05-17 09:30:00 ", OnceNextRun::ViewWhileAhead, false, "", ""},
        {4, 0, "2024-13-17 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {3, 0, "2024-05-00 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {1, 0, "2024-05-17 24:00:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {4, 0, "2024/05/17 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {2, 7, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {2, -1, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
        {2, 0x7fffffff, "2024-05-17 09:30:00", OnceNextRun::ViewWhileAhead, false, "", ""},
    };
    // In the accepted rows, cycle 1 keeps only the clock time (on 2010-01-01). Its cure is today
    // if that time is still ahead, else tomorrow: 09:30 < 12:00 gives 2026-03-11. Cycle 3 also
    // keeps the day of the month (17). Cycle 4 keeps the whole view; a past one gets
    // ONCE_SENTINEL_TIME unless AlwaysView is set.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.nCycle) + " " + c.strView);
        ScheduleTimes st;
        // ASSERT rather than EXPECT: once acceptance differs, the times of that case mean nothing,
        // so the test stops there.
        ASSERT_EQ(c.bOk, ComposeScheduleTimes(c.nCycle, c.nWeekday, c.strView, c.eOnce, st, tNow));
        if (!c.bOk) continue;
        EXPECT_EQ(c.strStoredView, st.szView);
        if (!c.strCure.empty()) {
            EXPECT_EQ(c.strCure, st.szCure);
        }
        // szNow is the given tNow in text form, the same for every accepted case.
        EXPECT_STREQ("2026-03-10 12:00:00", st.szNow);
    }
}

// stKolScanReserveReq with an option block whose fields all differ, so a
// field read from the wrong offset shows.
std::string ReserveBody(const std::string& strName, const std::string& strPath, int nCycle,
                        const std::string& strView, int nWeekday = 0, const std::string& strExt = "exe;com") {
    // Layout: name 512 + path 4096 + cycle 4 + view 30 + weekday 4 bytes put the option block at
    // offset 4646. The block is target (11), extension_on (12), the 1024-byte extension, then
    // eleven more ints. That makes 5722 bytes, the size checked below.
    std::string s = Field(strName, 512) + Field(strPath, 4096) + Int32(nCycle) + Field(strView, 30) +
                    Int32(nWeekday) + Int32(11) + Int32(12) + Field(strExt, 1024);
    // Values 13 to 23 fill cure_option through filesize in the order of BLOCK_OPTIONS.
    for (int32_t v : {13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}) s += Int32(v);
    EXPECT_EQ(5722u, s.size());
    return s;
}

// target, extension_on, extension, cure_option, compress_option, compress_use,
// auto_cure, move_quarantine, cpu_usage, period_use, period, resume_use,
// filesize_use, filesize of the block above.
constexpr const char* BLOCK_OPTIONS = "11|12|exe;com|13|14|15|16|17|18|19|20|21|22|23";
// Same column order as BLOCK_OPTIONS, so a row selected with these columns and joined by '|'
// compares to that text directly.
constexpr const char* OPTION_COLUMNS =
    "target, extension_on, extension, cure_option, compress_option, compress_use, auto_cure, move_quarantine, "
    "cpu_usage, period_use, period, resume_use, filesize_use, filesize";

class ConsoleScheduleTest : public q8test::ConsoleMsgTest {
protected:
    // One text per reserve row, as name|type|folders, with every dir path of the schedule
    // comma-joined, in order of the row number.
    std::vector<std::string> Schedules() {
        return Raw().Rows("SELECT r.name, r.type, (SELECT group_concat(path) FROM dir WHERE reserve_no = r.no) "
                          "FROM reserve r ORDER BY r.no");
    }
    std::string ResumeFile(int nNo) { return m_inst + "/resume/scan_reserve_" + std::to_string(nNo); }
    // The mkdir result is ignored because the folder already exists from a second call in the same
    // test.
    void MakeResumeFile(int nNo) {
        ::mkdir((m_inst + "/resume").c_str(), 0700);
        q8test::WriteFile(ResumeFile(nNo), "state");
    }
    bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
    // A schedule row with its option, folder and resume rows; cure_time as given.
    void AddSchedule(int nNo, const std::string& strName, int nType, const std::string& strCure) {
        // The option row is numbered 100 + nNo, so schedule 11 owns option row 111 and schedule 4
        // owns 104, as the later counts assume.
        const std::string no = std::to_string(nNo), option = std::to_string(100 + nNo);
        // Values are positional; the last is the type, where 1 marks a user's own schedule and 2 a
        // console one in the tests below.
        Raw().Exec("INSERT INTO scan_option (no, target) VALUES (" + option + ", 1);"
                   "INSERT INTO reserve VALUES (" + no + ", " + option + ", '" + strName + "', 1, "
                   "'2010-01-01 01:00:00', '" + strCure + "', 0, " + std::to_string(nType) + ");"
                   "INSERT INTO dir (reserve_no, path) VALUES (" + no + ", '/d" + no + "');"
                   "INSERT INTO resume_scan VALUES (" + no + ", '1/2', 2);");
    }
};

TEST_F(ConsoleScheduleTest, ScheduleStoredWithItsOwnOptionsThenReplacedInPlace) {
    MsgReply r = Send<CMsgKolScanReserve>(102, ReserveBody("nightly", "/srv/data", 1, "2024-05-17 09:30:00"));
    EXPECT_EQ(4, r.size);
    EXPECT_EQ(0, r.Int(0));
    // The reserve number is the text before the first '|', reused below to show that replacing
    // keeps the same row.
    const std::string strRow = Raw().One("SELECT no, scan_option_no, cycle, view_time, status, type FROM reserve");
    const std::string strNo = strRow.substr(0, strRow.find('|'));
    const std::string strOption = Raw().One("SELECT scan_option_no FROM reserve");
    EXPECT_NE("1", strOption) << "a row of its own, never the local options";
    // A cycle-1 schedule stores only its clock time, on 2010-01-01, with status 0 and type 2.
    EXPECT_EQ(strNo + "|" + strOption + "|1|2010-01-01 09:30:00|0|2", strRow);
    EXPECT_EQ(BLOCK_OPTIONS, Raw().One(std::string("SELECT ") + OPTION_COLUMNS + " FROM scan_option WHERE no = " +
                                       strOption));
    EXPECT_EQ((std::vector<std::string>{"nightly|2|/srv/data"}), Schedules());
    // Storing a console schedule also sets kol_use in server_info.
    EXPECT_EQ("1", Raw().One("SELECT kol_use FROM server_info"));

    // The same name again: the same rows, with the new folder, times and options.
    std::string body = ReserveBody("nightly", "/home", 3, "2024-05-17 09:30:00");
    // Offset 4646 is the start of the option block (4096 + 512 + 4 + 30 + 4), so the replacement
    // carries a target that differs from the first request's 11.
    std::memcpy(body.data() + 4646, Int32(99).data(), 4);  // target
    r = Send<CMsgKolScanReserve>(102, body);
    EXPECT_EQ(0, r.Int(0));
    EXPECT_EQ(strNo + "|" + strOption + "|3|2010-01-17 09:30:00|0|2",
              Raw().One("SELECT no, scan_option_no, cycle, view_time, status, type FROM reserve"));
    EXPECT_EQ("99", Raw().One("SELECT target FROM scan_option WHERE no = " + strOption));
    EXPECT_EQ((std::vector<std::string>{"nightly|2|/home"}), Schedules());
    // Only row 1 and this schedule's own option row: the replacement rewrote its option row
    // instead of adding one.
    EXPECT_EQ("2", Raw().One("SELECT COUNT(*) FROM scan_option"));

    // A one-time schedule in the past never runs.
    Send<CMsgKolScanReserve>(102, ReserveBody("once", "/tmp", 4, "2020-01-01 00:00:00"));
    EXPECT_EQ(std::string("2020-01-01 00:00:00|") + ONCE_SENTINEL_TIME,
              Raw().One("SELECT view_time, cure_time FROM reserve WHERE name = 'once'"));
}

TEST_F(ConsoleScheduleTest, MalformedRequestsStoreNothing) {
    const std::string strLongName(512, 'n'), strLongPath = "/" + std::string(4095, 'p');
    struct Case {
        const char* szWhy;
        std::string strBody;
        // A non-negative nSize is written as the request's size field even when the body is
        // longer.
        int nSize;
    } const cases[] = {
        {"name without room for its end", ReserveBody(strLongName, "/srv", 1, "2024-05-17 09:30:00"), -1},
        {"path without room for its end", ReserveBody("n", strLongPath, 1, "2024-05-17 09:30:00"), -1},
        {"extension without room for its end",
         ReserveBody("n", "/srv", 1, "2024-05-17 09:30:00", 0, std::string(1024, 'e')), -1},
        {"view time not a date-time", ReserveBody("n", "/srv", 4, "soon"), -1},
        {"view time of a daily schedule without a clock time", ReserveBody("n", "/srv", 1, "2024-05-17"), -1},
        {"weekday out of the week", ReserveBody("n", "/srv", 2, "2024-05-17 09:30:00", 9), -1},
        // The view time lies beyond the received body: it reads as empty.
        {"view time not received", ReserveBody("n", "/srv", 4, "2030-05-17 09:30:00"), 4612},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhy);
        // For the last case, 4612 = 512 + 4096 + 4 ends right after the cycle, so the view field
        // lies outside the received size.
        const MsgReply r = Send<CMsgKolScanReserve>(102, c.strBody, c.nSize);
        EXPECT_EQ(4, r.size);
        EXPECT_EQ(-1, r.Int(0));
        // Still no reserve row and only option row 1: a refused request leaves no partial rows.
        EXPECT_EQ("0|1", Raw().One("SELECT (SELECT COUNT(*) FROM reserve), (SELECT COUNT(*) FROM scan_option)"));
    }
    // A path of 4095 characters fits its field.
    EXPECT_EQ(0, Send<CMsgKolScanReserve>(102, ReserveBody("n", strLongPath.substr(0, 4095), 1, "2024-05-17 09:30:00"))
                     .Int(0));
    // 4095 characters plus the terminating NUL fill the 4096-byte path field exactly.
    EXPECT_EQ("4095", Raw().One("SELECT length(path) FROM dir"));
}

// The schedule request and the scan-option request carry the same option
// block; both store it alike, or both refuse it and answer -1.
TEST_F(ConsoleScheduleTest, OptionBlockStoredAlikeByScheduleAndOptionRequests) {
    // Cases share the database and run in order, so each snapshot of row 1 holds what the previous
    // accepted case wrote.
    struct Case {
        const char* szWhy;
        std::string strExt;  // the extension field's bytes (zero-filled to 1024)
        int nReply;
        std::string strStored;
    } const cases[] = {
        {"a list", "exe;com", 0, "exe;com"},
        {"empty", "", 0, ""},
        {"bytes after the end", std::string("exe\0junk", 8), 0, "exe"},
        {"1023 characters", std::string(1023, 'e'), 0, std::string(1023, 'e')},
        {"1024 characters without an end", std::string(1024, 'e'), -1, ""},
    };
    int nSchedule = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhy);
        const std::string strName = "s" + std::to_string(++nSchedule);
        const std::string strSchedule = ReserveBody(strName, "/srv", 1, "2024-05-17 09:30:00", 0, c.strExt);
        // The option block alone (bytes 4646 to 5722, 1076 bytes) is the body of scan-option
        // request 116.
        const std::string strBlock = strSchedule.substr(4646);
        const std::string strRowBefore = Raw().One(std::string("SELECT ") + OPTION_COLUMNS + " FROM scan_option WHERE no = 1");

        EXPECT_EQ(c.nReply, Send<CMsgKolScanReserve>(102, strSchedule).Int(0));
        // Request 116 writes option row 1, which the accepted cases compare with the schedule's
        // own row.
        EXPECT_EQ(c.nReply, Send<CMsgKolScanOptionSet>(116, strBlock).Int(0));
        const std::string strOwn = Raw().One(std::string("SELECT ") + OPTION_COLUMNS +
                                             " FROM scan_option WHERE no = (SELECT scan_option_no FROM reserve "
                                             "WHERE name = '" + strName + "')");
        const std::string strRow1 = Raw().One(std::string("SELECT ") + OPTION_COLUMNS + " FROM scan_option WHERE no = 1");
        if (c.nReply == 0) {
            EXPECT_EQ("11|12|" + c.strStored + "|13|14|15|16|17|18|19|20|21|22|23", strOwn);
            EXPECT_EQ(strOwn, strRow1);
        } else {
            // The query finds no schedule of this name and returns the marker text for no row.
            EXPECT_EQ("<none>", strOwn) << "no schedule stored";
            EXPECT_EQ(strRowBefore, strRow1) << "row 1 unchanged";
        }
    }
}

TEST_F(ConsoleScheduleTest, TheEleventhConsoleScheduleReplacesTheOneDueFirst) {
    AddSchedule(1, "local", 1, "2026-01-01 00:00:00");  // earliest of all, but the user's own
    for (int i = 2; i <= 11; ++i) {
        char szCure[32];
        // Day 20 - i runs from 18 for i = 2 down to 9 for i = 11, so schedule 11 has the earliest
        // cure time among the console schedules.
        std::snprintf(szCure, sizeof(szCure), "2026-02-%02d 00:00:00", 20 - i);  // no 11 is due first
        AddSchedule(i, "kol" + std::to_string(i), 2, szCure);
    }
    // Resume files of the local schedule, the one to be evicted and one that stays, to show only
    // the evicted one's file goes.
    MakeResumeFile(1);
    MakeResumeFile(11);
    MakeResumeFile(10);

    // An eleventh console schedule under a new name; with ten already stored, one console schedule
    // must give way.
    Send<CMsgKolScanReserve>(102, ReserveBody("new", "/srv", 1, "2024-05-17 09:30:00"));
    // Still ten console schedules: number 11 went with its folder row, option row 111, resume row
    // and resume file.
    EXPECT_EQ("10", Raw().One("SELECT COUNT(*) FROM reserve WHERE type = 2"));
    EXPECT_EQ("<none>", Raw().One("SELECT no FROM reserve WHERE no = 11"));
    EXPECT_EQ("0|0|0", Raw().One("SELECT (SELECT COUNT(*) FROM dir WHERE reserve_no = 11), (SELECT COUNT(*) FROM "
                                 "scan_option WHERE no = 111), (SELECT COUNT(*) FROM resume_scan WHERE reserve_no = 11)"));
    EXPECT_FALSE(Exists(ResumeFile(11)));
    EXPECT_TRUE(Exists(ResumeFile(10)));
    EXPECT_TRUE(Exists(ResumeFile(1)));
    // The local schedule, due earliest of all, stays first; the new one is last because it got the
    // highest number.
    EXPECT_EQ("local|1|/d1", Schedules().front());
    EXPECT_EQ("new|2|/srv", Schedules().back());

    // A known name does not count against the ten.
    Send<CMsgKolScanReserve>(102, ReserveBody("kol2", "/other", 1, "2024-05-17 09:30:00"));
    // kol2 was replaced in place, so no other schedule was evicted.
    EXPECT_EQ("10", Raw().One("SELECT COUNT(*) FROM reserve WHERE type = 2"));
    EXPECT_EQ("/other", Raw().One("SELECT path FROM dir WHERE reserve_no = 2"));
}

TEST_F(ConsoleScheduleTest, AFailedInsertLeavesNoHalfSchedule) {
    // Every insert into dir aborts, so a schedule fails after its reserve row could already have
    // been written.
    Raw().Exec("CREATE TRIGGER no_dir BEFORE INSERT ON dir BEGIN SELECT RAISE(ABORT, 'no'); END;");
    const std::string before = Raw().Dump("server_info");  // the console stamp changes it
    EXPECT_EQ(-1, Send<CMsgKolScanReserve>(102, ReserveBody("n", "/srv", 1, "2024-05-17 09:30:00")).Int(0));
    EXPECT_EQ(before, Raw().Dump("server_info"));
    // A non-zero autocommit means the failed request left no transaction open on the handler's
    // connection.
    EXPECT_NE(0, sqlite3_get_autocommit(m_db->ConnectDB()));
    // Request 406 body: a 1024-byte name, cycle, weekday and the view text; it also writes a dir
    // row and so meets the same trigger.
    EXPECT_EQ(-1, Send<CMsgVemtSchdScan>(406, Field("n", 1024) + Int32(1) + Int32(0) + "2024-05-17 09:30:00").Int(0));
    EXPECT_EQ(before, Raw().Dump("server_info"));
}

TEST_F(ConsoleScheduleTest, CleanRemovesEveryConsoleScheduleAndNoLocalOne) {
    // With no schedules at all the clean still answers 0.
    EXPECT_EQ(0, Send<CMsgKolScanReserveClean>(114).Int(0));  // nothing to remove
    AddSchedule(1, "local", 1, "2026-01-01 00:00:00");
    AddSchedule(2, "a", 2, "2026-01-01 00:00:00");
    AddSchedule(3, "b", 2, "2026-01-01 00:00:00");
    MakeResumeFile(1);
    MakeResumeFile(2);
    MakeResumeFile(3);
    const MsgReply r = Send<CMsgKolScanReserveClean>(114);
    EXPECT_EQ(4, r.size);
    EXPECT_EQ(0, r.Int(0));
    EXPECT_EQ((std::vector<std::string>{"local|1|/d1"}), Schedules());
    // Only the local schedule's dir row, resume row and option row 101 remain.
    EXPECT_EQ("1|1|1", Raw().One("SELECT (SELECT COUNT(*) FROM dir), (SELECT COUNT(*) FROM resume_scan), "
                                 "(SELECT COUNT(*) FROM scan_option WHERE no > 1)"));
    EXPECT_TRUE(Exists(ResumeFile(1)));
    EXPECT_FALSE(Exists(ResumeFile(2)));
    EXPECT_FALSE(Exists(ResumeFile(3)));
}

TEST_F(ConsoleScheduleTest, ResumeFilesAreRemovedOnlyInsideTheResumeFolder) {
    // A link in place of the folder is not followed.
    ::mkdir((m_inst + "/elsewhere").c_str(), 0700);
    q8test::WriteFile(m_inst + "/elsewhere/scan_reserve_2", "keep");
    // The resume folder is a link to another folder; the clean must not delete the file reached
    // through it.
    ASSERT_EQ(0, ::symlink((m_inst + "/elsewhere").c_str(), (m_inst + "/resume").c_str()));
    AddSchedule(2, "a", 2, "2026-01-01 00:00:00");
    EXPECT_EQ(0, Send<CMsgKolScanReserveClean>(114).Int(0));
    EXPECT_TRUE(Exists(m_inst + "/elsewhere/scan_reserve_2"));
    // The database rows of the schedule are removed even though its file is left.
    EXPECT_EQ("0", Raw().One("SELECT COUNT(*) FROM reserve"));
}

TEST_F(ConsoleScheduleTest, RearrangeKeepsOnlyTheListedConsoleSchedules) {
    // Body: an int count followed by names separated by byte 0x02.
    auto Body = [](int nCount, const std::string& names) { return Int32(nCount) + names; };
    AddSchedule(1, "local", 1, "2026-01-01 00:00:00");
    for (int i = 2; i <= 5; ++i) AddSchedule(i, "s" + std::to_string(i), 2, "2026-01-01 00:00:00");
    // Only s3 and s4 get resume files, checked after all cases.
    MakeResumeFile(3);
    MakeResumeFile(4);

    struct Case {
        const char* szWhy;
        std::string strBody;
        int nSize;
        std::vector<std::string> vecLeft;
    } const cases[] = {
        {"count 0 keeps all", Body(0, "s2"), -1,
         {"local|1|/d1", "s2|2|/d2", "s3|2|/d3", "s4|2|/d4", "s5|2|/d5"}},
        {"names beyond the received size are not read", Body(3, std::string("s2\x02s3\x02s4", 8) + "\x02s5"), 12,
         {"local|1|/d1", "s2|2|/d2", "s3|2|/d3", "s4|2|/d4"}},
        {"empty pieces dropped, text after a NUL ignored", Body(2, std::string("\x02s2\x02\x02s4\0s3", 11)), -1,
         {"local|1|/d1", "s2|2|/d2", "s4|2|/d4"}},
        {"one name", Body(1, "s4"), -1, {"local|1|/d1", "s4|2|/d4"}},
    };
    // Cases narrow the same rows in turn. Case two's size 12 covers the count and "s2\x02s3\x02s4"
    // only, so s5 goes. Case three has empty pieces and "s3" after a NUL, so s3 goes. Case four
    // keeps s4 alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szWhy);
        const MsgReply r = Send<CMsgRuxRearrangeReserveScan>(224, c.strBody, c.nSize);
        EXPECT_EQ(4, r.size);
        EXPECT_EQ(0, r.Int(0));
        EXPECT_EQ(c.vecLeft, Schedules());
    }
    // s3's resume file went with its schedule; s4 is still listed, so its file stays.
    EXPECT_FALSE(Exists(ResumeFile(3)));
    EXPECT_TRUE(Exists(ResumeFile(4)));
    // Beyond the local schedule, only s4's resume row and its option row 104 remain.
    EXPECT_EQ("1|1", Raw().One("SELECT (SELECT COUNT(*) FROM resume_scan WHERE reserve_no > 1), "
                               "(SELECT COUNT(*) FROM scan_option WHERE no > 1 AND no != 104)"));
}

TEST_F(ConsoleScheduleTest, PolicyScheduleScansEverythingWithAutomaticCure) {
    // Unlike request 102, the view text is not padded to a field; it runs to the end of the body.
    auto Body = [](const std::string& name, int nCycle, const std::string& view) {
        return Field(name, 1024) + Int32(nCycle) + Int32(0) + view;
    };
    // Row 1 gets values unlike the defaults so a copy of it can be recognised.
    Raw().Exec("UPDATE scan_option SET auto_cure = 0, target = 7, extension = 'doc' WHERE no = 1");
    MsgReply r = Send<CMsgVemtSchdScan>(406, Body("policy", 1, "2024-05-17 22:15:00"));
    EXPECT_EQ(4, r.size);
    EXPECT_EQ(0, r.Int(0));
    // A policy schedule scans "/" and is stored as a console schedule (type 2).
    EXPECT_EQ((std::vector<std::string>{"policy|2|/"}), Schedules());
    EXPECT_EQ("1|2010-01-01 22:15:00|0", Raw().One("SELECT cycle, view_time, status FROM reserve"));
    // The schedule's option row copies target and extension from row 1 but has auto_cure 1, while
    // row 1 keeps its 0.
    EXPECT_EQ("7|doc|1", Raw().One("SELECT target, extension, auto_cure FROM scan_option WHERE no = "
                                   "(SELECT scan_option_no FROM reserve)"));
    EXPECT_EQ("0", Raw().One("SELECT auto_cure FROM scan_option WHERE no = 1"));

    // The same name twice gives two schedules; a one-time schedule in the past
    // keeps the time that is never reached.
    EXPECT_EQ(0, Send<CMsgVemtSchdScan>(406, Body("policy", 4, "2020-01-01 00:00:00")).Int(0));
    EXPECT_EQ(std::string("2020-01-01 00:00:00|") + ONCE_SENTINEL_TIME,
              Raw().One("SELECT view_time, cure_time FROM reserve WHERE cycle = 4"));
    // Request 406 does not replace by name as 102 does; each request adds a schedule.
    EXPECT_EQ("2", Raw().One("SELECT COUNT(*) FROM reserve WHERE name = 'policy'"));

    const std::string before = Raw().Dump();
    // A date without a clock time is refused.
    EXPECT_EQ(-1, Send<CMsgVemtSchdScan>(406, Body("bad", 4, "2024-05-17")).Int(0));
    // A name filling all 1024 bytes has no terminator and is refused.
    EXPECT_EQ(-1, Send<CMsgVemtSchdScan>(406, Body(std::string(1024, 'x'), 1, "2024-05-17 22:15:00")).Int(0));
    // Without option row 1 there is nothing to copy the options from, so the next request must
    // fail.
    Raw().Exec("DELETE FROM scan_option WHERE no = 1");
    const std::string withoutRow1 = Raw().Dump();
    EXPECT_EQ(-1, Send<CMsgVemtSchdScan>(406, Body("n", 1, "2024-05-17 22:15:00")).Int(0));
    EXPECT_EQ(withoutRow1, Raw().Dump());
    // Proves the deletion changed the dump, so the equality above is not trivially true.
    EXPECT_NE(before, withoutRow1);
}

// ---- request 100 ----

class KolScanStartTest : public q8test::ConsoleMsgTest {
protected:
    // A 1080-byte zero body with the automatic-cure choice as an int at offset 1048.
    std::string StartBody(int nAutoCure) {
        std::string s(1080, '\0');
        std::memcpy(s.data() + 1048, Int32(nAutoCure).data(), 4);
        return s;
    }
    // Drains the job's command queue. Each item shows as its text when ScanItemText gives one,
    // else '#' and its first byte as a number.
    std::vector<std::string> Queued() {
        std::vector<std::string> v;
        SCAN_QUEUE_ITEM item;
        while (m_scan.PopCommand(item)) {
            std::string s;
            v.push_back(ScanItemText(item, s) ? s : "#" + std::to_string(static_cast<unsigned char>(item[0])));
        }
        return v;
    }
};

TEST_F(KolScanStartTest, CodesEventsAndQueuedFullScan) {
    // The engine is not ready: 33 whatever else holds.
    ASSERT_EQ(0, m_db->update_INFO_scan_vailable(0));
    // With scan_vailable 0, the reply is 33 and event 2013 is logged.
    EXPECT_EQ(33, Send<CMsgKolScanStart>(100, StartBody(1)).Int(0));
    EXPECT_EQ((std::vector<std::string>{"2013"}), EventCodes());
    ASSERT_EQ(0, m_db->update_INFO_scan_vailable(1));

    // Queued: a full scan of "/" with the console's automatic-cure choice.
    Raw().Exec("UPDATE scan_option SET auto_cure = 0 WHERE no = 1");
    // Row 1 has auto_cure 0, but the body asks for 1, and GetAutoCure below shows the body's
    // choice is used.
    MsgReply r = Send<CMsgKolScanStart>(100, StartBody(1));
    EXPECT_EQ(4, r.size);
    EXPECT_EQ(0, r.Int(0));
    EXPECT_EQ(SCAN_START, m_scan.GetStatus());
    EXPECT_EQ(SCAN_KIND_MANAGER, m_scan.GetScanType());
    EXPECT_TRUE(m_scan.GetAutoCure());
    EXPECT_EQ((std::vector<std::string>{"#2", "/", "#8"}), Queued());
    // The refused start's 2013 stays first; the accepted start adds 2001.
    EXPECT_EQ((std::vector<std::string>{"2013", "2001"}), EventCodes());
    EXPECT_EQ("1", Raw().One("SELECT kol_use FROM server_info"));

    // Not in standby: 32 and nothing queued.
    EXPECT_EQ(32, Send<CMsgKolScanStart>(100, StartBody(0)).Int(0));
    // The job is still started from the accepted request, so this one gets 32 and queues nothing.
    EXPECT_EQ((std::vector<std::string>{}), Queued());
    EXPECT_EQ("2028", EventCodes().back());
    // Clears the start left by the accepted request so the later cases meet a job that is not
    // started.
    m_scan.AbandonSetUp();

    // The option row cannot be read: 16, and the job is back in standby.
    Raw().Exec("DELETE FROM scan_option WHERE no = 1");
    // Without option row 1 the request answers 16.
    EXPECT_EQ(16, Send<CMsgKolScanStart>(100, StartBody(0)).Int(0));
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    EXPECT_EQ((std::vector<std::string>{}), Queued());
    EXPECT_EQ("2028", EventCodes().back());

    // An update is requested: 48 although the job is in standby (last: the
    // update client is the process's own).
    VUpdateHooks hooks;
    // The update sees the scan in standby, its agent request fails and it never sleeps, so it can
    // be finished at once afterwards.
    hooks.fnScanStatus = [] { return SCAN_STANDBY; };
    hooks.fnAgentRequest = [](int) { return -1; };  // the run fails at once
    hooks.fnSleep = [] {};
    CVUpdate::GetInstance()->SetHooks(hooks);
    ASSERT_EQ(0, CVUpdate::GetInstance()->Start(VUPDATE_KIND_CONSOLE));
    // A running update gives 48 even with the job in standby, and logs 2029.
    EXPECT_EQ(48, Send<CMsgKolScanStart>(100, StartBody(0)).Int(0));
    EXPECT_EQ("2029", EventCodes().back());
    EXPECT_EQ(SCAN_STANDBY, m_scan.GetStatus());
    // Required before the test ends: the update client is a process-wide singleton, and a
    // left-over update or hooks would change later tests.
    q8test::FinishRequestedUpdate();
}

}  // namespace
