#pragma once
// What the console schedule requests share: the view time and next run of a
// schedule (also the update schedule's), the removal of a schedule's resume
// file, and the reader of the console's scan-option block (also the whole
// body of the console's scan-option request).

#include <cstddef>
#include <ctime>
#include <string_view>

#include "daemon/core/time_util.h"

// How a one-time schedule's next run is chosen.
enum class OnceNextRun {
    // The view time while it lies ahead of now; once passed, the time that
    // is never reached, so a one-time schedule set in the past never runs.
    ViewWhileAhead,
    // The view time, passed or not.
    AlwaysView,
};

struct ScheduleTimes {
    char szView[TIME_TEXT_SIZE] = {};  // the view time as stored
    char szCure[TIME_TEXT_SIZE] = {};  // the next run
    char szNow[TIME_TEXT_SIZE] = {};   // the local time the next run was computed at
    bool bNowBeforeView = false;       // now sorts before the view time (19 characters)
};

// Composes the stored view time from the requested one by cycle: daily
// "2010-01-01" and the clock time, weekly the date of nWeekday (0 Sunday) in
// the current week and the clock time, monthly "2010-01" and the day and
// clock time, any other cycle the text unchanged; then the next run of that
// view time. False, with nothing composed, when the result is not a
// date-time "YYYY-MM-DD hh:mm:ss" (a text that would read as a 1970 date and
// run at once) or a weekly schedule names no weekday.
bool ComposeScheduleTimes(int nCycle, int nWeekday, std::string_view strView, OnceNextRun eOnce,
                          ScheduleTimes& stOut, time_t tNow = time(nullptr));

// True for "YYYY-MM-DD hh:mm:ss" with a month, day, hour, minute and second
// in their ranges.
bool IsDateTimeText(std::string_view strText);

// Which spelling of the attempt line a caller logs.
enum class UnlinkText { Tryint, Trying };

// Removes InstallPath + "/resume/scan_reserve_<nNo>", reached through the
// opened folder. A missing file or folder is not an error; other failures
// are logged and the caller goes on. Lines carry szSignature's method tag.
void RemoveScheduleResumeFile(const char* szInstallPath, int nNo, UnlinkText eText, const char* szSignature);

struct _packet;
struct SCAN_OPTION;

// The console's scan-option block of a request at nOffset (1076 bytes:
// target, extension_on, extension[1024], cure_option, compress_option,
// compress_use, auto_cure, move_quarantine, cpu_usage, period_use, period,
// resume_use, filesize_use, filesize), read within the received body into a
// record whose no is left alone. False, with the record untouched, when the
// extension fills its field without its end: cut, it would be another list.
constexpr size_t KOL_SCAN_OPTION_BLOCK_SIZE = 1076;
bool ReadKolScanOptionBlock(const _packet* pReq, size_t nOffset, SCAN_OPTION& stOut);
