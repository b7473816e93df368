// libFuzzer target: INI text through the loader and every lookup.
#include "daemon/scan/ini_reader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Null means the text did not load: an error line left standing, a failed store or no memory.
    // Nothing is looked up then.
    q8::IniDictPtr d(q8::ini_load_text(text));
    if (!d) {
        return 0;
    }
    const int nsec = q8::ini_section_count(d.get());
    for (int i = 0; i < nsec; ++i) {
        const char* name = q8::ini_section_name(d.get(), i);
        (void)q8::ini_section_key_count(d.get(), name);
    }
    // Each occupied slot is visited, section entries included, so every stored key goes through
    // the three typed getters.
    for (ssize_t i = 0; i < d->size; ++i) {
        if (d->key[i]) {
            const char* k = d->key[i]->c_str();
            (void)q8::ini_get_int(d.get(), k, 0);
            (void)q8::ini_get_double(d.get(), k, 0);
            (void)q8::ini_get_bool(d.get(), k, 0);
        }
    }
    return 0;
}
