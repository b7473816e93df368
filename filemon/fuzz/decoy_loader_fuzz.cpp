// libFuzzer target: what the monitor reads of a dynamic loader's process.
// The first byte picks the part: the executable files of a maps text (any
// bytes), the program argument of a loader's command line, or the kind of an
// ELF file (the bytes as its contents, read through a descriptor).
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "filemon/decoy_handler_internal.h"

using namespace fbmon::decoy_detail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            constexpr size_t kMax = 8;
            std::vector<SExecMapping> mappings;
            if (!ExecMappingsOf(text, true, kMax, mappings)) break;
            if (mappings.size() > kMax) __builtin_trap();
            for (size_t i = 0; i < mappings.size(); ++i) {
                // Each file once, each named by a range map_files can name.
                const std::string& range = mappings[i].strRange;
                if (range.empty() || range.find('-') == std::string::npos ||
                    range.find_first_not_of("0123456789abcdef-") != std::string::npos)
                    __builtin_trap();
                for (size_t j = 0; j < i; ++j)
                    if (mappings[j].mapped == mappings[i].mapped) __builtin_trap();
                // Its line lies within the text: one whole line of it.
                const SExecMapping& m = mappings[i];
                if (m.nLineAt > text.size() || m.nLineSize > text.size() - m.nLineAt ||
                    (m.nLineAt > 0 && text[m.nLineAt - 1] != '\n') ||
                    text.substr(m.nLineAt, m.nLineSize).find('\n') != std::string_view::npos)
                    __builtin_trap();
            }
            break;
        }
        case 1: {
            const size_t at = LoaderProgramArgument(text);
            // The start of an argument: the text's start or past a NUL.
            if (at != std::string_view::npos && (at >= text.size() || (at > 0 && text[at - 1] != '\0')))
                __builtin_trap();
            break;
        }
        default: {
            const int fd = memfd_create("elf", MFD_CLOEXEC);
            if (fd < 0) return 0;
            if (write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())) (void)ElfKindOf(fd);
            (void)close(fd);
            break;
        }
    }
    return 0;
}
