#pragma once
// CRC-32 (IEEE 802.3, reflected), CRC-64 (ECMA-182 polynomial, MSB first) and
// the number/text conversions of the engine support code.

#include <cstdint>

namespace oxa {

// Continues a CRC-32 from crc (start with 0); NULL data returns 0.
uint32_t Crc32_Update(uint32_t crc, const void* data, int length);
// Continues a CRC-64 from crc (start with 0); from 0 it is CRC-64/WE.
uint64_t Crc64_Update(uint64_t crc, const uint8_t* data, int length);
// The CRC-32 table, each entry widened to 64 bits; the CRC-64 table follows it.
const uint64_t* Crc32_Table();
int Text_ToInt(const char* text);
// Digits of value in base 2..36, lower-case letters from 10, NUL-terminated;
// the buffer must hold 65 bytes for base 2.
char* Text_FromUnsigned(uint64_t value, char* buffer, int base);

}  // namespace oxa
