// Data file format (plain text, one item per line, '#' starts a comment line):
//
//   version = 1.0.0.1          shown w3.w2.w1.w0; header keys come before the first signature
//   build = 12
//   date = 2026.12.13.1        year.month.day.number
//   signature = NAME | CODE | TYPE | ATTRIBUTES | METHOD | PATTERN
//
// Numbers are decimal or 0x-hexadecimal. PATTERN is one of
//   hex:BYTES               the bytes in hexadecimal, matched anywhere in an object
//   md5:DIGEST:SIZE         the 32 hexadecimal digits of the whole object's MD5 and its size in bytes
//   sha256:DIGEST:SIZE      the same with the 64 digits of its SHA-256
// A hash signature needs the size: objects are hashed only when their size is
// one that a hash signature has.
//
// Byte patterns go to Vectorscan as literals, with the signature's index as
// id. Of the patterns that end first in an object, the one earliest in the data
// file is reported; a pattern that starts earlier but ends later loses to one
// ending sooner (matches are found in order of where they end).
#include "platform/oxa_mmgr/signature_db.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

namespace oxa_mm {
namespace {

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

// Hexadecimal digit values, -1 for other characters: data files hold millions
// of digits, parsed at every start.
constexpr std::array<int8_t, 256> kHexValue = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
    for (int c = 0; c < 6; ++c) {
        t['a' + c] = static_cast<int8_t>(10 + c);
        t['A' + c] = static_cast<int8_t>(10 + c);
    }
    return t;
}();

bool ParseHex(std::string_view s, std::string& out) {
    if (s.empty() || s.size() % 2 != 0) return false;
    out.resize(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int hi = kHexValue[static_cast<unsigned char>(s[2 * i])];
        int lo = kHexValue[static_cast<unsigned char>(s[2 * i + 1])];
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<char>(hi * 16 + lo);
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

struct CSignatureDb::SDigestTypes {
    // Fetched once: an implicit fetch on every digest start costs a lock and a lookup.
    EVP_MD* fetched[kDigestKinds] = {};
    const EVP_MD* md[kDigestKinds] = {};
    SDigestTypes() {
        const char* names[kDigestKinds] = {"MD5", "SHA256"};
        const EVP_MD* fallback[kDigestKinds] = {EVP_md5(), EVP_sha256()};
        for (size_t k = 0; k < kDigestKinds; ++k) {
            fetched[k] = EVP_MD_fetch(nullptr, names[k], nullptr);
            md[k] = fetched[k] ? fetched[k] : fallback[k];
        }
    }
    ~SDigestTypes() {
        for (EVP_MD* m : fetched) EVP_MD_free(m);
    }
    SDigestTypes(const SDigestTypes&) = delete;
    SDigestTypes& operator=(const SDigestTypes&) = delete;
};

CSignatureDb::CSignatureDb() : m_patterns(std::make_unique<CPatternSet>()), m_digestTypes(std::make_unique<SDigestTypes>()) {
    SSignature eicar;
    eicar.kind = SSignature::EKind::kBuiltinEicar;
    eicar.name = kEicarName;
    eicar.code = kEicarCode;
    eicar.type = kEicarType;
    eicar.attributes = kEicarAttributes;
    eicar.method = kEicarMethod;
    eicar.bytes = EicarString();
    m_signatures.push_back(std::move(eicar));
    m_byCode.emplace(kEicarCode, 0);
}

CSignatureDb::~CSignatureDb() = default;

ECacheResult CSignatureDb::CacheResult() const { return m_patterns->CacheResult(); }
const std::string& CSignatureDb::CacheNote() const { return m_patterns->CacheNote(); }

namespace {

// Parses "DIGEST:SIZE" of a hash signature.
const char* ParseHashPattern(std::string_view rest, EDigestKind kind, SSignature& sig) {
    size_t colon = rest.find(':');
    std::string digest;
    if (!ParseHex(rest.substr(0, colon), digest) || digest.size() != DigestLength(kind))
        return kind == EDigestKind::kMd5 ? "bad md5 digest" : "bad sha256 digest";
    std::copy(digest.begin(), digest.end(), sig.digest.begin());
    if (colon == std::string_view::npos) return "hash signature without a size refused";
    if (!ParseU64(rest.substr(colon + 1), sig.size)) return "bad hash signature size";
    return nullptr;
}

// Parses the value of a "signature =" line; nullptr or why it is bad.
const char* ParseSignature(std::string_view value, SSignature& sig) {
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
        return nullptr;
    }
    if (pattern.starts_with("md5:")) {
        sig.kind = SSignature::EKind::kMd5;
        return ParseHashPattern(pattern.substr(4), EDigestKind::kMd5, sig);
    }
    if (pattern.starts_with("sha256:")) {
        sig.kind = SSignature::EKind::kSha256;
        return ParseHashPattern(pattern.substr(7), EDigestKind::kSha256, sig);
    }
    return "pattern must begin with hex:, md5: or sha256:";
}

// Parses a header key's value into version; nullptr or why it is bad.
const char* ParseHeader(std::string_view key, std::string_view value, SDataVersion& version) {
    uint64_t n[4] = {};
    if (key == "version") {
        if (!ParseDotted(value, n, 4, 0xFFFF)) return "bad version";
        version.w3 = static_cast<uint16_t>(n[0]);
        version.w2 = static_cast<uint16_t>(n[1]);
        version.w1 = static_cast<uint16_t>(n[2]);
        version.w0 = static_cast<uint16_t>(n[3]);
    } else if (key == "build") {
        if (!ParseU32(value, version.build)) return "bad build";
    } else {
        if (!ParseDotted(value, n, 4, 0x7FFFFFFF)) return "bad date";
        version.year = static_cast<int32_t>(n[0]);
        version.month = static_cast<int32_t>(n[1]);
        version.day = static_cast<int32_t>(n[2]);
        version.number = static_cast<int32_t>(n[3]);
    }
    return nullptr;
}

EDigestKind KindOf(const SSignature& sig) {
    return sig.kind == SSignature::EKind::kMd5 ? EDigestKind::kMd5 : EDigestKind::kSha256;
}

}  // namespace

namespace {

// kBadSignature: a "signature" line that is bad (it still ends the header).
enum class ELine { kNothing, kSignature, kBad, kBadSignature };

// One line of the data file (without its newline): a signature into sig, a
// header key into version, or why it is bad (*why).
ELine ParseLine(std::string_view raw, bool seenSignature, SDataVersion& version, SSignature& sig, const char** why) {
    if (raw.size() > kMaxLineBytes) {
        *why = "line too long";
        return ELine::kBad;
    }
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') return ELine::kNothing;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
        *why = "no '='";
        return ELine::kBad;
    }
    std::string_view key = Trim(line.substr(0, eq));
    std::string_view value = Trim(line.substr(eq + 1));
    if (key == "version" || key == "build" || key == "date") {
        *why = seenSignature ? "header key after the first signature" : ParseHeader(key, value, version);
        return *why ? ELine::kBad : ELine::kNothing;
    }
    if (key != "signature") {
        *why = "unknown key";
        return ELine::kBad;
    }
    *why = ParseSignature(value, sig);
    return *why ? ELine::kBadSignature : ELine::kSignature;
}

// The lines of one piece of the file, parsed on their own into a slice of the
// signature list that has room for one signature a line.
struct SParsedPiece {
    std::string_view text;
    size_t lines = 0;  // lines in text
    SSignature* slice = nullptr;
    size_t signatures = 0;  // filled at the slice's start
    std::vector<std::pair<size_t, const char*>> bad;  // line number within the piece, why (the first kMaxWarnings)
    size_t badLines = 0;
};

size_t CountLines(std::string_view text) {
    size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
        ++n;
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(end - p));
        p = nl ? static_cast<const char*>(nl) + 1 : end;
    }
    return n;
}

void ParsePiece(SParsedPiece& piece) {
    SDataVersion unused;
    std::string_view text = piece.text;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        SSignature& sig = piece.slice[piece.signatures];
        const char* why = nullptr;
        switch (ParseLine(raw, true, unused, sig, &why)) {
            case ELine::kNothing: break;
            case ELine::kSignature: ++piece.signatures; break;
            case ELine::kBad:
            case ELine::kBadSignature:
                sig = SSignature();  // the slot is used again
                ++piece.badLines;
                if (piece.bad.size() < kMaxWarnings) piece.bad.emplace_back(lineNo, why);
                break;
        }
    }
}

// Below this much text the pieces are not worth a thread.
constexpr size_t kParallelParseBytes = 1 << 20;
constexpr unsigned kMaxParseThreads = 4;

}  // namespace

bool CSignatureDb::Load(std::string_view text, std::string* error) {
    const std::string_view whole = text;
    // The stored compiled patterns are looked for while the text is parsed: both
    // take about as long, and the key is the digest of the whole text.
    auto compiled = std::make_unique<CPatternSet>();
    std::array<unsigned char, 32> key{};
    const bool cached = !m_cache.dir.empty() && !m_cache.name.empty();
    bool keyOk = true;
    auto lookForCache = [&] {
        unsigned len = 0;
        keyOk = EVP_Digest(whole.data(), whole.size(), key.data(), &len, EVP_sha256(), nullptr) == 1;
        if (keyOk) compiled->TryCache(m_cache, key);
    };
    std::thread cacheThread;
    if (cached) {
        try {
            cacheThread = std::thread(lookForCache);
        } catch (const std::system_error&) {
            lookForCache();
        }
    }
    struct SJoin {
        std::thread& t;
        ~SJoin() {
            if (t.joinable()) t.join();
        }
    } join{cacheThread};

    std::vector<std::string> warnings;
    SDataVersion version;
    size_t badLines = 0;
    auto skip = [&](size_t lineNo, const char* why) {
        ++badLines;
        if (warnings.size() < kMaxWarnings) warnings.push_back("line " + std::to_string(lineNo) + ": " + why);
    };

    // The header (the lines before the first signature) in order, then the
    // rest in pieces at line ends, each on a thread of its own.
    std::vector<SSignature> head;
    head.push_back(m_signatures[0]);
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        SSignature sig;
        const char* why = nullptr;
        ELine kind = ParseLine(raw, false, version, sig, &why);
        if (kind == ELine::kSignature || kind == ELine::kBadSignature) break;  // the first signature line starts the body
        ++lineNo;
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (kind == ELine::kBad) skip(lineNo, why);
    }
    const unsigned threads = text.size() < kParallelParseBytes
                                 ? 1
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseThreads);
    std::vector<SParsedPiece> pieces;
    size_t room = head.size();
    for (unsigned i = 0; i < threads && !text.empty(); ++i) {
        size_t cut = i + 1 == threads ? text.size() : text.size() / (threads - i);
        size_t nl = text.find('\n', cut == 0 ? 0 : cut - 1);
        cut = nl == std::string_view::npos ? text.size() : nl + 1;
        SParsedPiece piece;
        piece.text = text.substr(0, cut);
        piece.lines = CountLines(piece.text);
        room += piece.lines;
        pieces.push_back(std::move(piece));
        text.remove_prefix(cut);
    }
    // One slot a line, each piece filling its own slice; the slices are closed
    // up afterwards (nothing moves when every line of the body is a signature).
    std::vector<SSignature> sigs(room);
    size_t at = 0;
    for (SSignature& sig : head) sigs[at++] = std::move(sig);
    for (SParsedPiece& piece : pieces) {
        piece.slice = sigs.data() + at;
        at += piece.lines;
    }
    {
        std::vector<std::thread> workers;
        for (size_t i = 1; i < pieces.size(); ++i) {
            try {
                workers.emplace_back(ParsePiece, std::ref(pieces[i]));
            } catch (const std::system_error&) {
                ParsePiece(pieces[i]);
            }
        }
        if (!pieces.empty()) ParsePiece(pieces[0]);
        for (std::thread& t : workers) t.join();
    }
    size_t count = head.size();
    for (SParsedPiece& piece : pieces) {
        for (const auto& [n, why] : piece.bad) skip(lineNo + n, why);
        badLines += piece.badLines - piece.bad.size();
        lineNo += piece.lines;
        SSignature* to = sigs.data() + count;
        if (piece.slice != to) std::move(piece.slice, piece.slice + piece.signatures, to);
        count += piece.signatures;
    }
    sigs.erase(sigs.begin() + static_cast<std::ptrdiff_t>(count), sigs.end());
    if (badLines > kMaxWarnings)
        warnings.push_back(std::to_string(badLines - kMaxWarnings) + " more bad lines skipped");
    auto joined = [&] {
        std::string all;
        for (const std::string& w : warnings) all += (all.empty() ? "" : "\n") + w;
        return all;
    };
    if (badLines > 0 && sigs.size() == 1) {
        if (error) *error = "no good signature line; " + joined();
        return false;
    }

    // Byte patterns to the matcher, hash signatures to the table; the codes
    // are indexed on a thread of their own meanwhile.
    std::unordered_map<uint32_t, uint32_t> byCode;
    auto indexCodes = [&] {
        byCode.reserve(sigs.size());
        for (size_t i = 0; i < sigs.size(); ++i) byCode.emplace(sigs[i].code, static_cast<uint32_t>(i));
    };
    std::thread codeThread;
    try {
        codeThread = std::thread(indexCodes);
    } catch (const std::system_error&) {
        indexCodes();
    }
    std::vector<std::string_view> patterns;
    std::vector<uint32_t> ids;
    patterns.reserve(sigs.size());
    ids.reserve(sigs.size());
    CHashSignatures hashes;
    hashes.Reserve(sigs.size());
    for (size_t i = 0; i < sigs.size(); ++i) {
        const SSignature& sig = sigs[i];
        if (sig.kind == SSignature::EKind::kBytes) {
            patterns.push_back(sig.bytes);
            ids.push_back(static_cast<uint32_t>(i));
        } else if (sig.kind == SSignature::EKind::kMd5 || sig.kind == SSignature::EKind::kSha256) {
            hashes.Add(sig.size, KindOf(sig), sig.digest.data(), static_cast<uint32_t>(i));
        }
    }
    hashes.Seal();
    if (codeThread.joinable()) codeThread.join();
    if (cacheThread.joinable()) cacheThread.join();
    if (!keyOk) {
        if (error) *error = "cannot digest the signature data";
        return false;
    }
    std::string compileError;
    if (!compiled->Build(patterns, ids, cached ? &m_cache : nullptr, key, &compileError)) {
        if (error) *error = compileError;
        return false;
    }
    if (error) *error = joined();
    m_signatures = std::move(sigs);
    m_warnings = std::move(warnings);
    m_version = version;
    m_patterns = std::move(compiled);
    m_hashes = std::move(hashes);
    m_byCode = std::move(byCode);
    return true;
}

const SSignature* CSignatureDb::FindByCode(uint32_t code) const {
    auto it = m_byCode.find(code);
    return it == m_byCode.end() ? nullptr : &m_signatures[it->second];
}

struct CMatchStream::SDigests {
    std::unique_ptr<EVP_MD_CTX, EvpCtxFree> ctx[kDigestKinds];
    bool failed = false;
};

CMatchStream::CMatchStream(const CSignatureDb& db, uint64_t size) : m_db(db), m_size(size) {
    if (!db.m_patterns->Empty()) {
        m_slot = db.m_patterns->Acquire();
        if (m_slot == nullptr) m_scanFailed = true;
    }
    const unsigned kinds = size == kUnknownSize ? db.m_hashes.AllKinds() : db.m_hashes.KindsForSize(size);
    if (kinds == 0) return;
    m_digests = std::make_unique<SDigests>();
    for (size_t k = 0; k < kDigestKinds; ++k) {
        if ((kinds & DigestBit(static_cast<EDigestKind>(k))) == 0) continue;
        m_digests->ctx[k].reset(EVP_MD_CTX_new());
        if (!m_digests->ctx[k] || EVP_DigestInit_ex(m_digests->ctx[k].get(), db.m_digestTypes->md[k], nullptr) != 1)
            m_digests->failed = true;
    }
}

CMatchStream::~CMatchStream() { m_db.m_patterns->Release(m_slot); }

bool CMatchStream::Feed(const unsigned char* data, size_t n) {
    const bool hit = m_patternHit != CPatternSet::kNoMatch;
    if (n == 0) return hit;
    if (m_headLen < sizeof m_head) {
        size_t take = std::min(n, sizeof m_head - m_headLen);
        std::memcpy(m_head + m_headLen, data, take);
        m_headLen += take;
    }
    m_fed += n;
    // After a pattern hit only the EICAR head still matters: it is reported first.
    if (hit) return true;
    if (m_digests && !m_digests->failed) {
        for (auto& ctx : m_digests->ctx)
            if (ctx && EVP_DigestUpdate(ctx.get(), data, n) != 1) m_digests->failed = true;
    }
    if (m_slot && !m_scanFailed && !m_db.m_patterns->Scan(m_slot, data, n, &m_patternHit)) m_scanFailed = true;
    return m_patternHit != CPatternSet::kNoMatch;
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
    if (m_patternHit != CPatternSet::kNoMatch) return &m_db.m_signatures[m_patternHit];
    // Not every byte went through the patterns: the object is not known clean.
    if (m_scanFailed) {
        *error = true;
        return nullptr;
    }
    if (!m_digests) return nullptr;
    if (m_digests->failed) {
        *error = true;
        return nullptr;
    }
    uint32_t best = CHashSignatures::kNone;
    for (size_t k = 0; k < kDigestKinds; ++k) {
        if (!m_digests->ctx[k]) continue;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        const auto kind = static_cast<EDigestKind>(k);
        if (EVP_DigestFinal_ex(m_digests->ctx[k].get(), digest, &len) != 1 || len != DigestLength(kind)) {
            *error = true;
            return nullptr;
        }
        best = std::min(best, m_db.m_hashes.Find(m_fed, kind, digest));
    }
    return best == CHashSignatures::kNone ? nullptr : &m_db.m_signatures[best];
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

std::vector<SSkippedLine> CheckDataText(std::string_view text, bool* hasSignatureLines) {
    std::vector<SSkippedLine> skipped;
    bool seenSignature = false;
    SDataVersion version;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        SSignature sig;
        const char* why = nullptr;
        const ELine kind = ParseLine(raw, seenSignature, version, sig, &why);
        // The first signature line, good or bad, ends the header (as in Load).
        if (kind == ELine::kSignature || kind == ELine::kBadSignature) seenSignature = true;
        if (kind == ELine::kBad || kind == ELine::kBadSignature) skipped.push_back({lineNo, raw, why});
    }
    if (hasSignatureLines != nullptr) *hasSignatureLines = seenSignature;
    return skipped;
}

}  // namespace oxa_mm
