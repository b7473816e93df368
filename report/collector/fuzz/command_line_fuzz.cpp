// libFuzzer target: the command-line parser over argument vectors and over one line,
// and the packed-array readers over arbitrary buffers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/base/fuzz/trace_scratch.h"
#include "report/collector/command_line.h"
#include "report/collector/variant.h"

namespace {

// Both tables end with an all-null row.
const XelKeywordRow kWords[] = {{1, "one", "1"}, {2, "two", nullptr}, {0, nullptr, nullptr}};
// The rows cover a short name, a default value, keyword lists and several flag words, so parsing
// reaches each of these paths.
const XelSwitchRow kTable[] = {
    {1, "save", "s", nullptr, nullptr, 2},      {2, "days", nullptr, nullptr, nullptr, 0x12},
    {3, "hex", nullptr, nullptr, nullptr, 0x0A}, {4, "items", nullptr, nullptr, kWords, 6},
    {5, "tar", nullptr, nullptr, nullptr, 0x42}, {6, "mode", nullptr, "auto", kWords, 0},
    {7, "oct", nullptr, nullptr, nullptr, 0x20}, {0, nullptr, nullptr, nullptr, nullptr, 0},
};

}  // namespace

static xelfuzz::TraceScratch g_traceScratch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Arguments: the input cut at NUL bytes.
    std::vector<std::string> parts(1);
    // parts starts with one empty string, so an empty input still yields one argument, and n NUL
    // bytes yield n+1 arguments.
    for (char c : text) {
        if (c == '\0') {
            parts.emplace_back();
        } else {
            parts.back() += c;
        }
    }
    std::vector<const char*> argv;
    // The pointers stay valid because parts is not changed after this point.
    for (const std::string& p : parts) argv.push_back(p.c_str());
    CXelCommandLineParser args(kTable);
    (void)args.Parse(static_cast<int>(argv.size()), argv.data());
    // Ids 1 to 7 match the table rows. The empty loop only walks each value chain through
    // NextValue.
    for (uint32_t id = 1; id <= 7; ++id) {
        for (const char* v = args.GetValues(id); v != nullptr; v = CXelCommandLineParser::NextValue(v)) {
        }
    }
    // A fresh parser reads the first argument again as a whole command line.
    CXelCommandLineParser line(kTable);
    (void)line.ParseString(parts[0].c_str());

    // The raw input is also read as a packed array. At most 64 elements are read, whatever count
    // claims.
    int32_t count = 0;
    (void)GetArrayCount(data, static_cast<uint32_t>(size), &count);
    for (int32_t i = 0; i < count && i < 64; ++i) {
        const char* s = nullptr;
        uint32_t n = 0;
        (void)GetArrayString(data, static_cast<uint32_t>(size), i, &s, &n);
    }
    int32_t index = 0;
    (void)FindPackedString(data, static_cast<uint32_t>(size), "one", -1, &index);
    return 0;
}
