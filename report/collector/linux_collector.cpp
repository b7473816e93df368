/*
 * Implements the helpers the Linux collectors share: a process-wide sources record that prefixes
 * system file paths and sets the tool search path and time limit, whole-file reading under that
 * prefix, tool runs with those settings, field splitting, and turning the exception in flight into
 * a report error. XelGetCollectorSources returns a single static instance, so a change to it
 * reaches every later XelSourcePath, XelReadSourceFile and XelRunCollectorTool call.
 */
#include "report/collector/linux_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/run_tool.h"
#include "report/collector/report.h"
#include "report/collector/xel_class.h"

namespace {
// System files read whole stay far below this; a larger one is cut here.
constexpr int64_t kSourceFileLimit = 64 * 1024 * 1024;
}  // namespace

XelCollectorSources& XelGetCollectorSources() {
    // Initialised once, on the first call, with an empty prefix and the default tool search path
    // and timeout.
    static XelCollectorSources sources = {"", XelDefaultToolSettings().searchPath, XelDefaultToolSettings().timeoutMs};
    return sources;
}

std::string XelSourcePath(const char* path) { return XelGetCollectorSources().rootPrefix + path; }

int XelReadSourceFile(const char* path, CXelString8& out) {
    out.Empty();
    const std::string full = XelSourcePath(path);
    q8::UniqueFd fd(open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return errno;
    char piece[8192];
    int64_t total = 0;
    // The limit is checked before each read, so a cut text can exceed it by up to 8191 bytes; a
    // cut file still returns 0.
    while (total < kSourceFileLimit) {
        const ssize_t n = read(fd.get(), piece, sizeof(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) break;
        out.AppendBytes(piece, n);
        total += n;
    }
    return 0;
}

uint32_t XelRunCollectorTool(const char* const* argv, CXelString8* output, uint32_t options, XelErrorInfo* error) {
    const XelCollectorSources& sources = XelGetCollectorSources();
    const XelToolSettings settings = {sources.toolPath.c_str(), sources.toolTimeoutMs};
    return RunTool(argv, output, options, settings, error);
}

int32_t XelSplitFields(CXelString8Array& fields, int32_t slots, const char* text, const char* separators) {
    // SetSize is called first so fields always holds slots entries, even when the text has fewer
    // fields.
    fields.SetSize(slots);
    return fields.SplitAny(text, separators, XEL_SPLIT_SKIP_BLANKS | XEL_SPLIT_TRIM);
}

void XelRecordCurrentException(CXelClass* cls) {
    CXelReport* report = cls->GetReport();
    try {
        // Rethrows the exception being handled, so this may only be called inside a catch handler;
        // with none active, the bare throw calls std::terminate.
        throw;
    } catch (CXelException& ex) {
        report->AddErrorAndFree(ex.m_pInfo);
    } catch (...) {
        report->AddError(4, 0, nullptr);
    }
}

void XelThrowToolError(int32_t code, const XelErrorInfo& run, const char* text) {
    if (run.IsError()) {
        XelErrorInfo cause;
        cause.CopyFrom(&run);
        // A copy of the tool's failure is chained as the cause, and its code goes with the new
        // error.
        XelThrowWrapped(&cause, code, static_cast<uint32_t>(run.m_nCode), text);
    }
    // Reached only when the tool ran without error but its output was unusable.
    XelThrow(code, 0, text);
}
