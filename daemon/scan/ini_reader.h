#pragma once
// INI reader: plain or enciphered INI text into a dictionary with typed
// lookups. Its dialect is fixed by the files it reads (the downloader's
// progress file): '<' opens a comment like '#' and ';', no line continuation,
// over-long lines are skipped, a syntax error is forgiven by any later stored
// line, and integer lookups accept plain digits only. It prints nothing.
//
// Entries are named "section" (no value) and "section:key", in lower case.

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q8 {

// A file is read 1023 bytes at a time, so a line holds at most 1022 characters
// and its line feed; lookup keys are cut to kIniKeyMax characters.
inline constexpr size_t kIniReadSize = 1023;
inline constexpr size_t kIniKeyMax = 1024;
// Lines of more than this are skipped when loading from a text buffer.
inline constexpr size_t kIniTextLineMax = 1024;
inline constexpr ssize_t kIniMinCapacity = 128;
// Lookups and stores scan every slot, so a hostile file with many keys would
// cost quadratic time; a load that would store more entries fails instead.
inline constexpr int kIniMaxEntries = 16384;

struct ini_dict {
    int n = 0;             // entries in use
    ssize_t size = 0;      // slots in the three arrays
    std::vector<std::optional<std::string>> val;  // none: a section entry or a free slot
    std::vector<std::optional<std::string>> key;  // none: a free slot
    std::vector<uint32_t> hash;
};

struct IniDictDeleter {
    void operator()(ini_dict* d) const;
};
using IniDictPtr = std::unique_ptr<ini_dict, IniDictDeleter>;

// Classification of one line (after white space is stripped from both ends).
enum class IniLine { Empty, Comment, Section, Value, Error };
IniLine ini_parse_line(std::string_view line, std::string* section, std::string* key,
                       std::string* value);

uint32_t ini_dict_hash(std::string_view key);
// Stores key (as given) with value (none allowed); 0, or -1 when memory runs
// out or the entry limit is reached (nothing changed then).
int ini_dict_set(ini_dict* d, std::string_view key, const char* value);
void ini_dict_unset(ini_dict* d, std::string_view key);

// Loaders: a new dictionary, or null when the input cannot be read, memory
// runs out, or the load ends with errors. ini_load opens with O_NOFOLLOW and
// reads regular files only; ini_load_fd reads from the current offset of fd,
// which stays the caller's (so it can check the file's owner first).
ini_dict* ini_load(const char* path);
ini_dict* ini_load_fd(int fd);
ini_dict* ini_load_text(std::string_view text);
ini_dict* ini_load_sec_file(const char* path);
void ini_free(ini_dict* d);

const char* ini_get_string(const ini_dict* d, const char* key, const char* def);
int ini_get_int(const ini_dict* d, const char* key, int notfound);
double ini_get_double(const ini_dict* d, const char* key, double notfound);
int ini_get_bool(const ini_dict* d, const char* key, int notfound);
int ini_has_entry(const ini_dict* d, const char* key);
int ini_set(ini_dict* d, const char* key, const char* value);
void ini_unset(ini_dict* d, const char* key);

int ini_section_count(const ini_dict* d);
const char* ini_section_name(const ini_dict* d, int n);
int ini_section_key_count(const ini_dict* d, const char* section);
// Fills keys (room for ini_section_key_count names) and returns it; null when
// the section is missing.
const char** ini_section_keys(const ini_dict* d, const char* section, const char** keys);

void ini_dump(const ini_dict* d, FILE* f);
void ini_dump_ini(const ini_dict* d, FILE* f);
void ini_dict_dump(const ini_dict* d, FILE* f);

}  // namespace q8
