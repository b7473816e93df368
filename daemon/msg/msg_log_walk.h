#pragma once
// The incremental collection of the event and virus logs by the console and
// the platform: each request returns the rows written since the stored
// position and moves the position on. Requests 108 and 206 share the event
// log's position (rux_info event_log2_code_index); 110 keeps the virus log's
// (kol_info virus_log_index).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/core/db_records.h"

class CDBAccess;

// A walk stops after the row that carried its text past this many bytes.
constexpr size_t LOG_WALK_TEXT_LIMIT = 18000;

// Rows fetched by one range read of a walk. A reply of the smallest entries
// takes a few hundred rows; rows fetched past the stop are read again by the
// next request, so a batch bounds that waste.
constexpr int LOG_WALK_BATCH = 64;

// Reads, by number, at most nLimit rows numbered above nAfter and at most
// nLast (a CDBAccess range reader); 0, or -1 when the read failed. Row numbers
// are 64-bit all the way, so a walk past 2^31 neither wraps nor stops.
template <typename Record>
using LogRangeRead =
    std::function<int(int64_t nAfter, int64_t nLast, int nLimit, std::vector<std::pair<int64_t, Record>>& vecOut)>;

// Walks the numbers nAfter + 1 .. nMax through range reads, handing each row
// that exists to fnRow, and stops after the row that carried strText (which
// fnRow appends to) past the limit. Returns the last number examined: the
// stopping row, nMax when the walk went through, or the last row handed over
// when a read failed (nAfter when none was). Numbers without a row are
// examined without being read, so a trimmed gap costs one read, not one per
// number.
template <typename Record>
int64_t WalkLogRows(int64_t nAfter, int64_t nMax, const std::string& strText, const LogRangeRead<Record>& fnRead,
                    const std::function<void(const Record&)>& fnRow) {
    int64_t nLast = nAfter;
    while (nLast < nMax) {
        std::vector<std::pair<int64_t, Record>> vecRows;
        if (fnRead(nLast, nMax, LOG_WALK_BATCH, vecRows) != 0) break;
        for (const auto& [nNo, stRow] : vecRows) {
            nLast = nNo;
            fnRow(stRow);
            if (strText.size() > LOG_WALK_TEXT_LIMIT) return nLast;
        }
        if (vecRows.size() < static_cast<size_t>(LOG_WALK_BATCH)) return nMax;
    }
    return nLast;
}

// The log lines of one caller for the three failures of an event-log walk.
struct EventWalkTexts {
    const char* szSignature;   // method tag of the lines
    const char* szMaxFailed;
    const char* szIndexFailed;
    const char* szUpdateFailed;
};

// Hands every event row with a type, from the stored position + 1 up to the
// highest number, to fnRow, which appends its entry to strText and answers
// whether it counted one; stops after the number that carried strText past the
// limit. Rows that are missing or without a type are passed over and still
// advance the position; a failed read ends the walk at the last row handed
// over. Returns the number of entries; 0 with nothing walked
// when the bounds cannot be read.
int WalkEventLog(CDBAccess& db, std::string& strText, const EventWalkTexts& texts,
                 const std::function<bool(const EVENT_LOG2_CODE&)>& fnRow);

// Appends text to a list in which cSeparator (and cEnd) delimit the fields:
// those bytes inside the text become '?', so a file name cannot end its
// record early or add a record of its own.
void AppendField(std::string& strOut, const char* szText, char cSeparator, char cEnd);
