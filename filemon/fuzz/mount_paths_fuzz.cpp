// libFuzzer target: a process's mountinfo text and the monitor's, and a name
// of hers turned into the monitor's. The input holds, apart by NUL bytes,
// her text, the monitor's, her name and her root; its first byte picks her
// mount the name lies on (by its place among her lines).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "filemon/mount_paths.h"

using namespace fbmon;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string_view parts[4];
    for (std::string_view& part : parts) {
        const size_t nul = rest.find('\0');
        part = rest.substr(0, nul);
        rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    }
    std::vector<SMountLine> theirs, ours;
    const bool bTheirs = MP_ParseMountInfo(parts[0], true, theirs);
    const bool bOurs = MP_ParseMountInfo(parts[1], true, ours);
    // Nothing is taken from a text refused; every line taken shows an
    // absolute place.
    if ((!bTheirs && !theirs.empty()) || (!bOurs && !ours.empty())) __builtin_trap();
    for (const std::vector<SMountLine>* lines : {&theirs, &ours})
        for (const SMountLine& m : *lines)
            if (m.strMountPoint.empty() || m.strMountPoint[0] != '/' || (!m.strRoot.empty() && m.strRoot[0] != '/'))
                __builtin_trap();
    const int nMount = theirs.empty() ? static_cast<int>(data[0]) : theirs[data[0] % theirs.size()].nId;
    constexpr size_t kMax = 4;
    const std::vector<std::string> names = MP_MonitorPaths(parts[2], parts[3], nMount, theirs, ours, kMax);
    if (names.size() > kMax) __builtin_trap();
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i].empty() || names[i][0] != '/') __builtin_trap();
        for (size_t j = 0; j < i; ++j)
            if (names[j] == names[i]) __builtin_trap();
    }
    return 0;
}
