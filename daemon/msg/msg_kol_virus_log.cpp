#include "daemon/msg/msg_kol_virus_log.h"

#include <cstdint>
#include <string>

#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/msg/msg_log_walk.h"
#include "daemon/msg/msg_reply.h"

namespace {

constexpr char FIELD_END = '\x02';
constexpr char RECORD_END = '\x03';

const char* StatusCode(int nStatus) {
    switch (nStatus) {
        case 1: return "1011";
        case 2: return "5004";
        case 3: return "1000";
        case 4: return "1211";
        case 5: return "30002";
        case 6: return "1008";
        case 7: return "1010";
        case 8:
        case 9: return "27";
        default: return "";
    }
}

const char* ScanTypeCode(int nScanType) {
    switch (nScanType) {
        case 2: return "50001";
        case 4: return "20001";
        default: return "20000";
    }
}

}  // namespace

// Request 110: the console collects the virus-log rows from its stored
// position on, as records of five 0x02-separated fields ended by 0x03. No
// console stamp.
int CMsgKolVirusLog::Run(_packet* pReq, _packet* pRep) {
    CDBAccess* pDB = DBAccess();
    int64_t nMax = 0, nIndex = 0;
    if (pDB->select_VIRUS_LOG_max_no(nMax) != 0 || pDB->select_KOL_INFO_virus_log_index(nIndex) != 0) {
        MsgReplyList(pReq, pRep, {0}, {});
        return 0;
    }
    // The position is the next row to send; 0 (and a damaged value below it)
    // starts at the first.
    if (nIndex < 1) nIndex = 1;
    std::string strText;
    int nCount = 0;
    const LogRangeRead<VIRUS_LOG> fnRead = [pDB](int64_t nAfter, int64_t nLast, int nLimit,
                                                 CDBAccess::VirusLogRows& vecOut) {
        return pDB->select_VIRUS_LOG_range(nAfter, nLast, nLimit, vecOut);
    };
    const int64_t nLast = WalkLogRows<VIRUS_LOG>(nIndex - 1, nMax, strText, fnRead, [&](const VIRUS_LOG& stRow) {
        AppendField(strText, stRow.time, FIELD_END, RECORD_END);
        strText += FIELD_END;
        AppendField(strText, stRow.virus_name, FIELD_END, RECORD_END);
        strText += FIELD_END;
        strText += StatusCode(stRow.status);
        strText += FIELD_END;
        AppendField(strText, stRow.file_name, FIELD_END, RECORD_END);
        strText += FIELD_END;
        strText += ScanTypeCode(stRow.scan_type);
        strText += RECORD_END;
        ++nCount;
    });
    // The number after the last one examined; its failure is not reported:
    // the rows are sent again next time. SQLite numbers rows up to INT64_MAX
    // and then refuses inserts: a row at INT64_MAX has no number after it, so
    // the position stays on that row instead of wrapping back to the start.
    if (nLast >= nIndex) {
        (void)pDB->update_KOL_INFO_virus_log_index(nLast < INT64_MAX ? nLast + 1 : nLast);
    }
    MsgReplyList(pReq, pRep, {nCount}, strText);
    return 0;
}
