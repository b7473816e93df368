/*
 * Scrambles, unscrambles and splits the init log's records. Each output byte is xored with the
 * key's high byte, and the next key comes from the scrambled byte. Because Scramble and Unscramble
 * both advance the key from that same byte, each undoes the other. InitLog_DecodeRecords walks
 * length-prefixed records and unscrambles each one from the starting key, so a wrong text byte in
 * one record cannot change how the next record is unscrambled.
 */
#include "engine-frontend/initlog_codec.h"

namespace oxa {

namespace {

// A 16-bit rolling key: each output byte is the input byte xor the key's high
// byte, then the key is advanced from itself plus the output byte.
constexpr uint16_t kSeed = 0x5E2D;
constexpr uint16_t kMul = 0x6F35;
constexpr uint16_t kAdd = 0x3C8B;

inline uint16_t NextKey(uint16_t key, uint8_t scrambled) {
    return static_cast<uint16_t>((key + scrambled) * kMul + kAdd);
}

constexpr size_t kLengthBytes = 4;

}  // namespace

void InitLog_Scramble(const uint8_t* in, size_t n, uint8_t* out) {
    uint16_t key = kSeed;
    for (size_t i = 0; i < n; ++i) {
        out[i] = static_cast<uint8_t>(in[i] ^ (key >> 8));
        // The key advances from the scrambled output byte, which is the byte Unscramble reads as
        // input, so both sides derive the same key sequence.
        key = NextKey(key, out[i]);
    }
}

void InitLog_Unscramble(const uint8_t* in, size_t n, uint8_t* out) {
    uint16_t key = kSeed;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t scrambled = in[i];
        out[i] = static_cast<uint8_t>(scrambled ^ (key >> 8));
        key = NextKey(key, scrambled);
    }
}

InitLogDecode InitLog_DecodeRecords(std::span<const uint8_t> data, std::vector<std::string>* lines,
                                    size_t* consumed) {
    size_t pos = 0;
    InitLogDecode status = InitLogDecode::kOk;
    while (pos < data.size()) {
        if (data.size() - pos < kLengthBytes) {
            status = InitLogDecode::kTruncated;
            break;
        }
        // The length is little-endian: the bytes 10 00 00 00 give 16.
        const uint32_t len = static_cast<uint32_t>(data[pos]) | static_cast<uint32_t>(data[pos + 1]) << 8 |
                             static_cast<uint32_t>(data[pos + 2]) << 16 |
                             static_cast<uint32_t>(data[pos + 3]) << 24;
        if (len > kInitLogLineMax) {
            status = InitLogDecode::kOversized;
            break;
        }
        // The earlier check guarantees at least four bytes remain, so this subtraction cannot
        // underflow.
        if (data.size() - pos - kLengthBytes < len) {
            status = InitLogDecode::kTruncated;
            break;
        }
        std::string text(len, '\0');
        InitLog_Unscramble(data.data() + pos + kLengthBytes, len, reinterpret_cast<uint8_t*>(text.data()));
        lines->push_back(std::move(text));
        // pos moves only over whole records, so *consumed stops at the start of the record that
        // ended decoding, and a reader can retry from there when more bytes exist.
        pos += kLengthBytes + len;
    }
    if (consumed != nullptr) {
        *consumed = pos;
    }
    return status;
}

}  // namespace oxa
