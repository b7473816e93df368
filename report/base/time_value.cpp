/*
 * Converts between tick counts, Unix seconds, calendar records and text. Ticks run at 10000 per
 * millisecond, with 1 January 1601 at 0, and 0 marks failure throughout: converters return 0 for
 * out-of-range input, and the parsers and formatters reject results at or below 0. Local time adds
 * or removes the C library's UTC offset for the instant, and calendar records pass through
 * DayNumber and the month table in both directions. ParseDateTime and FormatXelTime are the text
 * entry points; the latter uses the C library's locale formats for non-ISO styles and
 * FormatSystemTime for ISO.
 */
#include "report/base/time_value.h"

#include <clocale>
#include <cstring>
#include <string>

#include "report/base/string8.h"
#include "report/base/text.h"

namespace {

// Month lengths, with row 1 for leap years, indexed by IsLeapYear.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
constexpr int64_t kMaxUnixSeconds = 910692730085;  // the last second a tick time can hold
// Sixty seconds at 10000 ticks per millisecond; used for zone offsets in ParseDateTime.
constexpr int64_t kTicksPerMinute = 600000000;
constexpr size_t kLocaleTextRoom = 56;

// Switches LC_TIME to "C" for its lifetime when asked.
class CTimeLocaleGuard {
public:
    // Only active when the switch to "C" succeeded, so otherwise the destructor restores nothing.
    explicit CTimeLocaleGuard(bool active) {
        if (!active) return;
        const char* current = setlocale(LC_TIME, nullptr);
        if (current != nullptr) {
            // Copied because the string setlocale returns may be overwritten by the next setlocale
            // call.
            m_saved = current;
            m_active = setlocale(LC_TIME, "C") != nullptr;
        }
    }
    ~CTimeLocaleGuard() {
        if (m_active) {
            (void)setlocale(LC_TIME, m_saved.c_str());  // the name came from setlocale itself
        }
    }

private:
    std::string m_saved;
    bool m_active = false;
};

}  // namespace

int64_t UnixTimeToXelTime(int64_t seconds) {
    // The unsigned compare also rejects negative seconds: -1 becomes a huge value, so any time
    // before 1970 gives 0.
    if (static_cast<uint64_t>(seconds) > static_cast<uint64_t>(kMaxUnixSeconds)) {
        return 0;
    }
    return seconds * kXelTicksPerSecond + kXelUnixEpoch;
}

int64_t XelTimeToUnixTime(int64_t ticks) {
    // Ticks before the Unix epoch give 0; the division drops sub-second ticks.
    if (ticks < kXelUnixEpoch) {
        return 0;
    }
    return (ticks - kXelUnixEpoch) / kXelTicksPerSecond;
}

int64_t GetCurrentXelTime() { return UnixTimeToXelTime(static_cast<int64_t>(time(nullptr))); }

int64_t XelTimeDiff(int64_t a, int64_t b, unsigned unit) {
    // Subtracting as unsigned wraps instead of overflowing a signed value. The low four bits pick
    // the unit, and any other unit returns raw ticks.
    int64_t d = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
    switch (unit & 0xF) {
        case XEL_DIFF_MILLISECONDS: return d / 10000;
        case XEL_DIFF_SECONDS: return d / kXelTicksPerSecond;
        default: return d;
    }
}

int64_t XelTimeZoneBiasAt(int64_t utcTicks) {
    // XelTimeToUnixTime gives 0 before the Unix epoch, so negative seconds are worked out here
    // instead.
    time_t t = static_cast<time_t>(utcTicks >= kXelUnixEpoch ? XelTimeToUnixTime(utcTicks)
                                                             : -((kXelUnixEpoch - utcTicks) / kXelTicksPerSecond));
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr) {
        return 0;
    }
    // tm_gmtoff is seconds east of UTC, so the bias is added to reach local time and subtracted to
    // reach UTC; a failed localtime_r gives no bias.
    return static_cast<int64_t>(tm.tm_gmtoff) * kXelTicksPerSecond;
}

int64_t UtcToLocalXelTime(int64_t ticks) {
    int64_t local = 0;
    if (__builtin_add_overflow(ticks, XelTimeZoneBiasAt(ticks), &local)) {
        return 0;  // beyond the last tick time
    }
    // A result below 0 is clamped to 0, the failure value.
    return local < 0 ? 0 : local;
}

int64_t LocalToUtcXelTime(int64_t ticks) {
    // The offset belongs to the UTC instant we are looking for: guess it from the
    // offset at the local reading, then correct once with the offset at the guess.
    int64_t guess = 0;
    int64_t utc = 0;
    if (__builtin_sub_overflow(ticks, XelTimeZoneBiasAt(ticks), &guess) ||
        __builtin_sub_overflow(ticks, XelTimeZoneBiasAt(guess), &utc)) {
        return 0;  // beyond the last tick time
    }
    return utc < 0 ? 0 : utc;
}

// Days from 1 January 1601 to 1 January of the year: DayNumber(1601) is 0 and DayNumber(1602) is
// 365.
int64_t DayNumber(int year) {
    int64_t y = year - 1;
    return y * 365 + y / 4 - y / 100 + y / 400 - 584388;
}

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int64_t SystemTimeToXelTime(const XelSystemTime& r, bool local) {
    // Fields out of range give 0, and the year must be after 1600 because DayNumber counts from
    // 1601. wDayOfWeek is not read.
    if (r.wMilliseconds >= 1000 || r.wSecond >= 60 || r.wMinute >= 60 || r.wHour > 23 || r.wMonth == 0 ||
        r.wMonth > 12 || r.wYear <= 1600) {
        return 0;
    }
    const int* months = kMonthDays[IsLeapYear(r.wYear) ? 1 : 0];
    // The day is checked against this year's month, so 29 February 2023 fails.
    if (r.wDay == 0 || r.wDay > months[r.wMonth - 1]) {
        return 0;
    }
    int64_t days = DayNumber(r.wYear);
    for (int m = 0; m < r.wMonth - 1; ++m) {
        days += months[m];
    }
    // Seconds fit easily for any 16-bit year; the ticks end in September 30828,
    // and a later record is out of range rather than a wrapped number.
    const int64_t seconds = (days + r.wDay) * 86400 + r.wHour * 3600 + r.wMinute * 60 + r.wSecond - 86400;
    int64_t ticks = 0;
    if (__builtin_mul_overflow(seconds, kXelTicksPerSecond, &ticks) ||
        __builtin_add_overflow(ticks, static_cast<int64_t>(r.wMilliseconds) * 10000, &ticks)) {
        return 0;
    }
    // local means the record is a local reading, and it is turned into UTC.
    return local ? LocalToUtcXelTime(ticks) : ticks;
}

// Returns false for negative ticks or a failed local conversion. wDayOfWeek counts 1 January 1601
// as 1.
bool XelTimeToSystemTime(int64_t ticks, XelSystemTime& r, bool toLocal) {
    if (ticks < 0) {
        return false;
    }
    if (toLocal) {
        ticks = UtcToLocalXelTime(ticks);
        if (ticks <= 0) {
            return false;
        }
    }
    r.wMilliseconds = static_cast<uint16_t>((ticks % kXelTicksPerSecond) / 10000);
    int64_t days = ticks / kXelTicksPerDay;
    int64_t secs = ticks / kXelTicksPerSecond - days * 86400;
    r.wHour = static_cast<uint16_t>(secs / 3600);
    r.wMinute = static_cast<uint16_t>(secs / 60 % 60);
    r.wSecond = static_cast<uint16_t>(secs % 60);
    r.wDayOfWeek = static_cast<uint16_t>((days + 1) % 7);
    // days / 366 never overshoots the year, so the loop only moves forward: 365 days starts at
    // 1601 with 365 left, which is more than 364, so it becomes 1602 with 0 left.
    int64_t year = days / 366 + 1601;
    days -= DayNumber(static_cast<int>(year));
    while (days > (IsLeapYear(static_cast<int>(year)) ? 365 : 364)) {
        days -= IsLeapYear(static_cast<int>(year)) ? 366 : 365;
        ++year;
    }
    const int* months = kMonthDays[IsLeapYear(static_cast<int>(year)) ? 1 : 0];
    int month = 0;
    // days is now zero-based within the year; subtracting month lengths leaves the zero-based day
    // of the month.
    while (days >= months[month]) {
        days -= months[month];
        ++month;
    }
    r.wYear = static_cast<uint16_t>(year);
    r.wMonth = static_cast<uint16_t>(month + 1);
    r.wDay = static_cast<uint16_t>(days + 1);
    return true;
}

// tm holds no milliseconds, so they are set to 0; tm_wday is copied, but SystemTimeToXelTime does
// not read it.
void SystemTimeFromTm(const struct tm& tm, XelSystemTime& r) {
    r.wYear = static_cast<uint16_t>(tm.tm_year + 1900);
    r.wMonth = static_cast<uint16_t>(tm.tm_mon + 1);
    r.wDayOfWeek = static_cast<uint16_t>(tm.tm_wday);
    r.wDay = static_cast<uint16_t>(tm.tm_mday);
    r.wHour = static_cast<uint16_t>(tm.tm_hour);
    r.wMinute = static_cast<uint16_t>(tm.tm_min);
    r.wSecond = static_cast<uint16_t>(tm.tm_sec);
    r.wMilliseconds = 0;
}

int64_t ParseDateTime(const char* text, const char* format, unsigned flags) {
    if (text == nullptr) {
        return 0;
    }
    bool local = (flags & XEL_TIME_PARSE_LOCAL) != 0;
    XelSystemTime r{};
    if (format != nullptr) {
        struct tm tm {};
        const char* end;
        {
            // The guard covers only strptime, so the saved locale is back before the record is
            // converted.
            CTimeLocaleGuard guard((flags & XEL_TIME_PARSE_C_LOCALE) != 0);
            end = strptime(text, format, &tm);
        }
        // Only a failed strptime rejects the text: characters after what it used are ignored, and
        // the zone handling below is not reached.
        if (end == nullptr) {
            return 0;
        }
        SystemTimeFromTm(tm, r);
        return SystemTimeToXelTime(r, local);
    }
    int64_t len = static_cast<int64_t>(strlen(text));
    const char* p = text;
    const char* end = text + len;
    // Eight characters are read as YYYYMMDD, so "20240115" gives 2024, 1, 15; n < 0 rejects a
    // negative number, and no time or zone can follow.
    if (len == 8) {
        int64_t used = 0;
        int32_t n = ParseNumberN(text, 8, &used);
        if (used != 8 || n < 0) return 0;
        r.wYear = static_cast<uint16_t>(n / 10000);
        r.wMonth = static_cast<uint16_t>(n / 100 % 100);
        r.wDay = static_cast<uint16_t>(n % 100);
        p = end;
    } else {
        int16_t y = 0, m = 0, d = 0;
        // Otherwise the first ten characters must be YYYY-MM-DD, optionally followed by blanks,
        // 'T', blanks and an eight-character hh:mm:ss.
        if (len < 10 || ScanFormat(p, 10, "%w-%w-%w", &y, &m, &d) != 3) return 0;
        r.wYear = static_cast<uint16_t>(y);
        r.wMonth = static_cast<uint16_t>(m);
        r.wDay = static_cast<uint16_t>(d);
        p += 10;
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p < end) {
            if (*p != 'T') return 0;
            ++p;
            while (p < end && (*p == ' ' || *p == '\t')) ++p;
            int16_t hh = 0, mm = 0, ss = 0;
            if (end - p < 8 || ScanFormat(p, 8, "%w:%w:%w", &hh, &mm, &ss) != 3) return 0;
            r.wHour = static_cast<uint16_t>(hh);
            r.wMinute = static_cast<uint16_t>(mm);
            r.wSecond = static_cast<uint16_t>(ss);
            p += 8;
            if (p < end && *p == '.') {
                // A fraction of a second: ".5" is 500 ms; digits past the third are dropped.
                ++p;
                int ms = 0;
                int digits = 0;
                while (p < end && *p >= '0' && *p <= '9') {
                    if (digits < 3) {
                        ms = ms * 10 + (*p - '0');
                        ++digits;
                    }
                    ++p;
                }
                if (digits == 0) return 0;
                while (digits++ < 3) ms *= 10;
                // After padding, ".05" reads 5 with two digits and becomes 50.
                r.wMilliseconds = static_cast<uint16_t>(ms);
            }
        }
    }
    int64_t ticks = SystemTimeToXelTime(r, local);
    if (ticks == 0) {
        return 0;
    }
    // Handled after the record is converted: 'Z' keeps the ticks, and ±hh[:]mm moves them to UTC;
    // the minutes may be missing.
    if (p < end && *p == 'Z') {
        ++p;
    } else if (p < end && (*p == '+' || *p == '-')) {
        bool plus = *p == '+';
        ++p;
        auto twoDigits = [&](int& out) {
            int n = 0;
            out = 0;
            while (n < 2 && p < end && *p >= '0' && *p <= '9') {
                out = out * 10 + (*p++ - '0');
                ++n;
            }
            return n;
        };
        int hours = 0;
        int minutes = 0;
        if (twoDigits(hours) == 0) return 0;
        if (p < end && *p == ':') ++p;
        twoDigits(minutes);
        const int64_t offset = (hours * 60 + minutes) * kTicksPerMinute;
        // A plus offset is ahead of UTC, so it is subtracted: 10:00+02:00 gives 08:00 UTC.
        if (plus ? __builtin_sub_overflow(ticks, offset, &ticks) : __builtin_add_overflow(ticks, offset, &ticks)) {
            return 0;
        }
    }
    // Any leftover character, or a result at or below 0, rejects the whole text.
    if (p != end || ticks <= 0) {
        return 0;
    }
    return ticks;
}

// Writes only the ISO style; any other style returns 9 with out empty. The full date-time ends in
// Z and shows milliseconds only when they are nonzero.
int FormatSystemTime(CXelString8& out, const XelSystemTime& r, unsigned flags) {
    out.Empty();
    if ((flags & 0xFF) != XEL_TIME_STYLE_ISO) {
        return 9;
    }
    if ((flags & XEL_TIME_DATE_ONLY) != 0) {
        out.Format("%04u-%02u-%02u", r.wYear, r.wMonth, r.wDay);
    } else if ((flags & XEL_TIME_TIME_ONLY) != 0) {
        if (r.wMilliseconds != 0) {
            out.Format("%02u:%02u:%02u.%03u", r.wHour, r.wMinute, r.wSecond, r.wMilliseconds);
        } else {
            out.Format("%02u:%02u:%02u", r.wHour, r.wMinute, r.wSecond);
        }
    } else if (r.wMilliseconds != 0) {
        out.Format("%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", r.wYear, r.wMonth, r.wDay, r.wHour, r.wMinute, r.wSecond,
                   r.wMilliseconds);
    } else {
        out.Format("%04u-%02u-%02uT%02u:%02u:%02uZ", r.wYear, r.wMonth, r.wDay, r.wHour, r.wMinute, r.wSecond);
    }
    if ((flags & XEL_TIME_JSON_DATE) != 0) {
        // Copied first because out itself is rewritten by the Format call that needs its old text.
        CXelString8 inner(out);
        out.Format("{\"$date\":\"%s\"}", inner.c_str());
    }
    return 0;
}

// Returns 0 on success, 2 for ticks at or below 0, 17 for a refused flag combination and 12 when a
// conversion fails; out is empty on every error.
int FormatXelTime(CXelString8& out, int64_t ticks, unsigned flags) {
    out.Empty();
    if (ticks <= 0) {
        return 2;
    }
    unsigned style = flags & 0xFF;
    bool partOnly = (flags & (XEL_TIME_DATE_ONLY | XEL_TIME_TIME_ONLY)) != 0;
    bool toLocal;
    if ((flags & XEL_TIME_SHOW_LOCAL) != 0) {
        // A full ISO text ends in Z, so showing it in local time is refused.
        if (style == XEL_TIME_STYLE_ISO && !partOnly) return 17;
        toLocal = true;
    } else if ((flags & XEL_TIME_SHOW_UTC) != 0) {
        toLocal = false;
    } else {
        if (!partOnly && style > XEL_TIME_STYLE_ISO) return 17;
        toLocal = false;
    }
    // When the bits at 0x300 equal XEL_TIME_IN_LOCAL_ALT, the locale style takes the value as
    // local, ISO passes on unchanged, and any other style is refused.
    if ((flags & 0x300) == XEL_TIME_IN_LOCAL_ALT) {
        if (style == XEL_TIME_STYLE_LOCALE) {
            flags |= XEL_TIME_IN_LOCAL;
        } else if (style != XEL_TIME_STYLE_ISO) {
            return 17;
        }
    }
    bool inLocal = (flags & XEL_TIME_IN_LOCAL) != 0;
    // Converts only when the zone to show differs from the zone of the input.
    if (toLocal && !inLocal) {
        ticks = UtcToLocalXelTime(ticks);
    } else if (!toLocal && inLocal) {
        ticks = LocalToUtcXelTime(ticks);
    }
    if (ticks <= 0) {
        return 12;
    }
    if (style != XEL_TIME_STYLE_ISO) {
        // The C library breaks the value down itself, so give it the UTC instant.
        int64_t utc = toLocal ? LocalToUtcXelTime(ticks) : ticks;
        time_t seconds = static_cast<time_t>(XelTimeToUnixTime(utc));
        if (seconds <= 0) return 12;
        struct tm tm {};
        // SHOW_UTC breaks the value down with gmtime_r; every other case uses localtime_r.
        bool ok = (flags & XEL_TIME_SHOW_UTC) != 0 ? gmtime_r(&seconds, &tm) != nullptr
                                                  : localtime_r(&seconds, &tm) != nullptr;
        if (!ok) return 12;
        const char* fmt = (flags & XEL_TIME_DATE_ONLY) != 0 ? "%x" : (flags & XEL_TIME_TIME_ONLY) != 0 ? "%X" : "%c";
        char text[kLocaleTextRoom];
        // strftime returns 0 when the text needs more than the 56-byte room, which leaves out
        // empty with a result of 0.
        size_t n = strftime(text, sizeof(text), fmt, &tm);
        out.AssignBytes(text, static_cast<int64_t>(n));
        return 0;
    }
    XelSystemTime r{};
    // ticks is already in the zone to show, so no further conversion happens here.
    if (!XelTimeToSystemTime(ticks, r, false)) {
        return 12;
    }
    return FormatSystemTime(out, r, flags);
}
