// Hash signatures of whole objects (MD5, SHA-256), looked up by the object's
// size first and its digest second, so that only objects of a size some
// signature has are ever hashed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

    // One signature. The table is one array of these, sorted by size, kind,
    // digest and signature, so that it can be stored and mapped as it is.
    struct SEntry {
        uint64_t size;
        std::array<unsigned char, 32> digest;  // zero-padded after the kind's length
        EDigestKind kind;
        uint8_t reserved[3];
        uint32_t signature;
    };
    static_assert(sizeof(SEntry) == 48, "stored as it is");

    CHashSignatures() = default;
    CHashSignatures(CHashSignatures&& other) noexcept { *this = std::move(other); }
    CHashSignatures& operator=(CHashSignatures&& other) noexcept;

    // Adds a signature (its index in the signature list); Seal() before lookups.
    void Reserve(size_t n) { m_owned.reserve(n); }
    void Add(uint64_t size, EDigestKind kind, const unsigned char* digest, uint32_t signature);
    // Puts the signatures in lookup order (Seal does it when they are not).
    void Sort();
    // Adds the signatures of another table, sorted and not sealed, their
    // indexes raised by offset (above every index of this table), keeping this
    // table sorted: tables filled on several threads are joined this way.
    void AppendSorted(const CHashSignatures& other, uint32_t offset);
    void Seal();
    // Looks up in entries held elsewhere (a mapped file), sorted as Seal
    // leaves them; false when they are not (nothing is then adopted).
    bool Adopt(const SEntry* entries, size_t count, uint32_t signatures);
    void Clear();

    bool Empty() const { return Count() == 0; }
    // The signatures added or adopted (sealed or not).
    size_t Count() const { return m_entries != nullptr ? m_count : m_owned.size(); }
    const SEntry* Entries() const { return m_entries; }
    // The digest kinds some signature of this size needs (0: none, do not hash).
    unsigned KindsForSize(uint64_t size) const;
    // Every kind in the set, for objects whose size is not known up front.
    unsigned AllKinds() const { return m_allKinds; }
    // The lowest signature index with this size, kind and digest, or kNone.
    uint32_t Find(uint64_t size, EDigestKind kind, const unsigned char* digest) const;

private:
    static bool Less(const SEntry& a, const SEntry& b);

    std::vector<SEntry> m_owned;  // while filled, and when not adopted
    const SEntry* m_entries = nullptr;
    size_t m_count = 0;
    unsigned m_allKinds = 0;
};

}  // namespace oxa_mm
