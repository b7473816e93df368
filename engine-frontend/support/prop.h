#pragma once
// Reader of the engine's property files (".scd"): sections, "key = value"
// lines, comma lists, read whole into a property object.

#include <cstdint>
#include <cwchar>

#include "engine-frontend/support/containers.h"

namespace oxa {

inline constexpr uint32_t kPropTag = 115;

// Open flags.
inline constexpr uint32_t kPropContinuation = 0x1;
inline constexpr uint32_t kPropScrambled = 0x2;
inline constexpr uint32_t kPropNoSizeLimit = 0x4;
inline constexpr uint32_t kPropIniStyle = 0x10;  // ';' comments, ASCII-case-blind keys, first duplicate wins
// How the library opens every ".scd" file.
inline constexpr uint32_t kPropScdFlags = kPropContinuation | kPropScrambled;

// At most this much of a file is read (unless kPropNoSizeLimit on a plain file).
inline constexpr uint64_t kPropReadLimit = 1048576;
inline constexpr int kPropLineMax = 1048576;
inline constexpr uint32_t kPropBuckets = 251;

struct PropFile {
    uint32_t tag;
    Arena* strings;  // section names, values, list items
    Arena* keyList;  // the keys of the current part, joined with ", "
    Arena* lists;    // pointer arrays
    char** sections;
    StrTable* values;
    StrTable* listTable;
    int utf8;
    int comment;
    uint32_t flags;
};

uint32_t Prop_Open(const char* path, uint32_t flags, PropFile** out);
uint32_t Prop_OpenLarge(const char* path, PropFile** out);
uint32_t Prop_Close(PropFile* pf);
uint32_t Prop_GetValue(const PropFile* pf, const char* section, const char* key, char** out);
uint32_t Prop_GetList(const PropFile* pf, const char* section, const char* key, char*** out);
uint32_t Prop_GetSectionKeys(const PropFile* pf, const char* section, char** out);
// The section's keys as an array (one block from Str_Split, released with
// Mem_Free); *count gets the number of keys.
uint32_t Prop_SplitSectionKeys(const PropFile* pf, const char* section, char*** out, int* count);
uint32_t Prop_GetSections(const PropFile* pf, char*** out);
uint32_t Prop_CopyValue(const PropFile* pf, const char* section, const char* key, char* buffer, int size);
uint32_t Prop_CopyValueW(const PropFile* pf, const wchar_t* section, const wchar_t* key, wchar_t* buffer, int size);

}  // namespace oxa
