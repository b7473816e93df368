#pragma once
// Tick times: signed 64-bit counts of 100-ns ticks since 1601-01-01 00:00:00 UTC
// (0 = no time), with calendar records, ISO 8601 and locale texts, and UTC/local
// conversion. Local time uses the zone's offset at the instant converted, so times
// on either side of a daylight-saving change come out right.

#include <cstdint>
#include <ctime>

class CXelString8;

constexpr int64_t kXelTicksPerSecond = 10000000;
constexpr int64_t kXelTicksPerDay = 864000000000;
constexpr int64_t kXelUnixEpoch = 116444736000000000;  // 1970-01-01 in ticks

struct XelSystemTime {
    uint16_t wYear;
    uint16_t wMonth;      // 1-12
    uint16_t wDayOfWeek;  // 0 Sunday - 6 Saturday
    uint16_t wDay;        // 1-31
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
};

// Parse flags.
enum : unsigned { XEL_TIME_PARSE_LOCAL = 1, XEL_TIME_PARSE_C_LOCALE = 2 };

// Format flags.
enum : unsigned {
    XEL_TIME_STYLE_LOCALE = 0,
    XEL_TIME_STYLE_ISO = 1,
    XEL_TIME_IN_LOCAL = 0x100,
    XEL_TIME_IN_LOCAL_ALT = 0x200,
    XEL_TIME_SHOW_LOCAL = 0x400,
    XEL_TIME_SHOW_UTC = 0x800,
    XEL_TIME_DATE_ONLY = 0x1000,
    XEL_TIME_TIME_ONLY = 0x2000,
    XEL_TIME_JSON_DATE = 0x4000,
};

// Difference units.
enum : unsigned { XEL_DIFF_TICKS = 0, XEL_DIFF_MILLISECONDS = 1, XEL_DIFF_SECONDS = 2 };

int64_t UnixTimeToXelTime(int64_t seconds);
int64_t XelTimeToUnixTime(int64_t ticks);
int64_t GetCurrentXelTime();
int64_t XelTimeDiff(int64_t a, int64_t b, unsigned unit);
// Local time minus UTC at the given UTC instant, in ticks.
int64_t XelTimeZoneBiasAt(int64_t utcTicks);
int64_t UtcToLocalXelTime(int64_t ticks);
int64_t LocalToUtcXelTime(int64_t ticks);
int64_t DayNumber(int year);
bool IsLeapYear(int year);
int64_t SystemTimeToXelTime(const XelSystemTime& record, bool local);
bool XelTimeToSystemTime(int64_t ticks, XelSystemTime& record, bool toLocal);
void SystemTimeFromTm(const struct tm& tm, XelSystemTime& record);
int64_t ParseDateTime(const char* text, const char* format, unsigned flags);
int FormatSystemTime(CXelString8& out, const XelSystemTime& record, unsigned flags);
int FormatXelTime(CXelString8& out, int64_t ticks, unsigned flags);
