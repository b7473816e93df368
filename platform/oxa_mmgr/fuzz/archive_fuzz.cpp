// libFuzzer target: bytes as an archive or stream through the readers the
// scanner uses (GNU tar's reading of a tar with python's read beside it; a zip
// by every reading of its directory and local headers, and by libarchive in
// order; the scanner's own decompressors, with what follows a stream), every
// member read, nested ones opened as the scanner opens them; the member-name
// display form; and the whole scan of the bytes as a file, under the rule
// every object keeps: it ends as a detection, as clean after every one of its
// (decompressed) bytes went through the matcher, or as not scanned with a
// reason.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/decompress_input.h"
#include "platform/oxa_mmgr/tar_reader.h"
#include "platform/oxa_mmgr/zip_reader.h"
#include "platform/oxa_mmgr/tests/trace_scan.h"

namespace {

void ReadEntries(oxa_mm::CEntryReader& reader, oxa_mm::SArchiveBudget& budget, int depth);

// An object read in order: its first bytes probed, unpacked as an archive or
// a stream when it is one, else read out; a stream's bytes behind it too.
void ReadObject(oxa_mm::CArchiveInput& input, oxa_mm::SArchiveBudget& budget, int depth) {
    oxa_mm::CTrackedInput in(input);
    const unsigned char* head = nullptr;
    const size_t n = in.Peek(oxa_mm::kArchiveProbeBytes, &head);
    const oxa_mm::EObjectKind kind = oxa_mm::ProbeObject(head, n);
    if (depth < 3 && oxa_mm::IsCompressed(kind)) {
        oxa_mm::CDecompressInput stream(in, kind, budget);
        ReadObject(stream, budget, depth + 1);
        const void* p = nullptr;
        if (stream.Read(&p) == 0) ReadObject(stream.Rest(), budget, depth + 1);
    } else if (depth < 3 && kind == oxa_mm::EObjectKind::kTar) {
        oxa_mm::CTarShadow shadow;
        in.Watch(&shadow);
        oxa_mm::CTarReader reader(in, budget);
        ReadEntries(reader, budget, depth);
        const void* p = nullptr;
        while (in.Read(&p) > 0) {
        }
        in.Unwatch(&shadow);
        // Python's members lie within the bytes it was given.
        for (const auto& m : shadow.Members())
            if (m.content.data > in.Taken() + (uint64_t{1} << 62)) __builtin_trap();
    } else if (depth < 3 && kind == oxa_mm::EObjectKind::kZip) {
        oxa_mm::CArchiveReader reader(in, budget);
        if (reader.Open()) ReadEntries(reader, budget, depth);
    }
    const void* p = nullptr;
    while (in.Read(&p) > 0) {
    }
}

void ReadEntries(oxa_mm::CEntryReader& reader, oxa_mm::SArchiveBudget& budget, int depth) {
    oxa_mm::SArchiveEntry entry;
    for (int i = 0; i < 1000; ++i) {
        oxa_mm::EArchiveNext next = reader.Next(entry);
        if (next != oxa_mm::EArchiveNext::kEntry) return;
        std::string shown = oxa_mm::SafeMemberName(entry.name);
        // The shown name never climbs out of its archive.
        if (shown.empty() || shown.front() == '/' || shown == ".." || shown.rfind("../", 0) == 0 ||
            shown.find("/../") != std::string::npos || (shown.size() >= 3 && shown.compare(shown.size() - 3, 3, "/..") == 0))
            __builtin_trap();
        oxa_mm::CMemberInput data(reader);
        ReadObject(data, budget, depth + 1);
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
    {
        oxa_mm::CSourceInput input(source, false, 0, UINT64_MAX, nullptr, 0, &budget);
        ReadObject(input, budget, 0);
    }
    // A zip by every reading of its directory and local headers; where it
    // begins and ends lies within the bytes.
    {
        oxa_mm::CZipReader reader(source, budget);
        if (reader.Open(1000, 1u << 20)) {
            if (reader.Layout().found && (reader.Layout().end > size || reader.Layout().start > size)) __builtin_trap();
            ReadEntries(reader, budget, 0);
        }
    }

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
