/*
 * Keeps a sorted array of 48-byte signature entries ordered by object size, digest kind, digest
 * and signature index. The array is either built in an owned vector or adopted from memory held
 * elsewhere. Entries are added with Add or merged in with AppendSorted; Seal then sorts them if
 * needed, points the lookup view at the vector and records the union of kinds. Adopt checks an
 * external array and points the view at it instead. KindsForSize and Find binary-search that view.
 */
#include "platform/oxa_mmgr/hash_signatures.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace oxa_mm {

bool CHashSignatures::Less(const SEntry& a, const SEntry& b) {
    return std::tie(a.size, a.kind, a.digest, a.signature) < std::tie(b.size, b.kind, b.digest, b.signature);
}

// A vector keeps its storage when moved, so the view is repointed at the moved storage only when
// it was the source's own; an adopted array is shared by pointer. Clearing the source leaves it
// empty and unsealed.
CHashSignatures& CHashSignatures::operator=(CHashSignatures&& other) noexcept {
    const bool owned = other.m_entries == other.m_owned.data();
    m_owned = std::move(other.m_owned);
    m_entries = owned ? m_owned.data() : other.m_entries;
    m_count = other.m_count;
    m_allKinds = other.m_allKinds;
    other.Clear();
    return *this;
}

void CHashSignatures::Add(uint64_t size, EDigestKind kind, const unsigned char* digest, uint32_t signature) {
    SEntry e;
    std::memset(&e, 0, sizeof e);  // padding too: the table is stored as it is
    e.size = size;
    e.kind = kind;
    e.signature = signature;
    // Only the kind's length is copied (16 for MD5, 32 for SHA-256); the zeroed tail lets Find
    // compare whole 32-byte arrays.
    std::memcpy(e.digest.data(), digest, DigestLength(kind));
    m_owned.push_back(e);
}

void CHashSignatures::Sort() { std::sort(m_owned.begin(), m_owned.end(), Less); }

void CHashSignatures::AppendSorted(const CHashSignatures& other, uint32_t offset) {
    const auto middle = static_cast<std::ptrdiff_t>(m_owned.size());
    for (SEntry e : other.m_owned) {
        e.signature += offset;
        m_owned.push_back(e);
    }
    // Both runs must already be in Less order. With indexes 0..9 here and other's 0..4 at offset
    // 10, the appended 10..14 keep their order, and inplace_merge joins the two runs.
    std::inplace_merge(m_owned.begin(), m_owned.begin() + middle, m_owned.end(), Less);
}

void CHashSignatures::Seal() {
    if (!std::is_sorted(m_owned.begin(), m_owned.end(), Less)) Sort();
    m_entries = m_owned.data();
    m_count = m_owned.size();
    m_allKinds = 0;
    for (const SEntry& e : m_owned) m_allKinds |= DigestBit(e.kind);
}

bool CHashSignatures::Adopt(const SEntry* entries, size_t count, uint32_t signatures) {
    unsigned kinds = 0;
    for (size_t i = 0; i < count; ++i) {
        const SEntry& e = entries[i];
        if (e.kind != EDigestKind::kMd5 && e.kind != EDigestKind::kSha256) return false;
        if (e.signature >= signatures) return false;
        // Only a strict increase passes, so a repeated entry refuses the whole array; every check
        // runs before any member changes.
        if (i > 0 && !Less(entries[i - 1], e)) return false;
        kinds |= DigestBit(e.kind);
    }
    m_owned.clear();
    m_owned.shrink_to_fit();
    m_entries = entries;
    m_count = count;
    m_allKinds = kinds;
    return true;
}

void CHashSignatures::Clear() {
    m_owned.clear();
    m_entries = nullptr;
    m_count = 0;
    m_allKinds = 0;
}

unsigned CHashSignatures::KindsForSize(uint64_t size) const {
    const SEntry* end = m_entries + m_count;
    const SEntry* it =
        std::lower_bound(m_entries, end, size, [](const SEntry& e, uint64_t s) { return e.size < s; });
    unsigned kinds = 0;
    // Entries of one size are sorted by kind: at most the first and the last differ.
    if (it != end && it->size == size) {
        kinds |= DigestBit(it->kind);
        // Example: size 100 holding MD5, MD5, SHA-256 gives bits 1 and 2, so 3; an empty or
        // unsealed table answers 0.
        const SEntry* last =
            std::upper_bound(it, end, size, [](uint64_t s, const SEntry& e) { return s < e.size; }) - 1;
        kinds |= DigestBit(last->kind);
    }
    return kinds;
}

uint32_t CHashSignatures::Find(uint64_t size, EDigestKind kind, const unsigned char* digest) const {
    SEntry key;
    std::memset(&key, 0, sizeof key);
    key.size = size;
    key.kind = kind;
    key.signature = 0;
    std::memcpy(key.digest.data(), digest, DigestLength(kind));
    // Entries of one size, kind and digest are sorted by signature index: the
    // first is the earliest in the data file.
    const SEntry* end = m_entries + m_count;
    // With key.signature at 0, lower_bound lands on the lowest index for this size, kind and
    // digest.
    const SEntry* pos = std::lower_bound(m_entries, end, key, Less);
    if (pos == end || pos->size != size || pos->kind != kind || pos->digest != key.digest) return kNone;
    return pos->signature;
}

}  // namespace oxa_mm
