#pragma once
// Switch ids and result codes of the tvnrpt program.

#include <cstdint>

enum : uint32_t {
    SW_AGREE = 0,
    SW_AVERAGE_CPU = 1,
    SW_CLASS = 2,
    SW_CLASS_ATTR = 3,
    SW_CONFIG = 4,
    SW_CSV = 5,
    SW_DAYS = 6,
    SW_DATETIME_FORMAT = 7,
    SW_DEFINITION = 8,
    SW_DETAIL1 = 9,
    SW_DETAIL2 = 10,
    SW_ITEMS = 11,
    SW_MAXSIZE = 12,
    SW_NO_ENCRYPTION = 13,
    SW_OUTPUT = 14,
    SW_PRINT = 15,
    SW_SAVE = 16,
    SW_TRACE = 17,
    SW_ALLOW_NON_ROOT = 18,
    SW_DEBUGLOG_ON = 19,
    SW_DEBUGLOG_OFF = 20,
    SW_DETECT = 21,
    SW_DEBUG = 22,
    SW_EXTRACT = 23,
    SW_HELP = 24,
    SW_PASSWORD = 25,
    SW_SHOWTRACE = 26,
    SW_VERSION = 27,
    SW_WORKDIR = 28,
    SW_TAR = 29,
};

// Result codes of main (beside the parser's and those of CXelException).
enum : int32_t {
    TVN_NO_TEMP_NAME = 0x4002,
    TVN_OTHER_COMPUTER = 0x4003,
    TVN_TAR_FAILED = 0x4004,
    TVN_NOT_ROOT = 0x4005,
    TVN_NOT_AGREED = 0x4006,
    TVN_POLICY_LOAD = 0x4007,
    TVN_BAD_CLASS_ATTR = 0x4008,
    TVN_NOT_ARC = 0x4009,
    // -extract refused an archive with an entry that could land outside the folder, be
    // made as anything but a plain file or folder, or pass the extract's bounds.
    TVN_UNSAFE_ARCHIVE = 0x400A,
    // -extract could not open or make the folder of tar's -C option, would not pass a
    // link of another user on the way to it or use a folder others can write to, or
    // found a name of the archive already taken there.
    TVN_TAR_FOLDER = 0x400B,
    // -extract refused a -tar option it does not pass on to tar.
    TVN_TAR_OPTION = 0x400C,
    TVN_DETECTED = 0x4100,
};

// The process exit status of a result code: 0 for 0, 125 above 31999, else bits 8-15
// when they are not zero, else 1.
int GetExitStatus(int32_t code);
