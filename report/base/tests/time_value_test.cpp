/*
 * Tests the helpers that convert between Unix seconds, calendar records and 64-bit ticks counted
 * from 1601-01-01 at 10,000,000 per second. They also cover parsing ISO 8601 and strftime-style
 * texts, formatting with flag bits, and local-time conversion under a fixed offset and a
 * daylight-saving rule. Make builds a calendar record and Utc turns it into UTC ticks, so most
 * expected values come from the same converter under test. The sweep against the C library's own
 * calendar checks that converter independently. The zone tests run under a POSIX TZ rule given to
 * ScopedTz.
 */
#include "report/base/time_value.h"

#include <gtest/gtest.h>

#include <clocale>
#include <ctime>
#include <limits>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

using xeltest::ScopedTz;

// Every field not passed in, the weekday included, is left zero.
XelSystemTime Make(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    XelSystemTime r{};
    r.wYear = static_cast<uint16_t>(y);
    r.wMonth = static_cast<uint16_t>(mo);
    r.wDay = static_cast<uint16_t>(d);
    r.wHour = static_cast<uint16_t>(h);
    r.wMinute = static_cast<uint16_t>(mi);
    r.wSecond = static_cast<uint16_t>(s);
    r.wMilliseconds = static_cast<uint16_t>(ms);
    return r;
}

// The second argument is false, the form every expected value here uses; an invalid record
// converts to 0.
int64_t Utc(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
    return SystemTimeToXelTime(Make(y, mo, d, h, mi, s, ms), false);
}

TEST(TimeValue, UnixConversions) {
    // The Unix epoch is 11644473600 seconds after tick 0, so it lies 116444736000000000 ticks in;
    // the sweep below adds the same offset.
    EXPECT_EQ(UnixTimeToXelTime(0), 116444736000000000);
    EXPECT_EQ(UnixTimeToXelTime(910692730085), 910692730085 * 10000000 + 116444736000000000);
    // 910692730085 seconds is the largest input accepted; one second more, or any negative value,
    // gives 0 instead of a tick count.
    EXPECT_EQ(UnixTimeToXelTime(910692730086), 0);
    EXPECT_EQ(UnixTimeToXelTime(-1), 0);
    // Instants before the Unix epoch give 0, and 25,000,000 ticks past it (2.5 s) give 2, so the
    // division truncates.
    EXPECT_EQ(XelTimeToUnixTime(116444736000000000 - 1), 0);
    EXPECT_EQ(XelTimeToUnixTime(116444736000000000 + 25000000), 2);
    // XelTimeDiff subtracts the second time from the first and scales the result: 20,000,000 ticks
    // are 2 s or 2000 ms, while in raw ticks 10 - 30 stays signed at -20.
    EXPECT_EQ(XelTimeDiff(30000000, 10000000, XEL_DIFF_SECONDS), 2);
    EXPECT_EQ(XelTimeDiff(30000000, 10000000, XEL_DIFF_MILLISECONDS), 2000);
    EXPECT_EQ(XelTimeDiff(10, 30, XEL_DIFF_TICKS), -20);
}

// Every conversion is checked against the C library's own calendar (timegm/gmtime_r).
TEST(TimeValue, TicksAgreeWithTheCLibraryCalendar) {
    const int64_t first = -11644473600;  // 1601-01-01
    const int64_t last = 253402300799;   // 9999-12-31 23:59:59
    // The step of 97 days plus 3671 s (8,384,471 s) is not a whole number of days or hours.
    // Samples therefore land on varied hours, minutes and seconds as well as dates across 1601 to
    // 9999.
    for (int64_t s = first; s <= last; s += 86400 * 97 + 3671) {
        time_t t = static_cast<time_t>(s);
        struct tm tm {};
        ASSERT_NE(gmtime_r(&t, &tm), nullptr);
        // 4,560,000 ticks are 456 ms at 10,000 ticks per millisecond, which gives the millisecond
        // field a nonzero value to check and to round-trip.
        int64_t ticks = (s + 11644473600) * 10000000 + 4560000;  // plus 456 ms
        XelSystemTime r{};
        ASSERT_TRUE(XelTimeToSystemTime(ticks, r, false));
        ASSERT_EQ(r.wYear, tm.tm_year + 1900) << s;
        ASSERT_EQ(r.wMonth, tm.tm_mon + 1) << s;
        ASSERT_EQ(r.wDay, tm.tm_mday) << s;
        ASSERT_EQ(r.wDayOfWeek, tm.tm_wday) << s;
        ASSERT_EQ(r.wHour, tm.tm_hour) << s;
        ASSERT_EQ(r.wMinute, tm.tm_min) << s;
        ASSERT_EQ(r.wSecond, tm.tm_sec) << s;
        ASSERT_EQ(r.wMilliseconds, 456) << s;
        // Converting the record back must reproduce the exact tick count, milliseconds included.
        ASSERT_EQ(SystemTimeToXelTime(r, false), ticks) << s;
    }
}

TEST(TimeValue, RecordEdges) {
    XelSystemTime r{};
    // Tick 0 is Monday 1601-01-01 00:00:00.000; the weekday counts from Sunday = 0, like tm_wday
    // in the sweep above.
    ASSERT_TRUE(XelTimeToSystemTime(0, r, false));
    EXPECT_EQ(r.wYear, 1601);
    EXPECT_EQ(r.wMonth, 1);
    EXPECT_EQ(r.wDay, 1);
    EXPECT_EQ(r.wDayOfWeek, 1);
    EXPECT_EQ(r.wHour + r.wMinute + r.wSecond + r.wMilliseconds, 0);
    // Negative ticks are refused with false.
    EXPECT_FALSE(XelTimeToSystemTime(-1, r, false));
    EXPECT_NE(Utc(2000, 2, 29, 12), 0);
    EXPECT_GT(Utc(30827, 12, 31, 23, 59, 59, 999), 0);
    // Each record breaks one rule: 2100 is no leap year, 1600 comes before tick 0, or it has month
    // 13, April 31, day 0, hour 24, minute 60, second 60, 1000 ms, or a year past the tick range.
    struct Bad {
        XelSystemTime r;
    } bad[] = {
        {Make(2100, 2, 29)}, {Make(1600, 12, 31)}, {Make(2023, 13, 1)}, {Make(2023, 4, 31)},
        {Make(2023, 1, 0)},  {Make(2023, 1, 1, 24)}, {Make(2023, 1, 1, 0, 60)}, {Make(2023, 1, 1, 0, 0, 60)},
        {Make(2023, 1, 1, 0, 0, 0, 1000)},
        // Past the years 64-bit ticks can count (a date text may name any year).
        {Make(30828, 9, 15)}, {Make(41224, 2, 13)}, {Make(65535, 12, 31)},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(SystemTimeToXelTime(b.r, false), 0) << b.r.wYear << "-" << b.r.wMonth << "-" << b.r.wDay;
    }
    // The last day a tick time reaches, and the years past it, which must be
    // refused rather than wrap around (a signed overflow).
    const int64_t last = SystemTimeToXelTime(Make(30828, 9, 14, 2, 48, 5, 477), false);
    // The last accepted millisecond lies within 10,000 ticks of INT64_MAX, so one second later
    // cannot be counted and gives 0.
    EXPECT_GT(last, std::numeric_limits<int64_t>::max() - kXelTicksPerSecond / 1000);
    EXPECT_EQ(SystemTimeToXelTime(Make(30828, 9, 14, 2, 48, 6), false), 0);
    for (uint16_t year : {30829, 32767, 65535}) {
        EXPECT_EQ(SystemTimeToXelTime(Make(year, 1, 1), false), 0) << year;
        // The same years are refused with the second argument true as well.
        EXPECT_EQ(SystemTimeToXelTime(Make(year, 12, 31, 23, 59, 59, 999), true), 0) << year;
    }
    // DayNumber counts days from 1601-01-01 to January 1 of the year, so 1601 is day 0 and the 365
    // days of 1601 put 1602 at 365.
    EXPECT_EQ(DayNumber(1601), 0);
    EXPECT_EQ(DayNumber(1602), 365);
    // 2000 is divisible by 400 and is a leap year; 1900 is divisible by 100 only and is not.
    EXPECT_TRUE(IsLeapYear(2000));
    EXPECT_FALSE(IsLeapYear(1900));
}

TEST(TimeValue, ParseIsoTexts) {
    struct Case {
        const char* text;
        int64_t ticks;
    } cases[] = {
        {"2023-05-06T07:08:09.123Z", Utc(2023, 5, 6, 7, 8, 9, 123)},
        {"20230506", Utc(2023, 5, 6)},
        {"2023-05-06T07:08:09+02:00", Utc(2023, 5, 6, 5, 8, 9)},
        {"2023-05-06T07:08:09-0330", Utc(2023, 5, 6, 10, 38, 9)},
        {"2023-05-06T07:08:09-00:30", Utc(2023, 5, 6, 7, 38, 9)},
        {"2023-05-06T07:08:09.5Z", Utc(2023, 5, 6, 7, 8, 9, 500)},
        {"2023-05-06T07:08:09.1239", Utc(2023, 5, 6, 7, 8, 9, 123)},
        {"2023-05-06", Utc(2023, 5, 6)},
        {"2023-05-06 T 07:08:09", Utc(2023, 5, 6, 7, 8, 9)},
        {"2023-05-06X", 0},
        {"2023-05-06T07:08", 0},
        {"2023-05-06T07:08:09Zjunk", 0},
        {"2023-02-30", 0},
        // The date field is 10 characters, which a five-digit year with one-digit
        // month fills; years past September 30828 are beyond a tick time.
        {"30829-1-01", 0},
        {"32767-1-01", 0},
        {"30828-9-14T02:48:06Z", 0},
        {"30828-9-14T02:48:05-01:00", 0},
        {"30828-9-14T02:48:05Z", SystemTimeToXelTime(Make(30828, 9, 14, 2, 48, 5), false)},
        {"short", 0},
        {"", 0},
    };
    // With no format the text is read as ISO 8601. The zone offset is subtracted to reach UTC:
    // 07:08 at +02:00 is 05:08, at -0330 it is 10:38, and at -00:30 it is 07:38. A fraction of
    // ".5" is 500 ms, and ".1239" drops its fourth digit rather than rounding. Spaces around T are
    // allowed. Trailing text, missing seconds or an impossible day give 0, and so does 02:48:05 at
    // -01:00, which lands past the last tick.
    for (const Case& c : cases) {
        EXPECT_EQ(ParseDateTime(c.text, nullptr, 0), c.ticks) << c.text;
    }
    // A null text gives 0.
    EXPECT_EQ(ParseDateTime(nullptr, nullptr, 0), 0);
    // With a strftime-style format the field order comes from the format, so 06/05 reads as 6 May.
    EXPECT_EQ(ParseDateTime("06/05/2023 07:08", "%d/%m/%Y %H:%M", XEL_TIME_PARSE_C_LOCALE), Utc(2023, 5, 6, 7, 8));
    EXPECT_EQ(ParseDateTime("not a date", "%d/%m/%Y", 0), 0);
}

TEST(TimeValue, IsoFormats) {
    int64_t t = Utc(2023, 5, 6, 7, 8, 9);
    struct Case {
        int64_t ticks;
        unsigned flags;
        int rc;
        const char* text;
    } cases[] = {
        {t, 1, 0, "2023-05-06T07:08:09Z"},
        {t + 1230000, 1, 0, "2023-05-06T07:08:09.123Z"},
        {t, 1 | 0x4000, 0, "{\"$date\":\"2023-05-06T07:08:09Z\"}"},
        {t, 1 | 0x1000, 0, "2023-05-06"},
        {t, 1 | 0x2000, 0, "07:08:09"},
        {t, 1 | 0x400, 17, ""},
        {t, 5, 17, ""},
        {t, 5 | 0x200 | 0x800, 17, ""},
        {0, 1, 2, ""},
        {-5, 1, 2, ""},
    };
    // Each case starts from "stale", so a failing call is seen to empty the string. Bit 1 asks for
    // the ISO form: 0x4000 wraps it in a $date object, 0x1000 and 0x2000 keep only the date or the
    // time, and a nonzero fraction adds milliseconds. 0x400, or bit 4, with the full ISO form
    // returns 17, and ticks of 0 or below return 2.
    for (const Case& c : cases) {
        CXelString8 s("stale");
        EXPECT_EQ(FormatXelTime(s, c.ticks, c.flags), c.rc) << std::hex << c.flags;
        EXPECT_STREQ(s.c_str(), c.text) << std::hex << c.flags;
    }
    CXelString8 s;
    // With flags 0 a calendar record is refused with 9 and an empty string.
    EXPECT_EQ(FormatSystemTime(s, Make(2023, 5, 6), 0), 9);
    EXPECT_TRUE(s.IsEmpty());
}

TEST(TimeValue, FixedOffsetZone) {
    ScopedTz tz("UTC-9");  // nine hours east of UTC
    int64_t t = Utc(2023, 5, 6, 20, 0, 0);
    // The bias is 9 h × 3600 s × 10,000,000 = 324,000,000,000 ticks, which is added to UTC to get
    // local time.
    EXPECT_EQ(XelTimeZoneBiasAt(t), 9 * 3600 * 10000000LL);
    // 20:00 UTC on 6 May is 05:00 local on 7 May, and the reverse conversion must give back the
    // same UTC ticks.
    EXPECT_EQ(UtcToLocalXelTime(t), Utc(2023, 5, 7, 5, 0, 0));
    EXPECT_EQ(LocalToUtcXelTime(Utc(2023, 5, 7, 5, 0, 0)), t);
    CXelString8 s;
    EXPECT_EQ(FormatXelTime(s, t, 1 | 0x1400), 0);
    EXPECT_STREQ(s.c_str(), "2023-05-07");  // the local date, a day ahead
    EXPECT_EQ(FormatXelTime(s, t, 1 | 0x2400), 0);
    EXPECT_STREQ(s.c_str(), "05:00:00");
    EXPECT_EQ(FormatXelTime(s, Utc(2023, 5, 7, 5, 0, 0), 1 | 0x100), 0);  // local ticks shown as UTC
    EXPECT_STREQ(s.c_str(), "2023-05-06T20:00:00Z");
    // With the local flag a text without a zone is read as local time and comes back as UTC ticks.
    EXPECT_EQ(ParseDateTime("2023-05-07T05:00:00", nullptr, XEL_TIME_PARSE_LOCAL), t);
    // Tick 0 just gains the bias, while local-to-UTC refuses with 0 any result before tick 0.
    EXPECT_EQ(UtcToLocalXelTime(0), 9 * 3600 * 10000000LL);
    EXPECT_EQ(LocalToUtcXelTime(5), 0);  // would be negative
    // Fixing LC_TIME to C makes the locale-style texts below predictable.
    setlocale(LC_TIME, "C");
    EXPECT_EQ(FormatXelTime(s, t, 0), 0);  // locale style shows local time
    EXPECT_STREQ(s.c_str(), "Sun May  7 05:00:00 2023");
    EXPECT_EQ(FormatXelTime(s, t, 0x800), 0);
    EXPECT_STREQ(s.c_str(), "Sat May  6 20:00:00 2023");
    EXPECT_EQ(FormatXelTime(s, t, 0x400 | 0x1000), 0);
    // In the C locale the date-only locale form is month/day/two-digit year.
    EXPECT_STREQ(s.c_str(), "05/07/23");
    EXPECT_EQ(FormatXelTime(s, Utc(2023, 5, 7, 5, 0, 0), 0x200 | 0x2000), 0);  // local ticks, style 0
    EXPECT_STREQ(s.c_str(), "05:00:00");
}

// Central European rules without tzdata: +1 in winter, +2 in summer.
TEST(TimeValue, DaylightSavingZoneUsesTheOffsetOfEachInstant) {
    // Under this rule summer time starts on the last Sunday of March at 02:00 local and ends on
    // the last Sunday of October at 03:00 local, which in 2023 are 26 March and 29 October.
    ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
    struct Case {
        int64_t utc;
        int64_t local;
    } cases[] = {
        {Utc(2023, 1, 15, 12), Utc(2023, 1, 15, 13)},
        {Utc(2023, 7, 15, 12), Utc(2023, 7, 15, 14)},
        {Utc(2023, 3, 26, 0, 59, 59), Utc(2023, 3, 26, 1, 59, 59)},  // last second of winter time
        {Utc(2023, 3, 26, 1, 0, 0), Utc(2023, 3, 26, 3, 0, 0)},      // first of summer time
        {Utc(2023, 10, 29, 1, 0, 0), Utc(2023, 10, 29, 2, 0, 0)},
    };
    // Each instant is converted both ways with its own offset, so a conversion using the current
    // date's offset would fail around the switches.
    for (const Case& c : cases) {
        EXPECT_EQ(UtcToLocalXelTime(c.utc), c.local);
        EXPECT_EQ(LocalToUtcXelTime(c.local), c.utc);
    }
    CXelString8 s;
    // 23:30 UTC in July is +2 and shows 01:30 the next day; in January it is +1 and shows 00:30.
    EXPECT_EQ(FormatXelTime(s, Utc(2023, 7, 15, 23, 30), 1 | 0x2400), 0);
    EXPECT_STREQ(s.c_str(), "01:30:00");
    EXPECT_EQ(FormatXelTime(s, Utc(2023, 1, 15, 23, 30), 1 | 0x2400), 0);
    EXPECT_STREQ(s.c_str(), "00:30:00");
}

}  // namespace
