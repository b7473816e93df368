/*
 * Records the machine and the product at q8mdd start-up. BuildSystemInfoRows probes the OS name
 * and kernel version, and on Linux only the C library version and kernel options. It logs them at
 * debug level and decides fanotify and inotify support by comparing packed version codes with the
 * minimums. SetSystemInfo stores the resulting map in one replace call. RegisterQ8ProductToTvnprod
 * reads an info_ex flag, then initialises the inventory helper from the install tree and
 * registers. It sets the flag only after success, so a failed attempt is tried again at the next
 * start.
 */
#include "daemon/core/startup_system.h"

#include "daemon/core/config.h"
#include "daemon/core/db_access.h"
#include "daemon/core/log.h"
#include "daemon/core/prod_helper.h"
#include "daemon/core/system_info.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// These steps belong to q8mdd's start-up unit and log under its name.
constexpr const char* LOG_UNIT = "main.cpp";
constexpr const char* SIG_SET_SYSTEM_INFO = "int SetSystemInfo()";
constexpr const char* SIG_REGISTER = "int RegisterQ8ProductToTvnprod()";

// Checks Enabled before formatting, so disabled debug lines cost no formatting, and does nothing
// when there is no logger. __VA_OPT__ drops the comma for messages that have no arguments.
#define START_LOG(sig, lvl, fmt, ...)                                                                  \
    do {                                                                                               \
        CLog* pStartLog_ = CLog::GetInstance();                                                        \
        if (pStartLog_ != nullptr && pStartLog_->Enabled(lvl))                                         \
            pStartLog_->Write(LOGCAT_EVENT, (lvl), LOG_UNIT, __LINE__, (sig), fmt __VA_OPT__(, ) __VA_ARGS__); \
    } while (0)

// Room for three full ints and two dots.
constexpr size_t VERSION_TEXT_SIZE = 40;
constexpr const char* MERIDEL_PRODUCT_NAME = "Q8_MERIDEL";
constexpr const char* OS_NAME_LINUX = "Linux";
constexpr const char* SUPPORTED = "support";
constexpr const char* UNSUPPORTED = "unsupport";

// Negative parts print with their sign. This never reaches a row, because this overload is applied
// to the C library only after a successful probe; off Linux, glibc_version stays empty.
std::string VersionText(int nMajor, int nMinor, int nPatch) {
    char sz[VERSION_TEXT_SIZE];
    std::snprintf(sz, sizeof(sz), "%d.%d.%d", nMajor, nMinor, nPatch);
    return sz;
}

// Unpacks a code built by VersionCode. For example, 132645 >> 16 = 2, (132645 >> 8) & 0xFF = 6 and
// 132645 & 0xFF = 37, giving "2.6.37". The major part is not masked, so a value above 255 is kept
// whole.
std::string VersionText(unsigned int nCode) {
    return VersionText(static_cast<int>(nCode >> 16), static_cast<int>((nCode >> 8) & 0xFF),
                       static_cast<int>(nCode & 0xFF));
}

// Wraps like the unsigned 32-bit arithmetic it stands for.
uint32_t VersionCode(int nMajor, int nMinor, int nPatch) {
    // For a C library left at -1 in every part, the wrapped sum is 4294901503. That passes both C
    // library minimums, but support off Linux still fails because the kernel option flags stay
    // false.
    return static_cast<uint32_t>(nMajor) * 65536u + static_cast<uint32_t>(nMinor) * 256u +
           static_cast<uint32_t>(nPatch);
}

// Kernel option flags are logged and stored as "y" or "n".
const char* YesNo(bool b) { return b ? "y" : "n"; }

}  // namespace

int BuildSystemInfoRows(const CSystemInfo& sysInfo, std::map<std::string, std::string>& mapRows) {
    std::string strOSName;
    // Every probe failure returns -1 before mapRows is assigned, so the caller has nothing to
    // write.
    if (sysInfo.GetOSName(strOSName) != 0) {
        START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] Failed to get operating system name");
        return -1;
    }
    int nKernelMajor = 0, nKernelMinor = 0, nKernelPatch = 0;
    if (sysInfo.GetKernelVersion(nKernelMajor, nKernelMinor, nKernelPatch) != 0) {
        START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] Failed to get kernel version");
        return -1;
    }

    // An unprobed C library counts as -1 in every part.
    int nLibcMajor = -1, nLibcMinor = -1, nLibcPatch = -1;
    bool bFanotify = false, bFanotifyPerm = false, bInotify = false, bInotifyUser = false;
    std::string strLibcVersion;
    // The C library and kernel options are probed only on Linux. Elsewhere glibc_version is stored
    // empty and all four option flags stay false.
    if (strOSName == OS_NAME_LINUX) {
        if (sysInfo.GetLibcVersion(nLibcMajor, nLibcMinor, nLibcPatch) != 0) {
            START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] Failed to get glibc version");
            return -1;
        }
        if (sysInfo.GetKernelConfig(bFanotify, bFanotifyPerm, bInotify, bInotifyUser) != 0) {
            START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] Failed to get kernel config");
            return -1;
        }
        strLibcVersion = VersionText(nLibcMajor, nLibcMinor, nLibcPatch);
    }

    // The minimum codes appear as dotted text both in the debug log and in the stored rows.
    const std::string strFanKernel = VersionText(FANOTIFY_MIN_KERNEL_CODE);
    const std::string strFanGlibc = VersionText(FANOTIFY_MIN_GLIBC_CODE);
    const std::string strInoKernel = VersionText(INOTIFY_MIN_KERNEL_CODE);
    const std::string strInoGlibc = VersionText(INOTIFY_MIN_GLIBC_CODE);
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] KernelCfgFanoti     : %s", YesNo(bFanotify));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] KernelCfgFanotiPerm : %s", YesNo(bFanotifyPerm));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] KernelCfgInoti      : %s", YesNo(bInotify));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] KernelCfgInotiUser  : %s", YesNo(bInotifyUser));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] SupportFanotifyKernelVersion : %s", strFanKernel.c_str());
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] SupportFanotifyGlibcVersion : %s", strFanGlibc.c_str());
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] SupportInotifyKernelVersion : %s", strInoKernel.c_str());
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] SupportInotifyGlibcVersion : %s", strInoGlibc.c_str());

    const uint32_t nKernelCode = VersionCode(nKernelMajor, nKernelMinor, nKernelPatch);
    const uint32_t nLibcCode = VersionCode(nLibcMajor, nLibcMinor, nLibcPatch);
    // fanotify needs its own option, while inotify accepts either the plain or the user option.
    // For example, kernel 3.10.0 gives 3 × 65536 + 10 × 256 = 199168, above both kernel minimums.
    const bool bFanotifySupported =
        nKernelCode >= FANOTIFY_MIN_KERNEL_CODE && nLibcCode >= FANOTIFY_MIN_GLIBC_CODE && bFanotify;
    const bool bInotifySupported = nKernelCode >= INOTIFY_MIN_KERNEL_CODE && nLibcCode >= INOTIFY_MIN_GLIBC_CODE &&
                                   (bInotify || bInotifyUser);
    // Codes are logged as signed ints, so the wrapped C library code of a non-Linux system shows
    // as -65793.
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] CurrentKVC : %d", static_cast<int>(nKernelCode));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] CurrentGVC : %d", static_cast<int>(nLibcCode));
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] fanotify : %s",
              bFanotifySupported ? SUPPORTED : UNSUPPORTED);
    START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_DEBUG, "[SetSystemInfo] inotify : %s",
              bInotifySupported ? SUPPORTED : UNSUPPORTED);

    // Assignment replaces whatever the caller's map held with exactly these thirteen keys.
    mapRows = {
        {"os", strOSName},
        {"kernel_version", VersionText(nKernelMajor, nKernelMinor, nKernelPatch)},
        {"glibc_version", strLibcVersion},
        {"kernel_config_fanotify", YesNo(bFanotify)},
        {"kernel_config_fanotify_access_permissions", YesNo(bFanotifyPerm)},
        {"kernel_config_inotify", YesNo(bInotify)},
        {"kernel_config_inotify_user", YesNo(bInotifyUser)},
        {"support_fanotify_kernel_version", strFanKernel},
        {"support_fanotify_glibc_version", strFanGlibc},
        {"support_inotify_kernel_version", strInoKernel},
        {"support_inotify_glibc_version", strInoGlibc},
        {"support_fanotify", bFanotifySupported ? SUPPORTED : UNSUPPORTED},
        {"support_inotify", bInotifySupported ? SUPPORTED : UNSUPPORTED},
    };
    return 0;
}

int SetSystemInfo(CSystemInfo* pSysInfo, CDBAccess* pDBAccess) {
    if (pSysInfo == nullptr) {
        START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] pSysInfo is NULL");
        return -1;
    }
    if (pDBAccess == nullptr) {
        START_LOG(SIG_SET_SYSTEM_INFO, LOGLV_ERROR, "[SetSystemInfo] pDBAccess is NULL");
        return -1;
    }
    std::map<std::string, std::string> mapRows;
    if (BuildSystemInfoRows(*pSysInfo, mapRows) != 0) return -1;
    // Any non-zero status from the replace becomes -1.
    return pDBAccess->replace_SYSTEMINFO_multi(mapRows) == 0 ? 0 : -1;
}

int SetSystemInfo() { return SetSystemInfo(CSystemInfo::GetInstance(), CDBAccess::GetInstance()); }

// Only the length of the prefix is compared, so any name that begins with it matches, including
// one with a suffix. A null name is false.
bool IsMeridelProduct(const char* szProductName) {
    return szProductName != nullptr &&
           std::strncmp(szProductName, MERIDEL_PRODUCT_NAME, std::strlen(MERIDEL_PRODUCT_NAME)) == 0;
}

int RegisterQ8ProductToTvnprod(CDBAccess* pDBAccess, const std::string& strVersion, const std::string& strBuild,
                               const std::string& strInstallPath) {
    START_LOG(SIG_REGISTER, LOGLV_NORMAL, "register product to tvnprod");
    if (pDBAccess == nullptr) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "[RegisterQ8ProductToTvnprod] pDBAccess is NULL");
        return -1;
    }
    int nRegistered = 0;
    // Only -1 from the select counts as failure. Any other result leaves nRegistered at 0 unless
    // the select set it.
    if (pDBAccess->select_NAME_VALUE_Int("info_ex", TVNPROD_REGISTERED_NAME, nRegistered) == -1) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "fail select info_ex (tvnprod_register_product)");
        return -1;
    }
    // When the flag is 1, the call returns 0 without loading the library.
    if (nRegistered == 1) {
        START_LOG(SIG_REGISTER, LOGLV_NORMAL, "Already Register Product to tvnprod");
        return 0;
    }

    // Loaded by absolute path from the install tree only: the daemon runs as
    // root and must not take a library from the search path.
    CProdHelper helper(strInstallPath + TVNPROD_LIBRARY_RELATIVE_PATH);
    std::string strError;
    // The codes from Init and RegisterProduct are returned unchanged rather than mapped to -1, and
    // are logged in hex.
    int nResult = helper.Init(PRODUCT_CODE_Q8_MERIDEL, strError);
    if (nResult != 0) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "Fail init tvnprod : %s (0x%x) ", strError.c_str(), nResult);
        return nResult;
    }
    nResult = helper.RegisterProduct(strVersion + "(Build " + strBuild + ")", strInstallPath);
    if (nResult != 0) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "Fail register product to tvnprod (0x%08x)", nResult);
        return nResult;
    }
    // The flag is written only after a successful registration. If this write fails, the product
    // was already registered but the next start will register it again.
    if (pDBAccess->replace_INFO_EX(TVNPROD_REGISTERED_NAME, 1) == -1) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "Replace info_ex (tvnprod_register_product)");
        return -1;
    }
    return 0;
}

// A null database is passed through and reported by the overload.
int RegisterQ8ProductToTvnprod() {
    CConfig* pConfig = CConfig::GetInstance();
    if (pConfig == nullptr) {
        START_LOG(SIG_REGISTER, LOGLV_ERROR, "[RegisterQ8ProductToTvnprod] pConfig is NULL");
        return -1;
    }
    return RegisterQ8ProductToTvnprod(CDBAccess::GetInstance(), pConfig->GetVersion(), pConfig->GetBuild(),
                                      pConfig->GetInstallPath());
}
