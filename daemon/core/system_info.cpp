/*
 * Probes the operating system for the system-information step. The OS name and kernel release come
 * from uname, or from the ostype and osrelease files when a kernel info folder is configured. The
 * C library version comes from glibc or from a configured text. Kernel options come from the boot
 * folder's config file for the running release; when that file cannot be loaded, the code can fall
 * back to trying the fanotify and inotify calls. Version texts are split on dots, spaces and
 * dashes, and the leading numbers of the first three pieces are kept.
 */
#include "daemon/core/system_info.h"

#include "common/unique_fd.h"
#include "daemon/core/common_config.h"
#include "daemon/core/string_util.h"

#include <fcntl.h>
#include <gnu/libc-version.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <vector>

namespace {

constexpr size_t KERNEL_CONFIG_PATH_SIZE = 1024;
constexpr unsigned int KERNEL_CONFIG_VALUE_SIZE = 1024;
// uname's fields hold at most 64 characters; a longer line is not a kernel's.
constexpr size_t KERNEL_INFO_MAX = 64;
constexpr const char* VERSION_DELIMITERS = ". -";

// The first line of a small file, without its line end; false when it cannot
// be read or is longer than KERNEL_INFO_MAX.
bool ReadInfoLine(const std::string& strPath, std::string& strOut) {
    // O_NOFOLLOW refuses a symbolic link as the last path component.
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    // The buffer is two bytes past the limit: one for a line end, and one so that an over-long
    // first line can be detected.
    char buf[KERNEL_INFO_MAX + 2];
    size_t nRead = 0;
    // Stops at end of file or when the buffer is full; the rest of a longer file is never read.
    while (nRead < sizeof(buf)) {
        ssize_t n = ::read(fd.get(), buf + nRead, sizeof(buf) - nRead);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        nRead += static_cast<size_t>(n);
    }
    std::string_view str(buf, nRead);
    const size_t nEnd = str.find('\n');
    if (nEnd != std::string_view::npos) str = str.substr(0, nEnd);
    // A file with no line end whose text fills the buffer also fails here.
    if (str.size() > KERNEL_INFO_MAX) return false;
    strOut.assign(str);
    return true;
}

int LeadingNumber(const std::string& strToken) {
    int nValue = 0;
    // from_chars reads digits from the token's start and ignores what follows, so "37rc1" gives
    // 37. A token that does not start with a digit, or that overflows int, gives 0.
    const auto result = std::from_chars(strToken.data(), strToken.data() + strToken.size(), nValue);
    return result.ec == std::errc() ? nValue : 0;
}

}  // namespace

CSystemInfo* CSystemInfo::GetInstance() {
    static std::once_flag once;
    static CSystemInfo* pInstance = nullptr;
    // call_once makes the first creation thread-safe. The object is never freed and lives for the
    // whole process.
    std::call_once(once, [] { pInstance = new CSystemInfo(); });
    return pInstance;
}

int CSystemInfo::ReadUname(std::string& strSysName, std::string& strRelease) const {
    // A non-empty kernel info folder replaces uname entirely, and if either file cannot be read
    // the whole call fails.
    if (!m_sources.strKernelInfoDir.empty()) {
        if (!ReadInfoLine(m_sources.strKernelInfoDir + "/ostype", strSysName) ||
            !ReadInfoLine(m_sources.strKernelInfoDir + "/osrelease", strRelease)) {
            return -1;
        }
        return 0;
    }
    struct utsname uts {};
    if (::uname(&uts) != 0) return -1;
    strSysName = uts.sysname;
    strRelease = uts.release;
    return 0;
}

// For example, "5.15.0-91-generic" splits into "5", "15", "0", "91" and "generic", giving 5, 15
// and 0. Parts with no token stay 0.
void CSystemInfo::ParseVersion(const std::string& strText, int& nMajor, int& nMinor, int& nPatch) {
    nMajor = nMinor = nPatch = 0;
    std::vector<std::string> vecTokens;
    SplitString(vecTokens, strText, VERSION_DELIMITERS);
    if (vecTokens.size() > 0) nMajor = LeadingNumber(vecTokens[0]);
    if (vecTokens.size() > 1) nMinor = LeadingNumber(vecTokens[1]);
    if (vecTokens.size() > 2) nPatch = LeadingNumber(vecTokens[2]);
}

int CSystemInfo::GetOSName(std::string& strName) const {
    std::string strSysName, strRelease;
    if (ReadUname(strSysName, strRelease) != 0) return -1;
    strName = strSysName;
    return 0;
}

int CSystemInfo::GetKernelVersion(int& nMajor, int& nMinor, int& nPatch) const {
    nMajor = nMinor = nPatch = 0;
    std::string strSysName, strRelease;
    if (ReadUname(strSysName, strRelease) != 0) return -1;
    ParseVersion(strRelease, nMajor, nMinor, nPatch);
    return 0;
}

int CSystemInfo::GetLibcVersionText(std::string& strVersion) const {
    // An empty configured text means the running glibc's own version string is used.
    strVersion = m_sources.strLibcVersion.empty() ? ::gnu_get_libc_version() : m_sources.strLibcVersion;
    return 0;
}

int CSystemInfo::GetLibcVersion(int& nMajor, int& nMinor, int& nPatch) const {
    std::string strVersion;
    (void)GetLibcVersionText(strVersion);  // cannot fail
    ParseVersion(strVersion, nMajor, nMinor, nPatch);
    return 0;
}

int CSystemInfo::GetKernelConfig(bool& bFanotify, bool& bFanotifyAccessPermissions, bool& bInotify,
                                 bool& bInotifyUser) const {
    bFanotify = bFanotifyAccessPermissions = bInotify = bInotifyUser = false;
    std::string strSysName, strRelease;
    if (ReadUname(strSysName, strRelease) != 0) return -1;

    // The config file is named config-<release> in the boot folder, using the release that
    // ReadUname returned.
    const std::string strPath = m_sources.strBootDir + "/config-" + strRelease;
    // An over-long path reports all four options off with success, and does not probe the running
    // kernel.
    if (strPath.size() >= KERNEL_CONFIG_PATH_SIZE) return 0;  // no such file can exist

    CCommonConfig* pConf = CCommonConfig::GetInstance();
    // A missing or unreadable file is logged by the reader; the running kernel
    // is then asked instead (reporting fanotify missing on a kernel that has it
    // would keep real-time monitoring off for good).
    if (pConf->LoadConf(strPath.c_str()) != CCONF_OK) {
        (void)pConf->UnLoadConf();
        if (m_sources.bProbeRunningKernel) ProbeRunningKernel(bFanotify, bFanotifyAccessPermissions, bInotifyUser);
        return 0;
    }
    auto isSet = [pConf](const char* szName) {
        char szValue[KERNEL_CONFIG_VALUE_SIZE] = {};
        // An option counts as set when it has any non-empty value, so "m" counts as much as "y".
        return pConf->GetValue(szName, szValue, sizeof(szValue)) == CCONF_OK && szValue[0] != '\0';
    };
    bFanotify = isSet("CONFIG_FANOTIFY");
    bFanotifyAccessPermissions = isSet("CONFIG_FANOTIFY_ACCESS_PERMISSIONS");
    bInotify = isSet("CONFIG_INOTIFY");
    bInotifyUser = isSet("CONFIG_INOTIFY_USER");
    (void)pConf->UnLoadConf();  // only fails on an exception, and then holds nothing of value
    return 0;
}

void CSystemInfo::ProbeRunningKernel(bool& bFanotify, bool& bFanotifyAccessPermissions, bool& bInotifyUser) {
    // EPERM means the call exists but this process may not use it.
    int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC, O_RDONLY);
    // A kernel without fanotify fails with another errno, such as ENOSYS, which leaves the flag
    // false.
    bFanotify = fd >= 0 || errno == EPERM;
    if (fd >= 0) (void)close(fd);
    fd = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    // Permission events count on EPERM only when plain fanotify was found, so an EPERM here cannot
    // report permissions alone.
    bFanotifyAccessPermissions = fd >= 0 || (bFanotify && errno == EPERM);
    if (fd >= 0) (void)close(fd);
    fd = inotify_init1(IN_CLOEXEC);
    // Only success counts for inotify. bInotify itself is never set by this probe, so it stays
    // false on the fallback path.
    bInotifyUser = fd >= 0;
    if (fd >= 0) (void)close(fd);
}

// bConfigured is left unchanged when the probe fails, so the caller's initial value stands.
void CSystemInfo::IsFanotifyConfigured(bool& bConfigured) const {
    bool bFanotify, bPermissions, bInotify, bInotifyUser;
    if (GetKernelConfig(bFanotify, bPermissions, bInotify, bInotifyUser) == 0) bConfigured = bFanotify;
}

void CSystemInfo::IsInotifyConfigured(bool& bConfigured) const {
    bool bFanotify, bPermissions, bInotify, bInotifyUser;
    if (GetKernelConfig(bFanotify, bPermissions, bInotify, bInotifyUser) == 0) bConfigured = bInotify || bInotifyUser;
}
