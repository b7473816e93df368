#pragma once
// RunCommand: runs a shell command line through /bin/sh and captures its standard
// output. Text from outside (paths, names) must reach the line through XelShellQuote;
// the key picked in mode 1 is matched in-process and never enters the command line.

#include <cstdint>

class CXelString8;
struct XelErrorInfo;

// Options word.
enum : uint32_t {
    XEL_RUN_LIMIT_MASK = 0x0000FFFF,    // bytes captured at most; 0 = no limit
    XEL_RUN_MODE_MASK = 0x000F0000,
    XEL_RUN_KEY = 0x00010000,           // the value of the first "name = value" line
    XEL_RUN_HEAD = 0x00020000,          // first line
    XEL_RUN_TAIL = 0x00030000,          // last line
    XEL_RUN_TO_FILE = 0x00040000,       // standard output into the file `name`
    XEL_RUN_KEY_COLON = 0x00100000,     // "name: value"
    XEL_RUN_UNQUOTE = 0x00200000,       // drop one pair of enclosing quotes
    XEL_RUN_TRACE_LINE = 0x08000000,
    XEL_RUN_KEEP_STDERR = 0x10000000,
    XEL_RUN_STDERR_TO_OUT = 0x20000000,
    XEL_RUN_RAW = 0x40000000,
    XEL_RUN_TRACE_ALL = 0x80000000,
};

// Outcome codes in the error info.
enum : int32_t { XEL_RUN_E_START = 16, XEL_RUN_E_EXIT = 22, XEL_RUN_E_SIGNAL = 23, XEL_RUN_E_OTHER = 24 };

// 0 when the pipe was opened and read to its end; the stream error, errno of the
// start, or 22 for a missing command or name. The exit status is in the error info.
uint32_t RunCommand(const char* command, CXelString8* output, uint32_t options, const char* name,
                    XelErrorInfo* error);

// Appends text as one single-quoted shell word.
void XelShellQuote(CXelString8& out, const char* text);
