// Lifecycle exports of liboxa_main. The module-manager binding is not in this
// revision yet: initialisation is refused as a failed load, which is how every
// load failure reaches callers.

#include <ctime>

#include "engine-frontend/frontend.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/log.h"

using namespace oxa;

namespace oxa {

void Log_SessionHeader(const char* text) {
    Log_Print(kLogLevelInit, "\n");
    const time_t now = time(nullptr);
    struct tm tmv {};
    if (localtime_r(&now, &tmv) != nullptr) {
        Log_Print(kLogLevelInit, "[%04d/%02d/%02d %02d:%02d:%02d] %s\n", tmv.tm_year + 1900, tmv.tm_mon + 1,
                  tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, text);
    } else {
        Log_Print(kLogLevelInit, "#####  %s\n", text);
    }
    if (IsInitialised()) {
        STEngineDate date{};
        if (OxaGetDate(nullptr, &date) == 0) {
            Log_Print(kLogLevelInit, "Engine Date   : %04d.%02d.%02d.%02d\n", date.year, date.month, date.day,
                      date.number);
        }
        STEngineVersion version{};
        if (OxaGetVersion(nullptr, &version) == 0) {
            Log_Print(kLogLevelInit, "Engine Version: %d.%d.%d.%d (build %d)\n", version.w3, version.w2, version.w1,
                      version.w0, static_cast<int>(version.build));
        }
    }
    Log_Print(kLogLevelInit, "\n");
    Log_Print(kLogLevelInit, "\n");
}

}  // namespace oxa

// Warning numbers of this file are its source lines plus 10000, so that they
// never coincide with those of the forwarders and each check stays identifiable.
#define OXA_HERE_ (10000 + __LINE__)

#define OXA_FRAME_()                          \
    if (!IsInitialised()) {                   \
        Log_Warning(OXA_HERE_, kWarnNotInit); \
        return ERR_OXA_NOT_INITIALIZED;      \
    }

extern "C" {

TResult OxaInitializeA(const char* engineDir, uint32_t, STOptionRecord**) {
    (void)Log_OpenInitLog();
    Log_SessionHeader("----- OxaInitializeA Start -----");
    Log_CloseInitLog(0);
    if (engineDir == nullptr) {
        Log_Warning(OXA_HERE_, kWarnInvalidParam);
        return ERR_OXA_INVALID_PARAM;
    }
    if (IsInitialised()) {
        Log_Warning(OXA_HERE_, kWarnAlreadyInit);
        return ERR_OXA_ALREADY_INITIALIZED;
    }
    Log_Warning(OXA_HERE_, kWarnNotInit);
    Log_Print(kLogLevelInit, "OxaInitializeA() failure...(%d)\n", static_cast<int>(ERR_OXA_NOT_INITIALIZED));
    Log_SessionHeader("----- OxaInitializeA End -----");
    return ERR_OXA_NOT_INITIALIZED;
}

TResult OxaFinalize(void) {
    OXA_FRAME_()
    return 0;
}

TResult OxaGetVersion(void*, STEngineVersion*) {
    OXA_FRAME_()
    return ERR_OXA_NOT_INITIALIZED;
}

TResult OxaGetDate(void*, STEngineDate*) {
    OXA_FRAME_()
    return ERR_OXA_NOT_INITIALIZED;
}

TResult OxaInitThread(void) {
    OXA_FRAME_()
    return ERR_OXA_NOT_INITIALIZED;
}

TResult OxaFiniThread(void) {
    OXA_FRAME_()
    return ERR_OXA_NOT_INITIALIZED;
}

TResult OxaUpdate(uint32_t, void*) {
    OXA_FRAME_()
    return ERR_OXA_NOT_INITIALIZED;
}

}  // extern "C"
