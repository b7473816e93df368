#include "platform/oxa_mmgr/pattern_set.h"

#include <hs/hs.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace oxa_mm {
namespace {

struct HsFree {
    void operator()(char* p) const { std::free(p); }  // Vectorscan's default allocator is malloc
};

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
    if (m_db && m_dbOwned) (void)hs_free_database(m_db);  // Vectorscan's own: fails only for a bad pointer
    m_db = nullptr;
    m_dbOwned = false;
}

size_t CPatternSet::DatabaseBytes() const {
    size_t n = 0;
    if (m_db && hs_database_size(m_db, &n) == HS_SUCCESS) return n;
    return 0;
}

bool CPatternSet::Build(const std::vector<std::string_view>& patterns, const std::vector<uint32_t>& ids,
                        std::string* error) {
    FreeAll();
    if (patterns.empty()) return true;
    if (hs_valid_platform() != HS_SUCCESS) {
        if (error) *error = "this processor lacks the instructions Vectorscan needs";
        return false;
    }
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
    if (hs_compile_multi(exprs.data(), flags.data(), hsIds.data(), static_cast<unsigned>(exprs.size()), HS_MODE_STREAM,
                         nullptr, &m_db, &compileError) != HS_SUCCESS) {
        if (error) *error = std::string("byte patterns cannot be compiled: ") +
                            (compileError && compileError->message ? compileError->message : "unknown error");
        (void)hs_free_compile_error(compileError);
        m_db = nullptr;
        return false;
    }
    m_dbOwned = true;
    if (hs_alloc_scratch(m_db, &m_prototype) != HS_SUCCESS) {
        if (error) *error = "no memory for the pattern scratch space";
        FreeAll();
        return false;
    }
    return true;
}

bool CPatternSet::MakeImage(SImage& out, std::string* error) const {
    out = SImage();
    if (m_db == nullptr) return true;
    char* raw = nullptr;
    size_t length = 0;
    if (hs_serialize_database(m_db, &raw, &length) != HS_SUCCESS) {
        if (error) *error = "the database cannot be serialised";
        return false;
    }
    std::unique_ptr<char, HsFree> serialised(raw);
    size_t size = 0;
    if (hs_serialized_database_size(serialised.get(), length, &size) != HS_SUCCESS || size == 0) {
        if (error) *error = "the serialised database is not accepted back";
        return false;
    }
    // Vectorscan aligns the bytecode inside the database by the database's own
    // address; read back at a page boundary, the image holds wherever a page
    // of a mapped file puts it.
    const size_t room = (size + kImageAlignment - 1) / kImageAlignment * kImageAlignment;
    void* memory = std::aligned_alloc(kImageAlignment, room);
    if (memory == nullptr) {
        if (error) *error = "no memory for the database image";
        return false;
    }
    out.bytes = std::unique_ptr<void, void (*)(void*)>(memory, std::free);
    std::memset(memory, 0, room);
    if (hs_deserialize_database_at(serialised.get(), length, static_cast<hs_database_t*>(memory)) != HS_SUCCESS) {
        out = SImage();
        if (error) *error = "the serialised database is not accepted back";
        return false;
    }
    out.length = size;
    return true;
}

bool CPatternSet::AdoptImage(const void* image, size_t length, std::string* why) {
    FreeAll();
    auto fail = [&](const char* what) {
        if (why) *why = what;
        FreeAll();
        return false;
    };
    if (reinterpret_cast<uintptr_t>(image) % kImageAlignment != 0) return fail("database image not aligned");
    if (hs_valid_platform() != HS_SUCCESS) return fail("this processor lacks the instructions Vectorscan needs");
    // Vectorscan checks the image's magic, version, processor and alignment; a
    // streaming database is what every slot opens.
    auto* db = static_cast<hs_database_t*>(const_cast<void*>(image));  // Vectorscan only reads a database
    size_t size = 0;
    if (hs_database_size(db, &size) != HS_SUCCESS || size != length)
        return fail("database image not accepted by this Vectorscan");
    m_db = db;
    m_dbOwned = false;
    if (hs_alloc_scratch(m_db, &m_prototype) != HS_SUCCESS)
        return fail("database image not accepted by this Vectorscan");
    hs_stream_t* stream = nullptr;
    if (hs_open_stream(m_db, 0, &stream) != HS_SUCCESS) return fail("database image is not a streaming database");
    (void)hs_close_stream(stream, nullptr, nullptr, nullptr);  // no callback: nothing to report
    return true;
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

bool CPatternSet::Scan(SSlot* slot, const unsigned char* data, size_t n, uint32_t* hit, uint64_t* hitEnd) const {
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
    if (ctx.found) {
        *hit = ctx.id;
        *hitEnd = ctx.end;
    }
    return true;
}

}  // namespace oxa_mm
