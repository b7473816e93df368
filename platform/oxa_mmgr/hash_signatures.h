// Hash signatures of whole objects (MD5, SHA-256), looked up by the object's
// size first and its digest second, so that only objects of a size some
// signature has are ever hashed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace oxa_mm {

enum class EDigestKind : uint8_t { kMd5 = 0, kSha256 = 1 };
inline constexpr size_t kDigestKinds = 2;
inline constexpr size_t DigestLength(EDigestKind k) { return k == EDigestKind::kMd5 ? 16 : 32; }
// A set of digest kinds, one bit per EDigestKind.
inline constexpr unsigned DigestBit(EDigestKind k) { return 1u << static_cast<unsigned>(k); }

class CHashSignatures {
public:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    // Adds a signature (its index in the signature list); Seal() before lookups.
    void Reserve(size_t n) { m_entries.reserve(n); }
    void Add(uint64_t size, EDigestKind kind, const unsigned char* digest, uint32_t signature);
    void Seal();
    void Clear();

    bool Empty() const { return m_entries.empty(); }
    size_t Count() const { return m_entries.size(); }
    // The digest kinds some signature of this size needs (0: none, do not hash).
    unsigned KindsForSize(uint64_t size) const;
    // Every kind in the set, for objects whose size is not known up front.
    unsigned AllKinds() const { return m_allKinds; }
    // The lowest signature index with this size, kind and digest, or kNone.
    uint32_t Find(uint64_t size, EDigestKind kind, const unsigned char* digest) const;

private:
    struct SEntry {
        uint64_t size;
        std::array<unsigned char, 32> digest;  // zero-padded after the kind's length
        EDigestKind kind;
        uint32_t signature;
    };
    struct SRange {
        uint32_t begin = 0, end = 0;
        unsigned kinds = 0;
    };
    static bool Less(const SEntry& a, const SEntry& b);

    std::vector<SEntry> m_entries;  // sorted by size, kind, digest, signature once sealed
    std::unordered_map<uint64_t, SRange> m_bySize;
    unsigned m_allKinds = 0;
};

}  // namespace oxa_mm
