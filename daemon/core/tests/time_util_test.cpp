/*
 * Tests CTimeUtil's conversions between "YYYY-MM-DD HH:MM:SS" text and time_t, and its next-run
 * calculation for daily, weekly, monthly and one-off cycles. The fixture pins TZ to Europe/Berlin
 * for every case and restores the caller's value afterwards, so results around the clock changes
 * are fixed. Next gives GetNextTime a view time, which supplies the hour and the weekday or day of
 * month, together with the current time parsed by ToTime.
 */
#include "daemon/core/time_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

namespace {

// Every case runs in a zone with daylight saving: 2026-03-29 02:00 CET jumps
// to 03:00 CEST, 2026-10-25 03:00 CEST falls back to 02:00 CET.
class TimeUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TZ");
        m_hadTz = old != nullptr;
        // The old value is copied because the pointer from getenv may not stay valid after the
        // setenv below.
        if (old) m_oldTz = old;
        ::setenv("TZ", "Europe/Berlin", 1);
        ::tzset();
    }
    void TearDown() override {
        // When there was no TZ before, unsetting it returns to the system default zone instead of
        // leaving Berlin in place.
        if (m_hadTz) ::setenv("TZ", m_oldTz.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }

    std::string Next(int nCycle, const char* szView, const char* szNow) {
        char sz[TIME_TEXT_SIZE] = {};
        // GetNextTime must return 0 in every case, unknown cycles included. It writes into a
        // zeroed buffer, so a cycle it ignores leaves an empty string.
        EXPECT_EQ(0, m_util.GetNextTime(nCycle, szView, sz, m_util.ToTime(szNow)));
        return sz;
    }

    CTimeUtil m_util;
    bool m_hadTz = false;
    std::string m_oldTz;
};

TEST_F(TimeUtilTest, NextRunTimes) {
    struct Case {
        int nCycle;
        const char* szView;
        const char* szNow;
        const char* szNext;
    } cases[] = {
        // daily
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-03-10 08:59:59", "2026-03-10 09:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-03-10 09:00:00", "2026-03-11 09:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-02-28 10:00:00", "2026-03-01 09:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2028-02-28 10:00:00", "2028-02-29 09:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-12-31 23:00:00", "2027-01-01 09:00:00"},
        // whole days of 86,400 s: the hour moves with the clock change
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-03-28 10:00:00", "2026-03-29 10:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-10-24 10:00:00", "2026-10-25 08:00:00"},
        {CYCLE_DAILY, "2026-01-01 09:00:00", "2026-03-29 08:00:00", "2026-03-29 09:00:00"},
        // weekly, view on a Wednesday 10:00
        {CYCLE_WEEKLY, "2026-01-07 10:00:00", "2026-03-09 08:00:00", "2026-03-11 10:00:00"},
        {CYCLE_WEEKLY, "2026-01-07 10:00:00", "2026-03-11 09:00:00", "2026-03-11 10:00:00"},
        {CYCLE_WEEKLY, "2026-01-07 10:00:00", "2026-03-11 10:00:00", "2026-03-18 10:00:00"},
        {CYCLE_WEEKLY, "2026-01-07 10:00:00", "2026-03-12 08:00:00", "2026-03-18 10:00:00"},
        {CYCLE_WEEKLY, "2026-01-07 10:00:00", "2026-02-27 08:00:00", "2026-03-04 10:00:00"},
        {CYCLE_WEEKLY, "2026-04-01 10:00:00", "2026-03-09 08:00:00", "2026-04-01 10:00:00"},  // still ahead
        // monthly, day 15
        {CYCLE_MONTHLY, "2010-01-15 10:00:00", "2026-03-14 23:00:00", "2026-03-15 10:00:00"},
        {CYCLE_MONTHLY, "2010-01-15 10:00:00", "2026-03-15 10:00:00", "2026-04-15 10:00:00"},
        {CYCLE_MONTHLY, "2010-01-15 10:00:00", "2026-12-20 00:00:00", "2027-01-15 10:00:00"},
        // the day is kept where the month is shorter
        {CYCLE_MONTHLY, "2010-01-31 10:00:00", "2026-01-31 12:00:00", "2026-02-31 10:00:00"},
        {CYCLE_MONTHLY, "2010-01-31 10:00:00", "2026-04-02 12:00:00", "2026-04-31 10:00:00"},
        {CYCLE_MONTHLY, "2012-02-29 10:00:00", "2027-02-01 00:00:00", "2027-02-29 10:00:00"},
        // once
        {CYCLE_ONCE, "2026-01-07 10:00:00", "2026-03-09 08:00:00", "2222-01-01 00:00:00"},
        {CYCLE_ONCE, "", "2026-03-09 08:00:00", "2222-01-01 00:00:00"},
        // unknown cycle: untouched
        {0, "2026-01-07 10:00:00", "2026-03-09 08:00:00", ""},
        {5, "2026-01-07 10:00:00", "2026-03-09 08:00:00", ""},
    };
    for (const auto& c : cases) {
        // Daily steps add 86,400 seconds to today's run time: 2026-03-28 09:00 plus a day lands at
        // 10:00 after the spring jump, and 2026-10-24 09:00 lands at 08:00 after the fall back. A
        // run time equal to now moves to the next period. Monthly keeps the day of month as text,
        // giving 2026-02-31. CYCLE_ONCE gives 2222-01-01 00:00:00 even with an empty view.
        EXPECT_EQ(c.szNext, Next(c.nCycle, c.szView, c.szNow)) << c.nCycle << " " << c.szView << " at " << c.szNow;
    }
}

TEST_F(TimeUtilTest, TextsToTimesAndBack) {
    char sz[TIME_TEXT_SIZE] = {};
    m_util.AddDays("2026-02-31 10:00:00", 0, sz);  // past the month's end rolls over
    // February 2026 has 28 days, so day 31 is 3 days past its end: 2026-03-03.
    EXPECT_STREQ("2026-03-03 10:00:00", sz);
    m_util.AddDays("2026-10-24 12:00:00", 1, sz);
    // A day is 86,400 seconds, so crossing the fall-back night turns 12:00 into 11:00.
    EXPECT_STREQ("2026-10-25 11:00:00", sz);
    m_util.AddDays("not a time", 1, sz);  // the epoch plus a day, in local time
    // Text that cannot be parsed counts as time 0. Berlin is one hour ahead of UTC in January,
    // hence 01:00.
    EXPECT_STREQ("1970-01-02 01:00:00", sz);
    // A date with no clock part and a null pointer both give 0.
    EXPECT_EQ(0, m_util.ToTime("2026-03-10"));
    EXPECT_EQ(0, m_util.ToTime(nullptr));

    struct Month {
        const char* szIn;
        const char* szOut;
    } months[] = {
        {"2026-12-15 10:00:00", "2027-01-15 10:00:00"},
        {"2026-01-31 10:00:00", "2026-02-31 10:00:00"},
        {"2026-11-30 23:59:59", "2026-12-30 23:59:59"},
    };
    for (const auto& m : months) {
        char szOut[TIME_TEXT_SIZE] = {};
        // AddMonth carries December into the next year but keeps the day, so January 31 becomes
        // February 31.
        m_util.AddMonth(m.szIn, szOut);
        EXPECT_STREQ(m.szOut, szOut) << m.szIn;
    }
    // 0 is Sunday, so 2026-01-07, a Wednesday, is 3.
    EXPECT_EQ(3, m_util.GetWeekday("2026-01-07 10:00:00"));
    EXPECT_EQ(0, m_util.GetWeekday("2026-03-29 02:30:00"));  // a time that does not exist
}

TEST_F(TimeUtilTest, CurrentTexts) {
    char sz[TIME_TEXT_SIZE] = {};
    ASSERT_EQ(0, m_util.GetCurrentTime(sz));
    EXPECT_TRUE(std::regex_match(sz, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << sz;
    char szDate[DATE_TEXT_SIZE] = {};
    ASSERT_EQ(0, m_util.GetCurrentDate(szDate, '-'));
    EXPECT_TRUE(std::regex_match(szDate, std::regex(R"(\d{4}-\d\d-\d\d)"))) << szDate;
    ASSERT_EQ(0, m_util.GetCurrentDate(szDate, '_'));
    EXPECT_TRUE(std::regex_match(szDate, std::regex(R"(\d{4}_\d\d_\d\d)"))) << szDate;
    ASSERT_EQ(0, m_util.GetCurrentDate(szDate, 'x'));
    // Any separator other than '-' or '_' drops the separators altogether, giving eight digits.
    EXPECT_TRUE(std::regex_match(szDate, std::regex(R"(\d{8})"))) << szDate;
    ASSERT_EQ(0, m_util.GetCurrentClock(sz));
    EXPECT_TRUE(std::regex_match(sz, std::regex(R"(\d\d:\d\d:\d\d)"))) << sz;

    // The week's Sunday and Saturday frame today.
    char szSunday[TIME_TEXT_SIZE] = {}, szSaturday[TIME_TEXT_SIZE] = {};
    m_util.GetWeekdayDate(szSunday, 0);
    m_util.GetWeekdayDate(szSaturday, 6);
    // GetWeekdayDate writes the date with a trailing space and no clock, so the checks append one.
    ASSERT_TRUE(std::regex_match(szSunday, std::regex(R"(\d{4}-\d\d-\d\d )"))) << szSunday;
    EXPECT_EQ(0, m_util.GetWeekday((std::string(szSunday) + "12:00:00").c_str()));
    EXPECT_EQ(6, m_util.GetWeekday((std::string(szSaturday) + "12:00:00").c_str()));
    char szToday[DATE_TEXT_SIZE] = {};
    ASSERT_EQ(0, m_util.GetCurrentDate(szToday, '-'));
    // Fixed-width dates compare in time order as text. The space added to today matches the one in
    // the weekday dates, so equal days compare equal.
    EXPECT_LE(std::string(szSunday), std::string(szToday) + " ");
    EXPECT_GE(std::string(szSaturday), std::string(szToday) + " ");

    char szNow[TIME_TEXT_SIZE] = {}, szAfter[TIME_TEXT_SIZE] = {};
    ASSERT_EQ(0, m_util.GetCurrentTime(szNow));
    ASSERT_EQ(0, m_util.GetTimeAfter(szAfter, 3600));
    // Both texts go back through ToTime, so the difference is in seconds.
    const long nDiff = static_cast<long>(m_util.ToTime(szAfter) - m_util.ToTime(szNow));
    EXPECT_GE(nDiff, 3600);
    EXPECT_LE(nDiff, 3602);  // the two readings of the clock may straddle a second
}

}  // namespace
