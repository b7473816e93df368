// State blob layout (little-endian):
//   "OXTS" | u32 version (1) | u32 root count
//   per root: u8 status | u8 stage | u32 path length | path | u32 name count | (u32 length | name)...
//   u64 FNV-1a hash of everything before it
#include "platform/oxa_mmgr/traverse.h"

#include <cstring>

namespace oxa_mm {
namespace {

// The only version State writes and FromState accepts.
constexpr uint32_t kStateVersion = 1;
constexpr unsigned char kMagic[4] = {'O', 'X', 'T', 'S'};

// Each byte is XORed in and then multiplied; the test's Patched repeats this loop, so the two must
// stay alike.
uint64_t Fnv1a(const unsigned char* p, size_t n) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < n; ++i) {
        h ^= p[i];
        h *= 0x100000001b3ull;
    }
    return h;
}

// Low byte first: 0x01020304 becomes 04 03 02 01.
void PutU32(std::vector<unsigned char>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

void PutText(std::vector<unsigned char>& out, const std::string& s) {
    PutU32(out, static_cast<uint32_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads from a bounded span; a read with too few bytes left fails without moving the cursor.
class CReader {
public:
    CReader(const unsigned char* p, size_t n) : m_p(p), m_n(n) {}
    bool U8(uint8_t& v) {
        if (m_n < 1) return false;
        v = *m_p++;
        --m_n;
        return true;
    }
    bool U32(uint32_t& v) {
        if (m_n < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(m_p[i]) << (8 * i);
        m_p += 4;
        m_n -= 4;
        return true;
    }
    // Fails on a length above max or beyond the remaining bytes; a name holding a NUL is consumed
    // and then refused.
    bool Text(std::string& s, size_t max) {
        uint32_t len = 0;
        if (!U32(len) || len > max || len > m_n) return false;
        s.assign(reinterpret_cast<const char*>(m_p), len);
        m_p += len;
        m_n -= len;
        return s.find('\0') == std::string::npos;
    }
    // Bytes still unread; FromState requires zero here so nothing trails the last root.
    size_t Left() const { return m_n; }

private:
    const unsigned char* m_p;
    size_t m_n;
};

// A cursor name must be one path component: not empty, ".", ".." or anything with a slash.
bool ValidName(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

bool CTraverse::AddRoot(const std::string& path) {
    // These are the checks FromState applies to each loaded path, plus the root-count limit.
    if (path.empty() || path.size() > kMaxPathLength || m_roots.size() >= kMaxTraverseRoots) return false;
    if (path.find('\0') != std::string::npos) return false;
    STraverseRoot root;
    root.path = path;
    m_roots.push_back(std::move(root));
    return true;
}

// Rebuilds m_state from scratch on every call; the returned reference changes with the next call.
const std::vector<unsigned char>& CTraverse::State() {
    m_state.assign(kMagic, kMagic + 4);
    PutU32(m_state, kStateVersion);
    PutU32(m_state, static_cast<uint32_t>(m_roots.size()));
    for (const STraverseRoot& r : m_roots) {
        m_state.push_back(static_cast<unsigned char>(r.status));
        m_state.push_back(r.cursor.stage);
        PutText(m_state, r.path);
        PutU32(m_state, static_cast<uint32_t>(r.cursor.names.size()));
        for (const std::string& n : r.cursor.names) PutText(m_state, n);
    }
    // The hash covers everything from the magic through the last name.
    uint64_t h = Fnv1a(m_state.data(), m_state.size());
    for (int i = 0; i < 8; ++i) m_state.push_back(static_cast<unsigned char>(h >> (8 * i)));
    return m_state;
}

bool CTraverse::FromState(const void* data, size_t size, CTraverse& out) {
    // Roots are built in a local vector and moved in only after every check passes, so any failure
    // leaves out empty.
    out.m_roots.clear();
    // Twenty bytes is the smallest valid blob: magic, version, a zero count and the hash.
    if (data == nullptr || size < 4 + 4 + 4 + 8 || size > kMaxStateBytes) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t stored = 0;
    for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(p[size - 8 + i]) << (8 * i);
    if (stored != Fnv1a(p, size - 8) || std::memcmp(p, kMagic, 4) != 0) return false;
    // Bytes between the magic and the hash: size minus 4 minus 8.
    CReader in(p + 4, size - 12);
    uint32_t version = 0, count = 0;
    if (!in.U32(version) || version != kStateVersion || !in.U32(count) || count > kMaxTraverseRoots) return false;
    std::vector<STraverseRoot> roots;
    for (uint32_t i = 0; i < count; ++i) {
        STraverseRoot r;
        uint8_t status = 0, stage = 0;
        uint32_t names = 0;
        // Status must be 0 to 2 and stage 0 or 1.
        if (!in.U8(status) || status > 2 || !in.U8(stage) || stage > 1) return false;
        if (!in.Text(r.path, kMaxPathLength) || r.path.empty()) return false;
        if (!in.U32(names) || names > kMaxCursorDepth) return false;
        for (uint32_t k = 0; k < names; ++k) {
            std::string n;
            if (!in.Text(n, kMaxNameLength) || !ValidName(n)) return false;
            r.cursor.names.push_back(std::move(n));
        }
        r.status = static_cast<ERootStatus>(status);
        r.cursor.stage = stage;
        // Only an in-progress root may carry a cursor; a done or pending one with names or a stage
        // is refused.
        if (r.status != ERootStatus::kInProgress && (!r.cursor.names.empty() || stage != 0)) return false;
        roots.push_back(std::move(r));
    }
    if (in.Left() != 0) return false;
    out.m_roots = std::move(roots);
    return true;
}

}  // namespace oxa_mm
