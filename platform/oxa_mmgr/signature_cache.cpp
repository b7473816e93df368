// Image file layout (host byte order; the image never leaves the machine):
//
//   header, one page:
//     magic "OXASIGI1" | format u32 | reserved u32
//     | key: dev u64, ino u64, size u64, mtime s i64, ns i64, ctime s i64, ns i64, head[32]
//     | version: w0 w1 w2 w3 u16, build u32, year month day number i32 | reserved u32
//     | sections: records, names, hashes, by code, warnings, patterns: offset u64, length u64 each
//     | Vectorscan version text[64] | zeros to the end of the page
//   sections, each at a multiple of 64 bytes, the patterns at a page boundary
#include "platform/oxa_mmgr/signature_cache.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/trusted_file.h"
#include "common/unique_fd.h"

namespace oxa_mm {
namespace {

constexpr char kMagic[8] = {'O', 'X', 'A', 'S', 'I', 'G', 'I', '1'};
// Bumped whenever the layout, the records or how a data file is parsed or its
// patterns compiled changes: an image of another format is stale.
// 2: plain data without its version header is refused; 3: data without a
// signature line, or a packed body that is not the text packed, is refused;
// 4: the patterns are stored masked.
constexpr uint32_t kFormat = 4;
constexpr size_t kHeaderBytes = 4096;
constexpr size_t kVersionText = 64;
constexpr size_t kSections = 6;
enum { kRecords, kNames, kHashes, kByCode, kWarnings, kPatterns };
constexpr size_t kSectionAlign = 64;
constexpr size_t kPatternAlign = 4096;
// Far above the image of millions of signatures.
constexpr uint64_t kMaxImageBytes = 16ull << 30;

struct SSection {
    uint64_t offset = 0, length = 0;
};

struct SHeader {
    uint32_t format = 0;
    SDataFileKey key;
    SDataVersion version;
    SSection sections[kSections];
    char hsVersion[kVersionText] = {};
};

// Fixed offsets of the header's fields.
constexpr size_t kOffFormat = 8, kOffKey = 16, kOffHead = kOffKey + 56, kOffVersion = kOffHead + 32,
                 kOffSections = kOffVersion + 32, kOffHsVersion = kOffSections + kSections * 16;
static_assert(kOffHsVersion + kVersionText <= kHeaderBytes, "the header fits its page");

template <typename T>
void Put(unsigned char* at, const T& v) {
    std::memcpy(at, &v, sizeof v);
}
template <typename T>
void Get(const unsigned char* at, T& v) {
    std::memcpy(&v, at, sizeof v);
}

void PutHeader(const SHeader& h, unsigned char* out) {
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, kMagic, sizeof kMagic);
    Put(out + kOffFormat, h.format);
    const int64_t times[4] = {h.key.mtimeSec, h.key.mtimeNsec, h.key.ctimeSec, h.key.ctimeNsec};
    Put(out + kOffKey, h.key.dev);
    Put(out + kOffKey + 8, h.key.ino);
    Put(out + kOffKey + 16, h.key.size);
    std::memcpy(out + kOffKey + 24, times, sizeof times);
    std::memcpy(out + kOffHead, h.key.head.data(), h.key.head.size());
    const uint16_t words[4] = {h.version.w0, h.version.w1, h.version.w2, h.version.w3};
    const int32_t date[4] = {h.version.year, h.version.month, h.version.day, h.version.number};
    std::memcpy(out + kOffVersion, words, sizeof words);
    Put(out + kOffVersion + 8, h.version.build);
    std::memcpy(out + kOffVersion + 12, date, sizeof date);
    for (size_t i = 0; i < kSections; ++i) {
        Put(out + kOffSections + 16 * i, h.sections[i].offset);
        Put(out + kOffSections + 16 * i + 8, h.sections[i].length);
    }
    std::memcpy(out + kOffHsVersion, h.hsVersion, kVersionText);
}

bool GetHeader(const unsigned char* in, SHeader& h) {
    if (std::memcmp(in, kMagic, sizeof kMagic) != 0) return false;
    Get(in + kOffFormat, h.format);
    int64_t times[4];
    Get(in + kOffKey, h.key.dev);
    Get(in + kOffKey + 8, h.key.ino);
    Get(in + kOffKey + 16, h.key.size);
    std::memcpy(times, in + kOffKey + 24, sizeof times);
    h.key.mtimeSec = times[0];
    h.key.mtimeNsec = times[1];
    h.key.ctimeSec = times[2];
    h.key.ctimeNsec = times[3];
    std::memcpy(h.key.head.data(), in + kOffHead, h.key.head.size());
    uint16_t words[4];
    int32_t date[4];
    std::memcpy(words, in + kOffVersion, sizeof words);
    Get(in + kOffVersion + 8, h.version.build);
    std::memcpy(date, in + kOffVersion + 12, sizeof date);
    h.version.w0 = words[0];
    h.version.w1 = words[1];
    h.version.w2 = words[2];
    h.version.w3 = words[3];
    h.version.year = date[0];
    h.version.month = date[1];
    h.version.day = date[2];
    h.version.number = date[3];
    for (size_t i = 0; i < kSections; ++i) {
        Get(in + kOffSections + 16 * i, h.sections[i].offset);
        Get(in + kOffSections + 16 * i + 8, h.sections[i].length);
    }
    std::memcpy(h.hsVersion, in + kOffHsVersion, kVersionText);
    return true;
}

void HsVersionText(char (&out)[kVersionText]) {
    std::memset(out, 0, kVersionText);
    const char* v = hs_version();
    std::strncpy(out, v ? v : "", kVersionText - 1);
}

bool WriteAll(int fd, const void* data, size_t n) {
    auto* p = static_cast<const unsigned char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

size_t Up(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The compiled patterns hold the byte strings they look for: stored as they
// are, the image would itself be found to hold every one of them by any
// scanner that reads it (this engine included). They are stored masked (no
// secret, only other bytes), and unmasked into memory of their own to be used.
constexpr unsigned char kPatternMask[8] = {0x5A, 0xC3, 0x96, 0x3C, 0xA5, 0x69, 0x0F, 0xF0};

// Masks (or unmasks) n bytes that lie at offset at of the patterns, at a
// multiple of 8: eight bytes at a time, the rest one by one.
void MaskPatterns(const unsigned char* from, unsigned char* to, size_t n, size_t at) {
    uint64_t mask = 0;
    std::memcpy(&mask, kPatternMask, sizeof mask);
    size_t i = 0;
    if (at % sizeof mask == 0) {
        for (; i + sizeof mask <= n; i += sizeof mask) {
            uint64_t word = 0;
            std::memcpy(&word, from + i, sizeof word);
            word ^= mask;
            std::memcpy(to + i, &word, sizeof word);
        }
    }
    for (; i < n; ++i) to[i] = from[i] ^ kPatternMask[(at + i) % sizeof kPatternMask];
}

}  // namespace

bool DataFileKey(int fd, const struct stat& st, SDataFileKey& key) {
    key = SDataFileKey();
    key.dev = static_cast<uint64_t>(st.st_dev);
    key.ino = static_cast<uint64_t>(st.st_ino);
    key.size = static_cast<uint64_t>(st.st_size);
    key.mtimeSec = st.st_mtim.tv_sec;
    key.mtimeNsec = st.st_mtim.tv_nsec;
    key.ctimeSec = st.st_ctim.tv_sec;
    key.ctimeNsec = st.st_ctim.tv_nsec;
    unsigned char head[kKeyHeadBytes];
    size_t got = 0;
    const size_t want = std::min<uint64_t>(key.size, sizeof head);
    while (got < want) {
        ssize_t r = pread(fd, head + got, want - got, static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    unsigned len = 0;
    if (EVP_Digest(head, got, key.head.data(), &len, EVP_sha256(), nullptr) != 1 || len != key.head.size()) {
        errno = EIO;
        return false;
    }
    return true;
}

CSignatureImage::~CSignatureImage() {
    if (m_map != nullptr) (void)munmap(m_map, m_size);  // a mapping of ours: cannot fail
    if (m_patterns != nullptr) (void)munmap(m_patterns, m_patternsRoom);  // a mapping of ours: cannot fail
}

EImageResult CheckImage(const unsigned char* data, size_t size, const SDataFileKey* key, SImageParts& parts,
                        std::string* why) {
    auto refuse = [&](const char* what) {
        if (why) *why = what;
        return EImageResult::kRefused;
    };
    if (size < kHeaderBytes || size > kMaxImageBytes) return refuse("bad size");
    SHeader h;
    if (!GetHeader(data, h)) return refuse("not a signature image");
    char hsVersion[kVersionText];
    HsVersionText(hsVersion);
    if (h.format != kFormat || std::memcmp(h.hsVersion, hsVersion, kVersionText) != 0 || (key && !(h.key == *key)))
        return EImageResult::kStale;
    for (size_t i = 0; i < kSections; ++i) {
        const SSection& s = h.sections[i];
        if (s.offset < kHeaderBytes || s.offset > size || s.length > size - s.offset) return refuse("truncated");
        if (s.offset % (i == kPatterns ? kPatternAlign : kSectionAlign) != 0) return refuse("bad section");
    }
    const SSection& rec = h.sections[kRecords];
    const SSection& hashes = h.sections[kHashes];
    const SSection& byCode = h.sections[kByCode];
    if (rec.length == 0 || rec.length % sizeof(SSignatureRecord) != 0 ||
        hashes.length % sizeof(CHashSignatures::SEntry) != 0 || byCode.length % sizeof(SCodeIndex) != 0 ||
        byCode.length / sizeof(SCodeIndex) != rec.length / sizeof(SSignatureRecord))
        return refuse("bad section");
    SImageParts p;
    p.version = h.version;
    p.records = reinterpret_cast<const SSignatureRecord*>(data + rec.offset);
    p.recordCount = rec.length / sizeof(SSignatureRecord);
    p.names = reinterpret_cast<const char*>(data + h.sections[kNames].offset);
    p.namesBytes = h.sections[kNames].length;
    p.hashes = reinterpret_cast<const CHashSignatures::SEntry*>(data + hashes.offset);
    p.hashCount = hashes.length / sizeof(CHashSignatures::SEntry);
    p.byCode = reinterpret_cast<const SCodeIndex*>(data + byCode.offset);
    p.byCodeCount = byCode.length / sizeof(SCodeIndex);
    p.warnings = std::string_view(reinterpret_cast<const char*>(data + h.sections[kWarnings].offset),
                                  h.sections[kWarnings].length);
    p.patterns = data + h.sections[kPatterns].offset;
    p.patternsBytes = h.sections[kPatterns].length;
    // Every name inside the name block, every index inside the list: nothing
    // the engine follows can lead out of the image.
    for (size_t i = 0; i < p.recordCount; ++i) {
        const SSignatureRecord& r = p.records[i];
        if (r.nameOffset > p.namesBytes || r.nameLength > p.namesBytes - r.nameOffset || r.kind > 3)
            return refuse("bad record");
    }
    for (size_t i = 0; i < p.byCodeCount; ++i) {
        const SCodeIndex& c = p.byCode[i];
        if (c.index >= p.recordCount || p.records[c.index].code != c.code ||
            (i > 0 && (p.byCode[i - 1].code > c.code ||
                       (p.byCode[i - 1].code == c.code && p.byCode[i - 1].index >= c.index))))
            return refuse("bad code index");
    }
    parts = p;
    return EImageResult::kCurrent;
}

EImageResult CSignatureImage::Map(int dirfd, const std::string& name, const SDataFileKey& key, std::string* note) {
    auto refuse = [&](const std::string& why) {
        if (note) *note = name + " refused: " + why;
        return EImageResult::kRefused;
    };
    q8::UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return EImageResult::kMissing;
        return refuse(std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    // The same rule as for the data file: an image someone else could have
    // written is never mapped, only replaced by one written afresh.
    if (std::string untrusted = q8::UntrustedReason(st); !untrusted.empty()) return refuse(untrusted);
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kHeaderBytes || size > kMaxImageBytes) return refuse("bad size");
    // The header alone first: a stale image is not mapped whole.
    unsigned char page[kHeaderBytes];
    if (pread(fd.get(), page, sizeof page, 0) != static_cast<ssize_t>(sizeof page)) return refuse("cannot be read");
    SHeader h;
    if (!GetHeader(page, h)) return refuse("not a signature image");
    char hsVersion[kVersionText];
    HsVersionText(hsVersion);
    if (h.format != kFormat || std::memcmp(h.hsVersion, hsVersion, kVersionText) != 0 || !(h.key == key))
        return EImageResult::kStale;
    // Mapped whole at once: the patterns are read all over from the first file on.
    // The image is only ever replaced by rename(), never written in place, so
    // the mapping cannot change under the engine.
    void* map = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd.get(), 0);
    if (map == MAP_FAILED) return refuse(std::string("cannot be mapped: ") + std::strerror(errno));
    m_map = map;
    m_size = static_cast<size_t>(size);
    std::string why;
    EImageResult r = CheckImage(static_cast<const unsigned char*>(map), m_size, &key, m_parts, &why);
    if (r == EImageResult::kRefused) return refuse(why);
    if (m_parts.patternsBytes != 0) {
        // Unmasked where Vectorscan wants them: at a page boundary, in pages
        // of their own made in one call (zeroed, so the end of the last is).
        const size_t room = Up(m_parts.patternsBytes, kPatternAlign);
        void* pages = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
        if (pages == MAP_FAILED) return refuse(std::string("no memory for the patterns: ") + std::strerror(errno));
        m_patterns = pages;
        m_patternsRoom = room;
        MaskPatterns(static_cast<const unsigned char*>(m_parts.patterns), static_cast<unsigned char*>(m_patterns),
                     m_parts.patternsBytes, 0);
        m_parts.patterns = m_patterns;
    }
    return r;
}

bool StoreSignatureImage(int dirfd, const std::string& name, const SDataFileKey& key, const SImageParts& parts,
                         std::string* note) {
    auto fail = [&](const char* what) {
        if (note) *note = name + " not stored: " + what + ": " + std::strerror(errno);
        return false;
    };
    SHeader h;
    h.format = kFormat;
    h.key = key;
    h.version = parts.version;
    HsVersionText(h.hsVersion);
    const void* data[kSections] = {parts.records, parts.names, parts.hashes, parts.byCode, parts.warnings.data(),
                                   parts.patterns};
    const size_t lengths[kSections] = {parts.recordCount * sizeof(SSignatureRecord),
                                       parts.namesBytes,
                                       parts.hashCount * sizeof(CHashSignatures::SEntry),
                                       parts.byCodeCount * sizeof(SCodeIndex),
                                       parts.warnings.size(),
                                       parts.patternsBytes};
    size_t at = kHeaderBytes;
    for (size_t i = 0; i < kSections; ++i) {
        at = Up(at, i == kPatterns ? kPatternAlign : kSectionAlign);
        h.sections[i] = SSection{at, lengths[i]};
        at += lengths[i];
    }
    std::vector<unsigned char> header(kHeaderBytes);
    PutHeader(h, header.data());

    const std::string temp = "." + name + "." + std::to_string(getpid()) + ".tmp";
    // A leftover of a process that died with this pid is ours to replace.
    (void)unlinkat(dirfd, temp.c_str(), 0);
    q8::UniqueFd fd(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail("creating");
    bool ok = WriteAll(fd.get(), header.data(), header.size());
    size_t written = kHeaderBytes;
    static const unsigned char kZeros[kPatternAlign] = {};
    for (size_t i = 0; ok && i < kSections; ++i) {
        ok = WriteAll(fd.get(), kZeros, h.sections[i].offset - written);
        if (i != kPatterns) {
            ok = ok && (lengths[i] == 0 || WriteAll(fd.get(), data[i], lengths[i]));
        } else {
            unsigned char masked[kPatternAlign];
            const auto* from = static_cast<const unsigned char*>(data[i]);
            for (size_t at = 0; ok && at < lengths[i]; at += sizeof masked) {
                const size_t n = std::min(sizeof masked, lengths[i] - at);
                MaskPatterns(from + at, masked, n, at);
                ok = WriteAll(fd.get(), masked, n);
            }
        }
        written = h.sections[i].offset + lengths[i];
    }
    ok = ok && fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
    if (ok) ok = close(fd.release()) == 0;
    if (!ok || renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
        int e = errno;
        (void)unlinkat(dirfd, temp.c_str(), 0);  // best effort: the start goes on without an image
        errno = e;
        return fail("writing");
    }
    return true;
}

}  // namespace oxa_mm
