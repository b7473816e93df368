#pragma once
// RunTool: runs an outside tool with an argument vector (no shell, so a name or path
// in the arguments is only a byte string) and captures its standard output, within a
// time limit: a tool that passes it is killed with its process group and reported, so
// a hung tool never stalls the report.

#include <cstdint>

class CXelString8;
struct XelErrorInfo;

// Outcome code of a tool killed at its time limit (the others are RunCommand's:
// 16 not started, 22 exit status, 23 signal, 24 other).
enum : int32_t { XEL_RUN_E_TIMEOUT = 25 };

// Where tools are looked up and how long they may run.
struct XelToolSettings {
    const char* searchPath;  // folders separated by ':'
    int timeoutMs;
};

// The default: the system's program folders and 60 seconds.
const XelToolSettings& XelDefaultToolSettings();

// argv ends with a null pointer; argv[0] is a name looked up in the search path, or a
// path when it holds '/'. options: XEL_RUN_RAW keeps the output as read (otherwise
// trailing line ends are dropped), XEL_RUN_HEAD keeps the first line, XEL_RUN_TAIL the
// last non-empty one, XEL_RUN_STDERR_TO_OUT captures standard error too, and the
// low 16 bits cut the capture (0: up to 16 MB). Returns 0 when the tool ran to its end
// (whatever its status), else the errno of the start (ENOENT: not found) or ETIME.
// The error info gets 0, or the outcome code with the status, signal, errno or limit.
uint32_t RunTool(const char* const* argv, CXelString8* output, uint32_t options, const XelToolSettings& settings,
                 XelErrorInfo* error);

// As RunTool, with the tool's standard output (and standard error with
// XEL_RUN_STDERR_TO_OUT) written to the file at outputPath instead of captured, so an
// output of any size reaches the file whole. The file is created (mode 0600) or
// truncated; a link at that name is refused. A start failure returns its errno
// (the open's included) as RunTool does.
uint32_t RunToolToFile(const char* const* argv, const char* outputPath, uint32_t options,
                       const XelToolSettings& settings, XelErrorInfo* error);
