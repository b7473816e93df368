#pragma once
// What the Linux collector classes share: where they read system files and find
// outside tools (a seam that tests point at fixtures), line and field splitting, and
// the error capture of the classes that keep their rows when they fail.

#include <cstdint>
#include <string>

#include "report/base/string8.h"
#include "report/base/string_array.h"

class CXelClass;
struct XelErrorInfo;

// Sources of the collectors. rootPrefix is put before every system file path
// ("/proc/...", "/etc/mtab", "/var/lib/...", "/etc/sysconfig/..."); empty on a real run.
struct XelCollectorSources {
    std::string rootPrefix;
    std::string toolPath;
    int toolTimeoutMs;
};

XelCollectorSources& XelGetCollectorSources();

// prefix + path.
std::string XelSourcePath(const char* path);

// Reads a whole system file (under the prefix). 0, or the errno of the failure.
int XelReadSourceFile(const char* path, CXelString8& out);

// Runs a tool by name with an argument vector under the sources' search path and time
// limit (see RunTool). The error info holds the outcome.
uint32_t XelRunCollectorTool(const char* const* argv, CXelString8* output, uint32_t options, XelErrorInfo* error);

// Walks the lines of a text; the callback gets each line without its line end.
template <typename F>
void XelForEachLine(const CXelString8& text, F&& onLine) {
    const char* p = text.c_str();
    const char* end = p + text.GetLength();
    while (p < end) {
        const char* nl = p;
        while (nl < end && *nl != '\n') ++nl;
        CXelString8 line;
        line.AssignBytes(p, nl - p);
        if (line.GetLength() > 0 && line[line.GetLength() - 1] == '\r') line = line.Left(line.GetLength() - 1);
        onLine(line);
        p = nl + 1;
    }
}

// Splits into at most `slots` fields at any of the separators, blanks skipped before
// each field and every field trimmed. Returns the number of fields.
int32_t XelSplitFields(CXelString8Array& fields, int32_t slots, const char* text, const char* separators);

// Runs body; a failure is added to the class's report errors (a foreign exception as
// code 4) and the rows already added stay.
template <typename F>
void XelCollectRecordingErrors(CXelClass* cls, F&& body);
void XelRecordCurrentException(CXelClass* cls);

template <typename F>
void XelCollectRecordingErrors(CXelClass* cls, F&& body) {
    try {
        body();
    } catch (...) {
        XelRecordCurrentException(cls);
    }
}

// Throws code with the failed tool's outcome chained in, or with text when the tool
// ran but gave nothing usable.
[[noreturn]] void XelThrowToolError(int32_t code, const XelErrorInfo& run, const char* text);
