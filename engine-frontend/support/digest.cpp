/*
 * MD5 hashing through a context that buffers input into 64-byte blocks, where Md5_Init must come
 * first, Md5_Update may be called any number of times, and Md5_Final pads and writes the digest.
 * Around it sit byte-order reads and big-endian writes, an operation-code arithmetic helper at 8-,
 * 16- and 32-bit widths, matching of bytes at fixed offsets, two version-text parsers and
 * alignment helpers. The path hash feeds case-folded bytes one at a time through Crc32_Update from
 * a fixed seed. The path tag packs up to four folded characters of a name into one word.
 */
#include "engine-frontend/support/digest.h"

#include <cstring>

#include "engine-frontend/support/checksum.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

constexpr uint32_t kPathHashSeed = 0x20100b0b;

inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Width 32 is special-cased because shifting 1u by 32 bits is undefined.
uint32_t Width(uint32_t bits) { return bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

// Operation 2 and the rotations 4 and 5 keep the bits of a above the width and act only on its low
// bits; the other operations work on the full 32-bit values, and an unknown operation returns a.
// Example: operation 4 with width 8, a 0x1234 and b 1 rotates 0x34 right to 0x1A and gives 0x121A.
uint32_t AluOp(int operation, uint32_t a, uint32_t b, uint32_t bits) {
    const uint32_t mask = Width(bits);
    const uint32_t low = a & mask;
    uint32_t r;
    switch (operation) {
        case 1: r = a + b; break;
        case 2: r = (a & ~mask) | ((low - b) & mask); break;
        case 3: r = a ^ b; break;
        case 4: {
            // Reducing the count modulo the width and treating 0 apart avoids a shift by the full
            // width, which is undefined at 32 bits.
            const uint32_t n = b % bits;
            r = (a & ~mask) | (n == 0 ? low : (((low >> n) | (low << (bits - n))) & mask));
            break;
        }
        case 5: {
            const uint32_t n = b % bits;
            r = (a & ~mask) | (n == 0 ? low : (((low << n) | (low >> (bits - n))) & mask));
            break;
        }
        case 6: r = 0u - a; break;
        case 7: r = ~a; break;
        case 8: r = a + 1; break;
        case 9: r = a - 1; break;
        case 10: r = a & b; break;
        case 11: r = a | b; break;
        default: r = a; break;
    }
    return r;
}

// Reads a decimal number of at most `max`; false when there is none or it is larger.
bool ReadNumber(const char** p, uint64_t max, uint64_t* out) {
    const char* s = *p;
    if (*s < '0' || *s > '9') {
        return false;
    }
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + static_cast<uint64_t>(*s - '0');
        if (v > max) {
            return false;
        }
        ++s;
    }
    *p = s;
    *out = v;
    return true;
}

}  // namespace

void Md5_ProcessBlock(uint32_t state[4], const uint8_t block[64]) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) {
        // Message words are assembled little-endian from bytes, whatever the host's byte order.
        m[i] = static_cast<uint32_t>(block[4 * i]) | static_cast<uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<uint32_t>(block[4 * i + 2]) << 16 | static_cast<uint32_t>(block[4 * i + 3]) << 24;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t t = d;
        d = c;
        c = b;
        // Each round of 16 steps uses its own mixing function f and its own order g of message
        // words; the four working values rotate through a, b, c and d.
        b = b + Rotl(a + f + kMd5K[i] + m[g], kMd5S[i]);
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Md5_Init(STMd5Context* ctx) {
    ctx->countLow = ctx->countHigh = 0;
    ctx->state[0] = 0x67452301;
    ctx->state[1] = 0xefcdab89;
    ctx->state[2] = 0x98badcfe;
    ctx->state[3] = 0x10325476;
}

void Md5_Update(STMd5Context* ctx, const void* data, uint32_t length) {
    const auto* p = static_cast<const uint8_t*>(data);
    // used is how many bytes of a partial block are already waiting in ctx->block.
    uint32_t used = ctx->countLow & 63;
    const uint32_t before = ctx->countLow;
    ctx->countLow += length;
    // Unsigned wraparound of countLow is what signals the carry into countHigh, so the byte count
    // runs modulo 2^64.
    if (ctx->countLow < before) {
        ++ctx->countHigh;
    }
    while (length > 0) {
        const uint32_t take = length < 64 - used ? length : 64 - used;
        std::memcpy(ctx->block + used, p, take);
        used += take;
        p += take;
        length -= take;
        // Each full block is processed at once; any remainder stays buffered for the next call or
        // for Md5_Final.
        if (used == 64) {
            Md5_ProcessBlock(ctx->state, ctx->block);
            used = 0;
        }
    }
}

void Md5_Final(STMd5Context* ctx, uint8_t digest[16]) {
    // The bit count is taken before padding changes countLow; countHigh shifts by 35, that is 32
    // plus the 3 that multiply by eight.
    const uint64_t bits = (static_cast<uint64_t>(ctx->countHigh) << 35) | (static_cast<uint64_t>(ctx->countLow) << 3);
    static const uint8_t kPad[64] = {0x80};
    const uint32_t used = ctx->countLow & 63;
    // Padding is 0x80 and then zeros up to 56 modulo 64: with 10 bytes waiting it adds 46, and
    // with 60 waiting it adds 60, ending at 120.
    Md5_Update(ctx, kPad, used < 56 ? 56 - used : 120 - used);
    uint8_t len[8];
    for (int i = 0; i < 8; ++i) {
        len[i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    // These eight little-endian length bytes fill the final block, which this update then
    // processes.
    Md5_Update(ctx, len, 8);
    for (int i = 0; i < 4; ++i) {
        for (int k = 0; k < 4; ++k) {
            // Each state word is written least significant byte first.
            digest[4 * i + k] = static_cast<uint8_t>(ctx->state[i] >> (8 * k));
        }
    }
}

uint16_t Mem_ReadU16(const void* p) {
    uint16_t v;
    // memcpy reads from any alignment, in host byte order.
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t Mem_ReadU32(const void* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint16_t Mem_ReadU16BE(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

uint32_t Mem_ReadU32BE(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 | b[3];
}

uint32_t Mem_WriteU16BE(void* buffer, uint16_t value) {
    if (buffer == nullptr) {
        return kErrInvalidArg;
    }
    auto* b = static_cast<uint8_t*>(buffer);
    b[0] = static_cast<uint8_t>(value >> 8);
    b[1] = static_cast<uint8_t>(value);
    return kOk;
}

uint32_t Mem_WriteU32BE(void* buffer, uint32_t value) {
    if (buffer == nullptr) {
        return kErrInvalidArg;
    }
    auto* b = static_cast<uint8_t*>(buffer);
    for (int i = 0; i < 4; ++i) {
        b[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
    }
    return kOk;
}

uint32_t Alu_Op8(int operation, uint32_t a, uint32_t b) { return AluOp(operation, a, b, 8); }
uint32_t Alu_Op16(int operation, uint32_t a, uint32_t b) { return AluOp(operation, a, b, 16); }
uint32_t Alu_Op32(int operation, uint32_t a, uint32_t b) { return AluOp(operation, a, b, 32); }

int Bytes_MatchAt(const uint8_t* data, int length, const uint8_t* pattern) {
    if (length <= 0 || data == nullptr || pattern == nullptr) {
        return 0;
    }
    // A pattern of {1, 3, 0x7F} matches only when data has more than 3 bytes and data[3] is 0x7F;
    // a count of 0 matches any non-empty data.
    const int n = pattern[0];
    for (int i = 0; i < n; ++i) {
        const int offset = pattern[1 + 2 * i];
        if (offset >= length || data[offset] != pattern[2 + 2 * i]) {
            return 0;
        }
    }
    return 1;
}

uint32_t Version_ParseEngine(const char* text, STEngineVersion* out) {
    constexpr uint64_t kMaxPart = 65535;
    constexpr char kBuild[] = "(Build ";
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // out is cleared first, so the build stays 0 when no "(Build " text follows, and every failure
    // leaves out all zero.
    std::memset(out, 0, sizeof *out);
    const char* p = text;
    uint64_t parts[4] = {};
    for (int i = 0; i < 4; ++i) {
        // Four parts of at most 65535 each, with dots after the first three; the post-increment
        // consumes the dot. The first part is stored in w3 and the last in w0.
        if (p == nullptr || !ReadNumber(&p, kMaxPart, &parts[i]) || (i < 3 && *p++ != '.')) {
            std::memset(out, 0, sizeof *out);
            return kErrVersionText;
        }
    }
    out->w3 = static_cast<uint16_t>(parts[0]);
    out->w2 = static_cast<uint16_t>(parts[1]);
    out->w1 = static_cast<uint16_t>(parts[2]);
    out->w0 = static_cast<uint16_t>(parts[3]);
    const char* paren = Str_FindChar(p, '(');
    if (paren != nullptr && Str_CompareN(paren, kBuild, sizeof kBuild - 1) == 0) {
        out->build = static_cast<uint32_t>(Str_ToUnsigned(paren + sizeof kBuild - 1, nullptr, 10));
    }
    return kOk;
}

uint32_t Version_ParseDotted(const char* text, STDottedVersion* out) {
    constexpr uint64_t kMaxPart = 2147483647;
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    std::memset(out, 0, sizeof *out);
    const char* p = text;
    uint64_t parts[4] = {};
    int count = 0;
    // Up to four parts of at most 2147483647 each; the loop stops at the first part not followed
    // by a dot, or after the fourth.
    while (p != nullptr && count < 4) {
        if (!ReadNumber(&p, kMaxPart, &parts[count])) {
            std::memset(out, 0, sizeof *out);
            return kErrVersionText;
        }
        ++count;
        if (*p != '.' || count == 4) {
            break;
        }
        ++p;
    }
    // "1.2" fails for having only two parts, and "1.2.3.4.5" fails because ".5" is left over;
    // "1.2.3" succeeds with d 0.
    if (count < 3 || *Str_SkipBlanks(p) != '\0') {
        std::memset(out, 0, sizeof *out);
        return kErrVersionText;
    }
    out->a = static_cast<int32_t>(parts[0]);
    out->b = static_cast<int32_t>(parts[1]);
    out->c = static_cast<int32_t>(parts[2]);
    out->d = static_cast<int32_t>(parts[3]);
    return kOk;
}

// A unit of 0 counts as 1; value 10 with unit 4 gives 12.
uint64_t Size_AlignUp(uint64_t value, uint64_t unit) {
    if (unit == 0) {
        unit = 1;
    }
    return (value + unit - 1) / unit * unit;
}

uint64_t Size_AlignDown(uint64_t value, uint64_t unit) {
    if (unit == 0) {
        unit = 1;
    }
    // Value 10 with unit 4 gives 8.
    return value / unit * unit;
}

uint32_t Path_Hash(const char* text, int) {
    if (text == nullptr) {
        return 0;
    }
    // A leading slash is skipped, so "/a" and "a" hash alike.
    if (*text == '/') {
        ++text;
    }
    uint32_t crc = kPathHashSeed;
    for (; *text != '\0'; ++text) {
        const uint8_t b = static_cast<uint8_t>(Char_Fold(static_cast<unsigned char>(*text)));
        // Since Crc32_Update inverts on entry and on exit, feeding the bytes one at a time gives
        // the same result as a single call over the whole folded text.
        crc = Crc32_Update(crc, &b, 1);
    }
    return crc;
}

uint32_t Path_Tag4(const char* text) {
    if (text == nullptr) {
        return 0;
    }
    if (*text == '/') {
        ++text;
    }
    uint32_t tag = 0;
    for (int i = 0; i < 4 && text[i] != '\0'; ++i) {
        // The first character goes into the low byte; names shorter than four characters leave the
        // high bytes zero.
        tag |= static_cast<uint32_t>(Char_Fold(static_cast<unsigned char>(text[i]))) << (8 * i);
    }
    return tag;
}

uint32_t Path_LastComponentTag(const char* text, int length) {
    if (text == nullptr) {
        return 0;
    }
    if (length <= 0) {
        // A length of zero or less means the text is measured up to its NUL.
        length = Str_Length(text);
    }
    for (int i = length - 1; i >= 0; --i) {
        if (text[i] == '/') {
            // The tag starts at the last '/', which Path_Tag4 skips, so "dir/file" gives the tag
            // of "file"; text with no slash is tagged whole.
            return Path_Tag4(text + i);
        }
    }
    return Path_Tag4(text);
}

}  // namespace oxa
