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
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/engine_files.h"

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

// Decodes hexadecimal digits into out (room for s.size() / 2 bytes).
bool ParseHex(std::string_view s, unsigned char* out) {
    if (s.empty() || s.size() % 2 != 0) return false;
    for (size_t i = 0; i < s.size() / 2; ++i) {
        int hi = kHexValue[static_cast<unsigned char>(s[2 * i])];
        int lo = kHexValue[static_cast<unsigned char>(s[2 * i + 1])];
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<unsigned char>(hi * 16 + lo);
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

// The parts of a database parsed here rather than mapped.
struct CSignatureDb::SOwned {
    std::vector<SSignatureRecord> records;
    std::string names;
    std::vector<SCodeIndex> byCode;
    std::string warnings;  // one per line, for the stored image
};

namespace {

// A database with the built-in signature alone.
void BuiltinOnly(SImageParts& parts) {
    static const SSignatureRecord kEicarRecord{kEicarCode, kEicarType, kEicarAttributes, kEicarMethod, 0, 0,
                                               static_cast<uint8_t>(SSignature::EKind::kBuiltinEicar), 0};
    static const SCodeIndex kEicarIndex{kEicarCode, 0};
    parts = SImageParts();
    parts.records = &kEicarRecord;
    parts.recordCount = 1;
    parts.byCode = &kEicarIndex;
    parts.byCodeCount = 1;
}

}  // namespace

CSignatureDb::CSignatureDb() : m_patterns(std::make_unique<CPatternSet>()), m_digestTypes(std::make_unique<SDigestTypes>()) {
    m_eicar.kind = SSignature::EKind::kBuiltinEicar;
    m_eicar.name = kEicarName;
    m_eicar.code = kEicarCode;
    m_eicar.type = kEicarType;
    m_eicar.attributes = kEicarAttributes;
    m_eicar.method = kEicarMethod;
    static const std::string kEicar = EicarString();
    m_eicar.bytes = kEicar;
    BuiltinOnly(m_parts);
}

CSignatureDb::~CSignatureDb() = default;

const SSignature* CSignatureDb::At(size_t index) const {
    if (index == 0) return &m_eicar;
    if (index >= m_parts.recordCount) return nullptr;
    std::lock_guard<std::mutex> lock(m_madeMutex);
    std::unique_ptr<SSignature>& made = m_made[static_cast<uint32_t>(index)];
    if (!made) {
        const SSignatureRecord& r = m_parts.records[index];
        made = std::make_unique<SSignature>();
        made->kind = static_cast<SSignature::EKind>(r.kind);
        made->code = r.code;
        made->type = r.type;
        made->attributes = r.attributes;
        made->method = r.method;
        made->name = std::string_view(m_parts.names + r.nameOffset, r.nameLength);
    }
    return made.get();
}

namespace {

// Where the texts of one piece of the data file go: a block as long as the
// piece's text, which no line's texts can outgrow (a name is part of its line,
// a pattern half its digits). Only what is written is ever touched.
class CTextBlock {
public:
    void Reserve(size_t n) {
        m_block.reset(new char[std::max<size_t>(n, 1)]);
        m_used = 0;
    }
    size_t Keep(std::string_view s) {
        std::memcpy(m_block.get() + m_used, s.data(), s.size());
        m_used += s.size();
        return m_used - s.size();
    }
    unsigned char* Next() { return reinterpret_cast<unsigned char*>(m_block.get() + m_used); }
    std::string_view Take(size_t n) {
        char* at = m_block.get() + m_used;
        m_used += n;
        return {at, n};
    }
    size_t Mark() const { return m_used; }
    void Rewind(size_t mark) { m_used = mark; }
    std::string_view Used() const { return {m_block.get(), m_used}; }

private:
    std::unique_ptr<char[]> m_block;
    size_t m_used = 0;
};

// The lines of one piece of the file, parsed on their own into a slice of the
// record list that has room for one signature a line.
struct SParsedPiece {
    std::string_view text;
    size_t lines = 0;  // lines in text
    SSignatureRecord* slice = nullptr;
    size_t signatures = 0;  // filled at the slice's start
    CTextBlock names;       // name offsets of the slice are within this block
    CTextBlock bytes;       // the byte patterns
    std::vector<std::pair<std::string_view, uint32_t>> patterns;  // pattern, index within the slice
    CHashSignatures hashes;                                       // indexes within the slice
    std::vector<std::pair<size_t, const char*>> bad;  // line number within the piece, why (the first kMaxWarnings)
    size_t badLines = 0;
};

// Parses "DIGEST:SIZE" of a hash signature into the table, under index.
const char* ParseHashPattern(std::string_view rest, EDigestKind kind, CHashSignatures& hashes, uint32_t index) {
    size_t colon = rest.find(':');
    std::string_view hex = rest.substr(0, colon);
    unsigned char digest[32];
    if (hex.size() != 2 * DigestLength(kind) || !ParseHex(hex, digest))
        return kind == EDigestKind::kMd5 ? "bad md5 digest" : "bad sha256 digest";
    if (colon == std::string_view::npos) return "hash signature without a size refused";
    uint64_t size = 0;
    if (!ParseU64(rest.substr(colon + 1), size)) return "bad hash signature size";
    hashes.Add(size, kind, digest, index);
    return nullptr;
}

// Parses the value of a "signature =" line into the piece's next slot: its
// name into the piece's names, a byte pattern into its patterns, a hash
// signature into its hash table; nullptr or why it is bad (nothing kept then).
const char* ParseSignature(std::string_view value, SParsedPiece& piece) {
    std::string_view fields[6];
    for (size_t i = 0; i < 6; ++i) {
        size_t bar = i < 5 ? value.find('|') : value.size();
        if (bar == std::string_view::npos) return "signature needs six fields";
        fields[i] = Trim(value.substr(0, bar));
        value.remove_prefix(i < 5 ? bar + 1 : bar);
    }
    if (fields[0].empty() || fields[0].size() > kMaxSignatureName) return "bad name";
    SSignatureRecord& r = piece.slice[piece.signatures];
    r = SSignatureRecord{};
    if (!ParseU32(fields[1], r.code) || !ParseU32(fields[2], r.type) || !ParseU32(fields[3], r.attributes) ||
        !ParseU32(fields[4], r.method))
        return "bad number";
    const auto index = static_cast<uint32_t>(piece.signatures);
    std::string_view pattern = fields[5];
    if (pattern.starts_with("hex:")) {
        std::string_view hex = pattern.substr(4);
        if (hex.size() > 2 * kMaxPatternBytes || !ParseHex(hex, piece.bytes.Next())) return "bad hex pattern";
        r.kind = static_cast<uint8_t>(SSignature::EKind::kBytes);
        piece.patterns.emplace_back(piece.bytes.Take(hex.size() / 2), index);
    } else if (pattern.starts_with("md5:")) {
        r.kind = static_cast<uint8_t>(SSignature::EKind::kMd5);
        if (const char* why = ParseHashPattern(pattern.substr(4), EDigestKind::kMd5, piece.hashes, index)) return why;
    } else if (pattern.starts_with("sha256:")) {
        r.kind = static_cast<uint8_t>(SSignature::EKind::kSha256);
        if (const char* why = ParseHashPattern(pattern.substr(7), EDigestKind::kSha256, piece.hashes, index))
            return why;
    } else {
        return "pattern must begin with hex:, md5: or sha256:";
    }
    r.nameOffset = static_cast<uint32_t>(piece.names.Keep(fields[0]));
    r.nameLength = static_cast<uint8_t>(fields[0].size());
    return nullptr;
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

// kBadSignature: a "signature" line that is bad (it still ends the header).
enum class ELine { kNothing, kSignature, kBad, kBadSignature };

// One line of the data file (without its newline): a header key into version,
// a signature into the piece's next slot (when piece is given), or why it is
// bad (*why).
ELine ParseLine(std::string_view raw, bool seenSignature, SDataVersion& version, SParsedPiece* piece,
                const char** why) {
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
    if (piece == nullptr) return ELine::kSignature;  // only told apart from the header
    *why = ParseSignature(value, *piece);
    return *why ? ELine::kBadSignature : ELine::kSignature;
}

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
    piece.names.Reserve(piece.text.size());
    piece.bytes.Reserve(piece.text.size() / 2);
    std::string_view text = piece.text;
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const size_t names = piece.names.Mark();
        const size_t bytes = piece.bytes.Mark();
        const size_t patterns = piece.patterns.size();
        const char* why = nullptr;
        switch (ParseLine(raw, true, unused, &piece, &why)) {
            case ELine::kNothing: break;
            case ELine::kSignature: ++piece.signatures; break;
            case ELine::kBad:
            case ELine::kBadSignature:
                // Nothing of the line is kept: its slot and texts are used again.
                piece.names.Rewind(names);
                piece.bytes.Rewind(bytes);
                piece.patterns.resize(patterns);
                ++piece.badLines;
                if (piece.bad.size() < kMaxWarnings) piece.bad.emplace_back(lineNo, why);
                break;
        }
    }
    piece.hashes.Sort();  // on the piece's thread: joining sorted pieces is a merge
}

// Below this much text the pieces are not worth a thread.
constexpr size_t kParallelParseBytes = 1 << 20;
constexpr unsigned kMaxParseThreads = 4;

struct SJoin {
    std::thread& t;
    ~SJoin() {
        if (t.joinable()) t.join();
    }
};

}  // namespace

bool CSignatureDb::Load(std::string_view text, std::string* error) {
    std::vector<std::string> warnings;
    SDataVersion version;
    size_t badLines = 0;
    auto skip = [&](size_t lineNo, const char* why) {
        ++badLines;
        if (warnings.size() < kMaxWarnings) warnings.push_back("line " + std::to_string(lineNo) + ": " + why);
    };

    // The header (the lines before the first signature) in order, then the
    // rest in pieces at line ends, each on a thread of its own.
    size_t lineNo = 0;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view raw = text.substr(0, nl);
        const char* why = nullptr;
        ELine kind = ParseLine(raw, false, version, nullptr, &why);
        if (kind == ELine::kSignature) break;  // the first signature line starts the body
        ++lineNo;
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        if (kind == ELine::kBad) skip(lineNo, why);
    }
    const unsigned threads = text.size() < kParallelParseBytes
                                 ? 1
                                 : std::clamp(std::thread::hardware_concurrency(), 1u, kMaxParseThreads);
    std::vector<SParsedPiece> pieces;
    size_t room = 1;  // the built-in signature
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
    auto owned = std::make_unique<SOwned>();
    std::vector<SSignatureRecord>& records = owned->records;
    records.resize(room);
    records[0] = m_parts.records[0];
    size_t at = 1;
    for (SParsedPiece& piece : pieces) {
        piece.slice = records.data() + at;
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
    size_t count = 1;
    size_t hashCount = 0;
    size_t nameBytes = 0;
    for (SParsedPiece& piece : pieces) {
        for (const auto& [n, why] : piece.bad) skip(lineNo + n, why);
        badLines += piece.badLines - piece.bad.size();
        lineNo += piece.lines;
        SSignatureRecord* to = records.data() + count;
        if (piece.slice != to) std::copy(piece.slice, piece.slice + piece.signatures, to);
        piece.slice = to;
        count += piece.signatures;
        hashCount += piece.hashes.Count();
        nameBytes += piece.names.Used().size();
    }
    records.resize(count);
    if (badLines > kMaxWarnings)
        warnings.push_back(std::to_string(badLines - kMaxWarnings) + " more bad lines skipped");
    auto joined = [&] {
        std::string all;
        for (const std::string& w : warnings) all += (all.empty() ? "" : "\n") + w;
        return all;
    };
    // Data without a signature would leave the engine running on the built-in
    // detection alone while it reports the data's version as its own.
    if (count == 1) {
        if (error) *error = badLines > 0 ? "no good signature line; " + joined() : std::string(kNoSignatureLine);
        return false;
    }

    // The names into one block, the hash signatures into their table and the
    // codes into their index, on a thread of their own, while the byte
    // patterns are compiled.
    CHashSignatures hashes;
    auto index = [&] {
        owned->names.reserve(nameBytes);
        for (SParsedPiece& piece : pieces) {
            const auto base = static_cast<uint32_t>(owned->names.size());
            for (size_t i = 0; i < piece.signatures; ++i) piece.slice[i].nameOffset += base;
            owned->names.append(piece.names.Used());
        }
        hashes.Reserve(hashCount);
        for (const SParsedPiece& piece : pieces)
            hashes.AppendSorted(piece.hashes, static_cast<uint32_t>(piece.slice - records.data()));
        hashes.Seal();
        owned->byCode.reserve(records.size());
        for (size_t i = 0; i < records.size(); ++i)
            owned->byCode.push_back(SCodeIndex{records[i].code, static_cast<uint32_t>(i)});
        std::sort(owned->byCode.begin(), owned->byCode.end(), [](const SCodeIndex& a, const SCodeIndex& b) {
            return a.code != b.code ? a.code < b.code : a.index < b.index;
        });
    };
    std::thread indexThread;
    try {
        indexThread = std::thread(index);
    } catch (const std::system_error&) {
        index();
    }
    SJoin indexJoin{indexThread};
    std::vector<std::string_view> patterns;
    std::vector<uint32_t> ids;
    for (const SParsedPiece& piece : pieces) {
        const auto base = static_cast<uint32_t>(piece.slice - records.data());
        for (const auto& [bytes, i] : piece.patterns) {
            patterns.push_back(bytes);
            ids.push_back(base + i);
        }
    }
    auto compiled = std::make_unique<CPatternSet>();
    std::string compileError;
    const bool built = compiled->Build(patterns, ids, &compileError);
    if (indexThread.joinable()) indexThread.join();
    if (!built) {
        if (error) *error = compileError;
        return false;
    }
    owned->warnings = joined();
    if (error) *error = owned->warnings;
    SImageParts parts;
    parts.version = version;
    parts.records = records.data();
    parts.recordCount = records.size();
    parts.names = owned->names.data();
    parts.namesBytes = owned->names.size();
    parts.hashes = hashes.Entries();
    parts.hashCount = hashes.Count();
    parts.byCode = owned->byCode.data();
    parts.byCodeCount = owned->byCode.size();
    parts.warnings = owned->warnings;
    {
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_made.clear();
    }
    m_image.reset();
    m_owned = std::move(owned);
    m_parts = parts;
    m_patterns = std::move(compiled);
    m_hashes = std::move(hashes);
    m_warnings = std::move(warnings);
    m_cacheResult = ECacheResult::kNotUsed;
    m_cacheNote.clear();
    return true;
}

bool CSignatureDb::Adopt(std::unique_ptr<CSignatureImage> image, std::string* why) {
    const SImageParts& parts = image->Parts();
    if (parts.recordCount == 0 ||
        parts.records[0].kind != static_cast<uint8_t>(SSignature::EKind::kBuiltinEicar)) {
        if (why) *why = "bad record";
        return false;
    }
    if (parts.recordCount == 1) {
        if (why) *why = "no signature";
        return false;
    }
    CHashSignatures hashes;
    if (!hashes.Adopt(parts.hashes, parts.hashCount, static_cast<uint32_t>(parts.recordCount))) {
        if (why) *why = "bad hash table";
        return false;
    }
    auto patterns = std::make_unique<CPatternSet>();
    if (parts.patternsBytes != 0 && !patterns->AdoptImage(parts.patterns, parts.patternsBytes, why)) return false;
    std::vector<std::string> warnings;
    for (std::string_view rest = parts.warnings; !rest.empty();) {
        size_t nl = rest.find('\n');
        warnings.emplace_back(rest.substr(0, nl));
        rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    }
    {
        std::lock_guard<std::mutex> lock(m_madeMutex);
        m_made.clear();
    }
    m_owned.reset();
    m_parts = parts;
    m_image = std::move(image);
    m_patterns = std::move(patterns);
    m_hashes = std::move(hashes);
    m_warnings = std::move(warnings);
    return true;
}

ELoadResult CSignatureDb::LoadFile(const std::string& dir, const std::string& name, std::string* error,
                                   int64_t settledNs) {
    m_cacheNote.clear();
    // Changes to the data file before this moment, and only those, are in what is parsed.
    struct timespec began {};
    (void)clock_gettime(CLOCK_REALTIME, &began);  // cannot fail for this clock
    q8::UniqueFd dirfd;
    q8::UniqueFd fd;
    struct stat st {};
    std::string refusal;
    switch (OpenEngineFile(dir, name, kMaxSignatureFileBytes, dirfd, fd, st, &refusal)) {
        case EFileRead::kOk: break;
        case EFileRead::kMissing: return ELoadResult::kMissing;
        default:
            if (error) *error = refusal;
            return ELoadResult::kUnreadable;
    }
    // Nothing is made of an empty file, and no image of one is taken either.
    if (st.st_size == 0) {
        if (error) *error = "is empty";
        return ELoadResult::kBad;
    }
    SDataFileKey key;
    if (!DataFileKey(fd.get(), st, key)) {
        if (error) *error = EngineFileRefusal(EFileRead::kIoError);
        return ELoadResult::kUnreadable;
    }

    const std::string cacheName = name + kPatternCacheSuffix;
    auto image = std::make_unique<CSignatureImage>();
    std::string note;
    EImageResult found = image->Map(dirfd.get(), cacheName, key, &note);
    if (found == EImageResult::kCurrent) {
        std::string why;
        if (Adopt(std::move(image), &why)) {
            m_cacheResult = ECacheResult::kLoaded;
            if (error) *error = std::string(m_parts.warnings);
            return ELoadResult::kLoaded;
        }
        found = EImageResult::kRefused;
        note = cacheName + " refused: " + why;
    }
    image.reset();

    CEngineFileText text;
    SPackedHeader packed;
    if (!MapEngineFd(fd.get(), static_cast<size_t>(st.st_size), text)) {
        if (error) *error = EngineFileRefusal(EFileRead::kIoError);
        return ELoadResult::kUnreadable;
    }
    if (!text.Unpack(packed, error)) return ELoadResult::kBad;
    // A packed file's header is its version header; plain text needs its own.
    SDataVersion textVersion;
    if (!packed.packed && !ReadTextVersion(text.View(), textVersion)) {
        if (error)
            *error = "has no version header (\"version = A.B.C.D\" and \"date = YEAR.MONTH.DAY.NUMBER\" lines "
                     "before the first signature)";
        return ELoadResult::kBad;
    }
    if (!Load(text.View(), error)) return ELoadResult::kBad;
    // The version and date of a packed file's header replace those of the text.
    if (packed.packed) m_parts.version = PackedVersion(packed);

    // Stored only when what was parsed is surely what the key says: the file
    // unchanged while it was read, and its last change settled before.
    struct stat after {};
    const int64_t changed = static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
    const int64_t start = static_cast<int64_t>(began.tv_sec) * 1'000'000'000 + began.tv_nsec;
    if (fstat(fd.get(), &after) != 0 || after.st_size != st.st_size || after.st_ino != st.st_ino ||
        after.st_ctim.tv_sec != st.st_ctim.tv_sec || after.st_ctim.tv_nsec != st.st_ctim.tv_nsec ||
        after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_mtim.tv_nsec != st.st_mtim.tv_nsec) {
        m_cacheResult = ECacheResult::kNotStored;
        m_cacheNote = cacheName + " not stored: " + name + " changed while it was read";
        return ELoadResult::kLoaded;
    }
    if (start - changed < settledNs) {
        m_cacheResult = ECacheResult::kNotStored;
        m_cacheNote = cacheName + " not stored yet: " + name + " changed moments ago";
        return ELoadResult::kLoaded;
    }
    CPatternSet::SImage patterns;
    SImageParts parts = m_parts;
    std::string why;
    if (!m_patterns->MakeImage(patterns, &why)) {
        m_cacheResult = ECacheResult::kNotStored;
        m_cacheNote = cacheName + " not stored: " + why;
        return ELoadResult::kLoaded;
    }
    parts.patterns = patterns.bytes.get();
    parts.patternsBytes = patterns.length;
    if (!StoreSignatureImage(dirfd.get(), cacheName, key, parts, &m_cacheNote)) {
        m_cacheResult = ECacheResult::kNotStored;
        return ELoadResult::kLoaded;
    }
    m_cacheResult = found == EImageResult::kRefused ? ECacheResult::kRefused : ECacheResult::kStored;
    m_cacheNote = found == EImageResult::kRefused ? note : std::string();
    return ELoadResult::kLoaded;
}

const SSignature* CSignatureDb::FindByCode(uint32_t code) const {
    const SCodeIndex* end = m_parts.byCode + m_parts.byCodeCount;
    const SCodeIndex* it =
        std::lower_bound(m_parts.byCode, end, code, [](const SCodeIndex& c, uint32_t v) { return c.code < v; });
    return it == end || it->code != code ? nullptr : At(it->index);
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
    if (m_slot && !m_scanFailed && !m_db.m_patterns->Scan(m_slot, data, n, &m_patternHit, &m_hitEnd))
        m_scanFailed = true;
    if (m_patternHit != CPatternSet::kNoMatch) {
        m_hitEnd += m_unseen;
        return true;
    }
    return false;
}

bool CMatchStream::FeedHole(uint64_t n) {
    static const unsigned char kZeros[kMaxPatternBytes] = {};
    if (m_digests) {
        // Not a case for this call; every zero is still taken, in pieces.
        bool hit = false;
        while (n > 0) {
            const size_t piece = static_cast<size_t>(std::min<uint64_t>(n, sizeof kZeros));
            hit = Feed(kZeros, piece);
            n -= piece;
        }
        return hit;
    }
    // A pattern is at most kMaxPatternBytes long: one that ends in the hole
    // after that many of its zeros is all zeros and matched in the first
    // ones, and one that begins in the hole and ends behind it sees as many
    // zeros in front of it as it can hold.
    const size_t seen = static_cast<size_t>(std::min<uint64_t>(n, sizeof kZeros));
    const bool hit = Feed(kZeros, seen);
    if (!hit) m_unseen += n - seen;
    m_fed += n - seen;
    return hit;
}

const SSignature* CMatchStream::Finish(bool* error) {
    *error = false;
    // The EICAR test file: its 68 characters first, then at most blanks, 128 bytes in all.
    if (m_fed >= kEicarLength && m_fed <= kEicarMaxFile && (m_size == kUnknownSize || m_size == m_fed)) {
        const std::string_view eicar = m_db.m_eicar.bytes;
        if (std::equal(eicar.begin(), eicar.end(), m_head) &&
            std::all_of(m_head + kEicarLength, m_head + m_fed, IsEicarTail))
            return &m_db.m_eicar;
    }
    if (m_patternHit != CPatternSet::kNoMatch) return m_db.At(m_patternHit);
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
    return best == CHashSignatures::kNone ? nullptr : m_db.At(best);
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

void CTextVersionReader::Line(std::string_view raw) {
    const char* why = nullptr;
    switch (ParseLine(raw, false, m_version, nullptr, &why)) {
        case ELine::kSignature: m_ended = true; return;
        case ELine::kNothing: break;
        default: return;  // a bad line sets nothing (Load skips it)
    }
    const std::string_view line = Trim(raw);
    const size_t eq = line.find('=');
    if (line.empty() || line.front() == '#' || eq == std::string_view::npos) return;
    const std::string_view key = Trim(line.substr(0, eq));
    if (key == "version") m_hasVersion = true;
    if (key == "date") m_hasDate = true;
}

bool CTextVersionReader::Feed(std::string_view bytes) {
    while (!bytes.empty() && !m_ended) {
        const size_t nl = bytes.find('\n');
        const std::string_view piece = bytes.substr(0, nl);
        // A line over kMaxLineBytes is bad whatever follows: its first
        // kMaxLineBytes + 1 bytes say so as well as the whole would.
        const size_t room = kMaxLineBytes + 1 - m_partial.size();
        if (nl == std::string_view::npos) {
            m_partial.append(piece.substr(0, room));
            return true;
        }
        if (m_partial.empty()) {
            Line(piece);
        } else {
            m_partial.append(piece.substr(0, room));
            Line(m_partial);
            m_partial.clear();
        }
        bytes.remove_prefix(nl + 1);
    }
    return !m_ended;
}

bool CTextVersionReader::Finish(SDataVersion& version) {
    // A last line without a line end is a line all the same.
    if (!m_ended && !m_partial.empty()) Line(m_partial);
    m_partial.clear();
    m_ended = true;
    if (!m_hasVersion || !m_hasDate) return false;
    version = m_version;
    return true;
}

bool ReadTextVersion(std::string_view text, SDataVersion& version) {
    CTextVersionReader reader;
    (void)reader.Feed(text);  // the whole text: where the header ends makes no difference
    return reader.Finish(version);
}

SDataVersion PackedVersion(const SPackedHeader& header) {
    SDataVersion v;
    v.w0 = header.version[0];
    v.w1 = header.version[1];
    v.w2 = header.version[2];
    v.w3 = header.version[3];
    v.build = header.build;
    v.year = header.date[0];
    v.month = header.date[1];
    v.day = header.date[2];
    v.number = header.date[3];
    return v;
}

namespace {

// Parses every line of a data text as Load does, without keeping anything,
// and hands each to fn with its kind and the piece its signature went into
// (emptied again after fn); fn returns false to stop.
template <typename Fn>
void ForEachDataLine(std::string_view text, Fn fn) {
    bool seenSignature = false;
    SDataVersion version;
    // Each signature line is parsed into the one slot of a scratch piece.
    SSignatureRecord slot;
    SParsedPiece scratch;
    scratch.slice = &slot;
    scratch.names.Reserve(kMaxLineBytes);
    scratch.bytes.Reserve(kMaxLineBytes);
    size_t lineNo = 0;
    while (!text.empty()) {
        ++lineNo;
        const size_t nl = text.find('\n');
        const std::string_view raw = text.substr(0, nl);
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        const char* why = nullptr;
        const ELine kind = ParseLine(raw, seenSignature, version, &scratch, &why);
        // The first signature line, good or bad, ends the header (as in Load).
        if (kind == ELine::kSignature || kind == ELine::kBadSignature) seenSignature = true;
        const bool more = fn(lineNo, raw, kind, why, scratch);
        scratch.names.Rewind(0);
        scratch.bytes.Rewind(0);
        scratch.patterns.clear();
        if (kind == ELine::kSignature || kind == ELine::kBadSignature) scratch.hashes = CHashSignatures();
        if (!more) return;
    }
}

}  // namespace

std::vector<SSkippedLine> CheckDataText(std::string_view text, bool* hasSignatureLines) {
    std::vector<SSkippedLine> skipped;
    bool seenSignature = false;
    ForEachDataLine(text, [&](size_t lineNo, std::string_view raw, ELine kind, const char* why, const SParsedPiece&) {
        if (kind == ELine::kSignature || kind == ELine::kBadSignature) seenSignature = true;
        if (kind == ELine::kBad || kind == ELine::kBadSignature) skipped.push_back({lineNo, raw, why});
        return true;
    });
    if (hasSignatureLines != nullptr) *hasSignatureLines = seenSignature;
    return skipped;
}

std::string FirstBytePattern(std::string_view text) {
    std::string bytes;
    ForEachDataLine(text, [&](size_t, std::string_view, ELine kind, const char*, const SParsedPiece& piece) {
        if (kind != ELine::kSignature || piece.patterns.empty()) return true;
        bytes.assign(piece.patterns.front().first);
        return false;
    });
    return bytes;
}

}  // namespace oxa_mm
