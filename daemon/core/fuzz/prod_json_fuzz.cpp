// libFuzzer target: answers of the product-inventory library through the JSON readers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/prod_helper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> out;
    for (auto read : {ProdJsonSelfProtectProcesses, ProdJsonOtherProductProcesses, ProdJsonOtherProductPaths}) {
        out.assign(1, "stale");
        const int result = read(text, out);
        // A text that is not an object never leaves entries behind.
        if (result != 0 && !out.empty()) __builtin_trap();
    }
    return 0;
}
