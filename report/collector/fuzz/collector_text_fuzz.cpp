// libFuzzer target: the texts the collector classes read from the system — a process's
// stat line and command line, the dpkg status file and the Samba configuration.
#include <cstddef>
#include <cstdint>
#include <string>

#include "report/base/fuzz/trace_scratch.h"
#include "report/collector/process_classes.h"
#include "report/collector/summary_classes.h"

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    XelProcStat st;
    (void)ParseProcStat(text, "1", st);
    (void)JoinCommandLine(text);
    (void)ParseDpkgStatus(text);
    (void)ParseSambaShares(text);
    return 0;
}
