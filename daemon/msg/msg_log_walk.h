#pragma once
// The incremental collection of the event and virus logs by the console and
// the platform: each request returns the rows written since the stored
// position and moves the position on. Requests 108 and 206 share the event
// log's position (rux_info event_log2_code_index); 110 keeps the virus log's
// (kol_info virus_log_index).

#include <cstddef>
#include <functional>
#include <string>

#include "daemon/core/db_records.h"

class CDBAccess;

// A walk stops after the row that carried its text past this many bytes.
constexpr size_t LOG_WALK_TEXT_LIMIT = 18000;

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
// advance the position. Returns the number of entries; 0 with nothing walked
// when the bounds cannot be read.
int WalkEventLog(CDBAccess& db, std::string& strText, const EventWalkTexts& texts,
                 const std::function<bool(const EVENT_LOG2_CODE&)>& fnRow);

// Appends text to a list in which cSeparator (and cEnd) delimit the fields:
// those bytes inside the text become '?', so a file name cannot end its
// record early or add a record of its own.
void AppendField(std::string& strOut, const char* szText, char cSeparator, char cEnd);
