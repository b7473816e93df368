// Detection data of the stand-in engine: the built-in EICAR test file and the
// signatures of the engine directory's data file, matched in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/oxa_mmgr/byte_source.h"
#include "platform/oxa_mmgr/hash_signatures.h"
#include "platform/oxa_mmgr/pattern_set.h"

namespace oxa_mm {

inline constexpr uint32_t kEicarCode = 0x22000001;
inline constexpr uint32_t kEicarType = 0x22000000;
inline constexpr uint32_t kEicarAttributes = 0x200;
inline constexpr uint32_t kEicarMethod = 1;
inline constexpr const char* kEicarName = "EICAR-Test-File";

// Limits of the data file. There is no limit on the number of signatures or
// on the pattern bytes in all: memory is the bound.
inline constexpr size_t kMaxSignatureName = 99;
inline constexpr size_t kMaxPatternBytes = 1024;
// A line longer than this is skipped (a name, five numbers and the longest pattern fit).
inline constexpr size_t kMaxLineBytes = 4096;
inline constexpr size_t kMaxSignatureFileBytes = 256 * 1024 * 1024;
// Skipped lines named one by one in the warnings; the rest are counted.
inline constexpr size_t kMaxWarnings = 100;

// The 68 characters of the EICAR test file, put together at run time.
std::string EicarString();

struct SSignature {
    enum class EKind { kBuiltinEicar, kBytes, kMd5, kSha256 };
    EKind kind = EKind::kBytes;
    std::string name;
    uint32_t code = 0;
    uint32_t type = 0;
    uint32_t attributes = 0;
    uint32_t method = 0;
    std::string bytes;                       // kBytes: the pattern
    std::array<unsigned char, 32> digest{};  // kMd5 (16 bytes), kSha256: the whole object's digest
    uint64_t size = 0;                       // kMd5, kSha256: the whole object's size
};

struct SDataVersion {
    uint16_t w0 = 0, w1 = 0, w2 = 0, w3 = 1;
    uint32_t build = 1;
    int32_t year = 2026, month = 1, day = 1, number = 1;
};

class CSignatureDb {
public:
    CSignatureDb();
    ~CSignatureDb();
    CSignatureDb(const CSignatureDb&) = delete;
    CSignatureDb& operator=(const CSignatureDb&) = delete;

    // Keeps the compiled byte patterns in this file between starts (set before
    // Load). Without it every Load compiles them.
    void SetPatternCache(const SPatternCache& cache) { m_cache = cache; }

    // Parses the data file text (format in signature_db.cpp). A bad line (over
    // long, malformed, a hash signature without a size) is skipped and named in
    // Warnings(); the others load, and on success *error holds the same warnings
    // one per line (empty when there are none). Load fails, and the database
    // keeps only the built-in signature, when no signature line is good but
    // some line is bad (the file is not signature data at all) or the patterns
    // cannot be compiled; *error then says why.
    bool Load(std::string_view text, std::string* error);

    const std::vector<SSignature>& Signatures() const { return m_signatures; }
    // "line N: why" for each skipped line of the last Load.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    ECacheResult CacheResult() const;
    const std::string& CacheNote() const;

    const SDataVersion& Version() const { return m_version; }
    // The version and date of a packed data file's header replace those of the text.
    void SetVersion(const SDataVersion& v) { m_version = v; }
    const SSignature* FindByCode(uint32_t code) const;

    // The first signature that the object matches (data-file order among the
    // patterns that match first in the stream; EICAR before all), or nullptr.
    // *readError is set when the source could not be read to its end.
    const SSignature* Match(CByteSource& source, std::vector<unsigned char>& buffer, bool* readError) const;

private:
    friend class CMatchStream;
    struct SDigestTypes;

    std::vector<SSignature> m_signatures;  // [0] is the built-in EICAR
    std::vector<std::string> m_warnings;
    SDataVersion m_version;
    SPatternCache m_cache;
    std::unique_ptr<CPatternSet> m_patterns;
    CHashSignatures m_hashes;
    std::unordered_map<uint32_t, uint32_t> m_byCode;  // the first signature with each code
    std::unique_ptr<SDigestTypes> m_digestTypes;
};

// Matches one object whose bytes arrive in order, block by block (a file read
// in pieces, or an archive member coming out of a decompressor). Patterns that
// cross block boundaries are found. The object's size is given up front when
// known (hash signatures are only computed when a signature has that size);
// kUnknownSize hashes whenever the set holds a hash signature and checks the
// size at the end. Streams of one database may run on any number of threads.
class CMatchStream {
public:
    static constexpr uint64_t kUnknownSize = ~0ull;

    CMatchStream(const CSignatureDb& db, uint64_t size);
    ~CMatchStream();
    CMatchStream(const CMatchStream&) = delete;
    CMatchStream& operator=(const CMatchStream&) = delete;

    // Takes the next n bytes. Returns true once a byte pattern has matched:
    // the caller may stop feeding then.
    bool Feed(const unsigned char* data, size_t n);
    // Ends the object: the first signature it matched (EICAR before all), or
    // nullptr. *error is set when the object could not be matched whole (a
    // digest or the pattern scan failed) and nothing was found.
    const SSignature* Finish(bool* error);
    uint64_t BytesFed() const { return m_fed; }

private:
    struct SDigests;
    const CSignatureDb& m_db;
    uint64_t m_size;
    uint64_t m_fed = 0;
    CPatternSet::SSlot* m_slot = nullptr;
    uint32_t m_patternHit = CPatternSet::kNoMatch;
    bool m_scanFailed = false;
    unsigned char m_head[128];
    size_t m_headLen = 0;
    std::unique_ptr<SDigests> m_digests;
};

// A line of a data file text that Load skips.
struct SSkippedLine {
    size_t lineNo = 0;      // counted from 1
    std::string_view text;  // the line without its line end
    const char* why = "";
};

// Every line of a data file text that Load would skip, in file order, each
// with why: the rules of Load, nothing compiled (for tools that check a file
// before it is installed). *hasSignatureLines tells whether the text holds a
// "signature" line at all, good or bad.
std::vector<SSkippedLine> CheckDataText(std::string_view text, bool* hasSignatureLines);

}  // namespace oxa_mm
