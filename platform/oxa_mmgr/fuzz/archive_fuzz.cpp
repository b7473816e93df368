// libFuzzer target: bytes as an archive through the libarchive reader the
// scanner uses, every member read, nested archives opened as the scanner opens
// them; also the member-name display form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/oxa_mmgr/archive_reader.h"

namespace {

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
            if (inner.Open()) ReadAll(inner, budget, depth + 1);
        }
        while (reader.ReadData(buffer.data(), buffer.size()) > 0) {
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    oxa_mm::CMemorySource source(data, size);
    oxa_mm::SArchiveBudget budget;
    const size_t head = size < 4096 ? size : 4096;
    (void)oxa_mm::LooksLikeArchive(data, head);
    oxa_mm::CSourceInput input(source, data, head, budget);
    oxa_mm::CArchiveReader reader(input, budget);
    if (reader.Open()) ReadAll(reader, budget, 0);
    return 0;
}
