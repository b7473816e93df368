// libFuzzer target: bytes as signature data (and its version header), engine
// configuration (and its lines that set nothing), packed file (and whether it
// is whole), compiled signature image and traverse state.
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
    // The version header reads the same whole and in pieces (of a size the
    // first byte picks), and as the loader reads it.
    oxa_mm::SDataVersion textVersion, pieces;
    const bool hasVersion = oxa_mm::ReadTextVersion(text, textVersion);
    oxa_mm::CTextVersionReader reader;
    const size_t step = size == 0 ? 1 : data[0] % 64 + 1;
    for (size_t at = 0; at < size && reader.Feed(std::string_view(text).substr(at, step)); at += step) {
    }
    if (reader.Finish(pieces) != hasVersion) __builtin_trap();
    auto same = [](const oxa_mm::SDataVersion& a, const oxa_mm::SDataVersion& b) {
        return a.w0 == b.w0 && a.w1 == b.w1 && a.w2 == b.w2 && a.w3 == b.w3 && a.build == b.build &&
               a.year == b.year && a.month == b.month && a.day == b.day && a.number == b.number;
    };
    if (hasVersion && !same(textVersion, pieces)) __builtin_trap();
    if (db.Load(text, nullptr)) {
        if (hasVersion && !same(textVersion, db.Version())) __builtin_trap();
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
        // A sample that holds the first byte pattern is detected.
        const std::string pattern = oxa_mm::FirstBytePattern(text);
        if (!pattern.empty()) {
            const std::string sample = "sample " + pattern + "\n";
            oxa_mm::CMemorySource marked(sample.data(), sample.size());
            if (db.Match(marked, buffer, &readError) == nullptr) __builtin_trap();
        }
    }
    oxa_mm::SEngineConfig config;
    (void)oxa_mm::ParseEngineConfig(text, config, nullptr);
    // Every line named as setting nothing is a line of the text, in order.
    size_t lastLine = 0;
    for (const oxa_mm::SSkippedLine& line : oxa_mm::CheckConfigText(text)) {
        if (line.lineNo <= lastLine || line.text.data() < text.data() ||
            line.text.data() + line.text.size() > text.data() + text.size())
            __builtin_trap();
        lastLine = line.lineNo;
    }
    oxa_mm::SPackedHeader header;
    std::string packed = text;
    const bool unpacked = oxa_mm::UnpackEngineFile(packed, header);
    // A file read whole is one the engine unpacks to the same text.
    std::string whole, why;
    oxa_mm::SPackedHeader wholeHeader;
    if (oxa_mm::ReadWholeEngineText(text, whole, wholeHeader, why) && (!unpacked || whole != packed))
        __builtin_trap();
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
