#include "daemon/msg/msg_log_walk.h"

#include <cstdint>
#include <cstring>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"

int WalkEventLog(CDBAccess& db, std::string& strText, const EventWalkTexts& texts,
                 const std::function<bool(const EVENT_LOG2_CODE&)>& fnRow) {
    int nMax = 0, nIndex = 0;
    if (db.select_EVENT_LOG2_CODE_max_no(nMax) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szMaxFailed);
        return 0;
    }
    if (db.select_RUX_INFO_event_log2_code_index(nIndex) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szIndexFailed);
        return 0;
    }
    // A damaged position below 0 would walk two thousand million numbers.
    if (nIndex < 0) nIndex = 0;
    int nCount = 0;
    int nExamined = 0;
    for (int64_t nNo = int64_t{nIndex} + 1; nNo <= nMax; ++nNo) {
        ++nExamined;
        EVENT_LOG2_CODE stRow{};
        if (db.select_EVENT_LOG2_CODE_no(static_cast<int>(nNo), &stRow) == 0 && stRow.type[0] != '\0' && fnRow(stRow)) ++nCount;
        if (strText.size() > LOG_WALK_TEXT_LIMIT) break;
    }
    if (nExamined > 0 && db.update_RUX_INFO_event_log2_code_index(nIndex + nExamined) != 0) {
        Q8_LOG_AS(texts.szSignature, LOGCAT_EVENT, LOGLV_ERROR, "%s", texts.szUpdateFailed);
    }
    return nCount;
}

void AppendField(std::string& strOut, const char* szText, char cSeparator, char cEnd) {
    const size_t nStart = strOut.size();
    strOut += szText;
    for (size_t i = nStart; i < strOut.size(); ++i) {
        if (strOut[i] == cSeparator || strOut[i] == cEnd) strOut[i] = '?';
    }
}
