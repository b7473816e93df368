/*
 * Turns an engine result code into clean, detected or not scanned, words the reason for an
 * unscanned object, and tells virtual file systems apart by their statfs type. ScanOutcome decides
 * the outcome, and NotScannedReason gives the text for codes that come out as kNotScanned.
 */
#include "daemon/scan/share/scan_outcome.h"

#include <linux/magic.h>

#include <cstdio>

namespace {
// The engine's scan results (OXA_RESULT_*) share their top half; its errors
// (ERR_OXA_*) carry another.
constexpr uint32_t RESULT_FAMILY_MASK = 0xFFFF0000u;
// The family is taken from OXA_RESULT_DETECTED itself, so every code that shares its top 16 bits
// counts as a scan result.
constexpr uint32_t RESULT_FAMILY = OXA_RESULT_DETECTED & RESULT_FAMILY_MASK;
// Virtual file systems <linux/magic.h> does not name.
constexpr uint64_t CONFIGFS_TYPE = 0x62656570;
constexpr uint64_t FUSECTL_TYPE = 0x65735543;
constexpr uint64_t MQUEUE_TYPE = 0x19800202;
}  // namespace

EScanOutcome ScanOutcome(uint32_t nResult) {
    if (nResult == OXA_RESULT_DETECTED) return EScanOutcome::kDetected;
    // DETECTED belongs to the family too, so it is tested first. Then 0 and any other family
    // member are clean, and a code with another top half, such as an ERR_OXA_* error, is not
    // scanned.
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
    // Always eight zero-padded upper-case hex digits: ", ErrCode=[" plus 8 digits plus "]" is 20
    // characters, well within the 32-byte buffer.
    std::snprintf(szCode, sizeof(szCode), ", ErrCode=[%08X]", nResult);
    return std::string(szWhy) + szCode;
}

bool IsVirtualFileSystem(uint64_t nFsType) {
    switch (nFsType) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case BPF_FS_MAGIC:
        case CONFIGFS_TYPE:
        case PSTOREFS_MAGIC:
        case EFIVARFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case BINFMTFS_MAGIC:
        case FUSECTL_TYPE:
        case DEVPTS_SUPER_MAGIC:
        case MQUEUE_TYPE:
        case NSFS_MAGIC:
            return true;
        default:
            return false;
    }
}
