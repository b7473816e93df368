// libFuzzer target: bytes as a tar archive through the reader, every member read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/oxa_mmgr/tar_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    oxa_mm::CMemorySource source(data, size);
    (void)oxa_mm::IsTarArchive(source);
    oxa_mm::CTarReader reader(source);
    oxa_mm::STarMember m;
    std::vector<unsigned char> buffer(4096);
    for (int i = 0; i < 10000 && reader.Next(m) == oxa_mm::ETarNext::kMember; ++i) {
        oxa_mm::CWindowSource window(source, m.dataOffset, m.size);
        size_t got = 0;
        (void)window.ReadAt(0, buffer.data(), buffer.size(), &got);
        if (!oxa_mm::IsSafeMemberName(m.name)) __builtin_trap();  // the reader hands out safe names only
    }
    return 0;
}
