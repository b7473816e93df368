// Detection data of the stand-in engine: the built-in EICAR test file and the
// signatures of the engine directory's data file, matched in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/oxa_mmgr/byte_source.h"
#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/hash_signatures.h"
#include "platform/oxa_mmgr/pattern_set.h"
#include "platform/oxa_mmgr/signature_cache.h"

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
// Why data whose text holds no signature line at all is refused.
inline constexpr const char* kNoSignatureLine = "holds no signature line";

// The 68 characters of the EICAR test file, put together at run time.
std::string EicarString();

// One signature as the clients see it, made when it is first asked for (a data
// file of a million lines costs no object per line); it lives as long as its
// database. The digest and size of a hash signature live in the hash table only.
struct SSignature {
    enum class EKind : uint8_t { kBuiltinEicar, kBytes, kMd5, kSha256 };
    EKind kind = EKind::kBytes;
    uint32_t code = 0;
    uint32_t type = 0;
    uint32_t attributes = 0;
    uint32_t method = 0;
    std::string_view name;
    std::string_view bytes;  // the built-in EICAR signature: the test string
};

enum class ECacheResult {
    kNotUsed,    // no cache asked for (data given as text)
    kLoaded,     // the stored image of the data file was taken
    kStored,     // parsed, compiled and stored (there was none, or it was stale)
    kRefused,    // one was there but failed a check: parsed, compiled and stored again
    kNotStored,  // parsed and compiled; not stored (folder not writable, disk full, data file just changed)
};

enum class ELoadResult {
    kLoaded,      // the data file's signatures (and the built-in one)
    kMissing,     // no data file (the caller decides: the built-in signature alone, or no start)
    kUnreadable,  // the data file is there but refused or unreadable
    kBad,         // the data file cannot be used: empty, without its version header, damaged (*error says why)
};

class CSignatureDb {
public:
    CSignatureDb();
    ~CSignatureDb();
    CSignatureDb(const CSignatureDb&) = delete;
    CSignatureDb& operator=(const CSignatureDb&) = delete;

    // Loads the data file name of folder dir, plain text or packed (refused
    // like every engine file when it is a link, not a regular file, or
    // writable by group or others). A file that is there must be signature
    // data with its version: an empty file, plain text without its version
    // header (ReadTextVersion), a packed file whose body is not the whole
    // text it was packed with, and text without a good signature line are
    // kBad, so that the engine never reports a version its data does not
    // have. The compiled form of the file is kept
    // beside it (name + kPatternCacheSuffix, see signature_cache.h) and taken
    // at the next start instead of the file, as long as the file is unchanged;
    // it is made only of a file whose last change is settledNs old or older
    // when the load begins.
    ELoadResult LoadFile(const std::string& dir, const std::string& name, std::string* error,
                         int64_t settledNs = kSettledNs);

    // Parses the data file text (format in signature_db.cpp); the text need not
    // outlive the call. A bad line (over long, malformed, a hash signature
    // without a size) is skipped and named in Warnings(); the others load, and
    // on success *error holds the same warnings one per line (empty when there
    // are none). Load fails, and the database keeps only the built-in
    // signature, when no signature line is good (the text is empty, holds
    // only its version header and comments, or is not signature data at all)
    // or the patterns cannot be compiled; *error then says why.
    bool Load(std::string_view text, std::string* error);

    // Signatures by index: 0 is the built-in EICAR, the others in data-file order.
    size_t Count() const { return m_parts.recordCount; }
    const SSignature* At(size_t index) const;
    // "line N: why" for each skipped line of the last Load.
    const std::vector<std::string>& Warnings() const { return m_warnings; }
    ECacheResult CacheResult() const { return m_cacheResult; }
    // Why the stored form was refused or not stored (empty otherwise).
    const std::string& CacheNote() const { return m_cacheNote; }

    const SDataVersion& Version() const { return m_parts.version; }
    const SSignature* FindByCode(uint32_t code) const;

    // The first signature that the object matches (data-file order among the
    // patterns that match first in the stream; EICAR before all), or nullptr.
    // *readError is set when the source could not be read to its end.
    const SSignature* Match(CByteSource& source, std::vector<unsigned char>& buffer, bool* readError) const;

private:
    friend class CMatchStream;
    struct SDigestTypes;
    struct SOwned;

    // Takes the parts of a mapped image; false (nothing changed) when its
    // hash table or patterns are not sound.
    bool Adopt(std::unique_ptr<CSignatureImage> image, std::string* why);

    SSignature m_eicar;
    // Where the signatures are: in m_owned (parsed here) or in m_image (mapped).
    SImageParts m_parts;
    std::unique_ptr<SOwned> m_owned;
    std::unique_ptr<CSignatureImage> m_image;
    std::unique_ptr<CPatternSet> m_patterns;
    CHashSignatures m_hashes;
    std::vector<std::string> m_warnings;
    ECacheResult m_cacheResult = ECacheResult::kNotUsed;
    std::string m_cacheNote;
    std::unique_ptr<SDigestTypes> m_digestTypes;
    // The signatures asked for so far, by index; they never move.
    mutable std::mutex m_madeMutex;
    mutable std::unordered_map<uint32_t, std::unique_ptr<SSignature>> m_made;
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
    // Takes a hole of n zeros that is not read. Patterns see at most
    // kMaxPatternBytes of its zeros, so that a match across its edges or
    // within it is found as in the whole run, and every bit of its length
    // costs nothing; positions after it count its whole length. Only when
    // WholeBytes() may a hole not be taken this way: a digest needs every
    // zero, so the caller hands them in as bytes.
    bool FeedHole(uint64_t n);
    // Whether the object's digest is computed, over every byte of it.
    bool WholeBytes() const { return m_digests != nullptr; }
    // Ends the object: the first signature it matched (EICAR before all), or
    // nullptr. *error is set when the object could not be matched whole (a
    // digest or the pattern scan failed) and nothing was found.
    const SSignature* Finish(bool* error);
    uint64_t BytesFed() const { return m_fed; }
    // Whether a byte pattern matched, and where the first match ended (from
    // the object's start).
    bool Hit() const { return m_patternHit != CPatternSet::kNoMatch; }
    uint64_t HitEnd() const { return m_hitEnd; }

private:
    struct SDigests;
    const CSignatureDb& m_db;
    uint64_t m_size;
    uint64_t m_fed = 0;
    CPatternSet::SSlot* m_slot = nullptr;
    uint32_t m_patternHit = CPatternSet::kNoMatch;
    uint64_t m_hitEnd = 0;
    // Zeros of holes that the patterns did not see: what positions after
    // them are moved by.
    uint64_t m_unseen = 0;
    bool m_scanFailed = false;
    unsigned char m_head[128];
    size_t m_headLen = 0;
    std::unique_ptr<SDigests> m_digests;
};

// The version header of a data file's plain text, read as Load reads it: the
// "version" and "date" lines before the first "signature" line, and "build"
// (1 when there is none). The text may come piece by piece (an update check
// reads files of any size); only the header is looked at.
class CTextVersionReader {
public:
    // Takes the next bytes of the text; false once the header has ended, when
    // the rest is not needed.
    bool Feed(std::string_view bytes);
    // After the last piece: true with the version when the header holds both a
    // good "version" and a good "date" line. Without them the engine does not
    // load the data.
    bool Finish(SDataVersion& version);

private:
    void Line(std::string_view raw);
    std::string m_partial;  // the start of a line not yet ended, at most kMaxLineBytes + 1 bytes
    bool m_ended = false;
    bool m_hasVersion = false;
    bool m_hasDate = false;
    SDataVersion m_version;
};

// CTextVersionReader over a whole text.
bool ReadTextVersion(std::string_view text, SDataVersion& version);

// The version and date of a packed file's header as the engine reports them
// (the header carries no fourth version number: w0 is 0).
SDataVersion PackedVersion(const SPackedHeader& header);

// Every line of a data file text that Load would skip, in file order, each
// with why: the rules of Load, nothing compiled (for tools that check a file
// before it is installed). *hasSignatureLines tells whether the text holds a
// "signature" line at all, good or bad.
std::vector<SSkippedLine> CheckDataText(std::string_view text, bool* hasSignatureLines);

// The bytes of the first signature of a data text that Load takes with a
// byte pattern ("hex:"), or nothing when it holds none: a sample that holds
// them is one the engine detects (tools that try an engine before it is
// installed).
std::string FirstBytePattern(std::string_view text);

}  // namespace oxa_mm
