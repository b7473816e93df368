// libFuzzer target: bytes as signature data, engine configuration, packed file,
// compiled signature image and traverse state.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/signature_cache.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/traverse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    oxa_mm::CSignatureDb db;
    const std::vector<oxa_mm::SSkippedLine> skipped = oxa_mm::CheckDataText(text, nullptr);
    if (db.Load(text, nullptr)) {
        std::vector<unsigned char> buffer(512);
        oxa_mm::CMemorySource source(data, size);
        bool readError = false;
        (void)db.Match(source, buffer, &readError);
        // The check names exactly the lines the loader skipped (the loader
        // names the first ones and counts the rest in one more line).
        const std::vector<std::string>& warnings = db.Warnings();
        const size_t named = std::min(skipped.size(), oxa_mm::kMaxWarnings);
        if (warnings.size() != named + (skipped.size() > named ? 1 : 0)) __builtin_trap();
        for (size_t i = 0; i < named; ++i) {
            if (warnings[i] != "line " + std::to_string(skipped[i].lineNo) + ": " + skipped[i].why) __builtin_trap();
        }
    }
    oxa_mm::SEngineConfig config;
    (void)oxa_mm::ParseEngineConfig(text, config, nullptr);
    oxa_mm::SPackedHeader header;
    std::string packed = text;
    (void)oxa_mm::UnpackEngineFile(packed, header);
    // An image is read where it lies: a copy aligned as a mapping would be.
    std::vector<uint64_t> aligned(size / sizeof(uint64_t) + 1);
    std::memcpy(aligned.data(), data, size);
    oxa_mm::SImageParts parts;
    if (oxa_mm::CheckImage(reinterpret_cast<const unsigned char*>(aligned.data()), size, nullptr, parts, nullptr) ==
        oxa_mm::EImageResult::kCurrent) {
        oxa_mm::CHashSignatures hashes;
        (void)hashes.Adopt(parts.hashes, parts.hashCount, static_cast<uint32_t>(parts.recordCount));
    }
    oxa_mm::CTraverse traverse;
    if (oxa_mm::CTraverse::FromState(data, size, traverse)) (void)traverse.State();
    return 0;
}
