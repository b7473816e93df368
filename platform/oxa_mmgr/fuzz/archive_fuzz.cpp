// libFuzzer target: bytes as an archive through the libarchive reader the
// scanner uses, every member read, nested archives and compressed streams
// opened as the scanner opens them; the member-name display form; and the
// whole scan of the bytes as a file, under the rule every object keeps: it
// ends as a detection, as clean after every one of its (decompressed) bytes
// went through the matcher, or as not scanned with a reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/tests/trace_scan.h"

namespace {

oxa_mm::EArchiveOpen OpenAs(const unsigned char* head, size_t n, bool stream) {
    if (oxa_mm::LooksCompressed(head, n)) return oxa_mm::EArchiveOpen::kCompressed;
    return stream ? oxa_mm::EArchiveOpen::kArchiveOfStream : oxa_mm::EArchiveOpen::kArchive;
}

void ReadAll(oxa_mm::CArchiveReader& reader, oxa_mm::SArchiveBudget& budget, int depth) {
    oxa_mm::SArchiveEntry entry;
    std::vector<unsigned char> buffer(4096);
    for (int i = 0; i < 1000; ++i) {
        oxa_mm::EArchiveNext next = reader.Next(entry);
        if (next != oxa_mm::EArchiveNext::kEntry) return;
        std::string shown = oxa_mm::SafeMemberName(entry.name);
        // The shown name never climbs out of its archive.
        if (shown.empty() || shown.front() == '/' || shown == ".." || shown.rfind("../", 0) == 0 ||
            shown.find("/../") != std::string::npos || (shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "/..") == 0))
            __builtin_trap();
        size_t head = 0;
        ssize_t r = reader.ReadData(buffer.data(), buffer.size());
        if (r > 0) head = static_cast<size_t>(r);
        if (depth < 3 && oxa_mm::LooksLikeArchive(buffer.data(), head)) {
            oxa_mm::CMemberInput input(reader, buffer.data(), head);
            oxa_mm::CArchiveReader inner(input, budget);
            if (inner.Open(OpenAs(buffer.data(), head, reader.SingleFile()))) ReadAll(inner, budget, depth + 1);
        }
        while (reader.ReadData(buffer.data(), buffer.size()) > 0) {
        }
    }
}

// Signatures that short byte runs of the inputs can hold, beside EICAR.
const char* const kSignatures =
    "signature = Fuzz-Pattern | 0x22000040 | 0x22000000 | 0x200 | 1 | hex:46555a5a2d5041545445524e\n"  // FUZZ-PATTERN
    "signature = Fuzz-Short | 0x22000041 | 0x22000000 | 0x200 | 1 | hex:7a7a7a7a\n";                    // zzzz

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    oxa_mm::CMemorySource source(data, size);
    oxa_mm::SArchiveBudget budget;
    const size_t head = size < 4096 ? size : 4096;
    oxa_mm::CSourceInput input(source, data, head, budget);
    oxa_mm::CArchiveReader reader(input, budget);
    if (reader.Open(OpenAs(data, head, false))) ReadAll(reader, budget, 0);

    // The scan of the bytes as a top-level file (named like any file; the
    // bytes come through the external file table).
    static oxa_mm_test::CTraceScan scan(kSignatures);
    if (!scan.Loaded()) __builtin_trap();
    const std::string root = "/proc/self/exe";
    (void)scan.ScanBytes(root, data, size);
    const std::string broken = scan.Violation(root);
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        __builtin_trap();
    }
    return 0;
}
