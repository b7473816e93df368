// The engine of the tests, played through the call table.
#include "daemon/scan/tests/scan_test_support.h"

namespace scan_test {

// A single function-local static shared by every fake call and every test; tests reset it by
// assigning a fresh SFakeEngine.
SFakeEngine& Fake() {
    static SFakeEngine engine;
    return engine;
}

namespace {

// Formats n as upper-case hex with a "0x" prefix, for example 2147483647 becomes "0x7FFFFFFF".
// Sixteen bytes hold any 32-bit value.
std::string Hex(uint32_t n) {
    char sz[16];
    std::snprintf(sz, sizeof(sz), "0x%X", n);
    return sz;
}

// Records the name, followed by a space and the arguments when there are any. The result comes
// from Fake().Result for the bare name, so an injected result applies to every call of that name,
// whatever its arguments.
TResult Call(const std::string& strName, const std::string& strArgs = "") {
    Fake().calls.push_back(strArgs.empty() ? strName : strName + " " + strArgs);
    return Fake().Result(strName);
}

// A null directory is shown as "(null)", and " records" is appended only when an output pointer
// was passed.
TResult InitializeA(const char* szDir, uint32_t nFlags, STOptionRecord** pp) {
    return Call("InitializeA", std::string(szDir ? szDir : "(null)") + " " + Hex(nFlags) + (pp ? " records" : ""));
}
TResult Finalize() { return Call("Finalize"); }
// The output is written only on success, so a failing call leaves the caller's struct untouched.
TResult GetVersion(void*, STEngineVersion* p) {
    TResult r = Call("GetVersion");
    if (r == 0) *p = Fake().stVersion;
    return r;
}
TResult GetDate(void*, STEngineDate* p) {
    TResult r = Call("GetDate");
    if (r == 0) *p = Fake().stDate;
    return r;
}
TResult InitThread() { return Call("InitThread"); }
TResult FiniThread() { return Call("FiniThread"); }
// Handles are the addresses of the fake's own fields, which lets the destroy and assign calls
// report "engine", "option" or "other".
TResult CreateEngine(uint32_t, TEngineHandle* p) {
    TResult r = Call("CreateEngine");
    if (r == 0) *p = &Fake().nEngine;
    return r;
}
TResult DestroyEngine(TEngineHandle h) { return Call("DestroyEngine", h == &Fake().nEngine ? "engine" : "other"); }
TResult CreateOption(TOptionHandle* p) {
    TResult r = Call("CreateOption");
    if (r == 0) *p = &Fake().nOption;
    return r;
}
TResult DestroyOption(TOptionHandle h) { return Call("DestroyOption", h == &Fake().nOption ? "option" : "other"); }
TResult AssignOption(TOptionHandle o, TEngineHandle e) {
    return Call("AssignOption", std::string(o == &Fake().nOption ? "option" : "other") + " " +
                                    (e == &Fake().nEngine ? "engine" : "other"));
}
// Both id and value are printed in decimal, for example "4=1".
TResult SetOptionBit(TOptionHandle, uint32_t nId, uint32_t nValue) {
    return Call("SetOptionBit", std::to_string(nId) + "=" + std::to_string(nValue));
}
TResult SetOptionInt(TOptionHandle, uint32_t nId, uint32_t nValue) {
    return Call("SetOptionInt", std::to_string(nId) + "=" + std::to_string(nValue));
}
// The string is appended as given, so a "__NULL__" sent by the engine shows up literally.
TResult SetOptionStringA(TOptionHandle, uint32_t nId, const char* sz) {
    return Call("SetOptionStringA", std::to_string(nId) + "=" + sz);
}
// The function is stored only on success, letting a test compare it with the dispatcher it
// expected.
TResult SetEngineCallback(TEngineHandle, uint32_t nKey, TEngineCallback fn) {
    TResult r = Call("SetEngineCallback", Hex(nKey));
    if (r == 0) Fake().pfnCallback = fn;
    return r;
}
TResult SetEngineUserData(TEngineHandle, uint32_t nKey, void* p) {
    TResult r = Call("SetEngineUserData", Hex(nKey));
    if (r == 0) Fake().pUserData = p;
    return r;
}
// The record shows the target, then the scan kind, and whether the traverse handle is the fake's
// own.
TResult ScanA(TEngineHandle, const char* szTarget, STScanParam* p) {
    std::string args = szTarget ? szTarget : "(null)";
    if (p) args += " kind=" + std::to_string(p->kind) + (p->traverse == &Fake().nTraverse ? " traverse" : " none");
    return Call("ScanA", args);
}
// A null state is recorded as "fresh"; otherwise the first nSize bytes of the state are recorded.
TResult CreateTraverse(const void* pState, uint32_t nSize, TTraverseHandle* p) {
    TResult r = Call("CreateTraverse",
                     pState ? std::string(static_cast<const char*>(pState), nSize) : std::string("fresh"));
    if (r == 0) *p = &Fake().nTraverse;
    return r;
}
TResult DestroyTraverse(TTraverseHandle) { return Call("DestroyTraverse"); }
TResult AddTraversePathA(TTraverseHandle, const char* sz) { return Call("AddTraversePathA", sz); }
// The returned pointer points into Fake().strTraverseState, so it stays valid only while that
// string is unchanged.
TResult GetTraverseState(TTraverseHandle, void** pp, int* pn) {
    TResult r = Call("GetTraverseState");
    if (r == 0) {
        *pp = Fake().strTraverseState.data();
        *pn = static_cast<int>(Fake().strTraverseState.size());
    }
    return r;
}

// Callback data and detections: the data is an SFakeEvent, the handle an
// SFakeDetection (or null).
TResult CbGetCallbackData(TCallbackData pData, uint32_t nId, void** out) {
    auto* e = static_cast<SFakeEvent*>(pData);
    *out = nullptr;
    // The output is nulled first, so every failure leaves it null. Each id succeeds only when the
    // event's matching flag is set, and an unknown id gives ERR_OXA_INVALID_PARAM.
    if (e == nullptr) return ERR_OXA_INVALID_PARAM;
    switch (nId) {
        case VTCBDATA_RESULT:
            if (!e->bHasResult) return ERR_OXA_FAILED;
            *out = &e->stResult;
            return 0;
        case VTCBDATA_PATH_INFO_A:
            if (!e->bHasPath) return ERR_OXA_FAILED;
            *out = &e->stPath;
            return 0;
        case VTCBDATA_CLEAN_INFO:
            if (!e->bHasClean) return ERR_OXA_FAILED;
            *out = &e->stClean;
            return 0;
        case VTCBDATA_TOP_FILE_ID:
            if (!e->bHasTopFile) return ERR_OXA_FAILED;
            *out = &e->stTopFile;
            return 0;
        case VTCBDATA_OBJECT_STAT:
            if (!e->bHasObject) return ERR_OXA_FAILED;
            *out = &e->stObject;
            return 0;
        default: return ERR_OXA_INVALID_PARAM;
    }
}
// Returns null for a null handle, or when strFail names this field. This lets a test fail one
// getter while the others still succeed.
const SFakeDetection* Detection(TCallbackHandle h, const char* szField) {
    auto* d = static_cast<const SFakeDetection*>(h);
    if (d == nullptr || d->strFail == szField) return nullptr;
    return d;
}
TResult CbGetDetectedName(TCallbackHandle h, char* sz, uint32_t nSize) {
    const SFakeDetection* d = Detection(h, "name");
    if (d == nullptr) return ERR_OXA_FAILED;
    // snprintf truncates the name to nSize - 1 characters and always ends it with a terminator.
    std::snprintf(sz, nSize, "%s", d->strName.c_str());
    return 0;
}
TResult CbGetDetectedCodeNum(TCallbackHandle h, uint32_t* p) {
    const SFakeDetection* d = Detection(h, "code");
    if (d == nullptr) return ERR_OXA_FAILED;
    *p = d->nCode;
    return 0;
}
TResult CbGetDetectedType(TCallbackHandle h, uint32_t* p) {
    const SFakeDetection* d = Detection(h, "type");
    if (d == nullptr) return ERR_OXA_FAILED;
    *p = d->nType;
    return 0;
}
TResult CbGetCleanAttributes(TCallbackHandle h, uint32_t* p) {
    const SFakeDetection* d = Detection(h, "attrs");
    if (d == nullptr) return ERR_OXA_FAILED;
    *p = d->nAttrs;
    return 0;
}
TResult CbHowToClean(TCallbackHandle h, uint32_t* p) {
    const SFakeDetection* d = Detection(h, "method");
    if (d == nullptr) return ERR_OXA_FAILED;
    *p = d->nMethod;
    return 0;
}

}  // namespace

// The entries are positional, so their order must match the members of SOxaApi. The entries after
// CbHowToClean are left null.
SOxaApi FakeApi() {
    return SOxaApi{InitializeA,      Finalize,          GetVersion,          GetDate,
                   InitThread,       FiniThread,        CreateEngine,        DestroyEngine,
                   CreateOption,     DestroyOption,     AssignOption,        SetOptionBit,
                   SetOptionInt,     SetOptionStringA,  SetEngineCallback,   SetEngineUserData,
                   ScanA,            CreateTraverse,    DestroyTraverse,     AddTraversePathA,
                   GetTraverseState, CbGetCallbackData, CbGetDetectedName,   CbGetDetectedCodeNum,
                   CbGetDetectedType, CbGetCleanAttributes, CbHowToClean, nullptr,
                   nullptr,          nullptr,           nullptr,             nullptr,
                   nullptr};
}

}  // namespace scan_test
