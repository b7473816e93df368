// Detection data of the stand-in engine: the built-in EICAR test file and the
// signatures of the engine directory's data file, matched in one pass.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/oxa_mmgr/byte_source.h"

namespace oxa_mm {

inline constexpr uint32_t kEicarCode = 0x22000001;
inline constexpr uint32_t kEicarType = 0x22000000;
inline constexpr uint32_t kEicarAttributes = 0x200;
inline constexpr uint32_t kEicarMethod = 1;
inline constexpr const char* kEicarName = "EICAR-Test-File";

// Limits of the data file.
inline constexpr size_t kMaxSignatures = 4096;
inline constexpr size_t kMaxSignatureName = 99;
inline constexpr size_t kMaxPatternBytes = 1024;
// All byte patterns together; the automaton takes 1 KiB per pattern byte.
inline constexpr size_t kMaxTotalPatternBytes = 64 * 1024;
inline constexpr size_t kMaxSignatureFileBytes = 16 * 1024 * 1024;

// The 68 characters of the EICAR test file, put together at run time.
std::string EicarString();

struct SSignature {
    enum class EKind { kBuiltinEicar, kBytes, kMd5 };
    EKind kind = EKind::kBytes;
    std::string name;
    uint32_t code = 0;
    uint32_t type = 0;
    uint32_t attributes = 0;
    uint32_t method = 0;
    std::string bytes;             // kBytes: the pattern
    std::array<unsigned char, 16> md5{};  // kMd5: the digest of the whole object
    bool sizeKnown = false;        // kMd5: the object's size, when given
    uint64_t size = 0;
};

struct SDataVersion {
    uint16_t w0 = 0, w1 = 0, w2 = 0, w3 = 1;
    uint32_t build = 1;
    int32_t year = 2026, month = 1, day = 1, number = 1;
};

class CSignatureDb {
public:
    CSignatureDb();

    // Parses the data file text (format in signature_db.cpp). On failure the
    // database keeps only the built-in signature and *error says which line.
    // A bad signature line (or a line that is no "key = value") is left out and
    // named in *skipped ("line N: why"); the other signatures load.
    bool Load(std::string_view text, std::string* error, std::vector<std::string>* skipped = nullptr);

    const std::vector<SSignature>& Signatures() const { return m_signatures; }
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
    void BuildAutomaton();
    void PackAutomaton();

    std::vector<SSignature> m_signatures;  // [0] is the built-in EICAR
    SDataVersion m_version;
    // Byte patterns as a deterministic automaton: 256 transitions per state and,
    // per state, the lowest signature index that ends there (or kNone).
    std::vector<uint32_t> m_next;
    std::vector<uint32_t> m_match;
    std::vector<uint32_t> m_packed;
    std::array<bool, 256> m_start{};  // bytes that leave the root state
    int m_singleStart = -1;           // the only such byte, when there is one
    std::vector<size_t> m_md5Signatures;
};

// Matches one object whose bytes arrive in order, block by block (a file read
// in pieces, or an archive member coming out of a decompressor). Patterns that
// cross block boundaries are found. The object's size is given up front when
// known (hash signatures are only computed when a signature has that size);
// kUnknownSize hashes whenever the set holds a hash signature and checks the
// size at the end.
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
    // nullptr. *error is set when the digest could not be computed.
    const SSignature* Finish(bool* error);
    uint64_t BytesFed() const { return m_fed; }

private:
    struct SDigest;
    const CSignatureDb& m_db;
    uint64_t m_size;
    uint64_t m_fed = 0;
    uint32_t m_state = 0;
    const SSignature* m_patternHit = nullptr;
    unsigned char m_head[128];
    size_t m_headLen = 0;
    std::unique_ptr<SDigest> m_digest;
    bool m_digestFailed = false;
};

}  // namespace oxa_mm
