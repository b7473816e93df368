// libFuzzer target: any file content through the readers q8logcat uses: the log
// record reader and the engine front-end's init-log record decoder; plus the
// encoder round trip of the input as a record text.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/core/log_file.h"
#include "daemon/core/salt_encoder.h"
#include "engine-frontend/initlog_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    std::string err;
    size_t total = 0;
    (void)log_is_record_file(bytes);
    (void)log_decode_records(bytes, [&](std::string_view t) { total += t.size(); }, err);

    std::vector<std::string> lines;
    size_t consumed = 0;
    (void)oxa::InitLog_DecodeRecords(std::span<const uint8_t>(data, size), &lines, &consumed);
    if (consumed > size) __builtin_trap();

    const CSaltEncoder enc(LOG_ENCODER_PARAMETER);
    std::string encoded, decoded;
    if (!enc.Encode(bytes, encoded) || !enc.Decode(encoded, decoded) || decoded != bytes) {
        __builtin_trap();
    }
    return 0;
}
