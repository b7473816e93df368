// Cache file layout (host byte order; the cache never leaves the machine):
//
//   magic "OXAPSET1" | format u32 | reserved u32 | key[32] | payload SHA-256[32]
//   | payload length u64 | Vectorscan version text[64] | payload
//
// The payload is the serialised database. A cache is taken only when it is a
// regular file owned by root (or by this process's user), not writable by group
// or others, its key, format and Vectorscan version are this build's, its
// payload digest holds and Vectorscan accepts it. It is replaced through a
// temporary file and rename(), so a reader never sees half of one.
#include "platform/oxa_mmgr/pattern_set.h"

#include <fcntl.h>
#include <hs/hs.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/unique_fd.h"

namespace oxa_mm {
namespace {

constexpr char kCacheMagic[8] = {'O', 'X', 'A', 'P', 'S', 'E', 'T', '1'};
// Bumped whenever what the ids mean or how patterns are compiled changes.
constexpr uint32_t kCacheFormat = 2;
constexpr size_t kVersionText = 64;
constexpr size_t kHeaderBytes = 8 + 4 + 4 + 32 + 32 + 8 + kVersionText;
// A database of millions of patterns stays far below this.
constexpr uint64_t kMaxCacheBytes = 4ull << 30;

struct SHeader {
    uint32_t format = 0;
    std::array<unsigned char, 32> key{};
    std::array<unsigned char, 32> payloadDigest{};
    uint64_t payloadLength = 0;
    char version[kVersionText] = {};
};

void PutHeader(const SHeader& h, unsigned char* out) {
    unsigned char* p = out;
    std::memcpy(p, kCacheMagic, 8), p += 8;
    std::memcpy(p, &h.format, 4), p += 4;
    std::memset(p, 0, 4), p += 4;
    std::memcpy(p, h.key.data(), 32), p += 32;
    std::memcpy(p, h.payloadDigest.data(), 32), p += 32;
    std::memcpy(p, &h.payloadLength, 8), p += 8;
    std::memcpy(p, h.version, kVersionText);
}

bool GetHeader(const unsigned char* in, SHeader& h) {
    const unsigned char* p = in;
    if (std::memcmp(p, kCacheMagic, 8) != 0) return false;
    p += 8;
    std::memcpy(&h.format, p, 4), p += 4 + 4;
    std::memcpy(h.key.data(), p, 32), p += 32;
    std::memcpy(h.payloadDigest.data(), p, 32), p += 32;
    std::memcpy(&h.payloadLength, p, 8), p += 8;
    std::memcpy(h.version, p, kVersionText);
    return true;
}

void VersionText(char (&out)[kVersionText]) {
    std::memset(out, 0, kVersionText);
    const char* v = hs_version();
    std::strncpy(out, v ? v : "", kVersionText - 1);
}

bool Sha256(const void* data, size_t n, std::array<unsigned char, 32>& out) {
    unsigned len = 0;
    return EVP_Digest(data, n, out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32;
}

struct HsFree {
    void operator()(char* p) const { std::free(p); }  // Vectorscan's default allocator is malloc
};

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

struct SMatchContext {
    bool found = false;
    unsigned long long end = 0;
    uint32_t id = CPatternSet::kNoMatch;
};

// Matches arrive in order of their end offset. All that end where the first
// one ends are taken (the lowest id wins); the first one ending later stops
// the scan.
int OnMatch(unsigned int id, unsigned long long /*from*/, unsigned long long to, unsigned int /*flags*/, void* ctx) {
    auto* m = static_cast<SMatchContext*>(ctx);
    if (!m->found) {
        m->found = true;
        m->end = to;
        m->id = id;
        return 0;
    }
    if (to == m->end) {
        m->id = std::min<uint32_t>(m->id, id);
        return 0;
    }
    return 1;
}

}  // namespace

CPatternSet::~CPatternSet() { FreeAll(); }

void CPatternSet::FreeAll() {
    for (SSlot* s : m_all) {
        if (s->stream) (void)hs_close_stream(s->stream, nullptr, nullptr, nullptr);  // no callback: nothing to report
        if (s->scratch) (void)hs_free_scratch(s->scratch);
        delete s;
    }
    m_all.clear();
    m_free.clear();
    for (auto& cell : m_quick) cell.store(nullptr, std::memory_order_relaxed);
    if (m_prototype) (void)hs_free_scratch(m_prototype);
    m_prototype = nullptr;
    if (m_db) (void)hs_free_database(m_db);
    m_db = nullptr;
}

size_t CPatternSet::DatabaseBytes() const {
    size_t n = 0;
    if (m_db && hs_database_size(m_db, &n) == HS_SUCCESS) return n;
    return 0;
}

void CPatternSet::TryCache(const SPatternCache& cache, const std::array<unsigned char, 32>& key) {
    m_cacheTried = true;
    if (m_db != nullptr || hs_valid_platform() != HS_SUCCESS) return;
    q8::UniqueFd dirfd(open(cache.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirfd && LoadCache(dirfd.get(), cache, key)) m_cacheResult = ECacheResult::kLoaded;
}

bool CPatternSet::Build(const std::vector<std::string_view>& patterns, const std::vector<uint32_t>& ids,
                        const SPatternCache* cache, const std::array<unsigned char, 32>& key, std::string* error) {
    if (patterns.empty()) {
        FreeAll();
        m_cacheResult = ECacheResult::kNotUsed;
        m_cacheNote.clear();
        return true;
    }
    if (hs_valid_platform() != HS_SUCCESS) {
        if (error) *error = "this processor lacks the instructions Vectorscan needs";
        return false;
    }
    if (cache && !m_cacheTried) TryCache(*cache, key);
    if (m_db == nullptr) {
        // Every byte written as \xHH: the literal interface of this Vectorscan
        // refuses a pattern whose first byte is NUL, and an escaped expression
        // compiles to the same database.
        std::vector<std::string> escaped(patterns.size());
        std::vector<const char*> exprs;
        // No HS_FLAG_SINGLEMATCH: the scan stops at the first match anyway, and
        // without it the stream state is a few bytes instead of a bit per pattern.
        std::vector<unsigned> flags(patterns.size(), 0);
        std::vector<unsigned> hsIds(ids.begin(), ids.end());
        exprs.reserve(patterns.size());
        static const char kHex[] = "0123456789abcdef";
        for (size_t i = 0; i < patterns.size(); ++i) {
            std::string& e = escaped[i];
            e.reserve(patterns[i].size() * 4);
            for (unsigned char c : patterns[i]) {
                e += "\\x";
                e += kHex[c >> 4];
                e += kHex[c & 15];
            }
            exprs.push_back(e.c_str());
        }
        hs_compile_error_t* compileError = nullptr;
        if (hs_compile_multi(exprs.data(), flags.data(), hsIds.data(), static_cast<unsigned>(exprs.size()),
                             HS_MODE_STREAM, nullptr, &m_db, &compileError) != HS_SUCCESS) {
            if (error) *error = std::string("byte patterns cannot be compiled: ") +
                                (compileError && compileError->message ? compileError->message : "unknown error");
            (void)hs_free_compile_error(compileError);
            m_db = nullptr;
            return false;
        }
        if (cache) {
            q8::UniqueFd dirfd(open(cache->dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!dirfd) {
                m_cacheResult = ECacheResult::kNotStored;
                m_cacheNote = std::string("cannot open ") + cache->dir + ": " + std::strerror(errno);
            } else {
                StoreCache(dirfd.get(), *cache, key);
            }
        }
    }
    if (hs_alloc_scratch(m_db, &m_prototype) != HS_SUCCESS) {
        if (error) *error = "no memory for the pattern scratch space";
        FreeAll();
        return false;
    }
    return true;
}

bool CPatternSet::LoadCache(int dirfd, const SPatternCache& cache, const std::array<unsigned char, 32>& key) {
    auto refuse = [&](const std::string& why) {
        m_cacheResult = ECacheResult::kRefused;
        m_cacheNote = cache.name + " refused: " + why;
        return false;
    };
    q8::UniqueFd fd(openat(dirfd, cache.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ENOENT) return false;
        return refuse(std::strerror(errno));
    }
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return refuse(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_uid != 0 && st.st_uid != geteuid()) return refuse("not owned by root");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return refuse("writable by group or others");
    const auto size = static_cast<uint64_t>(st.st_size);
    if (size < kHeaderBytes || size > kMaxCacheBytes) return refuse("bad size");
    std::string bytes(static_cast<size_t>(size), '\0');
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t r = read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return refuse("cannot be read");
        done += static_cast<size_t>(r);
    }
    SHeader h;
    if (!GetHeader(reinterpret_cast<const unsigned char*>(bytes.data()), h)) return refuse("not a pattern cache");
    char version[kVersionText];
    VersionText(version);
    // A stale cache (other data or another build) is replaced without a word.
    if (h.format != kCacheFormat || h.key != key || std::memcmp(h.version, version, kVersionText) != 0) return false;
    if (h.payloadLength != size - kHeaderBytes) return refuse("truncated");
    std::array<unsigned char, 32> digest{};
    if (!Sha256(bytes.data() + kHeaderBytes, h.payloadLength, digest) || digest != h.payloadDigest)
        return refuse("damaged");
    hs_database_t* db = nullptr;
    if (hs_deserialize_database(bytes.data() + kHeaderBytes, h.payloadLength, &db) != HS_SUCCESS)
        return refuse("not accepted by Vectorscan");
    m_db = db;
    return true;
}

void CPatternSet::StoreCache(int dirfd, const SPatternCache& cache, const std::array<unsigned char, 32>& key) {
    if (m_cacheResult != ECacheResult::kRefused) m_cacheResult = ECacheResult::kStored;
    auto fail = [&](const char* what) {
        m_cacheResult = ECacheResult::kNotStored;
        m_cacheNote = cache.name + " not stored: " + what + ": " + std::strerror(errno);
    };
    char* raw = nullptr;
    size_t length = 0;
    if (hs_serialize_database(m_db, &raw, &length) != HS_SUCCESS) {
        errno = ENOMEM;
        return fail("serialising");
    }
    std::unique_ptr<char, HsFree> payload(raw);
    SHeader h;
    h.format = kCacheFormat;
    h.key = key;
    h.payloadLength = length;
    VersionText(h.version);
    if (!Sha256(payload.get(), length, h.payloadDigest)) {
        errno = EIO;
        return fail("hashing");
    }
    unsigned char header[kHeaderBytes];
    PutHeader(h, header);

    const std::string temp = "." + cache.name + "." + std::to_string(getpid()) + ".tmp";
    // A leftover of a process that died with this pid is ours to replace.
    (void)unlinkat(dirfd, temp.c_str(), 0);
    q8::UniqueFd fd(openat(dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return fail("creating");
    bool ok = WriteAll(fd.get(), header, sizeof header) && WriteAll(fd.get(), payload.get(), length) &&
              fchmod(fd.get(), 0644) == 0 && fsync(fd.get()) == 0;
    if (ok) {
        ok = close(fd.release()) == 0;
    }
    if (!ok || renameat(dirfd, temp.c_str(), dirfd, cache.name.c_str()) != 0) {
        int e = errno;
        (void)unlinkat(dirfd, temp.c_str(), 0);  // best effort: the start goes on without a cache
        errno = e;
        return fail("writing");
    }
}

CPatternSet::SSlot* CPatternSet::Acquire() {
    if (m_db == nullptr) return nullptr;
    for (auto& cell : m_quick) {
        if (cell.load(std::memory_order_relaxed) == nullptr) continue;
        if (SSlot* s = cell.exchange(nullptr, std::memory_order_acquire)) return s;
    }
    {
        std::lock_guard<std::mutex> lock(m_poolMutex);
        if (!m_free.empty()) {
            SSlot* s = m_free.back();
            m_free.pop_back();
            return s;
        }
    }
    auto slot = std::make_unique<SSlot>();
    if (hs_clone_scratch(m_prototype, &slot->scratch) != HS_SUCCESS) return nullptr;
    if (hs_open_stream(m_db, 0, &slot->stream) != HS_SUCCESS) {
        (void)hs_free_scratch(slot->scratch);
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_all.push_back(slot.get());
    return slot.release();
}

void CPatternSet::Release(SSlot* slot) {
    if (slot == nullptr) return;
    // Back to the start of an object; no callback, so nothing pending is reported.
    if (hs_reset_stream(slot->stream, 0, nullptr, nullptr, nullptr) != HS_SUCCESS) {
        // A stream that cannot be reset is not reused; it is freed with the set.
        return;
    }
    for (auto& cell : m_quick) {
        SSlot* empty = nullptr;
        if (cell.load(std::memory_order_relaxed) == nullptr &&
            cell.compare_exchange_strong(empty, slot, std::memory_order_release, std::memory_order_relaxed))
            return;
    }
    std::lock_guard<std::mutex> lock(m_poolMutex);
    m_free.push_back(slot);
}

bool CPatternSet::Scan(SSlot* slot, const unsigned char* data, size_t n, uint32_t* hit) const {
    SMatchContext ctx;
    while (n > 0) {
        // Vectorscan takes block lengths as unsigned int.
        const auto piece = static_cast<unsigned>(std::min<size_t>(n, 1u << 30));
        hs_error_t r = hs_scan_stream(slot->stream, reinterpret_cast<const char*>(data), piece, 0, slot->scratch,
                                      OnMatch, &ctx);
        if (r != HS_SUCCESS && r != HS_SCAN_TERMINATED) return false;
        if (ctx.found) break;
        data += piece;
        n -= piece;
    }
    if (ctx.found) *hit = ctx.id;
    return true;
}

}  // namespace oxa_mm
