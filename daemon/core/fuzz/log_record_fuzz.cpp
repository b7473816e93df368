// libFuzzer target: any file content through the log record reader, and the
// encoder round trip of the input as a record text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/core/log_file.h"
#include "daemon/core/salt_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string err;
    size_t total = 0;
    (void)log_decode_records(bytes, [&](std::string_view t) { total += t.size(); }, err);

    const CSaltEncoder enc(LOG_ENCODER_PARAMETER);
    std::string encoded, decoded;
    if (!enc.Encode(bytes, encoded) || !enc.Decode(encoded, decoded) || decoded != bytes) {
        __builtin_trap();
    }
    return 0;
}
