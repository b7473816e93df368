// libFuzzer target: configuration text through the line rules and value
// readers, and through the whole-file editor (CCommonConfig) the configuration
// writers use: loaded, read, saved unedited (byte for byte the input), then
// edited and saved again.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/common_config.h"
#include "daemon/core/conf_file.h"

namespace {

std::string g_in, g_out;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_in = q8fuzz::ScratchDir() + "/in.conf";
    g_out = q8fuzz::ScratchDir() + "/out.conf";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string joined;
    std::string firstKey;
    for (const std::string& line : ConfSplitLines(text)) {
        joined += line;
        std::string_view key, raw;
        if (ConfSplitLine(line, key, raw)) {
            const std::string_view value = ConfStripLineEnd(raw);
            (void)ConfInt(value);
            (void)ConfYesNo(value);
            (void)ConfValueIsSafe(value);
            if (firstKey.empty()) firstKey = key;
        }
    }
    // Lines keep their line ends: joined back they are the input, byte for byte.
    if (joined != text) {
        __builtin_trap();
    }

    {
        q8::UniqueFd fd(::open(g_in.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || q8::WriteAll(fd.get(), data, size) != 0) ::abort();
    }
    CCommonConfig conf;
    if (conf.LoadConf(g_in.c_str()) != CCONF_OK) return 0;
    std::string value;
    if (!firstKey.empty()) (void)conf.GetValue(firstKey.c_str(), value);
    char small[8];
    (void)conf.GetValue("InstallPath", small, sizeof small);
    // Unedited lines are saved as they were read.
    if (conf.SaveConf(g_out.c_str()) != CCONF_OK) return 0;
    std::string saved;
    if (ConfReadFile(g_out.c_str(), saved) != 0 || saved != text) __builtin_trap();
    // An edit the writer accepts reads back from the saved file. (Through the
    // editor: ConfReadKey takes a first "LogLevel=" with nothing after it, which
    // the editor treats as no value and leaves in front of the line it adds.)
    if (conf.SetValue("LogLevel", "3") == CCONF_OK && conf.SaveConf(g_out.c_str()) == CCONF_OK) {
        CCommonConfig back;
        std::string level;
        if (back.LoadConf(g_out.c_str()) != CCONF_OK || back.GetValue("LogLevel", level) != CCONF_OK ||
            ConfStripLineEnd(level) != "3") {
            __builtin_trap();
        }
    }
    return 0;
}
