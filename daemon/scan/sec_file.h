#pragma once
// Whole-file cipher of the downloader's configuration file: a 12-round SEED
// variant in CBC mode, zero padding, no header. The downloader deciphers the
// same file, so key and IV must match on both sides.
//
// Key material: by default a built-in key and IV (they only obfuscate; anyone
// holding the binary can read them). A deployment replaces them with a
// root-only key file, set process-wide with sec_set_key_file(); every call then
// reads the file anew and fails when it cannot be trusted or read.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace q8 {

inline constexpr size_t kSecBlockSize = 16;
// Whole files are held in memory twice; the configuration file is a few KiB.
inline constexpr size_t kSecMaxFileSize = 4 * 1024 * 1024;
// A key file is two short lines; anything larger is not one.
inline constexpr size_t kSecMaxKeyFileSize = 4096;

// Key and IV of one call. Wiped on destruction so no copy outlives the call.
struct SecKey {
    std::array<uint8_t, 16> key{};
    std::array<uint8_t, 16> iv{};
    SecKey() = default;
    SecKey(const SecKey&) = default;
    SecKey& operator=(const SecKey&) = default;
    ~SecKey();
};

// The built-in default key and IV.
SecKey SecDefaultKey();

// Reads "key=<32 hex digits>" and "iv=<32 hex digits>" lines ('#' comments and
// blank lines allowed). The file must be a regular file owned by root or the
// effective user with no group or other permission bits. Returns 0, or -1 with
// a reason in *error (when error is not null).
int SecReadKeyFile(const char* path, SecKey* out, std::string* error);

// Creates path (O_EXCL, mode 0600) holding key. Returns 0, or -1 with errno set.
int SecWriteKeyFile(const char* path, const SecKey& key);

// Process-wide key source: a key file path, or null/empty for the built-in key.
void sec_set_key_file(const char* path);
std::string sec_key_file();

// Key of the current setting. Returns 0, or -1 (with a reason) when the
// configured key file cannot be used.
int SecCurrentKey(SecKey* out, std::string* error);

// Padded (enciphered) size of n plain bytes: 16 * ceil((n + 1) / 16).
size_t SecPaddedSize(size_t n);

// One CBC pass over length bytes (a multiple of 16): encipher when encipher is
// not 0, else decipher. out may equal in. Returns 0, or -1 (nothing written)
// when length is not a multiple of 16 or the key cannot be had.
int sec_crypt(uint8_t* out, const uint8_t* in, size_t length, int encipher);
int sec_crypt(uint8_t* out, const uint8_t* in, size_t length, int encipher, const SecKey& key);

// Enciphers the plain file source into target (created 0600 or truncated).
// Returns true only when every byte was read and written.
bool save_sec_file(const char* target, const char* source);
bool save_sec_file(const char* target, const char* source, const SecKey& key);

// Deciphers path into *text, which ends at the first zero byte of the
// deciphered data (the padding for a file written by save_sec_file).
// Returns 1, or 0 on any failure, including a length that is not a multiple of
// 16 (such a file was not written by save_sec_file).
int read_sec_file(const char* path, std::string* text);
int read_sec_file(const char* path, std::string* text, const SecKey& key);

// Deciphers source into the plain file target (created 0600 or truncated),
// written up to its first zero byte. Returns 1 or 0.
int load_sec_file(const char* source, const char* target);
int load_sec_file(const char* source, const char* target, const SecKey& key);

}  // namespace q8
