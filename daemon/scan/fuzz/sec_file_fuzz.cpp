// libFuzzer target: the enciphered-file reader (the downloader's configuration).
//
// The first byte picks what the rest is:
//   0  a plain configuration: enciphered with save_sec_file, then read back by
//      ini_load_sec_file and read_sec_file, which must give the text up to its
//      first zero byte;
//   1  bytes as found on disk: deciphered and loaded as INI;
//   2  a key file, read by SecReadKeyFile and, when taken, used for mode 0.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/fuzz/scratch.h"
#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/scan/ini_reader.h"
#include "daemon/scan/sec_file.h"

namespace {

std::string g_plain, g_cipher, g_key, g_out;

void WriteFile(const std::string& path, std::string_view bytes) {
    q8::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd || q8::WriteAll(fd.get(), bytes.data(), bytes.size()) != 0) ::abort();
}

void Visit(const q8::ini_dict* d) {
    const int nsec = q8::ini_section_count(d);
    for (int i = 0; i < nsec && i < 64; ++i) {
        const char* name = q8::ini_section_name(d, i);
        if (name == nullptr) continue;
        (void)q8::ini_section_key_count(d, name);
        const std::string key = std::string(name) + ":url";
        (void)q8::ini_get_string(d, key.c_str(), nullptr);
        (void)q8::ini_get_int(d, key.c_str(), 0);
    }
}

void RoundTrip(std::string_view plain, const q8::SecKey& key) {
    WriteFile(g_plain, plain);
    if (!q8::save_sec_file(g_cipher.c_str(), g_plain.c_str(), key)) __builtin_trap();
    std::string text;
    if (q8::read_sec_file(g_cipher.c_str(), &text, key) != 1) __builtin_trap();
    // The padding starts with a zero byte: the text ends at the plain's first one.
    if (text != plain.substr(0, plain.find('\0'))) __builtin_trap();
    if (q8::load_sec_file(g_cipher.c_str(), g_out.c_str(), key) != 1) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string& dir = q8fuzz::ScratchDir();
    g_plain = dir + "/plain";
    g_cipher = dir + "/cipher";
    g_key = dir + "/key";
    g_out = dir + "/out";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size - 1 > q8::kSecMaxFileSize) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 3) {
        case 0: {
            RoundTrip(rest, q8::SecDefaultKey());
            q8::IniDictPtr d(q8::ini_load_sec_file(g_cipher.c_str()));
            if (d) Visit(d.get());
            break;
        }
        case 1: {
            WriteFile(g_cipher, rest);
            q8::IniDictPtr d(q8::ini_load_sec_file(g_cipher.c_str()));
            if (d) Visit(d.get());
            break;
        }
        default: {
            WriteFile(g_key, rest);
            q8::SecKey key;
            std::string error;
            if (q8::SecReadKeyFile(g_key.c_str(), &key, &error) == 0) RoundTrip("[DOWN]\nurl=file:///x\n", key);
            break;
        }
    }
    return 0;
}
