/*
 * Reads and writes the fixed fields of the 128-byte property-file header, and scrambles or
 * restores body bytes. Multi-byte fields go through the little-endian helpers, so the results do
 * not depend on host byte order. ScdHeader_Check should pass before the getters are relied on.
 * ScdHeader_Seal is the last step after every header field is written. Scd_Scramble and
 * Scd_Descramble undo each other when both get the same table and the same starting file offset.
 */
#include "engine-frontend/support/scd_format.h"

#include "engine-frontend/support/checksum.h"
#include "engine-frontend/support/codes.h"

namespace oxa {

namespace {

// Assembles the bytes low first: 0x34 then 0x12 give 0x1234.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t Le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

uint32_t ScdHeader_Check(const uint8_t* data, size_t size) {
    if (data == nullptr || size < kScdHeaderSize) {
        return kErrShortHeader;
    }
    // The CRC starts from 0 and covers bytes 0-123, including the scramble table. It is compared
    // with the little-endian value stored at 124, so any change to those bytes fails the check.
    return Crc32_Update(0, data, static_cast<int>(kScdCrcOffset)) == Le32(data + kScdCrcOffset) ? kOk
                                                                                                : kErrHeaderChecksum;
}

void ScdHeader_GetVersion(const ScdHeader* h, STEngineVersion* out) {
    const uint8_t* p = h->bytes + kScdVersionOffset;
    out->w3 = Le16(p);
    out->w2 = Le16(p + 2);
    out->w1 = Le16(p + 4);
    // The header has no field for w0, so it is always reported as 0.
    out->w0 = 0;
    out->build = Le16(p + 6);
}

void ScdHeader_GetDate(const ScdHeader* h, STEngineDate* out) {
    const uint8_t* p = h->bytes + kScdDateOffset;
    out->year = Le16(p);
    out->month = Le16(p + 2);
    out->day = Le16(p + 4);
    out->number = Le16(p + 6);
}

void ScdHeader_GetChecksum(const ScdHeader* h, uint32_t* out) { *out = Le32(h->bytes + kScdCrcOffset); }

void ScdHeader_Seal(ScdHeader* h) {
    // Must run after every other header byte is final; a later write to bytes 0-123 would no
    // longer match the stored CRC.
    const uint32_t crc = Crc32_Update(0, h->bytes, static_cast<int>(kScdCrcOffset));
    for (int i = 0; i < 4; ++i) {
        h->bytes[kScdCrcOffset + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
}

void Scd_TableOfText(const uint8_t* text, size_t n, uint8_t table[kScdTableSize]) {
    // Crc64_Update takes an int length: longer texts go in pieces.
    constexpr size_t kPiece = 1u << 30;
    uint64_t a = 0;
    for (size_t done = 0; done < n; done += kPiece) {
        a = Crc64_Update(a, text + done, static_cast<int>(n - done < kPiece ? n - done : kPiece));
    }
    const uint64_t b = Crc64_Update(a, reinterpret_cast<const uint8_t*>(kScdMagic), sizeof kScdMagic);
    for (int i = 0; i < 8; ++i) {
        // Both CRCs are stored low byte first, the first in table[0-7] and the continued one in
        // table[8-15].
        table[i] = static_cast<uint8_t>(a >> (8 * i));
        table[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
}

void Scd_Scramble(const uint8_t table[kScdTableSize], uint64_t counter, uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i, ++counter) {
        // Example with counter 0x123: add T[3], xor with T[2], subtract T[1]. Scd_Descramble
        // applies the inverse steps with the same indices in reverse order.
        uint8_t b = static_cast<uint8_t>(data[i] + table[counter & 15]);
        b = static_cast<uint8_t>(b ^ table[(counter >> 4) & 15]);
        data[i] = static_cast<uint8_t>(b - table[(counter >> 8) & 15]);
    }
}

void Scd_Descramble(const uint8_t table[kScdTableSize], uint64_t counter, uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i, ++counter) {
        uint8_t b = static_cast<uint8_t>(data[i] + table[(counter >> 8) & 15]);
        b = static_cast<uint8_t>(b ^ table[(counter >> 4) & 15]);
        data[i] = static_cast<uint8_t>(b - table[counter & 15]);
    }
}

}  // namespace oxa
