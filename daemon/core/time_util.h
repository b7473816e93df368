#pragma once
// Date-time texts of the resident daemon and the next run time of repeating
// schedules. A date-time text is local wall-clock time, exactly 19 characters
// "YYYY-MM-DD hh:mm:ss"; such texts order correctly when compared as text.
// Stateless; safe to call from any thread.

#include <ctime>
#include <string_view>

// Output buffers of date-time texts hold at least this many bytes.
constexpr int TIME_TEXT_SIZE = 31;
constexpr int DATE_TEXT_SIZE = 20;
constexpr int TIME_TEXT_CHARS = 19;

enum ECycle {
    CYCLE_DAILY = 1,
    CYCLE_WEEKLY = 2,
    CYCLE_MONTHLY = 3,
    CYCLE_ONCE = 4,
};

// The next run time of a once-schedule: a time that is never reached.
constexpr const char* ONCE_SENTINEL_TIME = "2222-01-01 00:00:00";

class CTimeUtil {
public:
    static CTimeUtil* GetInstance();

    // Now as a date-time text.
    int GetCurrentTime(char* szOut);
    // Today's date: '-' gives YYYY-MM-DD, '_' YYYY_MM_DD, anything else YYYYMMDD.
    int GetCurrentDate(char* szOut, char cSeparator);
    // Now's time of day, hh:mm:ss.
    int GetCurrentClock(char* szOut);
    // Now plus nSeconds; -1 when the clock cannot be read.
    int GetTimeAfter(char* szOut, int nSeconds);
    // The date of weekday nWeekday (0 Sunday) in the current Sunday-to-Saturday
    // week, followed by one blank, ready for a time of day.
    void GetWeekdayDate(char* szOut, int nWeekday);
    // The point in time a date-time text names, read as local time; 0 when the
    // text does not hold six numbers. Days past a month's end roll over.
    time_t ToTime(const char* szTime);
    // Weekday of a date-time text, 0 Sunday .. 6 Saturday.
    int GetWeekday(const char* szTime);
    // The text's time plus nDays whole days of 86,400 seconds.
    void AddDays(const char* szTime, int nDays, char* szOut);
    // The same day and time of day one month later; the day is kept even
    // where the new month is shorter.
    void AddMonth(const char* szTime, char* szOut);
    // Next run time of a schedule; returns 0. An unknown cycle leaves szOut.
    int GetNextTime(int nCycle, const char* szViewTime, char* szOut);
    // The same with a given now (tests, and callers that hold one already).
    int GetNextTime(int nCycle, const char* szViewTime, char* szOut, time_t tNow);

    void GetNextDaily(const char* szNow, const char* szViewTime, char* szOut);
    void GetNextWeekly(const char* szNow, const char* szViewTime, char* szOut);
    void GetNextMonthly(const char* szNow, const char* szViewTime, char* szOut);

    // tNow as a date-time text.
    static void FormatTime(time_t tNow, char* szOut);
    // True for exactly "YYYY-MM-DD hh:mm:ss" naming a real calendar day and a
    // time of day (no day past its month's end, no hour 24).
    static bool IsDateTimeText(std::string_view strText);
};
