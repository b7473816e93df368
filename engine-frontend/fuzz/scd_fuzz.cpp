// libFuzzer target: bytes as an engine property file (".scd"), opened with the
// flags the first byte picks, then every section, key, value and list read back.
//
// The rest of the input is the text; when the scrambled flag is picked it is
// packed the way the engine directory's files are (sealed header, scrambled
// body), unless bit 7 asks for the bytes as they are, which exercises the
// header check.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "engine-frontend/support/index.h"
#include "engine-frontend/support/prop.h"
#include "engine-frontend/support/scd_format.h"
#include "engine-frontend/support/text.h"

namespace {

std::string g_path;

std::string Pack(const uint8_t* text, size_t size) {
    oxa::ScdHeader h{};
    std::memcpy(h.bytes, oxa::kScdMagic, sizeof oxa::kScdMagic);
    for (size_t i = 0; i < oxa::kScdTableSize; ++i) {
        h.bytes[oxa::kScdTableOffset + i] = static_cast<uint8_t>(0x3B * (i + 1) + 7);
    }
    oxa::ScdHeader_Seal(&h);
    std::string body(reinterpret_cast<const char*>(text), size);
    oxa::Scd_Scramble(h.bytes + oxa::kScdTableOffset, oxa::kScdHeaderSize, reinterpret_cast<uint8_t*>(body.data()),
                      body.size());
    return std::string(reinterpret_cast<const char*>(h.bytes), oxa::kScdHeaderSize) + body;
}

void ReadKey(const oxa::PropFile* pf, const char* section, const char* key) {
    char* value = nullptr;
    (void)oxa::Prop_GetValue(pf, section, key, &value);
    if (value != nullptr) (void)std::strlen(value);
    char** list = nullptr;
    if (oxa::Prop_GetList(pf, section, key, &list) == 0 && list != nullptr) {
        for (char** p = list; *p != nullptr; ++p) (void)std::strlen(*p);
    }
    char small[8];
    (void)oxa::Prop_CopyValue(pf, section, key, small, sizeof small);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = q8fuzz::ScratchDir() + "/input.scd";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t pick = data[0];
    uint32_t flags = 0;
    if (pick & 0x1) flags |= oxa::kPropContinuation;
    if (pick & 0x2) flags |= oxa::kPropScrambled;
    if (pick & 0x4) flags |= oxa::kPropNoSizeLimit;
    if (pick & 0x8) flags |= oxa::kPropIniStyle;
    const std::string file = (flags & oxa::kPropScrambled) && !(pick & 0x80)
                                 ? Pack(data + 1, size - 1)
                                 : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
    {
        q8::UniqueFd fd(::open(g_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!fd || q8::WriteAll(fd.get(), file.data(), file.size()) != 0) ::abort();
    }

    oxa::PropFile* pf = nullptr;
    if (oxa::Prop_Open(g_path.c_str(), flags, &pf) != 0) return 0;
    char** sections = nullptr;
    (void)oxa::Prop_GetSections(pf, &sections);
    // Index -1 stands for the part before the first section header (no name).
    for (int i = -1; sections != nullptr && (i < 0 || sections[i] != nullptr); ++i) {
        const char* section = i < 0 ? nullptr : sections[i];
        char** keys = nullptr;
        int count = 0;
        if (oxa::Prop_SplitSectionKeys(pf, section, &keys, &count) != 0) continue;
        // The block holds exactly count keys.
        for (int k = 0; k < count; ++k) {
            const char* key = keys[k];
            while (*key == ' ') ++key;
            ReadKey(pf, section, key);
        }
        if (keys[count] != nullptr) __builtin_trap();
        oxa::Mem_Free(keys);
    }
    wchar_t wide[8];
    (void)oxa::Prop_CopyValueW(pf, L"section", L"key", wide, 8);
    (void)oxa::Prop_Close(pf);
    return 0;
}
