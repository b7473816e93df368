// libFuzzer target: the readers of the kernel's network tables (route, if_inet6, dev)
// and of hardware addresses, over arbitrary text. A thrown report error is an answer;
// anything else (a crash, a foreign exception) is a finding.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "report/base/error.h"
#include "report/base/fuzz/trace_scratch.h"
#include "report/collector/network_classes.h"

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const char* p = text.c_str();  // cut at the first NUL, as a file read into a text would be
    auto guarded = [](auto&& f) {
        try {
            f();
        } catch (CXelException& ex) {
            XelErrorInfo::Free(ex.m_pInfo);
        }
    };
    std::map<std::string, std::string> lists;
    guarded([&] { XelParseRouteTable(p, lists); });
    guarded([&] { XelParseIfInet6(p, lists); });
    std::map<std::string, std::pair<std::string, std::string>> counters;
    guarded([&] { XelParseNetDev(p, counters); });
    uint8_t bytes[6];
    (void)XelParseHardwareAddress(p, bytes);
    return 0;
}
