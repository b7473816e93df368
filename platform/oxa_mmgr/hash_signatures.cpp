#include "platform/oxa_mmgr/hash_signatures.h"

#include <algorithm>
#include <cstring>
#include <tuple>

namespace oxa_mm {

bool CHashSignatures::Less(const SEntry& a, const SEntry& b) {
    return std::tie(a.size, a.kind, a.digest, a.signature) < std::tie(b.size, b.kind, b.digest, b.signature);
}

void CHashSignatures::Add(uint64_t size, EDigestKind kind, const unsigned char* digest, uint32_t signature) {
    SEntry e{};
    e.size = size;
    e.kind = kind;
    e.signature = signature;
    std::memcpy(e.digest.data(), digest, DigestLength(kind));
    m_entries.push_back(e);
}

void CHashSignatures::Seal() {
    std::sort(m_entries.begin(), m_entries.end(), Less);
    m_bySize.clear();
    m_bySize.reserve(m_entries.size());
    m_allKinds = 0;
    for (uint32_t i = 0; i < m_entries.size(); ++i) {
        SRange& r = m_bySize[m_entries[i].size];
        if (r.kinds == 0) r.begin = i;
        r.end = i + 1;
        r.kinds |= DigestBit(m_entries[i].kind);
        m_allKinds |= DigestBit(m_entries[i].kind);
    }
}

void CHashSignatures::Clear() {
    m_entries.clear();
    m_bySize.clear();
    m_allKinds = 0;
}

unsigned CHashSignatures::KindsForSize(uint64_t size) const {
    auto it = m_bySize.find(size);
    return it == m_bySize.end() ? 0 : it->second.kinds;
}

uint32_t CHashSignatures::Find(uint64_t size, EDigestKind kind, const unsigned char* digest) const {
    auto it = m_bySize.find(size);
    if (it == m_bySize.end() || (it->second.kinds & DigestBit(kind)) == 0) return kNone;
    SEntry key{};
    key.size = size;
    key.kind = kind;
    key.signature = 0;
    std::memcpy(key.digest.data(), digest, DigestLength(kind));
    // Entries of one size, kind and digest are sorted by signature index: the
    // first is the earliest in the data file.
    auto first = m_entries.begin() + it->second.begin;
    auto last = m_entries.begin() + it->second.end;
    auto pos = std::lower_bound(first, last, key, Less);
    if (pos == last || pos->kind != kind || pos->digest != key.digest) return kNone;
    return pos->signature;
}

}  // namespace oxa_mm
