/*
 * Computes a streaming 64-bit-lane digest of a byte sequence. Bytes are fed through Update, or as
 * runs of zero bytes through Zeros. Each 32-byte stripe mixes into four lanes, and a shorter tail
 * waits in a buffer until more data arrives. Final pads the tail, folds the lanes and the total
 * length into one value, and writes four 8-byte words of output. The result is the same however
 * the input is split across Update calls.
 */
#include "platform/oxa_mmgr/prefix_digest.h"

#include <algorithm>
#include <cstring>

namespace oxa_mm {
namespace {

constexpr uint64_t kP1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t kP2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t kP3 = 0x165667B19E3779F9ull;
constexpr uint64_t kP4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t kP5 = 0x27D4EB2F165667C5ull;

// r must be 1 to 63, as every caller passes; r of 0 or 64 would shift by 64, which is undefined.
inline uint64_t Rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }

inline uint64_t Round(uint64_t acc, uint64_t input) { return Rotl(acc + input * kP2, 31) * kP1; }

inline uint64_t Avalanche(uint64_t h) {
    h ^= h >> 33;
    h *= kP2;
    h ^= h >> 29;
    h *= kP3;
    return h ^ (h >> 32);
}

// memcpy allows unaligned input and reads the word in host byte order, so the digest depends on
// the host's endianness.
inline uint64_t Load(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

}  // namespace

// 0 - kP1 wraps modulo 2^64, so it is well defined for the unsigned type.
CPrefixDigest::CPrefixDigest() : m_lane{kP1 + kP2, kP2, 0, 0 - kP1} {}

void CPrefixDigest::Stripe(const unsigned char* p) {
    m_lane[0] = Round(m_lane[0], Load(p));
    m_lane[1] = Round(m_lane[1], Load(p + 8));
    m_lane[2] = Round(m_lane[2], Load(p + 16));
    m_lane[3] = Round(m_lane[3], Load(p + 24));
}

// With 20 bytes buffered and n = 50, 12 bytes complete the buffered stripe, then one full stripe
// is taken directly from data, and the last 6 bytes are buffered.
void CPrefixDigest::Update(const unsigned char* data, size_t n) {
    m_total += n;
    if (m_partialLen > 0) {
        const size_t take = std::min(n, kStripe - m_partialLen);
        std::memcpy(m_partial + m_partialLen, data, take);
        m_partialLen += take;
        data += take;
        n -= take;
        if (m_partialLen < kStripe) return;
        Stripe(m_partial);
        m_partialLen = 0;
    }
    for (; n >= kStripe; data += kStripe, n -= kStripe) Stripe(data);
    std::memcpy(m_partial, data, n);
    m_partialLen = n;
}

// Feeds zeros in 64 KiB pieces through Update, which gives the same digest as passing that many
// real zero bytes.
void CPrefixDigest::Zeros(uint64_t n) {
    static const unsigned char zeros[64 * 1024] = {};
    while (n > 0) {
        const size_t step = static_cast<size_t>(std::min<uint64_t>(n, sizeof(zeros)));
        Update(zeros, step);
        n -= step;
    }
}

// Leaves the lanes and the total as they are; a second call pads nothing and gives the same
// result.
void CPrefixDigest::Final(unsigned char (&out)[kBytes]) {
    // The last stripe is padded with zeros; the length tells it from real ones.
    if (m_partialLen > 0) {
        std::memset(m_partial + m_partialLen, 0, kStripe - m_partialLen);
        Stripe(m_partial);
        m_partialLen = 0;
    }
    uint64_t h = Rotl(m_lane[0], 1) + Rotl(m_lane[1], 7) + Rotl(m_lane[2], 12) + Rotl(m_lane[3], 18);
    for (uint64_t lane : m_lane) h = (h ^ Round(0, lane)) * kP1 + kP4;
    // Mixing in m_total tells real trailing zeros from padding: "ab" and "ab\0" pad to the same
    // stripe but differ here.
    h = Avalanche(h + m_total * kP5);
    for (size_t i = 0; i < 4; ++i) {
        // Each output word mixes in its own lane and index, so the four words differ even when the
        // lanes are equal.
        const uint64_t word = Avalanche(h ^ (m_lane[i] * kP3) ^ (i + 1) * kP4);
        std::memcpy(out + 8 * i, &word, sizeof(word));
    }
}

}  // namespace oxa_mm
