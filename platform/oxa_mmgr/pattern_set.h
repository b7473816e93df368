// Byte patterns compiled into one Vectorscan streaming database, and the
// streams that match objects against it. The database is either compiled here
// or taken as an image from a mapped file (see signature_cache.h).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

struct hs_database;
struct hs_scratch;
struct hs_stream;

namespace oxa_mm {

class CPatternSet {
public:
    static constexpr uint32_t kNoMatch = 0xFFFFFFFFu;

    CPatternSet() = default;
    ~CPatternSet();
    CPatternSet(const CPatternSet&) = delete;
    CPatternSet& operator=(const CPatternSet&) = delete;

    // Compiles patterns[i] under ids[i]. False, with *error, when they cannot
    // be compiled. With no patterns, the set is empty.
    bool Build(const std::vector<std::string_view>& patterns, const std::vector<uint32_t>& ids, std::string* error);

    // The database as an image that works where it lies when it is placed at
    // an address aligned to kImageAlignment (a page of a mapped file): the
    // image's bytes and their length, in memory of their own.
    static constexpr size_t kImageAlignment = 4096;
    struct SImage {
        std::unique_ptr<void, void (*)(void*)> bytes{nullptr, nullptr};
        size_t length = 0;
    };
    bool MakeImage(SImage& out, std::string* error) const;
    // Uses an image made by MakeImage in place (it must stay mapped, and
    // aligned as above, as long as the set lives); false, with *why, when
    // Vectorscan does not take it (another version, another processor, not an
    // image at all).
    bool AdoptImage(const void* image, size_t length, std::string* why);

    bool Empty() const { return m_db == nullptr; }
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
    // the patterns that end first in the object (kNoMatch while none has),
    // *hitEnd where they end (from the object's start). False on a scanning
    // error (the object is then not fully matched).
    bool Scan(SSlot* slot, const unsigned char* data, size_t n, uint32_t* hit, uint64_t* hitEnd) const;

private:
    void FreeAll();

    hs_database* m_db = nullptr;
    bool m_dbOwned = false;  // compiled here (else an image owned by the caller)
    hs_scratch* m_prototype = nullptr;  // cloned for each slot
    // Free slots: first in these cells, taken and put back without a lock (the
    // scanning threads of a walk take one per file), then in m_free.
    std::array<std::atomic<SSlot*>, 16> m_quick{};
    std::mutex m_poolMutex;  // guards m_free and m_all
    std::vector<SSlot*> m_free;
    std::vector<SSlot*> m_all;
};

}  // namespace oxa_mm
