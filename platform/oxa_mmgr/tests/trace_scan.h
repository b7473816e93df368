// An engine of the scanner core run in this process with the object trace
// recorded: what every object came to, and how many of its bytes came out of
// its file or reader and went through the matcher. Used by the unit tests and
// the archive fuzz target to check the rule every object keeps, archives
// included: it ends as a detection, as clean after all of its bytes were
// matched, or as not scanned with a reason.
#pragma once

#include <algorithm>
#include <time.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine-frontend/include/oxa.h"
#include "platform/oxa_mmgr/callback_records.h"
#include "platform/oxa_mmgr/external_io.h"
#include "platform/oxa_mmgr/option_set.h"
#include "platform/oxa_mmgr/scan_engine.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/traverse.h"

namespace oxa_mm_test {

struct STraced {
    std::string path;
    uint32_t result = 0;
    bool container = false;
    uint64_t produced = 0, matched = 0;
    bool ended = false;
};

// A result event as a client sees it.
struct SReported {
    std::string path;
    uint32_t result = 0;
    std::string name;  // of the detection
};

class CTraceScan {
public:
    // signatureText: the engine's data file text (the EICAR file is built in).
    explicit CTraceScan(const std::string& signatureText) {
        auto db = std::make_shared<oxa_mm::CSignatureDb>();
        std::string error;
        m_loaded = db->Load(signatureText, &error);
        m_options = std::make_shared<oxa_mm::COptionSet>();
        (void)m_options->SetBit(OPTION_BIT_RECEIVE_ALL_RESULT, 1);
        oxa_mm::SEngineEnv env;
        env.db = std::move(db);
        env.externalIo = &m_io;
        env.objectTrace = &CTraceScan::OnTrace;
        env.objectTraceContext = this;
        m_engine = std::make_unique<oxa_mm::CEngine>(std::move(env), m_options);
        (void)m_engine->SetUserData(oxa_mm::kUserDataDefaultKey, this);
        (void)m_engine->SetCallback(oxa_mm::kUserDataDefaultKey, &CTraceScan::OnEvent);
    }

    bool Loaded() const { return m_loaded; }
    oxa_mm::COptionSet& Options() { return *m_options; }

    // Scans a file or folder; the traces and results of earlier scans are dropped.
    TResult Scan(const std::string& path) {
        traces.clear();
        results.clear();
        oxa_mm::CTraverse traverse;
        if (!traverse.AddRoot(path)) return ERR_OXA_INVALID_PARAM;
        return m_engine->Scan(traverse);
    }

    // Scans bytes held in memory, served through the external file table under
    // the name of an existing file (which is not read).
    TResult ScanBytes(const std::string& existing, const void* data, size_t size) {
        m_data = static_cast<const unsigned char*>(data);
        m_size = size;
        m_table.kind = oxa_mm::kExternalIoKind;
        m_table.open = &CTraceScan::IoOpen;
        m_table.close = &CTraceScan::IoClose;
        m_table.read = &CTraceScan::IoRead;
        m_table.seek = &CTraceScan::IoSeek;
        m_table.size = &CTraceScan::IoSize;
        m_io.store(&m_table);
        (void)m_options->SetBit(OPTION_BIT_USE_EIO, 1);
        (void)m_options->SetPointer(oxa_mm::kPointerEioContext, this);
        TResult r = Scan(existing);
        (void)m_options->SetBit(OPTION_BIT_USE_EIO, 0);
        m_io.store(nullptr);
        return r;
    }

    // "" when every object of the last scan kept the rule and the root itself
    // was decided; otherwise what broke it.
    std::string Violation(const std::string& root) const {
        bool rootSeen = false;
        for (const STraced& t : traces) {
            if (t.path == root) rootSeen = true;
            if (t.result != 0 && t.result != OXA_RESULT_DETECTED && t.result != ERR_OXA_NOT_SUPPORTED &&
                t.result != ERR_OXA_CANNOT_READ_TARGET)
                return t.path + ": result without a known reason " + std::to_string(t.result);
            // Archives too: their own bytes are matched besides their members'.
            if (t.result == 0 && (!t.ended || t.matched != t.produced))
                return t.path + ": clean with " + std::to_string(t.matched) + " of " + std::to_string(t.produced) +
                       " bytes matched" + (t.ended ? "" : ", not read to its end");
        }
        return rootSeen ? "" : root + ": no outcome";
    }

    // Answers every event (results are recorded before); unset: 0.
    std::function<TResult(uint32_t id, const oxa_mm::SCbData& data)> answer;
    // Each read of the bytes ScanBytes serves first sleeps this long.
    uint32_t readDelayMs = 0;

    const STraced* TraceOf(const std::string& path) const {
        for (const STraced& t : traces)
            if (t.path == path) return &t;
        return nullptr;
    }

    std::vector<STraced> traces;
    std::vector<SReported> results;

private:
    static void OnTrace(const oxa_mm::SObjectTrace& t, void* context) {
        auto* self = static_cast<CTraceScan*>(context);
        self->traces.push_back({t.path, t.result, t.container, t.produced, t.matched, t.ended});
    }

    static TResult OnEvent(uint32_t id, TCallbackHandle cb, TCallbackData data, void* user) {
        auto* self = static_cast<CTraceScan*>(user);
        const auto* d = static_cast<const oxa_mm::SCbData*>(data);
        if (id == oxa_mm::kCbScanResult) {
            const auto* handle = static_cast<const oxa_mm::SCbHandle*>(cb);
            self->results.push_back({d->path.objectPath ? d->path.objectPath : "", d->result.result,
                                     handle->signature ? std::string(handle->signature->name) : std::string()});
        }
        return self->answer ? self->answer(id, *d) : 0;
    }

    static uint32_t IoOpen(void* ctx, const char*, uint32_t, void** handle) {
        static_cast<CTraceScan*>(ctx)->m_pos = 0;
        *handle = ctx;
        return 0;
    }
    static uint32_t IoClose(void*, void*) { return 0; }
    static uint32_t IoRead(void* ctx, void*, void* buffer, uint32_t size, uint32_t* count) {
        auto* self = static_cast<CTraceScan*>(ctx);
        if (self->readDelayMs != 0) {
            struct timespec ts {
                0, static_cast<long>(self->readDelayMs) * 1000000L
            };
            while (nanosleep(&ts, &ts) != 0) {
            }
        }
        const size_t n = std::min<size_t>(size, self->m_size - std::min(self->m_pos, self->m_size));
        if (n > 0) std::memcpy(buffer, self->m_data + self->m_pos, n);
        self->m_pos += n;
        *count = static_cast<uint32_t>(n);
        return 0;
    }
    static uint32_t IoSeek(void* ctx, void*, int64_t offset, uint32_t origin, uint64_t* position) {
        auto* self = static_cast<CTraceScan*>(ctx);
        if (origin != 0 || offset < 0) return 1;
        self->m_pos = static_cast<size_t>(offset);
        *position = static_cast<uint64_t>(offset);
        return 0;
    }
    static uint32_t IoSize(void* ctx, void*, uint64_t* size) {
        *size = static_cast<CTraceScan*>(ctx)->m_size;
        return 0;
    }

    bool m_loaded = false;
    std::shared_ptr<oxa_mm::COptionSet> m_options;
    std::unique_ptr<oxa_mm::CEngine> m_engine;
    std::atomic<const oxa_mm::SExternalIo*> m_io{nullptr};
    oxa_mm::SExternalIo m_table{};
    const unsigned char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

}  // namespace oxa_mm_test
