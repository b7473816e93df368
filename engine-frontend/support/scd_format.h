#pragma once
// The scrambled property-file (".scd") format: a 128-byte header guarded by a
// CRC-32, then the scrambled text.
//
// Header (little-endian): 0-47 free (the packer writes kScdMagic there),
// 48 version a, b, c and build (uint16 each), 56 year, month, day, number
// (uint16 each), 64-91 free, 92-107 the body's 16-byte scramble table,
// 108-123 free, 124 CRC-32 of bytes 0-123.
//
// Body scrambling, for the byte at file offset c (c >= 128) with table T:
//   scrambled = ((plain + T[c & 15]) ^ T[(c >> 4) & 15]) - T[(c >> 8) & 15]
// and the reader undoes it with an addition, an exclusive-or and a subtraction:
//   plain = ((scrambled + T[(c >> 8) & 15]) ^ T[(c >> 4) & 15]) - T[c & 15]
// all in 8-bit arithmetic.

#include <cstddef>
#include <cstdint>

#include "engine-frontend/include/oxa.h"

namespace oxa {

inline constexpr size_t kScdHeaderSize = 128;
inline constexpr size_t kScdVersionOffset = 48;
inline constexpr size_t kScdDateOffset = 56;
inline constexpr size_t kScdTableOffset = 92;
inline constexpr size_t kScdTableSize = 16;
inline constexpr size_t kScdCrcOffset = 124;
inline constexpr char kScdMagic[] = "Q8 engine property file";

struct ScdHeader {
    uint8_t bytes[kScdHeaderSize];
};

// 0, 0x2210001D when fewer than 128 bytes are given, 0x22100016 on a checksum mismatch.
uint32_t ScdHeader_Check(const uint8_t* data, size_t size);
void ScdHeader_GetVersion(const ScdHeader* h, STEngineVersion* out);
void ScdHeader_GetDate(const ScdHeader* h, STEngineDate* out);
void ScdHeader_GetChecksum(const ScdHeader* h, uint32_t* out);
// Fills the checksum field from bytes 0-123.
void ScdHeader_Seal(ScdHeader* h);

// The scramble table scdtool packs a text with, derived from the text itself
// (bytes 0-7 the CRC-64 of the text, 8-15 that CRC-64 continued over kScdMagic
// and its NUL, least significant byte first): the same text always packs to
// the same file, and a body that no longer gives its header's table is not the
// whole text it was packed from.
void Scd_TableOfText(const uint8_t* text, size_t n, uint8_t table[kScdTableSize]);

// counter is the file offset of data[0].
void Scd_Scramble(const uint8_t table[kScdTableSize], uint64_t counter, uint8_t* data, size_t n);
void Scd_Descramble(const uint8_t table[kScdTableSize], uint64_t counter, uint8_t* data, size_t n);

}  // namespace oxa
