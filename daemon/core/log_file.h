#pragma once
// Log record files shared by q8mdd, q8fbmond and q8md-agentd.
//
// A file is a 20-byte header (int32 record mode, 16 zero bytes) followed by
// records: int32 N (little-endian, > 0) and N bytes of text encoded by
// CSaltEncoder. Files rotate to NAME.2 when they grow past their size limit.
// The writer takes no lock: callers serialise all calls for one stLogFile.
// It depends on nothing of the daemon so that every program can link it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

constexpr int32_t LOG_MODE_ENCODED = 1;
constexpr size_t LOG_HEADER_SIZE = 20;
constexpr int64_t LOG_SIZE_UNIT = 1048576;  // LogSize is given in MiB
constexpr size_t LOG_PREFIX_MAX = 1024;     // the prefix buffer, terminator included
constexpr size_t LOG_DUMP_ROW_MAX = 100;    // one dump row, terminator included
constexpr int LOG_DUMP_RULE_WIDTH = 80;

struct stLogFile {
    int fd = -1;             // append handle, kept open between calls; -1 none
    int32_t nMode = 0;       // record mode; 1 = encoded records
    int32_t nSizeLimit = 0;  // in MiB
    std::string strName;     // file name inside the directory, e.g. "event.log"
};

// Level names shown in the line prefix ("OFF" ... "DEBUG"); "UNKNOWN" outside 0-8.
const char* log_level_name(int nLevel);

// Makes sure DIR/NAME exists with a header (creating the directory with mode
// 0750 when needed) or reads the mode of an existing file's header, then sets
// mode 0640 on the regular files in the directory that this process owns
// (with bFixFolder false, on this one file only).
// Never keeps a handle in pst. Returns false when the file could not be
// created or its header not read.
bool log_open_file(const char* szDir, stLogFile* pst, bool bFixFolder = true);

// One prefix record ("[time][LEVEL] " or, at configured level 8 with a source
// place, "[time][LEVEL][file-line] ") and one record of szText.
void log_write_line(int nConfLevel, int nLevel, const char* szSrcFile, int nSrcLine, const char* szText,
                    const char* szDir, stLogFile* pst);

// The prefix record, the title, a rule, one row per 16 bytes and the rule again.
void log_write_dump(int nConfLevel, int nLevel, const char* szSrcFile, int nSrcLine, const char* szTitle,
                    const unsigned char* pData, int nLen, const char* szDir, stLogFile* pst);

// One record of a text the caller has formatted completely (no prefix).
void log_write_raw(const char* szText, const char* szDir, stLogFile* pst);

// Closes the handle kept in pst, if any.
void log_close_file(stLogFile* pst);

// Local time as "YYYY-MM-DD hh:mm:ss" (19 characters).
std::string log_time_text();

// Reading side, for tools and tests: true when data starts with a header of
// the encoded record mode.
bool log_is_record_file(std::string_view data);

// Calls sink with the decoded text of each record in order. Returns false and
// sets strErr on a bad header, a bad length, a record cut short or text that
// does not decode; the records before the fault have been delivered.
bool log_decode_records(std::string_view data, const std::function<void(std::string_view)>& sink,
                        std::string& strErr);
