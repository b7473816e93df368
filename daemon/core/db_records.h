#pragma once
// Records that travel between the database accessors, the queue pool, the scan
// job and the request handlers. Every record is plain data with fixed-size text
// buffers, copied by value; callers zero a record before a read.

#include <cstdint>

// Capacities of the text buffers, terminator included.
constexpr int DB_TIME_SIZE = 31;            // "YYYY-MM-DD hh:mm:ss" and room to spare
constexpr int SCAN_RESULT_NAME_SIZE = 100;  // detection name
constexpr int SCAN_RESULT_PATH_SIZE = 2048;
constexpr int QUAR_NAME_SIZE = 513;         // file name, user and group names
constexpr int QUAR_PATH_SIZE = 2049;        // folder and backup file
constexpr int QUAR_VIRUS_NAME_SIZE = 102;   // at most 100 characters are used
constexpr int QUAR_PERMISSION_SIZE = 20;
constexpr int QUAR_ENCODE_SIZE = 27;
constexpr int QUAR_SOURCE_PATH_SIZE = 4096; // a path's bytes as the file system takes them
constexpr int SCAN_OPTION_EXTENSION_SIZE = 1024;
constexpr int EVENT_TEXT_SIZE = 32;         // time, type and code of an event row
constexpr int EVENT_ARGS_SIZE = 1024;
constexpr int VIRUS_LOG_NAME_SIZE = 100;
constexpr int VIRUS_LOG_FILE_SIZE = 2049;
constexpr int RESERVE_NAME_SIZE = 1025;     // 1024 characters and the terminator
constexpr int RESERVE_TIME_SIZE = 31;       // 30 characters and the terminator
constexpr int VUPDATE_URL_SIZE = 4097;
constexpr int RESUME_PROGRESS_SIZE = 1024;

// One detection or cure result.
struct stScanResult {
    int32_t code;       // cure state code, stored in virus_log.status
    int32_t status;     // 1 outcome pending, 2 final, 3 cured through a cure index
    char name[SCAN_RESULT_NAME_SIZE];
    char path[SCAN_RESULT_PATH_SIZE];  // in the file system's own encoding
    int32_t scan_type;  // 1 manual, 2 scheduled, 3 console, 4 real-time monitor
    char time[DB_TIME_SIZE];           // set when the record is pushed
    // The quarantine row of the detection's copy that waits for this
    // record's virus-log row (quarantine.log_pending), 0 for none: the row
    // is marked written in the transaction that writes this one.
    int64_t quarantine_no = 0;
};

// One quarantined file; also the record the quarantine row reader fills.
// The size is 64-bit so that files and sums over 2 GiB stay exact.
struct st_QUARANTINE {
    char time[DB_TIME_SIZE];
    char file_time[DB_TIME_SIZE];
    char file_name[QUAR_NAME_SIZE];
    char file_path[QUAR_PATH_SIZE];
    int64_t file_size;
    char userid[QUAR_NAME_SIZE];
    char groupid[QUAR_NAME_SIZE];
    char virus_name[QUAR_VIRUS_NAME_SIZE];
    int32_t status;
    int32_t target;
    char backup_file[QUAR_PATH_SIZE];
    char permission[QUAR_PERMISSION_SIZE];
    char encode[QUAR_ENCODE_SIZE];
    // What the quarantine file takes on disk (allocated blocks, in bytes): the
    // row's weight against the quarantine's size limit. file_size stays the
    // original's size. Negative: not weighed, stored as NULL.
    int64_t backup_disk_size = -1;
    // The source's path byte for byte, as the file system takes it (file_name
    // and file_path show it to people, converted to UTF-8 and bounded): what a
    // restore gives the file back. Empty in rows of older versions (NULL).
    char source_path[QUAR_SOURCE_PATH_SIZE] = {};
    // The scan type of the virus-log row that the detection of this copy still
    // waits for (0: none waits; the copies of the real-time monitor's request
    // are logged by the monitor itself). A start writes the rows of those a
    // kill left waiting.
    int32_t log_pending = 0;
};
using QUARANTINE = st_QUARANTINE;

// One scan_option row.
struct SCAN_OPTION {
    int32_t no;
    int32_t target;
    int32_t extension_on;
    char extension[SCAN_OPTION_EXTENSION_SIZE];
    int32_t cure_option;
    int32_t compress_option;
    int32_t compress_use;
    int32_t auto_cure;
    int32_t move_quarantine;
    int32_t cpu_usage;
    int32_t period_use;
    int32_t period;
    int32_t filesize_use;
    int32_t filesize;
    int32_t resume_use;
};

// One event_log2_code row as read.
struct EVENT_LOG2_CODE {
    char time[EVENT_TEXT_SIZE];
    int32_t level;
    char type[EVENT_TEXT_SIZE];
    char code[EVENT_TEXT_SIZE];
    char args[EVENT_ARGS_SIZE];
};

// One virus_log row as read.
struct VIRUS_LOG {
    int64_t no;
    char time[DB_TIME_SIZE];
    char virus_name[VIRUS_LOG_NAME_SIZE];
    int32_t status;
    char file_name[VIRUS_LOG_FILE_SIZE];
    int32_t scan_type;
};

// One reserve (scan schedule) row.
struct RESERVE {
    int32_t no;
    int32_t scan_option_no;
    char name[RESERVE_NAME_SIZE];
    int32_t cycle;  // 1 daily, 2 weekly, 3 monthly, 4 once
    char view_time[RESERVE_TIME_SIZE];
    char cure_time[RESERVE_TIME_SIZE];
    int32_t status;  // 0 waiting, 1 running
    int32_t type;    // 2: made through a management request
};
using st_RESERVE = RESERVE;

// The update settings written in one go.
struct VUPDATE {
    int32_t auto_check;
    int32_t auto_term;
    int32_t reserve_check;
    int32_t reserve_cycle;
    char reserve_view_time[RESERVE_TIME_SIZE];
    char reserve_cure_time[RESERVE_TIME_SIZE];
    int32_t adv_info;
    int32_t adv_integrity;
    int32_t engine_type;
    int32_t how2update;
    char user_url[VUPDATE_URL_SIZE];
    int32_t adv_patch;
};

// Row 1 of realtime, in column order.
struct REALTIME_CONFIG {
    int32_t realtime_on;
    int32_t realtime_auto_restart;
    int32_t realtime_on_check_interval;
    int32_t realtime_target;
    int32_t realtime_cure_option;
    int32_t realtime_runningprocess_cure_option;
    int32_t realtime_auto_cure;
    int32_t realtime_move_quarantine;
    int32_t realtime_compress_use;
    int32_t decoy_on;
    int32_t decoy_cure_option;
    int32_t decoy_runningprocess_cure_option;
    int32_t decoy_auto_cure;
    int32_t decoy_move_quarantine;
};

// One resume_scan row.
struct RESUME_SCAN {
    int32_t reserve_no;
    int32_t scan_type;  // 1 manual, 2 scheduled, 3 management
    char progress[RESUME_PROGRESS_SIZE];
};

// The hardware description of the platform's set-hardware request (751 bytes).
// Each field ends at its first zero byte or at the end of the field.
struct stRuxSetHwInfoReq {
    char CpuName[200];
    char TotalMem[10];
    char TotalSwp[10];
    char OsPlatform[10];
    char OsName[100];
    char OsRelease[100];
    char HostName[256];
    char AgentHwHash[65];
};
static_assert(sizeof(stRuxSetHwInfoReq) == 751);
