#include "scan-cli/output.h"

#include <cstdarg>

namespace q8scan {

SConsole& Console() {
    static SConsole console;
    return console;
}

void Print(const char* szFormat, ...) {
    va_list args;
    va_start(args, szFormat);
    (void)std::vfprintf(Console().out, szFormat, args);  // a closed terminal only loses the text
    va_end(args);
}

}  // namespace q8scan
