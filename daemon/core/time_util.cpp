// Date-time texts and next run times.

#include "daemon/core/time_util.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr time_t SECONDS_PER_DAY = 86400;
constexpr int DATE_PART_CHARS = 10;   // "YYYY-MM-DD"
constexpr int CLOCK_OFFSET = 11;      // start of "hh:mm:ss"
constexpr int YEAR_MONTH_CHARS = 8;   // "YYYY-MM-"
constexpr int DAY_OFFSET = 8;         // start of "DD hh:mm:ss"

// A text of exactly 19 characters: a shorter input is padded with zeros so
// that the fixed offsets below never read past it.
struct FixedText {
    // Zero-initialised, so the bytes after a short input stay NUL.
    char sz[TIME_TEXT_CHARS + 1] = {};
    explicit FixedText(const char* szIn) {
        // A longer input is cut to 19 characters, and a null input leaves sz empty.
        if (szIn) (void)std::snprintf(sz, sizeof(sz), "%s", szIn);
    }
};

// Room for six numbers of any int value, so formatting never cuts; the
// result is then copied into the caller's TIME_TEXT_SIZE buffer.
constexpr int FORMAT_SCRATCH_SIZE = 80;

// Formats six numbers with szFormat and writes at most TIME_TEXT_SIZE bytes, terminator included,
// to szOut.
void PrintTime(const char* szFormat, int nYear, int nMonth, int nDay, int nHour, int nMinute, int nSecond,
               char* szOut) {
    char szScratch[FORMAT_SCRATCH_SIZE] = {};
    (void)std::snprintf(szScratch, sizeof(szScratch), szFormat, nYear, nMonth, nDay, nHour, nMinute, nSecond);
    (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%s", szScratch);
}

void PrintSecondForm(const struct tm& tmValue, char* szOut) {
    // Prints the same fields as FormatTime, but the year uses %4d, which pads with blanks rather
    // than zeros below four digits.
    PrintTime("%4d-%02d-%02d %02d:%02d:%02d", tmValue.tm_year + 1900, tmValue.tm_mon + 1, tmValue.tm_mday,
              tmValue.tm_hour, tmValue.tm_min, tmValue.tm_sec, szOut);
}

}  // namespace

// There is one instance per process, and a function-local static is constructed only once even
// when the first calls run concurrently.
CTimeUtil* CTimeUtil::GetInstance() {
    static CTimeUtil s_instance;
    return &s_instance;
}

void CTimeUtil::FormatTime(time_t tNow, char* szOut) {
    struct tm tmNow {};
    // If the conversion fails, szOut is left as the caller had it.
    if (!localtime_r(&tNow, &tmNow)) return;
    PrintTime("%04d-%02d-%02d %02d:%02d:%02d", tmNow.tm_year + 1900, tmNow.tm_mon + 1, tmNow.tm_mday,
              tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec, szOut);
}

int CTimeUtil::GetCurrentTime(char* szOut) {
    FormatTime(time(nullptr), szOut);
    return 0;
}

int CTimeUtil::GetCurrentDate(char* szOut, char cSeparator) {
    // '-' and '_' each give their own separator; any other character gives eight digits with no
    // separator.
    const char* szFormat = cSeparator == '-' ? "%Y-%m-%d" : cSeparator == '_' ? "%Y_%m_%d" : "%Y%m%d";
    time_t tNow = time(nullptr);
    struct tm tmNow {};
    if (!localtime_r(&tNow, &tmNow)) return -1;
    // strftime returns 0 when the text does not fit in DATE_TEXT_SIZE bytes, and that becomes -1.
    return strftime(szOut, DATE_TEXT_SIZE, szFormat, &tmNow) > 0 ? 0 : -1;
}

int CTimeUtil::GetCurrentClock(char* szOut) {
    time_t tNow = time(nullptr);
    struct tm tmNow {};
    if (!localtime_r(&tNow, &tmNow)) return -1;
    (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%02d:%02d:%02d", tmNow.tm_hour, tmNow.tm_min, tmNow.tm_sec);
    return 0;
}

int CTimeUtil::GetTimeAfter(char* szOut, int nSeconds) {
    time_t tNow = time(nullptr);
    if (tNow == static_cast<time_t>(-1)) return -1;
    // A negative nSeconds moves back in time.
    tNow += nSeconds;
    struct tm tmValue {};
    if (!localtime_r(&tNow, &tmValue)) return -1;
    PrintSecondForm(tmValue, szOut);
    return 0;
}

void CTimeUtil::GetWeekdayDate(char* szOut, int nWeekday) {
    time_t tNow = time(nullptr);
    if (tNow == static_cast<time_t>(-1)) return;
    struct tm tmValue {};
    if (!localtime_r(&tNow, &tmValue)) return;
    // Moves tm_mday by the distance from today's weekday: on a Wednesday (3), nWeekday 0 gives 3
    // days back and 6 gives 3 days forward. The day may leave its month's range, and mktime
    // normalises it into the correct month.
    tmValue.tm_mday += nWeekday - tmValue.tm_wday;
    // -1 lets mktime decide daylight saving for the shifted date instead of keeping today's
    // setting.
    tmValue.tm_isdst = -1;
    if (mktime(&tmValue) == static_cast<time_t>(-1)) return;
    (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%4d-%02d-%02d ", tmValue.tm_year + 1900, tmValue.tm_mon + 1,
                        tmValue.tm_mday);
}

time_t CTimeUtil::ToTime(const char* szTime) {
    if (!szTime) return 0;
    struct tm tmValue {};
    if (std::sscanf(szTime, "%04d-%02d-%02d %02d:%02d:%02d", &tmValue.tm_year, &tmValue.tm_mon, &tmValue.tm_mday,
                    &tmValue.tm_hour, &tmValue.tm_min, &tmValue.tm_sec) != 6) {
        return 0;
    }
    // struct tm counts years from 1900 and months from 0.
    tmValue.tm_year -= 1900;
    tmValue.tm_mon -= 1;
    tmValue.tm_isdst = -1;  // daylight saving as the zone's rules give it for that date
    time_t t = mktime(&tmValue);
    // A time mktime cannot represent maps to 0, the same value as an unreadable text.
    return t == static_cast<time_t>(-1) ? 0 : t;
}

int CTimeUtil::GetWeekday(const char* szTime) {
    time_t t = ToTime(szTime);
    struct tm tmValue {};
    // A text that ToTime cannot read becomes time 0, so the result is the epoch's weekday in the
    // local zone, not an error.
    if (!localtime_r(&t, &tmValue)) return 0;
    return tmValue.tm_wday;
}

void CTimeUtil::AddDays(const char* szTime, int nDays, char* szOut) {
    // nDays is widened to time_t before the multiplication. The code adds 86,400-second steps
    // rather than calendar days, so across a daylight-saving change the clock time of the result
    // shifts by the size of the change.
    time_t t = ToTime(szTime) + static_cast<time_t>(nDays) * SECONDS_PER_DAY;
    struct tm tmValue {};
    if (!localtime_r(&t, &tmValue)) return;
    PrintSecondForm(tmValue, szOut);
}

void CTimeUtil::AddMonth(const char* szTime, char* szOut) {
    int nYear = 0, nMonth = 0, nDay = 0, nHour = 0, nMinute = 0, nSecond = 0;
    if (!szTime || std::sscanf(szTime, "%04d-%02d-%02d %02d:%02d:%02d", &nYear, &nMonth, &nDay, &nHour, &nMinute,
                               &nSecond) != 6) {
        return;
    }
    // Only the month moves, with a carry into the year after December: month 12 becomes month 1 of
    // the next year. Day and clock pass through unchanged.
    if (++nMonth > 12) {
        nMonth = 1;
        ++nYear;
    }
    PrintTime("%4d-%02d-%02d %02d:%02d:%02d", nYear, nMonth, nDay, nHour, nMinute, nSecond, szOut);
}

void CTimeUtil::GetNextDaily(const char* szNow, const char* szViewTime, char* szOut) {
    // Padding both texts to 19 characters lets the fixed offsets below address their date and
    // clock parts.
    FixedText now(szNow), view(szViewTime);
    char szCandidate[TIME_TEXT_SIZE] = {};
    (void)std::snprintf(szCandidate, sizeof(szCandidate), "%.*s%s", DATE_PART_CHARS, now.sz,
                        view.sz + DATE_PART_CHARS);
    // The candidate is now's date with the view's clock. Because hh:mm:ss is fixed-width, a text
    // comparison orders clock times. With now at 10:00:00, a view at 11:00:00 runs today; a view
    // at 09:30:00, or at exactly 10:00:00, moves to tomorrow.
    if (std::strcmp(now.sz + CLOCK_OFFSET, view.sz + CLOCK_OFFSET) < 0) {
        (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%s", szCandidate);
    } else {
        AddDays(szCandidate, 1, szOut);
    }
}

void CTimeUtil::GetNextWeekly(const char* szNow, const char* szViewTime, char* szOut) {
    FixedText now(szNow), view(szViewTime);
    // A view time still ahead of now is itself the next run, date included.
    if (std::strcmp(now.sz, view.sz) < 0) {
        (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%s", view.sz);
        return;
    }
    // Counts the days forward from now's weekday to the view's weekday, giving 0 to 6. With the
    // view on Monday (1) and now on Friday (5): (1 - 5 + 7) % 7 = 3.
    int nDays = (GetWeekday(view.sz) - GetWeekday(now.sz) + 7) % 7;
    // On the same weekday, a clock time already reached moves the run to next week.
    if (nDays == 0 && std::strcmp(now.sz + CLOCK_OFFSET, view.sz + CLOCK_OFFSET) >= 0) nDays = 7;
    char szCandidate[TIME_TEXT_SIZE] = {};
    (void)std::snprintf(szCandidate, sizeof(szCandidate), "%.*s%s", DATE_PART_CHARS, now.sz,
                        view.sz + DATE_PART_CHARS);
    // Takes now's date with the view's clock and moves it nDays forward.
    AddDays(szCandidate, nDays, szOut);
}

void CTimeUtil::GetNextMonthly(const char* szNow, const char* szViewTime, char* szOut) {
    FixedText now(szNow), view(szViewTime);
    char szCandidate[TIME_TEXT_SIZE] = {};
    (void)std::snprintf(szCandidate, sizeof(szCandidate), "%.*s%s", YEAR_MONTH_CHARS, now.sz, view.sz + DAY_OFFSET);
    // Compares from the day onward ("DD hh:mm:ss"), so day and clock decide together. With now on
    // day 15 at 10:00, a view on day 20 at 08:00 runs this month; a view on day 10 runs next
    // month.
    if (std::strcmp(now.sz + DAY_OFFSET, view.sz + DAY_OFFSET) < 0) {
        (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%s", szCandidate);
    } else {
        AddMonth(szCandidate, szOut);
    }
}

// Takes the current clock as now.
int CTimeUtil::GetNextTime(int nCycle, const char* szViewTime, char* szOut) {
    return GetNextTime(nCycle, szViewTime, szOut, time(nullptr));
}

int CTimeUtil::GetNextTime(int nCycle, const char* szViewTime, char* szOut, time_t tNow) {
    char szNow[TIME_TEXT_SIZE] = {};
    FormatTime(tNow, szNow);
    // Each known cycle writes szOut. The once cycle ignores szViewTime and gives the sentinel.
    switch (nCycle) {
        case CYCLE_DAILY:
            GetNextDaily(szNow, szViewTime, szOut);
            break;
        case CYCLE_WEEKLY:
            GetNextWeekly(szNow, szViewTime, szOut);
            break;
        case CYCLE_MONTHLY:
            GetNextMonthly(szNow, szViewTime, szOut);
            break;
        case CYCLE_ONCE:
            (void)std::snprintf(szOut, TIME_TEXT_SIZE, "%s", ONCE_SENTINEL_TIME);
            break;
        default:
            break;
    }
    return 0;
}

bool CTimeUtil::IsDateTimeText(std::string_view strText) {
    static constexpr std::string_view kShape = "dddd-dd-dd dd:dd:dd";
    // Length and shape are checked first, so the digit reads below stay within the 19 characters
    // and see only digits.
    if (strText.size() != kShape.size()) return false;
    for (size_t i = 0; i < kShape.size(); ++i) {
        const char c = strText[i];
        if (kShape[i] == 'd' ? (c < '0' || c > '9') : c != kShape[i]) return false;
    }
    auto number = [&](size_t nAt, size_t nDigits) {
        int n = 0;
        for (size_t i = 0; i < nDigits; ++i) n = n * 10 + (strText[nAt + i] - '0');
        return n;
    };
    const int nYear = number(0, 4), nMonth = number(5, 2), nDay = number(8, 2);
    const int nHour = number(11, 2), nMinute = number(14, 2), nSecond = number(17, 2);
    // Year 0 is refused. Hour, minute and second are built from digits and cannot be negative, so
    // only their upper bounds are checked.
    if (nYear < 1 || nMonth < 1 || nMonth > 12 || nDay < 1) return false;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: every fourth year is a leap year, except century years not divisible by
    // 400.
    const bool bLeap = (nYear % 4 == 0 && nYear % 100 != 0) || nYear % 400 == 0;
    const int nMonthDays = kDays[nMonth - 1] + (nMonth == 2 && bLeap ? 1 : 0);
    return nDay <= nMonthDays && nHour <= 23 && nMinute <= 59 && nSecond <= 59;
}
