/*
 * Fetches the event-log rows written since the stored position through WalkLogRows, lets each
 * caller append and count its own entries, and then stores the new position. AppendField is the
 * shared helper that keeps field text from breaking a delimited list.
 */
#include "daemon/msg/msg_log_walk.h"

#include <cstring>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"

int WalkEventLog(CDBAccess& db, std::string& strText, const EventWalkTexts& texts,
                 const std::function<bool(const EVENT_LOG2_CODE&)>& fnRow) {
    int64_t nMax = 0, nIndex = 0;
    // When either bound cannot be read, the walk does not start and the stored position is left as
    // it was.
    if (db.select_EVENT_LOG2_CODE_max_no(nMax) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szMaxFailed);
        return 0;
    }
    if (db.select_RUX_INFO_event_log2_code_index(nIndex) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szIndexFailed);
        return 0;
    }
    // A damaged position below 0 counts as 0.
    if (nIndex < 0) nIndex = 0;
    int nCount = 0;
    // Adapts the database range reader to the LogRangeRead signature so that WalkLogRows stays
    // independent of CDBAccess.
    const LogRangeRead<EVENT_LOG2_CODE> fnRead = [&db](int64_t nAfter, int64_t nLast, int nLimit,
                                                       CDBAccess::EventLogRows& vecOut) {
        return db.select_EVENT_LOG2_CODE_range(nAfter, nLast, nLimit, vecOut);
    };
    // Rows without a type are examined and passed over.
    const int64_t nLast =
        WalkLogRows<EVENT_LOG2_CODE>(nIndex, nMax, strText, fnRead, [&](const EVENT_LOG2_CODE& stRow) {
            // A row counts only when fnRow returns true. Typeless rows are still examined, so they
            // move nLast past them.
            if (stRow.type[0] != '\0' && fnRow(stRow)) ++nCount;
        });
    // The position is stored only when the walk moved forward. If storing fails, the count is
    // still returned, so the next request reads those rows again.
    if (nLast > nIndex && db.update_RUX_INFO_event_log2_code_index(nLast) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szUpdateFailed);
    }
    return nCount;
}

void AppendField(std::string& strOut, const char* szText, char cSeparator, char cEnd) {
    // Only the bytes appended here are scanned, so separators already in strOut stay intact. For
    // example, appending "a|b" with '|' as cSeparator yields "a?b".
    const size_t nStart = strOut.size();
    strOut += szText;
    for (size_t i = nStart; i < strOut.size(); ++i) {
        if (strOut[i] == cSeparator || strOut[i] == cEnd) strOut[i] = '?';
    }
}
