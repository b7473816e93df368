/*
 * Encodes bytes to standard Base64 text and decodes it back, with '=' padding and no terminator or
 * line breaks. Encoding packs each 3-byte group into one 24-bit value and emits four 6-bit
 * alphabet characters. Decoding reverses this through a 256-entry table built at compile time from
 * the same alphabet, so both directions share one character order. Both functions check sizes
 * before writing any output byte.
 */
#include "daemon/core/base64.h"

#include <array>

namespace {

constexpr char BASE64_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char BASE64_PAD = '=';

// Built at compile time, so concurrent first decodes never race on it.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
    // Zero-initialised, so every byte outside the alphabet, '=' included, decodes as 0, the same
    // value as 'A'.
    std::array<uint8_t, 256> table{};
    for (uint8_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(BASE64_ALPHABET[i])] = i;
    }
    return table;
}
constexpr std::array<uint8_t, 256> DECODE_TABLE = MakeDecodeTable();

}  // namespace

uint32_t Base64Encode(const char* pSource, size_t nSourceLen, char* szOutput, size_t nOutputSize) {
    // One 4-character block per started 3-byte group: 4 bytes give (4 + 2) / 3 * 4 = 8 characters,
    // two of them padding.
    const size_t nNeeded = (nSourceLen + 2) / 3 * 4;
    // The second bound keeps the length representable in the uint32_t result without colliding
    // with the NO_ROOM code.
    if (nNeeded > nOutputSize || nNeeded > BASE64_ENCODE_NO_ROOM - 1) return BASE64_ENCODE_NO_ROOM;
    // Empty input returns 0 before the null checks, so null pointers are accepted for it.
    if (nNeeded == 0) return 0;
    if (pSource == nullptr || szOutput == nullptr) return BASE64_ENCODE_NO_ROOM;

    const auto* p = reinterpret_cast<const unsigned char*>(pSource);
    size_t nOut = 0;
    for (size_t i = 0; i < nSourceLen; i += 3) {
        const uint32_t b0 = p[i];
        // Missing bytes of the last group count as zero, which keeps the unused low bits of its
        // last real character zero.
        const uint32_t b1 = i + 1 < nSourceLen ? p[i + 1] : 0;
        const uint32_t b2 = i + 2 < nSourceLen ? p[i + 2] : 0;
        const uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        szOutput[nOut++] = BASE64_ALPHABET[(group >> 18) & 63];
        szOutput[nOut++] = BASE64_ALPHABET[(group >> 12) & 63];
        szOutput[nOut++] = BASE64_ALPHABET[(group >> 6) & 63];
        szOutput[nOut++] = BASE64_ALPHABET[group & 63];
    }
    // Padding overwrites the characters the zero bytes produced: one leftover byte keeps two real
    // characters, two leftover bytes keep three.
    switch (nSourceLen % 3) {
        case 1:
            szOutput[nNeeded - 2] = BASE64_PAD;
            szOutput[nNeeded - 1] = BASE64_PAD;
            break;
        case 2:
            szOutput[nNeeded - 1] = BASE64_PAD;
            break;
        default:
            break;
    }
    return static_cast<uint32_t>(nNeeded);
}

int Base64Decode(const char* szSource, size_t nSourceLen, unsigned char* pOutput, size_t& nOutputSize) {
    if (nSourceLen % 4 != 0) return BASE64_DECODE_BAD_LENGTH;
    if (nSourceLen == 0) {
        nOutputSize = 0;
        return 0;
    }
    if (szSource == nullptr || pOutput == nullptr) return BASE64_DECODE_NO_ROOM;

    size_t nNeeded = nSourceLen / 4 * 3;
    // Room is checked against the unpadded size, so pOutput must hold three bytes per block even
    // when padding will drop one or two of them.
    if (nOutputSize < nNeeded) return BASE64_DECODE_NO_ROOM;
    if (szSource[nSourceLen - 1] == BASE64_PAD) {
        --nNeeded;
        if (szSource[nSourceLen - 2] == BASE64_PAD) --nNeeded;
    }

    size_t nWritten = 0;
    // Stopping at nNeeded keeps the padding characters, which decode as 0, from producing bytes.
    for (size_t i = 0; i < nSourceLen && nWritten < nNeeded; i += 4) {
        uint32_t group = 0;
        for (size_t k = 0; k < 4; ++k) {
            group = (group << 6) | DECODE_TABLE[static_cast<unsigned char>(szSource[i + k])];
        }
        for (int shift = 16; shift >= 0 && nWritten < nNeeded; shift -= 8) {
            pOutput[nWritten++] = static_cast<unsigned char>((group >> shift) & 0xFF);
        }
    }
    nOutputSize = nWritten;
    return 0;
}
