// The module manager's eight entry points and the engine functions it puts
// into liboxa_main's import table. Nothing here keeps threads, atexit handlers
// or thread-local objects: the module is unloaded by OxaFinalize and may be
// loaded and initialised again in the same process.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine-frontend/include/oxa_import.h"
#include "engine-frontend/support/log.h"
#include "engine-frontend/support/text.h"
#include "platform/oxa_mmgr/callback_records.h"
#include "platform/oxa_mmgr/clean_journal.h"
#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/external_io.h"
#include "platform/oxa_mmgr/option_set.h"
#include "platform/oxa_mmgr/scan_engine.h"
#include "platform/oxa_mmgr/signature_db.h"
#include "platform/oxa_mmgr/traverse.h"

// Gives the entry points C linkage and default visibility, so they are exported by name even when
// the module is built with hidden visibility.
#define MM_EXPORT extern "C" __attribute__((visibility("default")))

namespace oxa_mm {
namespace {

// Bound of the import table walk (the table has 58 entries and a terminator).
constexpr size_t kMaxImportEntries = 1024;
// The param kind that makes ScanTarget scan a traverse handle rather than a target path.
constexpr uint32_t kScanKindTraverse = 1100;

// Holds a pthread mutex for the length of a scope; copying is deleted, so each lock is released
// exactly once.
class CLock {
public:
    explicit CLock(pthread_mutex_t& m) : m_m(m) { (void)pthread_mutex_lock(&m_m); }  // a default mutex cannot fail here
    ~CLock() { (void)pthread_mutex_unlock(&m_m); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    pthread_mutex_t& m_m;
};

// What a registered address points to, so a handle passed back by a client is only ever cast to
// the type it was created as.
enum class EHandle { kEngine, kOption, kTraverse };

// Wraps the shared set in an object of its own, so the handle address is what gets registered
// while engines share the set.
struct SOptionHandle {
    std::shared_ptr<COptionSet> set;
};

// Everything the module holds between MMInitialize and MMFinalize. A plain
// pointer, so no static destructor runs when the module is unloaded.
struct SModule {
    // The table passed to MMInitialize; MMFinalize, MMInitThread and MMFiniThread refuse any
    // other.
    const STImportEntry* importTable = nullptr;
    std::string engineDir;
    SEngineConfig config;
    // Shared, so engines created before MMUpdateModules keep scanning with the data they were
    // given while the module holds the new data.
    std::shared_ptr<const CSignatureDb> db;
    // The set a null option handle names; new engines and new option handles start from copies of
    // it.
    std::shared_ptr<COptionSet> globalOptions;
    // Engines are handed the address of this atomic rather than its value, so they can read
    // whichever table Mm_GFSSetExternalIO stored last.
    std::atomic<const SExternalIo*> externalIo{nullptr};
    // Raised by MMInitThread and lowered by MMFiniThread.
    std::atomic<int> threads{0};
    pthread_mutex_t handleMutex = PTHREAD_MUTEX_INITIALIZER;  // guards handles, db and config
    // Every handle handed out and not yet destroyed, with its kind; an address is accepted back
    // only while it is here with the kind expected.
    std::unordered_map<void*, EHandle> handles;
};

// Null before MMInitialize and after MMFinalize; calls that need the module return
// ERR_OXA_NOT_INITIALIZED or ERR_OXA_INVALID_PARAM while it is null.
SModule* g_module = nullptr;
// Serialises MMInitialize, MMFinalize and MMUpdateModules with each other; handle lookups use
// handleMutex instead.
pthread_mutex_t g_lifecycle = PTHREAD_MUTEX_INITIALIZER;

// Callers check g_module before building the object they register, so the module is there to lock.
void Register(void* p, EHandle kind) {
    CLock lock(g_module->handleMutex);
    g_module->handles.emplace(p, kind);
}

// Checks presence and kind together, so an option handle passed as an engine, a destroyed handle
// or any other pointer is refused without being dereferenced.
bool Live(void* p, EHandle kind) {
    if (g_module == nullptr || p == nullptr) return false;
    CLock lock(g_module->handleMutex);
    auto it = g_module->handles.find(p);
    return it != g_module->handles.end() && it->second == kind;
}

// Removing the entry before the caller deletes the object means a second destroy of the same
// handle finds nothing and is refused.
bool Unregister(void* p, EHandle kind) {
    if (g_module == nullptr || p == nullptr) return false;
    CLock lock(g_module->handleMutex);
    auto it = g_module->handles.find(p);
    if (it == g_module->handles.end() || it->second != kind) return false;
    g_module->handles.erase(it);
    return true;
}

// Casts back to the type recorded at registration, so each object's own destructor runs;
// MMFinalize uses it for handles clients never destroyed.
void DeleteHandle(void* p, EHandle kind) {
    switch (kind) {
        case EHandle::kEngine: delete static_cast<CEngine*>(p); break;
        case EHandle::kOption: delete static_cast<SOptionHandle*>(p); break;
        case EHandle::kTraverse: delete static_cast<CTraverse*>(p); break;
    }
}

// Returns a counted reference taken under the lock, so the data stays alive for the caller even if
// MMUpdateModules swaps in new data afterwards.
std::shared_ptr<const CSignatureDb> Db() {
    CLock lock(g_module->handleMutex);
    return g_module->db;
}

// The option set a handle names; null names the process-wide set.
std::shared_ptr<COptionSet> Options(TOptionHandle option) {
    if (g_module == nullptr) return nullptr;
    if (option == nullptr) return g_module->globalOptions;
    if (!Live(option, EHandle::kOption)) return nullptr;
    return static_cast<SOptionHandle*>(option)->set;
}

CEngine* Engine(TEngineHandle engine) { return Live(engine, EHandle::kEngine) ? static_cast<CEngine*>(engine) : nullptr; }
CTraverse* Traverse(TTraverseHandle t) { return Live(t, EHandle::kTraverse) ? static_cast<CTraverse*>(t) : nullptr; }

// Callback handles are not in the handle map; the tag field is the only check made before one is
// used.
const SCbHandle* CbHandle(TCallbackHandle cb) {
    auto* h = static_cast<const SCbHandle*>(cb);
    return h && h->tag == kCbHandleTag ? h : nullptr;
}

// Truncates to size-1 bytes and always terminates: "Trojan.X" (8 bytes) into size 5 gives "Troj"
// and still returns 0, so a caller that must not truncate checks the length first, as
// Mm_CleanMethodToString does.
TResult CopyText(std::string_view text, char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) return ERR_OXA_INVALID_PARAM;
    size_t n = std::min<size_t>(text.size(), size - 1);
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
    return 0;
}

// Wide texts are UTF-32 on this platform; the engine works in UTF-8.
bool WideToUtf8(const wchar_t* w, std::string& out, size_t maxChars) {
    out.clear();
    for (size_t i = 0; w[i] != L'\0'; ++i) {
        // maxChars counts wide characters, not bytes: a text of exactly maxChars characters is
        // accepted, one more is refused.
        if (i >= maxChars) return false;
        auto c = static_cast<uint32_t>(w[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            // Surrogate code points have no UTF-8 form, so a text holding one is refused.
            if (c >= 0xD800 && c <= 0xDFFF) return false;
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x110000) {
            // Example: U+1F600 gives the bytes F0 9F 98 80.
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            // Values at or above 0x110000, including negative wchar_t values that become large
            // after the cast to uint32_t, are not code points.
            return false;
        }
    }
    return true;
}

// UTF-8 back to wide characters; invalid bytes become U+FFFD.
std::wstring Utf8ToWide(const std::string& s) {
    std::wstring out;
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
            cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
            len = 2;
        } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
            cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
            len = 3;
        } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
            cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
                 ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
            len = 4;
        }
        out.push_back(static_cast<wchar_t>(cp));
        i += len;
    }
    return out;
}

// ---- engines and scanning ----

TResult Mm_CreateEngine(uint32_t reserved, TEngineHandle* out) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (out == nullptr || reserved != 0) return ERR_OXA_INVALID_PARAM;
    SEngineEnv env;
    {
        CLock lock(g_module->handleMutex);  // MMUpdateModules may replace the data
        env.db = g_module->db;
        env.scanDelayMs = g_module->config.scanDelayMs;
        env.scanBurnMs = g_module->config.scanBurnMs;
        env.openDelayMs = g_module->config.openDelayMs;
        env.listingBytes = g_module->config.listingBytes;
        env.readAheadRecordBytes = g_module->config.readAheadRecordBytes;
        env.readAheadThreads = g_module->config.readAheadThreads;
        env.testCleanKillStage = g_module->config.testCleanKillStage;
        env.testCleanStopStage = g_module->config.testCleanStopStage;
    }
    // engineDir is set once by MMInitialize and not changed by MMUpdateModules, so it is read
    // outside the lock.
    env.engineDir = g_module->engineDir;
    env.externalIo = &g_module->externalIo;
    // Until a set is assigned the engine works with a copy of the process-wide set.
    auto* engine = new (std::nothrow) CEngine(std::move(env), std::make_shared<COptionSet>(*g_module->globalOptions));
    if (engine == nullptr) return ERR_OXA_OUT_OF_MEMORY;
    // Registered only once fully built, so Live never finds a half-made engine.
    Register(engine, EHandle::kEngine);
    *out = engine;
    return 0;
}

TResult Mm_DestroyEngine(TEngineHandle handle) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr) return ERR_OXA_INVALID_PARAM;
    if (engine->Busy()) return ERR_OXA_FAILED;  // not from inside its own scan
    (void)Unregister(handle, EHandle::kEngine);
    delete engine;
    return 0;
}

TResult ScanTarget(TEngineHandle handle, const char* target, STScanParam* param) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr) return ERR_OXA_INVALID_PARAM;
    // A traverse-kind param takes priority, and target is then ignored, even when it is null.
    if (param && param->kind == kScanKindTraverse) {
        CTraverse* traverse = Traverse(param->traverse);
        if (traverse == nullptr) return ERR_OXA_INVALID_PARAM;
        return engine->Scan(*traverse);
    }
    if (target == nullptr || *target == '\0') return ERR_OXA_INVALID_PARAM;
    // A plain path is wrapped in a one-root traverse on the stack, so both kinds of scan go
    // through the same Scan call.
    CTraverse single;
    if (!single.AddRoot(target)) return ERR_OXA_INVALID_PARAM;
    return engine->Scan(single);
}

TResult Mm_ScanA(TEngineHandle engine, const char* target, STScanParam* param) { return ScanTarget(engine, target, param); }

TResult Mm_ScanW(TEngineHandle engine, const wchar_t* target, STScanParam* param) {
    std::string narrow;
    // A null wide target stays null, so ScanTarget can still take a traverse param; a text over
    // kMaxPathLength characters or holding a non-code-point is refused.
    if (target && !WideToUtf8(target, narrow, kMaxPathLength)) return ERR_OXA_INVALID_PARAM;
    return ScanTarget(engine, target ? narrow.c_str() : nullptr, param);
}

// ---- callback data ----

TResult Mm_CbGetCallbackData(TCallbackData data, uint32_t dataId, void** out) {
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    *out = nullptr;
    auto* d = static_cast<SCbData*>(data);
    if (d == nullptr || d->tag != kCbDataTag) return ERR_OXA_INVALID_PARAM;
    // Each id hands back a pointer into the callback data itself, valid only as long as that data
    // is. An id whose part was not filled for this event gives ERR_OXA_FAILED; an unknown id gives
    // ERR_OXA_INVALID_PARAM.
    switch (dataId) {
        case kDataResult:
            if (!d->hasResult) return ERR_OXA_FAILED;
            *out = &d->result;
            return 0;
        case kDataPathInfo:
            if (d->path.objectPath == nullptr) return ERR_OXA_FAILED;
            *out = &d->path;
            return 0;
        case kDataCleanInfo:
            if (!d->hasClean) return ERR_OXA_FAILED;
            *out = &d->clean;
            return 0;
        case kDataTopFileId:
            if (!d->hasTopFile) return ERR_OXA_FAILED;
            *out = &d->topFile;
            return 0;
        case kDataObjectStat:
            if (!d->hasObject) return ERR_OXA_FAILED;
            *out = &d->object;
            return 0;
        case kDataReadProgress:
            if (!d->hasProgress) return ERR_OXA_FAILED;
            *out = &d->progress;
            return 0;
        default: return ERR_OXA_INVALID_PARAM;
    }
}

// The detection of a callback handle; null when the event carries none.
const SSignature* Detection(TCallbackHandle cb) {
    const SCbHandle* h = CbHandle(cb);
    return h ? h->signature : nullptr;
}

TResult Mm_CbGetDetectedName(TCallbackHandle cb, char* buffer, uint32_t size) {
    const SSignature* sig = Detection(cb);
    // A bad handle and a handle without a detection are told apart: the first is an invalid
    // parameter, the second a failure.
    if (CbHandle(cb) == nullptr) return ERR_OXA_INVALID_PARAM;
    if (sig == nullptr) return ERR_OXA_FAILED;
    return CopyText(sig->name, buffer, size);
}

template <typename F>
TResult DetectionField(TCallbackHandle cb, uint32_t* out, F field) {
    if (CbHandle(cb) == nullptr || out == nullptr) return ERR_OXA_INVALID_PARAM;
    const SSignature* sig = Detection(cb);
    if (sig == nullptr) return ERR_OXA_FAILED;
    *out = field(*sig);
    return 0;
}

TResult Mm_CbGetDetectedCodeNum(TCallbackHandle cb, uint32_t* code) {
    return DetectionField(cb, code, [](const SSignature& s) { return s.code; });
}
TResult Mm_CbGetDetectedType(TCallbackHandle cb, uint32_t* type) {
    return DetectionField(cb, type, [](const SSignature& s) { return s.type; });
}
TResult Mm_CbHowToClean(TCallbackHandle cb, uint32_t* method) {
    return DetectionField(cb, method, [](const SSignature& s) { return s.method; });
}
TResult Mm_CbGetCleanAttributes(TCallbackHandle cb, uint32_t* attributes) {
    return DetectionField(cb, attributes, [](const SSignature& s) { return s.attributes; });
}

TResult Mm_CbGetCleanStatus(TCallbackHandle cb, uint32_t* attributes, uint32_t* method) {
    // Checking method first means nothing is written to attributes when method is null; attributes
    // itself is checked inside Mm_CbGetCleanAttributes.
    if (method == nullptr) return ERR_OXA_INVALID_PARAM;
    TResult r = Mm_CbGetCleanAttributes(cb, attributes);
    if (r != 0) return r;
    return Mm_CbHowToClean(cb, method);
}

TResult Mm_CbGetFileFormat(TCallbackHandle cb, uint32_t* format) {
    const SCbHandle* h = CbHandle(cb);
    // Needs no detection: the format is read from any tagged callback handle, so this succeeds for
    // events without a signature too.
    if (h == nullptr || format == nullptr) return ERR_OXA_INVALID_PARAM;
    *format = h->format;
    return 0;
}

// The callback's own detection answers without a lookup when its code matches. Otherwise the code
// is looked up in the current data, and keep holds that data so the returned pointer outlives the
// lock in Db.
const SSignature* ByCode(TCallbackHandle cb, uint32_t code, std::shared_ptr<const CSignatureDb>& keep) {
    const SSignature* sig = Detection(cb);
    if (sig && sig->code == code) return sig;
    if (g_module == nullptr) return nullptr;
    keep = Db();
    return keep->FindByCode(code);
}

TResult Mm_GetDetectedNameWithCodeNum(TCallbackHandle cb, uint32_t code, char* buffer, uint32_t size) {
    std::shared_ptr<const CSignatureDb> keep;
    const SSignature* sig = ByCode(cb, code, keep);
    if (sig == nullptr) return ERR_OXA_FAILED;
    return CopyText(sig->name, buffer, size);
}

// Risk level of a detection number: its threat category (the type's high nibble).
TResult Mm_GetRiskLevelWithCodeNum(TCallbackHandle cb, uint32_t code, void* out) {
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    std::shared_ptr<const CSignatureDb> keep;
    const SSignature* sig = ByCode(cb, code, keep);
    if (sig == nullptr) return ERR_OXA_FAILED;
    *static_cast<uint32_t*>(out) = sig->type >> 28;
    return 0;
}

// (engine, const char* path, uint32_t* wanted): whether the engine's extension
// filters let a file of that name be scanned.
TResult Mm_IsFileToScan(void* p1, void* p2, void* p3) {
    // The engine goes through the handle map like any engine handle, so a destroyed or foreign
    // pointer gives ERR_OXA_INVALID_PARAM.
    CEngine* engine = Engine(p1);
    if (engine == nullptr || p2 == nullptr || p3 == nullptr) return ERR_OXA_INVALID_PARAM;
    *static_cast<uint32_t*>(p3) = engine->WantsFile(static_cast<const char*>(p2)) ? 1 : 0;
    return 0;
}

// (engine, buffer, length, uint32_t* wanted): any non-empty buffer is scanned.
TResult Mm_IsBufferToScan(void* p1, const void* buffer, uint32_t length, void* p4) {
    // A null buffer is allowed only with length 0, which answers 0.
    if (Engine(p1) == nullptr || p4 == nullptr || (buffer == nullptr && length != 0)) return ERR_OXA_INVALID_PARAM;
    *static_cast<uint32_t*>(p4) = length > 0 ? 1 : 0;
    return 0;
}

TResult Mm_CleanMethodToString(TCallbackHandle, uint32_t method, char* buffer, uint32_t size) {
    // Indexed by method, 0 to 3; any higher value is refused.
    static const char* const kTexts[] = {"No action", "Delete file", "Repair file", "Delete file (notified)"};
    if (method >= sizeof(kTexts) / sizeof(kTexts[0])) return ERR_OXA_INVALID_PARAM;
    if (buffer == nullptr || size == 0) return ERR_OXA_INVALID_PARAM;
    // A short buffer fails instead of being truncated as CopyText would: "Delete file" needs a
    // size of at least 12.
    if (std::strlen(kTexts[method]) >= size) return ERR_OXA_FAILED;
    return CopyText(kTexts[method], buffer, size);
}

// ---- option sets ----

TResult Mm_CreateOption(TOptionHandle* out) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    // The new set is built from the process-wide set as it is at this moment, through COptionSet's
    // copy constructor, and is a separate object from then on.
    auto* h = new (std::nothrow) SOptionHandle{std::make_shared<COptionSet>(*g_module->globalOptions)};
    if (h == nullptr) return ERR_OXA_OUT_OF_MEMORY;
    Register(h, EHandle::kOption);
    *out = h;
    return 0;
}

TResult Mm_DestroyOption(TOptionHandle option) {
    if (!Unregister(option, EHandle::kOption)) return ERR_OXA_INVALID_PARAM;
    delete static_cast<SOptionHandle*>(option);  // engines that hold the set keep it alive
    return 0;
}

TResult Mm_AssignOption(TOptionHandle option, TEngineHandle handle) {
    CEngine* engine = Engine(handle);
    auto set = Options(option);
    // A null option handle assigns the process-wide set object itself rather than a copy, so the
    // engine then shares that set.
    if (engine == nullptr || set == nullptr) return ERR_OXA_INVALID_PARAM;
    engine->AssignOptions(std::move(set));
    return 0;
}

// Expands to a whole function body: an unknown handle and any false from the set's call both give
// ERR_OXA_INVALID_PARAM.
#define MM_OPTION_CALL(option, call)            \
    do {                                        \
        auto set = Options(option);             \
        if (set == nullptr) return ERR_OXA_INVALID_PARAM; \
        return set->call ? 0 : ERR_OXA_INVALID_PARAM;     \
    } while (0)

TResult Mm_SetOptionBit(TOptionHandle option, uint32_t id, uint32_t value) { MM_OPTION_CALL(option, SetBit(id, value)); }
TResult Mm_SetOptionInt(TOptionHandle option, uint32_t id, uint32_t value) { MM_OPTION_CALL(option, SetInt(id, value)); }
TResult Mm_SetOptionStringA(TOptionHandle option, uint32_t id, const char* text) { MM_OPTION_CALL(option, SetText(id, text)); }
TResult Mm_SetOptionPointer(TOptionHandle option, uint32_t id, void* p) { MM_OPTION_CALL(option, SetPointer(id, p)); }
TResult Mm_SetOptionCallback(TOptionHandle option, uint32_t id, void* fn) { MM_OPTION_CALL(option, SetCallback(id, fn)); }
TResult Mm_GetOptionBit(TOptionHandle option, uint32_t id, uint32_t* value) { MM_OPTION_CALL(option, GetBit(id, value)); }
TResult Mm_GetOptionInt(TOptionHandle option, uint32_t id, uint32_t* value) { MM_OPTION_CALL(option, GetInt(id, value)); }
TResult Mm_GetOptionPointer(TOptionHandle option, uint32_t id, void** out) { MM_OPTION_CALL(option, GetPointer(id, out)); }
TResult Mm_GetOptionCallback(TOptionHandle option, uint32_t id, void** out) { MM_OPTION_CALL(option, GetCallback(id, out)); }
TResult Mm_SetOptionTempPathA(TOptionHandle option, const char* path) {
    MM_OPTION_CALL(option, SetText(OPTION_STRING_TEMP_PATH, path));
}

TResult Mm_GetOptionStringA(TOptionHandle option, uint32_t id, char* buffer, uint32_t size, uint32_t* needed) {
    auto set = Options(option);
    if (set == nullptr) return ERR_OXA_INVALID_PARAM;
    uint32_t need = 0;
    // The first call, with no buffer, only asks for the size needed, terminator included, and
    // refuses an unknown id.
    if (!set->GetText(id, nullptr, 0, &need)) return ERR_OXA_INVALID_PARAM;
    if (needed) *needed = need;
    if (buffer == nullptr || size < need) return ERR_OXA_FAILED;  // *needed tells the size to ask with
    return set->GetText(id, buffer, size, nullptr) ? 0 : ERR_OXA_INVALID_PARAM;
}

TResult Mm_SetOptionStringW(TOptionHandle option, uint32_t id, const wchar_t* text) {
    std::string narrow;
    // Unlike the A form, a null text is refused before conversion; the bound is kMaxOptionText
    // wide characters.
    if (text == nullptr || !WideToUtf8(text, narrow, kMaxOptionText)) return ERR_OXA_INVALID_PARAM;
    return Mm_SetOptionStringA(option, id, narrow.c_str());
}

TResult Mm_SetOptionTempPathW(TOptionHandle option, const wchar_t* path) {
    return Mm_SetOptionStringW(option, OPTION_STRING_TEMP_PATH, path);
}

TResult Mm_GetOptionStringW(TOptionHandle option, uint32_t id, wchar_t* buffer, uint32_t size, uint32_t* needed) {
    auto set = Options(option);
    if (set == nullptr) return ERR_OXA_INVALID_PARAM;
    uint32_t need = 0;
    if (!set->GetText(id, nullptr, 0, &need)) return ERR_OXA_INVALID_PARAM;
    // The text is fetched into a narrow buffer of need bytes, and its terminator is dropped before
    // converting.
    std::string narrow(need, '\0');
    (void)set->GetText(id, narrow.data(), need, nullptr);  // the id was checked just above
    narrow.resize(need - 1);
    std::wstring wide = Utf8ToWide(narrow);
    // The size reported is in wide characters after conversion, plus the terminator: "é" needs 3
    // bytes narrow but 2 wide characters.
    if (needed) *needed = static_cast<uint32_t>(wide.size() + 1);
    if (buffer == nullptr || size < wide.size() + 1) return ERR_OXA_FAILED;
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return 0;
}

// ---- engine user data and callbacks ----

TResult Mm_SetEngineUserData(TEngineHandle handle, uint32_t key, void* data) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr) return ERR_OXA_INVALID_PARAM;
    // Any false from the engine is reported as ERR_OXA_OUT_OF_MEMORY.
    return engine->SetUserData(key, data) ? 0 : ERR_OXA_OUT_OF_MEMORY;
}

TResult Mm_GetEngineUserData(TEngineHandle handle, uint32_t key, void** out) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr || out == nullptr) return ERR_OXA_INVALID_PARAM;
    *out = nullptr;
    return engine->GetUserData(key, out) ? 0 : ERR_OXA_FAILED;
}

TResult Mm_SetEngineCallback(TEngineHandle handle, uint32_t key, TEngineCallback fn) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr) return ERR_OXA_INVALID_PARAM;
    return engine->SetCallback(key, fn) ? 0 : ERR_OXA_OUT_OF_MEMORY;
}

TResult Mm_GetEngineCallback(TEngineHandle handle, uint32_t key, void** out) {
    CEngine* engine = Engine(handle);
    if (engine == nullptr || out == nullptr) return ERR_OXA_INVALID_PARAM;
    *out = nullptr;
    return engine->GetCallback(key, out) ? 0 : ERR_OXA_FAILED;
}

// ---- file-system services ----

// The engine offers no file-system objects of its own to callers.
TResult Mm_GFSFs_Initialize(void*, void*) { return ERR_OXA_NOT_SUPPORTED; }
TResult Mm_GFSFs_Finalize(void*) { return ERR_OXA_NOT_SUPPORTED; }
TResult Mm_GFSDir_Initialize(void*, void*) { return ERR_OXA_NOT_SUPPORTED; }
TResult Mm_GFSDir_Finalize(void*) { return ERR_OXA_NOT_SUPPORTED; }
TResult Mm_GFSFile_Initialize(void*, void*, void*) { return ERR_OXA_NOT_SUPPORTED; }
TResult Mm_GFSFile_Finalize(void*) { return ERR_OXA_NOT_SUPPORTED; }

TResult Mm_GFSSetExternalIO(void* table) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    auto* io = static_cast<const SExternalIo*>(table);
    // The kind tag must match and all five functions must be present; the table is refused as a
    // whole when any one is missing.
    if (io == nullptr || io->kind != kExternalIoKind || !io->open || !io->close || !io->read || !io->seek || !io->size)
        return ERR_OXA_INVALID_PARAM;
    // Stored by pointer, not copied, so the caller's table must stay valid for as long as engines
    // may read it.
    g_module->externalIo.store(io);
    return 0;
}

// ---- traverses ----

TResult Mm_CreateTraverse(const void* state, uint32_t stateSize, TTraverseHandle* out) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    // Held by unique_ptr, so a refused state frees the traverse; ownership passes to the client
    // only after registration.
    auto traverse = std::make_unique<CTraverse>();
    // A null state starts an empty traverse; otherwise the stateSize bytes must be accepted by
    // FromState.
    if (state != nullptr && !CTraverse::FromState(state, stateSize, *traverse)) return ERR_OXA_INVALID_PARAM;
    Register(traverse.get(), EHandle::kTraverse);
    *out = traverse.release();
    return 0;
}

TResult Mm_DestroyTraverse(TTraverseHandle t) {
    if (!Unregister(t, EHandle::kTraverse)) return ERR_OXA_INVALID_PARAM;
    delete static_cast<CTraverse*>(t);
    return 0;
}

TResult Mm_AddTraversePathA(TTraverseHandle t, const char* path) {
    CTraverse* traverse = Traverse(t);
    if (traverse == nullptr || path == nullptr) return ERR_OXA_INVALID_PARAM;
    // strnlen reads at most kMaxPathLength + 1 bytes, so an overlong or unterminated path is
    // refused without reading past that bound.
    if (strnlen(path, kMaxPathLength + 1) > kMaxPathLength) return ERR_OXA_INVALID_PARAM;
    return traverse->AddRoot(path) ? 0 : ERR_OXA_INVALID_PARAM;
}

TResult Mm_AddTraversePathW(TTraverseHandle t, const wchar_t* path) {
    std::string narrow;
    if (path == nullptr || !WideToUtf8(path, narrow, kMaxPathLength)) return ERR_OXA_INVALID_PARAM;
    return Mm_AddTraversePathA(t, narrow.c_str());
}

TResult Mm_GetTraverseState(TTraverseHandle t, void** state, int* size) {
    CTraverse* traverse = Traverse(t);
    if (traverse == nullptr || state == nullptr || size == nullptr) return ERR_OXA_INVALID_PARAM;
    // Hands out a pointer into the traverse's own state vector, not a copy: it stays valid only
    // while the traverse is unchanged and alive, and must not be written through despite the
    // const_cast.
    const std::vector<unsigned char>& blob = traverse->State();
    *state = const_cast<unsigned char*>(blob.data());
    *size = static_cast<int>(blob.size());
    return 0;
}

// ---- the import table ----

template <typename F>
OxaImportFn Slot(F fn) {
    // Stores each function under the table's single generic pointer type; it must be cast back to
    // its own type before being called.
    return reinterpret_cast<OxaImportFn>(fn);
}

// An import id and the function that serves it; ids are matched exactly and the table needs no
// order.
struct SProvided {
    uint64_t id;
    OxaImportFn fn;
};

// The explicit template argument makes each line fail to compile when the
// function's type differs from the table's.
const SProvided kProvided[] = {
    {20000, Slot<Oxa_CreateEngine_Fn>(&Mm_CreateEngine)},
    {20001, Slot<Oxa_DestroyEngine_Fn>(&Mm_DestroyEngine)},
    {20002, Slot<Oxa_ScanA_Fn>(&Mm_ScanA)},
    {20003, Slot<Oxa_ScanW_Fn>(&Mm_ScanW)},
    {20004, Slot<Oxa_CbGetCallbackData_Fn>(&Mm_CbGetCallbackData)},
    {20005, Slot<Oxa_CbGetDetectedName_Fn>(&Mm_CbGetDetectedName)},
    {20006, Slot<Oxa_CbGetDetectedCodeNum_Fn>(&Mm_CbGetDetectedCodeNum)},
    {20008, Slot<Oxa_CbGetDetectedType_Fn>(&Mm_CbGetDetectedType)},
    {20009, Slot<Oxa_CbGetFileFormat_Fn>(&Mm_CbGetFileFormat)},
    {20013, Slot<Oxa_CbHowToClean_Fn>(&Mm_CbHowToClean)},
    {20039, Slot<Oxa_CbGetCleanAttributes_Fn>(&Mm_CbGetCleanAttributes)},
    {20055, Slot<Oxa_CbGetCleanStatus_Fn>(&Mm_CbGetCleanStatus)},
    {20007, Slot<Oxa_GetDetectedNameWithCodeNum_Fn>(&Mm_GetDetectedNameWithCodeNum)},
    {20010, Slot<Oxa_IsFileToScan_Fn>(&Mm_IsFileToScan)},
    {20011, Slot<Oxa_IsBufferToScan_Fn>(&Mm_IsBufferToScan)},
    {20014, Slot<Oxa_CleanMethodToString_Fn>(&Mm_CleanMethodToString)},
    {20015, Slot<Oxa_CreateOption_Fn>(&Mm_CreateOption)},
    {20016, Slot<Oxa_DestroyOption_Fn>(&Mm_DestroyOption)},
    {20017, Slot<Oxa_AssignOption_Fn>(&Mm_AssignOption)},
    {20032, Slot<Oxa_SetEngineUserData_Fn>(&Mm_SetEngineUserData)},
    {20033, Slot<Oxa_GetEngineUserData_Fn>(&Mm_GetEngineUserData)},
    {20034, Slot<Oxa_SetEngineCallback_Fn>(&Mm_SetEngineCallback)},
    {20035, Slot<Oxa_GetEngineCallback_Fn>(&Mm_GetEngineCallback)},
    {20018, Slot<Oxa_SetOptionBit_Fn>(&Mm_SetOptionBit)},
    {20019, Slot<Oxa_SetOptionInt_Fn>(&Mm_SetOptionInt)},
    {20020, Slot<Oxa_SetOptionStringA_Fn>(&Mm_SetOptionStringA)},
    {20021, Slot<Oxa_SetOptionStringW_Fn>(&Mm_SetOptionStringW)},
    {20022, Slot<Oxa_SetOptionPointer_Fn>(&Mm_SetOptionPointer)},
    {20023, Slot<Oxa_SetOptionCallback_Fn>(&Mm_SetOptionCallback)},
    {20024, Slot<Oxa_GetOptionBit_Fn>(&Mm_GetOptionBit)},
    {20025, Slot<Oxa_GetOptionInt_Fn>(&Mm_GetOptionInt)},
    {20026, Slot<Oxa_GetOptionStringA_Fn>(&Mm_GetOptionStringA)},
    {20027, Slot<Oxa_GetOptionStringW_Fn>(&Mm_GetOptionStringW)},
    {20028, Slot<Oxa_GetOptionPointer_Fn>(&Mm_GetOptionPointer)},
    {20029, Slot<Oxa_GetOptionCallback_Fn>(&Mm_GetOptionCallback)},
    {20030, Slot<Oxa_SetOptionTempPathA_Fn>(&Mm_SetOptionTempPathA)},
    {20031, Slot<Oxa_SetOptionTempPathW_Fn>(&Mm_SetOptionTempPathW)},
    {20040, Slot<Oxa_GetRiskLevelWithCodeNum_Fn>(&Mm_GetRiskLevelWithCodeNum)},
    {40039, Slot<Oxa_GFSFs_Initialize_Fn>(&Mm_GFSFs_Initialize)},
    {40040, Slot<Oxa_GFSFs_Finalize_Fn>(&Mm_GFSFs_Finalize)},
    {40041, Slot<Oxa_GFSDir_Initialize_Fn>(&Mm_GFSDir_Initialize)},
    {40042, Slot<Oxa_GFSDir_Finalize_Fn>(&Mm_GFSDir_Finalize)},
    {40043, Slot<Oxa_GFSFile_Initialize_Fn>(&Mm_GFSFile_Initialize)},
    {40044, Slot<Oxa_GFSFile_Finalize_Fn>(&Mm_GFSFile_Finalize)},
    {40059, Slot<Oxa_GFSSetExternalIO_Fn>(&Mm_GFSSetExternalIO)},
    {20041, Slot<Oxa_CreateTraverse_Fn>(&Mm_CreateTraverse)},
    {20042, Slot<Oxa_DestroyTraverse_Fn>(&Mm_DestroyTraverse)},
    {20043, Slot<Oxa_AddTraversePathA_Fn>(&Mm_AddTraversePathA)},
    {20044, Slot<Oxa_AddTraversePathW_Fn>(&Mm_AddTraversePathW)},
    {20045, Slot<Oxa_GetTraverseState_Fn>(&Mm_GetTraverseState)},
};

// A linear search over kProvided; an id that is not there gives null.
OxaImportFn Provided(uint64_t id) {
    for (const SProvided& p : kProvided)
        if (p.id == id) return p.fn;
    return nullptr;
}

// Only an entry with every field empty ends the table; id 0 with any other field set is checked as
// a real entry.
bool IsTerminator(const STImportEntry& e) { return e.id == 0 && e.slot == nullptr && e.optional == 0 && e.name == nullptr; }

// Checks the whole table first and fills it only when every required entry can
// be served, so a refused table is left untouched.
TResult FillImportTable(const STImportEntry* table) {
    size_t count = 0;
    for (; !IsTerminator(table[count]); ++count) {
        // A table with more than 1024 entries before its terminator is refused, which also stops
        // the walk on a table that has none.
        if (count >= kMaxImportEntries) return ERR_OXA_INVALID_PARAM;
        const STImportEntry& e = table[count];
        // Every entry, optional or not, must name a slot to write.
        if (e.slot == nullptr) return ERR_OXA_INVALID_PARAM;
        if (e.optional == 0 && Provided(e.id) == nullptr) return ERR_OXA_NOT_SUPPORTED;
    }
    // The second pass writes every slot, leaving null in optional ones this module does not serve.
    for (size_t i = 0; i < count; ++i) *table[i].slot = Provided(table[i].id);
    return 0;
}

// A file of the engine folder that is there but not taken: why, in the init
// log, where an administrator looks when the engine does not start.
TResult LogRefusedFile(const std::string& name, const std::string& why) {
    oxa::Log_Print(oxa::kLogLevelInit, "ERROR: %s refused: %s\n", name.c_str(), why.c_str());
    // Returns the failure code, so a caller can log and return in one statement.
    return ERR_OXA_FAILED;
}

TResult LoadEngineData(const std::string& dir, SEngineConfig& config, std::shared_ptr<const CSignatureDb>& db) {
    std::string content;
    std::string why;
    // A missing configuration is allowed and leaves config as the caller built it; any other read
    // failure is logged and refused.
    switch (ReadEngineFile(dir, kConfigFileName, kMaxConfigFileBytes, content, &why)) {
        case EFileRead::kOk: {
            // A configuration cut short could lose the line that names the data.
            std::string text;
            SPackedHeader packed;
            // Both the whole-text check and the parse write their reason into why, which is logged
            // under the configuration file's name.
            if (!ReadWholeEngineText(content, text, packed, why) || !ParseEngineConfig(text, config, &why)) {
                oxa::Log_Print(oxa::kLogLevelInit, "ERROR: %s: %s\n", kConfigFileName, why.c_str());
                return ERR_OXA_FAILED;
            }
            break;
        }
        case EFileRead::kMissing: break;
        default: return LogRefusedFile(kConfigFileName, why);
    }
    // Loaded into a new object, so a failure leaves the caller's db as it was and MMUpdateModules
    // goes on serving the old data.
    auto fresh = std::make_shared<CSignatureDb>();
    // The compiled form of the data is kept beside it, so a start neither parses nor compiles it again.
    std::string error;
    switch (fresh->LoadFile(dir, config.signatureFile, &error)) {
        case ELoadResult::kLoaded:
            // The init log is where an administrator looks when detection is missing.
            for (const std::string& line : fresh->Warnings())
                oxa::Log_Print(oxa::kLogLevelInit, "WARNING: %s %s, the line is skipped\n", config.signatureFile.c_str(),
                               line.c_str());
            if (!fresh->CacheNote().empty())
                oxa::Log_Print(oxa::kLogLevelInit, "NOTE: %s %s\n", config.signatureFile.c_str(),
                               fresh->CacheNote().c_str());
            break;
        case ELoadResult::kMissing:
            // Without the data it names the engine would run on the built-in
            // detection alone and report nothing amiss.
            if (config.signatureFileNamed) {
                oxa::Log_Print(oxa::kLogLevelInit, "ERROR: %s (signature_file in %s) is missing\n",
                               config.signatureFile.c_str(), kConfigFileName);
                return ERR_OXA_FAILED;
            }
            break;  // none named and none there: the built-in detection alone
        // Data that is there but bad or unreadable fails the load, whether or not the
        // configuration named the file.
        case ELoadResult::kBad:
            oxa::Log_Print(oxa::kLogLevelInit, "ERROR: %s %s\n", config.signatureFile.c_str(), error.c_str());
            return ERR_OXA_FAILED;
        case ELoadResult::kUnreadable:
            oxa::Log_Print(oxa::kLogLevelInit, "ERROR: %s refused: %s\n", config.signatureFile.c_str(), error.c_str());
            return ERR_OXA_FAILED;
    }
    // Handed over only after every check has passed.
    db = std::move(fresh);
    return 0;
}

// Archives whose clean in place a killed process left half done get their
// original back (or keep the finished clean); the init log says which.
void RecoverInterruptedCleans(const std::string& engineDir) {
    (void)RecoverCleanJournals(engineDir, [](const std::string& path, ERecovery what) {
        switch (what) {
            case ERecovery::kRestored:
                oxa::Log_Print(oxa::kLogLevelInit, "CLEAN RECOVERY: %s restored to its original after an interrupted clean\n",
                               path.c_str());
                break;
            case ERecovery::kFinished:
                oxa::Log_Print(oxa::kLogLevelInit, "CLEAN RECOVERY: %s was cleaned before the interruption, kept cleaned\n",
                               path.c_str());
                break;
            case ERecovery::kNotFound:
                oxa::Log_Print(oxa::kLogLevelInit,
                               "CLEAN RECOVERY: %s not found as it was, its saved bytes are kept in %s\n", path.c_str(),
                               kCleanJournalFolder);
                break;
            case ERecovery::kChanged:
                oxa::Log_Print(oxa::kLogLevelInit,
                               "CLEAN RECOVERY: %s has changed since the interrupted clean and is left as it is, "
                               "its saved bytes are kept in %s\n",
                               path.c_str(), kCleanJournalFolder);
                break;
            case ERecovery::kOldFormat:
                oxa::Log_Print(oxa::kLogLevelInit,
                               "CLEAN RECOVERY: %s is named by a journal of an older format, which cannot be checked "
                               "against it: left as it is, the journal is kept in %s\n",
                               path.c_str(), kCleanJournalFolder);
                break;
            case ERecovery::kDamaged:
                oxa::Log_Print(oxa::kLogLevelInit, "CLEAN RECOVERY: unfinished journal removed, its archive was not touched\n");
                break;
            case ERecovery::kFailed:
                oxa::Log_Print(oxa::kLogLevelInit, "CLEAN RECOVERY: %s could not be restored, the journal is kept in %s\n",
                               path.empty() ? "(unreadable journal)" : path.c_str(), kCleanJournalFolder);
                break;
            case ERecovery::kUnsafePath:
                oxa::Log_Print(oxa::kLogLevelInit,
                               "CLEAN RECOVERY: %s is reached through a link root does not own and is not opened, "
                               "its saved bytes are kept in %s\n",
                               path.c_str(), kCleanJournalFolder);
                break;
            case ERecovery::kBusy:
                oxa::Log_Print(oxa::kLogLevelInit,
                               "CLEAN RECOVERY: %s is open in another process and is left as it is for now, "
                               "its saved bytes are kept in %s\n",
                               path.c_str(), kCleanJournalFolder);
                break;
        }
    });
}

}  // namespace
}  // namespace oxa_mm

using namespace oxa_mm;

// The log sink is set before anything can log, and g_module is set last. A failure at any step
// leaves the module uninitialised and the import table unwritten, since FillImportTable checks
// before it writes.
MM_EXPORT TResult MMInitialize(const char* engineDir, const char* propertyName, uint32_t flags, STOptionRecord** records,
                               const STImportEntry* importTable) {
    (void)propertyName;  // the engine keeps its settings in its own files
    (void)flags;
    if (engineDir == nullptr || importTable == nullptr) return ERR_OXA_INVALID_PARAM;
    // The module writes its own lines to the init log in the mode the library
    // uses (the module has its own copy of the logger).
    if (const STOptionRecord* mode = oxa::OptionRecord_Find(records, OXA_RECORD_INITLOG))
        oxa::Log_SetSink(oxa::kLogRestoreDefault | oxa::kLogLevelInit,
                         reinterpret_cast<void*>(static_cast<intptr_t>(mode->value)));
    // Taken before g_module is checked, so two initialisations running at once cannot both pass
    // the check.
    CLock lock(g_lifecycle);
    if (g_module != nullptr) return ERR_OXA_ALREADY_INITIALIZED;
    // unique_ptr frees the half-built module on every early return below.
    auto module = std::make_unique<SModule>();
    module->engineDir = engineDir;
    TResult r = LoadEngineData(module->engineDir, module->config, module->db);
    if (r != 0) return r;
    RecoverInterruptedCleans(module->engineDir);
    module->globalOptions = std::make_shared<COptionSet>();
    r = FillImportTable(importTable);
    if (r != 0) return r;
    // Recorded so that MMFinalize, MMInitThread and MMFiniThread can check they are given the same
    // table.
    module->importTable = importTable;
    g_module = module.release();
    return 0;
}

MM_EXPORT TResult MMFinalize(const STImportEntry* importTable) {
    CLock lock(g_lifecycle);
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (importTable != g_module->importTable) return ERR_OXA_INVALID_PARAM;
    // Handles the clients did not release die with the module.
    for (auto& [p, kind] : g_module->handles) DeleteHandle(p, kind);
    g_module->handles.clear();
    (void)pthread_mutex_destroy(&g_module->handleMutex);
    delete g_module;
    // Reset to null, so later calls report ERR_OXA_NOT_INITIALIZED and MMInitialize can run again
    // in the same process.
    g_module = nullptr;
    return 0;
}

MM_EXPORT TResult MMGetVersion(void* reserved, STEngineVersion* out) {
    (void)reserved;
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    // Read from the signature data in use now, so the answer changes once MMUpdateModules loads
    // new data.
    const SDataVersion& v = Db()->Version();
    out->w0 = v.w0;
    out->w1 = v.w1;
    out->w2 = v.w2;
    out->w3 = v.w3;
    out->build = v.build;
    return 0;
}

MM_EXPORT TResult MMGetDate(void* reserved, STEngineDate* out) {
    (void)reserved;
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (out == nullptr) return ERR_OXA_INVALID_PARAM;
    // Same source as MMGetVersion: the date of the data loaded now.
    const SDataVersion& v = Db()->Version();
    out->year = v.year;
    out->month = v.month;
    out->day = v.day;
    out->number = v.number;
    return 0;
}

MM_EXPORT TResult MMInitThread(const STImportEntry* importTable) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (importTable != g_module->importTable) return ERR_OXA_INVALID_PARAM;
    // Only counts the call: no per-thread state is set up.
    g_module->threads.fetch_add(1);
    return 0;
}

MM_EXPORT TResult MMFiniThread(const STImportEntry* importTable) {
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    if (importTable != g_module->importTable) return ERR_OXA_INVALID_PARAM;
    g_module->threads.fetch_sub(1);
    return 0;
}

// Re-reads the engine configuration and signature data of the engine directory;
// engines created afterwards scan with them, running engines keep theirs.
MM_EXPORT TResult MMUpdateModules(uint32_t a, void* reserved, void* b) {
    (void)a;
    (void)reserved;
    (void)b;
    // The lifecycle lock keeps MMFinalize from freeing the module while the files are read;
    // handleMutex is taken only for the swap, so handle lookups are not held up by file reads.
    CLock lock(g_lifecycle);
    if (g_module == nullptr) return ERR_OXA_NOT_INITIALIZED;
    SEngineConfig config;
    std::shared_ptr<const CSignatureDb> db;
    TResult r = LoadEngineData(g_module->engineDir, config, db);
    if (r != 0) return r;
    CLock handles(g_module->handleMutex);
    // config and db are replaced together under one lock, so Mm_CreateEngine never pairs new
    // settings with old data.
    g_module->config = config;
    g_module->db = std::move(db);
    return 0;
}

// Refused: this module does not serve this call.
MM_EXPORT TResult MMApplyUpdate(void) { return ERR_OXA_NOT_SUPPORTED; }
