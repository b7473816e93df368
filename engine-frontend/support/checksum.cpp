/*
 * Builds two lookup tables at compile time, a reflected CRC-32 table and an MSB-first CRC-64
 * table, stored back to back in one 512-entry array, and runs byte-at-a-time table updates over
 * them. Both update functions invert the running value on entry and on exit, so a returned
 * checksum can be passed back in to continue over further data. The file also holds the text
 * helpers: decimal parsing through atoi, and unsigned-to-text conversion in bases 2 to 36.
 */
#include "engine-frontend/support/checksum.h"

#include <array>
#include <cstdlib>
#include <cstring>

namespace oxa {

namespace {

constexpr uint32_t kCrc32Poly = 0xEDB88320u;  // 0x04C11DB7 reflected
constexpr uint64_t kCrc64Poly = 0x42F0E1EBA9EA3693ull;
constexpr int kTableSize = 256;

// Both tables lie one after the other: CRC-32 entries (widened), then CRC-64.
constexpr std::array<uint64_t, 2 * kTableSize> MakeTables() {
    std::array<uint64_t, 2 * kTableSize> t{};
    for (uint32_t i = 0; i < kTableSize; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) {
            // The table is reflected, so the low bit is the next one out and the value shifts
            // right.
            c = (c & 1) ? (c >> 1) ^ kCrc32Poly : c >> 1;
        }
        t[i] = c;
        // CRC-64 runs MSB first, so the index byte starts in the top eight bits and each step
        // tests bit 63.
        uint64_t d = static_cast<uint64_t>(i) << 56;
        for (int k = 0; k < 8; ++k) {
            d = (d & (1ull << 63)) ? (d << 1) ^ kCrc64Poly : d << 1;
        }
        t[kTableSize + i] = d;
    }
    return t;
}

constexpr auto kTables = MakeTables();

inline uint32_t Crc32Byte(uint32_t c, uint8_t b) {
    // The low byte of the running value, xored with the input byte, selects the entry; the entries
    // hold only 32 significant bits, so the cast loses nothing.
    return static_cast<uint32_t>(kTables[(c ^ b) & 0xFF]) ^ (c >> 8);
}

}  // namespace

const uint64_t* Crc32_Table() { return kTables.data(); }

uint32_t Crc32_Update(uint32_t crc, const void* data, int length) {
    if (data == nullptr) {
        return 0;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = ~crc;
    // A negative length counts as zero, so the call then returns crc unchanged (~~crc).
    int n = length > 0 ? length : 0;
    // Eight bytes per round keeps the loop overhead low; the result equals byte-wise processing.
    while (n >= 8) {
        for (int k = 0; k < 8; ++k) {
            c = Crc32Byte(c, p[k]);
        }
        p += 8;
        n -= 8;
    }
    while (n-- > 0) {
        c = Crc32Byte(c, *p++);
    }
    return ~c;
}

uint64_t Crc64_Update(uint64_t crc, const uint8_t* data, int length) {
    if (data == nullptr) {
        return 0;
    }
    uint64_t c = ~crc;
    for (int i = 0; i < length; ++i) {
        // The top byte of the running value, xored with the input byte, indexes the second half of
        // kTables.
        c = kTables[kTableSize + (((c >> 56) ^ data[i]) & 0xFF)] ^ (c << 8);
    }
    return ~c;
}

int Text_ToInt(const char* text) { return std::atoi(text); }

char* Text_FromUnsigned(uint64_t value, char* buffer, int base) {
    if (base < 2 || base > 36) {
        buffer[0] = '\0';
        return buffer;
    }
    int n = 0;
    // The do-while makes a value of 0 come out as "0". Digits come out least significant first: 26
    // in base 16 gives "a1", which the loop below reverses to "1a".
    do {
        const int digit = static_cast<int>(value % static_cast<uint64_t>(base));
        buffer[n++] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    buffer[n] = '\0';
    for (int i = 0, j = n - 1; i < j; ++i, --j) {
        const char t = buffer[i];
        buffer[i] = buffer[j];
        buffer[j] = t;
    }
    return buffer;
}

}  // namespace oxa
