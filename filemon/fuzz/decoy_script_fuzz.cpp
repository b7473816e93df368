// libFuzzer target: the script an interpreter's command line names (any
// bytes as /proc/<pid>/cmdline), and the row path made from it. The first
// byte picks the program; a name counts as a file when its length is odd.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "filemon/fanotify_decoyscanner.h"

namespace {

constexpr const char* kPrograms[] = {"/usr/bin/python3.11", "/usr/bin/dash", "/usr/bin/bash", "/usr/bin/perl",
                                     "/usr/bin/ruby",       "/usr/bin/dd",   "/tmp/python-x", "python3 (deleted)"};

// Whether text is one whole argument of the command line.
bool IsArgument(std::string_view cmdline, std::string_view text) {
    size_t start = 0;
    while (start <= cmdline.size()) {
        size_t end = cmdline.find('\0', start);
        if (end == std::string_view::npos) end = cmdline.size();
        if (cmdline.substr(start, end - start) == text) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const char* program = kPrograms[data[0] % (sizeof kPrograms / sizeof kPrograms[0])];
    const std::string_view cmdline(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::string script =
        fbmon::DS_ScriptArgument(program, cmdline, [](const std::string& s) { return s.size() % 2 == 1; });
    if (!script.empty() && (script.size() % 2 != 1 || !IsArgument(cmdline, script))) __builtin_trap();

    fbmon::SDecoyWriter writer;
    writer.bProgramKnown = data[0] & 0x80;
    writer.strProgram = std::string(cmdline.substr(0, cmdline.size() / 2));
    writer.strScript = script;
    writer.strDecoyFile = std::string(cmdline.substr(cmdline.size() / 2));
    if (fbmon::DS_ReportedPath(writer).size() > fbmon::DECOY_REPORT_PATH_MAX) __builtin_trap();
    return 0;
}
