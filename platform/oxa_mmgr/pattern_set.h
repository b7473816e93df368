// Byte patterns compiled into one Vectorscan streaming database, optionally
// cached on disk beside the data file they come from, and the streams that
// match objects against it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;
struct hs_stream;

namespace oxa_mm {

// Where the compiled database is kept between starts: a file in a folder.
struct SPatternCache {
    std::string dir;
    std::string name;
};

enum class ECacheResult {
    kNotUsed,    // no cache asked for, or no patterns
    kLoaded,     // the stored database was taken
    kStored,     // compiled and stored (there was none, or it was stale)
    kRefused,    // one was there but failed a check: compiled and stored again
    kNotStored,  // compiled; the store failed (folder not writable, disk full)
};

class CPatternSet {
public:
    static constexpr uint32_t kNoMatch = 0xFFFFFFFFu;

    CPatternSet() = default;
    ~CPatternSet();
    CPatternSet(const CPatternSet&) = delete;
    CPatternSet& operator=(const CPatternSet&) = delete;

    // Takes the stored database of cache when it is there, sound and its key
    // matches; key identifies the pattern source, e.g. a digest of the data
    // file. May run on another thread before Build, never beside it.
    void TryCache(const SPatternCache& cache, const std::array<unsigned char, 32>& key);
    // Compiles patterns[i] under ids[i], unless the cached database was taken
    // (Build looks for it itself when TryCache was not called) and stores what
    // it compiled in the cache. False, with *error, when the patterns cannot be
    // compiled. With no patterns, the set is empty and no cache is used.
    bool Build(const std::vector<std::string_view>& patterns, const std::vector<uint32_t>& ids,
               const SPatternCache* cache, const std::array<unsigned char, 32>& key, std::string* error);

    bool Empty() const { return m_db == nullptr; }
    ECacheResult CacheResult() const { return m_cacheResult; }
    // Why a cache was refused or not stored (empty otherwise).
    const std::string& CacheNote() const { return m_cacheNote; }
    size_t DatabaseBytes() const;

    // One object's matching state and the scratch space to scan it: taken
    // from a pool, so a file costs no allocation once the pool is warm, and
    // any number of threads can scan at once (each with its own slot).
    struct SSlot {
        hs_scratch* scratch = nullptr;
        hs_stream* stream = nullptr;
    };
    SSlot* Acquire();
    void Release(SSlot* slot);
    // Scans the next block of the slot's object. *hit becomes the lowest id of
    // the patterns that end first in the object (kNoMatch while none has).
    // False on a scanning error (the object is then not fully matched).
    bool Scan(SSlot* slot, const unsigned char* data, size_t n, uint32_t* hit) const;

private:
    bool LoadCache(int dirfd, const SPatternCache& cache, const std::array<unsigned char, 32>& key);
    void StoreCache(int dirfd, const SPatternCache& cache, const std::array<unsigned char, 32>& key);
    void FreeAll();

    hs_database* m_db = nullptr;
    hs_scratch* m_prototype = nullptr;  // cloned for each slot
    ECacheResult m_cacheResult = ECacheResult::kNotUsed;
    std::string m_cacheNote;
    bool m_cacheTried = false;
    // Free slots: first in these cells, taken and put back without a lock (the
    // scanning threads of a walk take one per file), then in m_free.
    std::array<std::atomic<SSlot*>, 16> m_quick{};
    std::mutex m_poolMutex;  // guards m_free and m_all
    std::vector<SSlot*> m_free;
    std::vector<SSlot*> m_all;
};

}  // namespace oxa_mm
