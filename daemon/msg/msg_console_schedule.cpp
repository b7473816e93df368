/*
 * Turns a requested schedule time into the stored view time and its next run, removes a schedule's
 * resume file, and reads the console's scan-option block. ComposeScheduleTimes rewrites the
 * request by cycle onto fixed anchor dates or the current week, checks the shape with
 * IsDateTimeText, then asks CTimeUtil for the next run at tNow. The file removal and the block
 * reader stand apart, sharing only the packet and logging helpers.
 */
#include "daemon/msg/msg_console_schedule.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/unique_fd.h"
#include "daemon/core/db_records.h"
#include "daemon/core/log.h"
#include "daemon/core/packet.h"
#include "daemon/msg/msg_text.h"
#include "daemon/scan/scan.h"

namespace {

constexpr size_t CLOCK_FROM = 10;     // " hh:mm:ss" of a date-time text
constexpr size_t DAY_FROM = 7;        // "-DD hh:mm:ss"
constexpr const char* DAILY_DATE = "2010-01-01";
constexpr const char* MONTHLY_MONTH = "2010-01";
constexpr int WEEKDAY_LAST = 6;       // Saturday
constexpr const char* RESUME_FILE_PREFIX = "scan_reserve_";

// Returns the decimal value of nLen digit characters from nFrom; the characters must already be
// known to be digits, as IsDateTimeText checks before calling it.
int Number(std::string_view s, size_t nFrom, size_t nLen) {
    int n = 0;
    for (size_t i = nFrom; i < nFrom + nLen; ++i) n = n * 10 + (s[i] - '0');
    return n;
}

}  // namespace

// Unlike CTimeUtil::IsDateTimeText, the year is not checked and the day is only held to 1..31,
// whatever the month.
bool IsDateTimeText(std::string_view s) {
    static constexpr std::string_view FORM = "dddd-dd-dd dd:dd:dd";
    if (s.size() != FORM.size()) return false;
    for (size_t i = 0; i < FORM.size(); ++i) {
        if (FORM[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != FORM[i]) return false;
    }
    const int nMonth = Number(s, 5, 2), nDay = Number(s, 8, 2);
    return nMonth >= 1 && nMonth <= 12 && nDay >= 1 && nDay <= 31 && Number(s, 11, 2) <= 23 &&
           Number(s, 14, 2) <= 59 && Number(s, 17, 2) <= 59;
}

bool ComposeScheduleTimes(int nCycle, int nWeekday, std::string_view strView, OnceNextRun eOnce,
                          ScheduleTimes& stOut, time_t tNow) {
    std::string strComposed;
    switch (nCycle) {
        case CYCLE_DAILY:
            // A text shorter than the date part has no clock to take.
            if (strView.size() < CLOCK_FROM) return false;
            // A daily schedule keeps only " hh:mm:ss", stored under DAILY_DATE.
            strComposed = std::string(DAILY_DATE) + std::string(strView.substr(CLOCK_FROM));
            break;
        case CYCLE_WEEKLY: {
            if (nWeekday < 0 || nWeekday > WEEKDAY_LAST || strView.size() < CLOCK_FROM) return false;
            char szDate[TIME_TEXT_SIZE] = {};
            // If the date cannot be computed, szDate stays empty, the composed text has the wrong
            // length, and the check below refuses it.
            CTimeUtil::GetInstance()->GetWeekdayDate(szDate, nWeekday);
            // "YYYY-MM-DD " whose blank the requested " hh:mm:ss" replaces.
            strComposed = std::string(szDate, strnlen(szDate, CLOCK_FROM)) + std::string(strView.substr(CLOCK_FROM));
            break;
        }
        case CYCLE_MONTHLY:
            if (strView.size() < DAY_FROM) return false;
            // A monthly schedule keeps "-DD hh:mm:ss" and appends it to MONTHLY_MONTH.
            strComposed = std::string(MONTHLY_MONTH) + std::string(strView.substr(DAY_FROM));
            break;
        default:
            strComposed = std::string(strView);
            break;
    }
    // The check runs on the composed text, so a bad day or clock in the request fails here and
    // stOut is left untouched.
    if (!IsDateTimeText(strComposed)) return false;

    ScheduleTimes st;
    (void)std::snprintf(st.szView, sizeof(st.szView), "%s", strComposed.c_str());
    (void)CTimeUtil::GetInstance()->GetNextTime(nCycle, st.szView, st.szCure, tNow);
    CTimeUtil::FormatTime(tNow, st.szNow);
    // Both texts are fixed-width, so comparing their 19 characters orders them in time.
    st.bNowBeforeView = std::strncmp(st.szNow, st.szView, TIME_TEXT_CHARS) < 0;
    // Under ViewWhileAhead, a one-time view that has already passed keeps the sentinel and never
    // runs.
    if (nCycle == CYCLE_ONCE && (eOnce == OnceNextRun::AlwaysView || st.bNowBeforeView)) {
        std::memcpy(st.szCure, st.szView, sizeof(st.szCure));
    }
    // st is built in a local first, so stOut changes only on success.
    stOut = st;
    return true;
}

void RemoveScheduleResumeFile(const char* szInstallPath, int nNo, UnlinkText eText, const char* szSignature) {
    const std::string strDir = std::string(szInstallPath != nullptr ? szInstallPath : "") + RESUME_SUBDIR;
    const std::string strName = RESUME_FILE_PREFIX + std::to_string(nNo);
    const std::string strPath = strDir + strName;
    // Only the wording of the logged attempt line depends on eText.
    if (eText == UnlinkText::Tryint) {
        Q8_LOG_AS(szSignature, LOGCAT_EVENT, LOGLV_NORMAL, "tryint to unlink %s", strPath.c_str());
    } else {
        Q8_LOG_AS(szSignature, LOGCAT_EVENT, LOGLV_NORMAL, "trying to unlink %s", strPath.c_str());
    }
    // The name is removed relative to the opened folder, so a link in place
    // of the folder cannot send the removal elsewhere.
    // Opened without its trailing '/', which would make O_NOFOLLOW follow.
    const std::string strDirName = strDir.substr(0, strDir.size() - 1);
    q8::UniqueFd dirFd(::open(strDirName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int nError = 0;
    if (!dirFd) {
        nError = errno;
    } else if (::unlinkat(dirFd.get(), strName.c_str(), 0) != 0) {
        nError = errno;
    }
    // ENOENT covers both a missing folder and a missing file, and neither counts as a failure.
    if (nError != 0 && nError != ENOENT) {
        Q8_LOG_AS(szSignature, LOGCAT_EVENT, LOGLV_ERROR, "failed to unlink %s [%d/%s]", strPath.c_str(), nError,
                  std::strerror(nError));
    }
}

bool ReadKolScanOptionBlock(const _packet* pReq, size_t nOffset, SCAN_OPTION& stOut) {
    constexpr size_t EXTENSION_AT = 8, EXTENSION_WIDTH = SCAN_OPTION_EXTENSION_SIZE;
    constexpr size_t INTS_AT = EXTENSION_AT + EXTENSION_WIDTH;
    std::string strExtension;
    // The extension text is read and checked before anything is written, so a rejected block
    // leaves stOut unchanged.
    if (!MsgFieldWhole(pReq, nOffset + EXTENSION_AT, EXTENSION_WIDTH, strExtension)) return false;
    stOut.target = PacketGetInt(pReq, nOffset);
    stOut.extension_on = PacketGetInt(pReq, nOffset + 4);
    (void)std::snprintf(stOut.extension, sizeof(stOut.extension), "%s", strExtension.c_str());
    // The block's order differs from the record's: resume_use comes before
    // the file-size pair.
    int32_t* const pFields[] = {&stOut.cure_option, &stOut.compress_option, &stOut.compress_use,
                                &stOut.auto_cure,   &stOut.move_quarantine, &stOut.cpu_usage,
                                &stOut.period_use,  &stOut.period,          &stOut.resume_use,
                                &stOut.filesize_use, &stOut.filesize};
    // Eleven 4-byte integers follow the extension field: 8 + 1024 + 11 * 4 = 1076 bytes, the block
    // size.
    size_t nAt = nOffset + INTS_AT;
    for (int32_t* p : pFields) {
        *p = PacketGetInt(pReq, nAt);
        nAt += sizeof(int32_t);
    }
    return true;
}
