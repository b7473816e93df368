#include "daemon/scan/share/scan_outcome.h"

#include <cstdio>

namespace {
// The engine's scan results (OXA_RESULT_*) share their top half; its errors
// (ERR_OXA_*) carry another.
constexpr uint32_t RESULT_FAMILY_MASK = 0xFFFF0000u;
constexpr uint32_t RESULT_FAMILY = OXA_RESULT_DETECTED & RESULT_FAMILY_MASK;
}  // namespace

EScanOutcome ScanOutcome(uint32_t nResult) {
    if (nResult == OXA_RESULT_DETECTED) return EScanOutcome::kDetected;
    if (nResult == 0 || (nResult & RESULT_FAMILY_MASK) == RESULT_FAMILY) return EScanOutcome::kClean;
    return EScanOutcome::kNotScanned;
}

std::string NotScannedReason(uint32_t nResult) {
    const char* szWhy = "engine error";
    switch (nResult) {
        case ERR_OXA_CANNOT_READ_TARGET: szWhy = "cannot be read"; break;
        case ERR_OXA_TARGET_NOT_EXIST: szWhy = "does not exist"; break;
        case ERR_OXA_OUT_OF_MEMORY: szWhy = "out of memory"; break;
        case ERR_OXA_USER_CANCELED: szWhy = "scan cancelled"; break;
        // The engine reports an object a limit stopped (size, depth, archive budget) this way.
        case ERR_OXA_NOT_SUPPORTED: szWhy = "over a scan limit or not supported"; break;
        default: break;
    }
    char szCode[32];
    std::snprintf(szCode, sizeof(szCode), ", ErrCode=[%08X]", nResult);
    return std::string(szWhy) + szCode;
}
