// Data file format (plain text, one item per line, '#' starts a comment line):
//
//   version = 1.0.0.1          shown w3.w2.w1.w0; header keys come before the first signature
//   build = 12
//   date = 2026.12.13.1        year.month.day.number
//   signature = NAME | CODE | TYPE | ATTRIBUTES | METHOD | PATTERN
//
// Numbers are decimal or 0x-hexadecimal. PATTERN is "hex:" followed by the bytes
// in hexadecimal (matched anywhere in an object) or "md5:" followed by the 32
// hexadecimal digits of the whole object's MD5, optionally ":SIZE" in bytes.
#include "platform/oxa_mmgr/signature_db.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <memory>

namespace oxa_mm {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr size_t kEicarLength = 68;
constexpr size_t kEicarMaxFile = 128;

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool ParseU64(std::string_view s, uint64_t& out) {
    s = Trim(s);
    int base = 10;
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s.remove_prefix(2);
        base = 16;
    }
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out, base);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool ParseU32(std::string_view s, uint32_t& out) {
    uint64_t v = 0;
    if (!ParseU64(s, v) || v > 0xFFFFFFFFu) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool ParseHex(std::string_view s, std::string& out) {
    if (s.empty() || s.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Splits "a.b.c.d" into exactly n numbers.
bool ParseDotted(std::string_view s, uint64_t* out, size_t n, uint64_t max) {
    s = Trim(s);
    for (size_t i = 0; i < n; ++i) {
        size_t dot = i + 1 < n ? s.find('.') : s.size();
        if (dot == std::string_view::npos) return false;
        if (!ParseU64(s.substr(0, dot), out[i]) || out[i] > max) return false;
        s.remove_prefix(i + 1 < n ? dot + 1 : dot);
    }
    return s.empty();
}

// One "signature =" value; the reason it is refused, or nullptr. The byte
// patterns' running total grows only for an accepted signature.
const char* ParseSignature(std::string_view value, SSignature& sig, size_t& totalPatternBytes) {
    std::string_view fields[6];
    for (size_t i = 0; i < 6; ++i) {
        size_t bar = i < 5 ? value.find('|') : value.size();
        if (bar == std::string_view::npos) return "signature needs six fields";
        fields[i] = Trim(value.substr(0, bar));
        value.remove_prefix(i < 5 ? bar + 1 : bar);
    }
    if (fields[0].empty() || fields[0].size() > kMaxSignatureName) return "bad name";
    sig.name.assign(fields[0]);
    if (!ParseU32(fields[1], sig.code) || !ParseU32(fields[2], sig.type) || !ParseU32(fields[3], sig.attributes) ||
        !ParseU32(fields[4], sig.method))
        return "bad number";
    std::string_view pattern = fields[5];
    if (pattern.starts_with("hex:")) {
        sig.kind = SSignature::EKind::kBytes;
        if (!ParseHex(pattern.substr(4), sig.bytes) || sig.bytes.size() > kMaxPatternBytes) return "bad hex pattern";
        if (totalPatternBytes + sig.bytes.size() > kMaxTotalPatternBytes) return "byte patterns too long in all";
        totalPatternBytes += sig.bytes.size();
    } else if (pattern.starts_with("md5:")) {
        sig.kind = SSignature::EKind::kMd5;
        std::string_view rest = pattern.substr(4);
        size_t colon = rest.find(':');
        std::string digest;
        if (!ParseHex(rest.substr(0, colon), digest) || digest.size() != 16) return "bad md5";
        std::copy(digest.begin(), digest.end(), sig.md5.begin());
        if (colon != std::string_view::npos) {
            if (!ParseU64(rest.substr(colon + 1), sig.size)) return "bad md5 size";
            sig.sizeKnown = true;
        }
    } else {
        return "pattern must begin with hex: or md5:";
    }
    return nullptr;
}

bool IsEicarTail(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == 0x1A; }

struct EvpCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

std::string EicarString() {
    // Kept in pieces so that no source file carries the test string whole.
    std::string s = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$";
    s += "EICAR-STANDARD-";
    s += "ANTIVIRUS-TEST-FILE!$H+H*";
    return s;
}

CSignatureDb::CSignatureDb() {
    SSignature eicar;
    eicar.kind = SSignature::EKind::kBuiltinEicar;
    eicar.name = kEicarName;
    eicar.code = kEicarCode;
    eicar.type = kEicarType;
    eicar.attributes = kEicarAttributes;
    eicar.method = kEicarMethod;
    eicar.bytes = EicarString();
    m_signatures.push_back(std::move(eicar));
    BuildAutomaton();
}

bool CSignatureDb::Load(std::string_view text, std::string* error, std::vector<std::string>* skipped) {
    std::vector<SSignature> sigs(m_signatures.begin(), m_signatures.begin() + 1);
    SDataVersion version;
    bool seenSignature = false;
    size_t totalPatternBytes = 0;
    size_t lineNo = 0;
    auto fail = [&](const std::string& why) {
        if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
        return false;
    };
    // A bad signature line costs that signature only.
    size_t skippedLines = 0;
    auto skip = [&](const std::string& why) {
        ++skippedLines;
        if (skipped) skipped->push_back("line " + std::to_string(lineNo) + ": " + why);
    };
    while (!text.empty()) {
        ++lineNo;
        size_t nl = text.find('\n');
        std::string_view line = Trim(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (line.empty() || line.front() == '#') continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            skip("no '='");
            continue;
        }
        std::string_view key = Trim(line.substr(0, eq));
        std::string_view value = Trim(line.substr(eq + 1));
        if (key == "version" || key == "build" || key == "date") {
            if (seenSignature) return fail("header key after the first signature");
            uint64_t n[4] = {};
            if (key == "version") {
                if (!ParseDotted(value, n, 4, 0xFFFF)) return fail("bad version");
                version.w3 = static_cast<uint16_t>(n[0]);
                version.w2 = static_cast<uint16_t>(n[1]);
                version.w1 = static_cast<uint16_t>(n[2]);
                version.w0 = static_cast<uint16_t>(n[3]);
            } else if (key == "build") {
                if (!ParseU32(value, version.build)) return fail("bad build");
            } else {
                if (!ParseDotted(value, n, 4, 0x7FFFFFFF)) return fail("bad date");
                version.year = static_cast<int32_t>(n[0]);
                version.month = static_cast<int32_t>(n[1]);
                version.day = static_cast<int32_t>(n[2]);
                version.number = static_cast<int32_t>(n[3]);
            }
            continue;
        }
        if (key != "signature") {
            skip("unknown key");
            continue;
        }
        seenSignature = true;
        if (sigs.size() >= kMaxSignatures + 1) return fail("too many signatures");
        SSignature sig;
        if (const char* why = ParseSignature(value, sig, totalPatternBytes)) {
            skip(why);
            continue;
        }
        sigs.push_back(std::move(sig));
    }
    // Nothing usable at all is a damaged file, not a file with a bad line.
    if (skippedLines > 0 && sigs.size() == 1) return fail("no line could be read");
    m_signatures = std::move(sigs);
    m_version = version;
    BuildAutomaton();
    return true;
}

void CSignatureDb::BuildAutomaton() {
    m_next.assign(256, 0);
    m_match.assign(1, kNone);
    m_md5Signatures.clear();
    // Trie with explicit children first (0 = absent, state 0 is the root).
    for (size_t i = 1; i < m_signatures.size(); ++i) {
        const SSignature& sig = m_signatures[i];
        if (sig.kind == SSignature::EKind::kMd5) {
            m_md5Signatures.push_back(i);
            continue;
        }
        uint32_t state = 0;
        for (unsigned char c : sig.bytes) {
            uint32_t& slot = m_next[state * 256 + c];
            if (slot == 0) {
                slot = static_cast<uint32_t>(m_match.size());
                m_match.push_back(kNone);
                m_next.resize(m_next.size() + 256, 0);
            }
            state = m_next[state * 256 + c];
        }
        m_match[state] = std::min<uint32_t>(m_match[state], static_cast<uint32_t>(i));
    }
    // Breadth-first: failure links fold into the transition table.
    std::vector<uint32_t> fail(m_match.size(), 0);
    std::deque<uint32_t> queue;
    for (unsigned c = 0; c < 256; ++c) {
        uint32_t s = m_next[c];
        if (s != 0) {
            fail[s] = 0;
            queue.push_back(s);
        }
    }
    while (!queue.empty()) {
        uint32_t r = queue.front();
        queue.pop_front();
        m_match[r] = std::min(m_match[r], m_match[fail[r]]);
        for (unsigned c = 0; c < 256; ++c) {
            uint32_t s = m_next[r * 256 + c];
            if (s != 0) {
                fail[s] = m_next[fail[r] * 256 + c];
                queue.push_back(s);
            } else {
                m_next[r * 256 + c] = m_next[fail[r] * 256 + c];
            }
        }
    }
    PackAutomaton();
}

void CSignatureDb::PackAutomaton() {
    // Entries hold the target state times 256 with bit 0 set when a signature ends
    // there, so the scan loop does one load per byte.
    m_packed.resize(m_next.size());
    for (size_t i = 0; i < m_next.size(); ++i) {
        uint32_t target = m_next[i];
        m_packed[i] = target * 256u | (m_match[target] != kNone ? 1u : 0u);
    }
    m_next.clear();
    m_next.shrink_to_fit();
    int starts = 0;
    m_singleStart = -1;
    for (unsigned b = 0; b < 256; ++b) {
        m_start[b] = m_packed[b] != 0;
        if (m_start[b]) {
            ++starts;
            m_singleStart = static_cast<int>(b);
        }
    }
    if (starts != 1) m_singleStart = -1;
}

const SSignature* CSignatureDb::FindByCode(uint32_t code) const {
    for (const SSignature& sig : m_signatures)
        if (sig.code == code) return &sig;
    return nullptr;
}

struct CMatchStream::SDigest {
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> md;
};

CMatchStream::CMatchStream(const CSignatureDb& db, uint64_t size) : m_db(db), m_size(size) {
    bool hashing = false;
    for (size_t i : db.m_md5Signatures) {
        const SSignature& sig = db.m_signatures[i];
        if (size == kUnknownSize || !sig.sizeKnown || sig.size == size) hashing = true;
    }
    if (hashing) {
        m_digest = std::make_unique<SDigest>();
        m_digest->md.reset(EVP_MD_CTX_new());
        if (!m_digest->md || EVP_DigestInit_ex(m_digest->md.get(), EVP_md5(), nullptr) != 1) m_digestFailed = true;
    }
}

CMatchStream::~CMatchStream() = default;

bool CMatchStream::Feed(const unsigned char* data, size_t n) {
    if (n == 0) return m_patternHit != nullptr;
    if (m_headLen < sizeof m_head) {
        size_t take = std::min(n, sizeof m_head - m_headLen);
        std::memcpy(m_head + m_headLen, data, take);
        m_headLen += take;
    }
    m_fed += n;
    if (m_digest && !m_digestFailed && EVP_DigestUpdate(m_digest->md.get(), data, n) != 1) m_digestFailed = true;
    if (m_patternHit || m_db.m_match.size() <= 1) return m_patternHit != nullptr;

    const uint32_t* table = m_db.m_packed.data();
    const int single = m_db.m_singleStart;
    uint32_t state = m_state;
    size_t i = 0;
    while (i < n) {
        if (state == 0) {
            // At the root most bytes start no pattern: skip them without
            // walking the automaton.
            if (single >= 0) {
                const void* hit = std::memchr(data + i, single, n - i);
                if (hit == nullptr) break;
                i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - data);
            } else {
                while (i < n && !m_db.m_start[data[i]]) ++i;
                if (i == n) break;
            }
        }
        state = table[(state & ~0xFFu) + data[i++]];
        if (state & 1u) {
            m_patternHit = &m_db.m_signatures[m_db.m_match[state >> 8]];
            break;
        }
    }
    m_state = state;
    return m_patternHit != nullptr;
}

const SSignature* CMatchStream::Finish(bool* error) {
    *error = false;
    // The EICAR test file: its 68 characters first, then at most blanks, 128 bytes in all.
    if (m_fed >= kEicarLength && m_fed <= kEicarMaxFile && (m_size == kUnknownSize || m_size == m_fed)) {
        const std::string& eicar = m_db.m_signatures[0].bytes;
        if (std::equal(eicar.begin(), eicar.end(), m_head) &&
            std::all_of(m_head + kEicarLength, m_head + m_fed, IsEicarTail))
            return &m_db.m_signatures[0];
    }
    if (m_patternHit) return m_patternHit;
    if (!m_digest) return nullptr;
    if (m_digestFailed) {
        *error = true;
        return nullptr;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(m_digest->md.get(), digest, &len) != 1 || len != 16) {
        *error = true;
        return nullptr;
    }
    for (size_t i : m_db.m_md5Signatures) {
        const SSignature& sig = m_db.m_signatures[i];
        if ((!sig.sizeKnown || sig.size == m_fed) && std::equal(sig.md5.begin(), sig.md5.end(), digest)) return &sig;
    }
    return nullptr;
}

const SSignature* CSignatureDb::Match(CByteSource& source, std::vector<unsigned char>& buffer, bool* readError) const {
    *readError = false;
    const uint64_t size = source.Size();
    CMatchStream stream(*this, size);
    uint64_t offset = 0;
    while (offset < size) {
        size_t got = 0;
        if (!source.ReadAt(offset, buffer.data(), buffer.size(), &got)) {
            *readError = true;
            return nullptr;
        }
        if (got == 0) break;
        offset += got;
        // A pattern hit ends the read, unless the object may still be the
        // EICAR file (it is reported before any pattern).
        if (stream.Feed(buffer.data(), got) && offset > kEicarMaxFile) break;
    }
    bool digestError = false;
    const SSignature* sig = stream.Finish(&digestError);
    if (sig == nullptr && offset != size) *readError = true;
    if (digestError) *readError = true;
    return sig;
}

}  // namespace oxa_mm
