// The compiled form of a signature data file, kept beside it (NAME + ".cache")
// so that a start maps it instead of reading, parsing and compiling the data
// again: the signature records, their names, the hash table, the index by
// code, the warnings of the parse and the compiled byte patterns, each in the
// form the engine uses, so nothing but the patterns is copied out of the
// mapping. The patterns are stored masked (they hold the very bytes they look
// for, which no scanner must find in the image) and unmasked into memory.
//
// Whether an image is current is decided by the data file alone, without
// reading it: the image records the file's device, inode, size, modification
// and change times and a digest of its first bytes as they were when the file
// was parsed. Any write to the file (in place, or by rename() of a new file)
// changes its change time, which no one but root can set back (by the clock);
// an image is only ever made from a file whose last change is older than the
// start of its parse by more than a timestamp tick, so a write that lands in
// the same tick as the parse cannot go unnoticed. A stale image is replaced.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/oxa_mmgr/hash_signatures.h"

namespace oxa_mm {

struct SDataVersion {
    uint16_t w0 = 0, w1 = 0, w2 = 0, w3 = 1;
    uint32_t build = 1;
    int32_t year = 2026, month = 1, day = 1, number = 1;
};

// One signature as the engine keeps it: its name lies in the name block, a
// hash signature's digest in the hash table.
struct SSignatureRecord {
    uint32_t code;
    uint32_t type;
    uint32_t attributes;
    uint32_t method;
    uint32_t nameOffset;
    uint8_t nameLength;
    uint8_t kind;  // SSignature::EKind
    uint16_t reserved;
};
static_assert(sizeof(SSignatureRecord) == 24, "stored as it is");

struct SCodeIndex {
    uint32_t code;
    uint32_t index;
};

// What identifies a data file's contents without reading them.
struct SDataFileKey {
    uint64_t dev = 0, ino = 0, size = 0;
    int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
    std::array<unsigned char, 32> head{};  // SHA-256 of its first kKeyHeadBytes bytes
    bool operator==(const SDataFileKey&) const = default;
};
inline constexpr size_t kKeyHeadBytes = 4096;
// A data file changed this recently may still be changed within the same
// timestamp tick without its times showing it: no image is made of it yet.
inline constexpr int64_t kSettledNs = 2'000'000'000;

// The key of the opened data file fd; false (errno set) when it cannot be read.
bool DataFileKey(int fd, const struct stat& st, SDataFileKey& key);

// The parts of an image, pointing into the mapping (or, to store, into memory).
struct SImageParts {
    SDataVersion version;
    const SSignatureRecord* records = nullptr;
    size_t recordCount = 0;
    const char* names = nullptr;
    size_t namesBytes = 0;
    const CHashSignatures::SEntry* hashes = nullptr;
    size_t hashCount = 0;
    const SCodeIndex* byCode = nullptr;
    size_t byCodeCount = 0;
    std::string_view warnings;  // one per line
    const void* patterns = nullptr;  // the database image (see CPatternSet::MakeImage)
    size_t patternsBytes = 0;
};

enum class EImageResult {
    kCurrent,  // mapped: an image of this build, made from this very data file
    kMissing,  // none there
    kStale,    // of another data file or another build: to be replaced
    kRefused,  // not trusted or not sound (*note says why): to be replaced
};

// Checks the image in data (size bytes, the whole file): of this build, made
// from the data file with key (any key when key is null), every section inside
// the image and every name and index inside its section. Fills parts (pointing
// into data) when it is kCurrent; never kMissing.
EImageResult CheckImage(const unsigned char* data, size_t size, const SDataFileKey* key, SImageParts& parts,
                        std::string* why);

// A mapped image file; its parts are valid while the object lives.
class CSignatureImage {
public:
    CSignatureImage() = default;
    ~CSignatureImage();
    CSignatureImage(const CSignatureImage&) = delete;
    CSignatureImage& operator=(const CSignatureImage&) = delete;

    // Maps name in dirfd when it is a regular file owned by root (or by this
    // process's user), not writable by group or others, of this build and
    // made from the data file with key, and its parts are consistent. The
    // pattern image is checked by whoever adopts it.
    EImageResult Map(int dirfd, const std::string& name, const SDataFileKey& key, std::string* note);
    const SImageParts& Parts() const { return m_parts; }

private:
    void* m_map = nullptr;
    size_t m_size = 0;
    // The patterns unmasked (the image stores them masked), page-aligned.
    void* m_patterns = nullptr;
    size_t m_patternsRoom = 0;
    SImageParts m_parts;
};

// Writes an image through a temporary file and rename(), so that no reader
// ever sees half of one; false with *note on failure.
bool StoreSignatureImage(int dirfd, const std::string& name, const SDataFileKey& key, const SImageParts& parts,
                         std::string* note);

}  // namespace oxa_mm
