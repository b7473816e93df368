// libFuzzer target: configuration text through the line rules and value readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/core/conf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    for (const std::string& line : ConfSplitLines(text)) {
        joined += line;
        std::string_view key, raw;
        if (ConfSplitLine(line, key, raw)) {
            const std::string_view value = ConfStripLineEnd(raw);
            (void)ConfInt(value);
            (void)ConfYesNo(value);
            (void)ConfValueIsSafe(value);
        }
    }
    // Lines keep their line ends: joined back they are the input, byte for byte.
    if (joined != text) {
        __builtin_trap();
    }
    return 0;
}
