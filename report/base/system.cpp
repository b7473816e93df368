/*
 * Gathers facts about the running Linux system (processor, distribution, kernel version, time-zone
 * offset, program and home folders, date format) and caches them in one XelSystemData that every
 * CXelSystem points to. Most facts come from shell commands sent through XelSystemRun, whose
 * runner XelSetSystemRunner can replace. Each cached getter takes the shared lock, fills its field
 * only while the field is still unset, then returns the stored value; ForgetFacts clears most
 * fields so the next call asks again. Free helpers read release files, environment variables,
 * /proc files and the password database.
 */
#include "report/base/system.h"

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/lock.h"
#include "report/base/memory.h"
#include "report/base/run_command.h"
#include "report/base/string_array.h"
#include "report/base/text.h"
#include "report/base/time_value.h"

namespace {

constexpr const char* kLibraryVersion = "8.1.18.1 (Build 298.2.x64)";
// Environment values longer than this are cut when copied.
constexpr int64_t kEnvValueLimit = 32760;
// Buffer size for getpwuid_r when sysconf reports no limit.
constexpr long kPwBufferDefault = 16384;
constexpr size_t kExeRoom = 4096;

struct DistroRow {
    const char* name;
    uint32_t value;
};
// Several names share one value, so a distribution reported under a long or a short name gives the
// same flags; lookup is case-insensitive and the first match wins.
const DistroRow kDistros[] = {
    {"CentOS Linux", 0xC2000002}, {"Debian GNU/Linux", 0x20000003}, {"Fedora", 0x80000004},
    {"gooroom OS", 0x20000005}, {"HamoniKR-ME", 0x30000006}, {"openSUSE", 0x0C000007},
    {"openSUSE Leap", 0x0C000007}, {"Oracle Linux Server", 0xC0000008},
    {"Red Hat Enterprise Linux Server", 0xC000000A}, {"SLES", 0x0800000B}, {"TmaxOS", 0x2000000C},
    {"Ubuntu", 0x3000000D}, {"Amazon Linux", 0xC200000E}, {"CentOS", 0xC2000002}, {"Fedora Core", 0x80000004},
    {"EnterpriseEnterpriseServer", 0xC0000008}, {"Red Hat Linux", 0x80000009}, {"RedHatEnterpriseES", 0xC000000A},
    {"SUSE Linux Enterprise Server", 0x0800000B}, {"Debian", 0x20000003}, {"gooroom", 0x20000005},
    {"RHEL", 0xC000000A}, {"Amazon", 0xC200000E},
};

struct FamilyRow {
    const char* name;
    uint32_t own;
    uint32_t withParents;
};
// In every row withParents contains own plus further family bits; GetOsFlags uses the withParents
// column.
const FamilyRow kFamilies[] = {
    {"Fedora", 0x80000000, 0x80000000}, {"RHEL", 0x40000000, 0xC0000000}, {"CentOS", 0x02000000, 0xC2000000},
    {"Debian", 0x20000000, 0x20000000}, {"Ubuntu", 0x10000000, 0x30000000}, {"SUSE", 0x08000000, 0x08000000},
    {"openSUSE", 0x04000000, 0x0C000000},
};

// The values match what GetProcessorArchitecture stores; the list ends with a null-name row.
const XelNameValue kProcessors[] = {{"x64", 9}, {"ia64", 6}, {"x86", 0}, {"arm64", 12}, {nullptr, 0}};

// Atomic so XelSetSystemRunner can swap the runner while another thread calls XelSystemRun.
std::atomic<XelRunFunction> g_runner{RunCommand};

// Release-file names become part of a path: plain words only.
bool SafeWord(const char* s) {
    // Only letters, digits, '_' and '-' pass, and null or empty fails, so the word cannot add
    // slashes, dots or shell characters to the cat command GetReleaseName builds.
    if (s == nullptr || *s == '\0') return false;
    for (; *s != '\0'; ++s) {
        char c = *s;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The facts shared by every CXelSystem; all lazily filled fields are under `lock`.
struct XelSystemData {
    // Read and written without the lock; Init uses bit 1 as its started mark.
    std::atomic<uint32_t> stateFlags{0};
    uint16_t processor = kXelProcessorUnknown;
    uint32_t osFlags = 0;
    CXelRpm rpm;
    uint32_t kernel[4] = {0, 0, 0, 0};
    uint32_t osType = 0;
    // Set only in the constructor; ForgetFacts leaves it alone.
    int64_t timeZoneBias = 0;
    CXelString8 programFolder;
    CXelString8 homeFolder;
    CXelString8 dateFormat;
    CXelCriticalSection lock;
};

// Null, empty or unlisted names give XEL_OS_UNKNOWN.
uint32_t LookupDistroByName(const char* name) {
    if (name == nullptr || *name == '\0') return XEL_OS_UNKNOWN;
    for (const DistroRow& r : kDistros) {
        if (strcasecmp(r.name, name) == 0) return r.value;
    }
    return XEL_OS_UNKNOWN;
}

uint32_t GetOsFamilyBits(const char* name, bool withParents) {
    if (name == nullptr) return 0;
    for (const FamilyRow& r : kFamilies) {
        if (strcasecmp(r.name, name) == 0) return withParents ? r.withParents : r.own;
    }
    return 0;
}

// Passing null restores RunCommand.
void XelSetSystemRunner(XelRunFunction runner) { g_runner = runner != nullptr ? runner : RunCommand; }

uint32_t XelSystemRun(const char* command, CXelString8* output, uint32_t options, const char* name,
                      XelErrorInfo* error) {
    return g_runner.load()(command, output, options, name, error);
}

CXelSystem& CXelSystem::GetInstance() {
    // Never destroyed: the trace and other objects may still ask at exit.
    static CXelSystem* system = new CXelSystem();
    return *system;
}

CXelSystem::CXelSystem() : CXelTraceObject("sys") {
    static XelSystemData* shared = nullptr;
    static CXelCriticalSection createLock;
    CXelCriticalSectionLock lock(&createLock);
    // The shared data is created once under createLock. The bias is the local UTC offset in ticks:
    // an offset of 3600 seconds gives 3600 * kXelTicksPerSecond. If time or localtime_r fails it
    // stays 0.
    if (shared == nullptr) {
        shared = new XelSystemData();
        time_t now = time(nullptr);
        struct tm tm {};
        if (now > 0 && localtime_r(&now, &tm) != nullptr) {
            shared->timeZoneBias = static_cast<int64_t>(tm.tm_gmtoff) * kXelTicksPerSecond;
        }
    }
    m_pData = shared;
}

CXelSystem::~CXelSystem() = default;

// stateFlags, rpm and the time-zone bias are not reset.
void CXelSystem::ForgetFacts() {
    CXelCriticalSectionLock lock(&m_pData->lock);
    m_pData->processor = kXelProcessorUnknown;
    m_pData->osFlags = 0;
    for (uint32_t& k : m_pData->kernel) k = 0;
    m_pData->osType = 0;
    m_pData->programFolder.Empty();
    m_pData->homeFolder.Empty();
    m_pData->dateFormat.Empty();
}

uint16_t CXelSystem::GetProcessorArchitecture() {
    CXelCriticalSectionLock lock(&m_pData->lock);
    // Only x86_64 in any case, or output ending in 86, sets a value; anything else or a failed
    // command keeps it unknown, so the command runs again next call.
    if (m_pData->processor == kXelProcessorUnknown) {
        CXelString8 out;
        XelErrorInfo err;
        if (XelSystemRun("uname -m", &out, 0x80000000, nullptr, &err) == 0 && err.m_nCode == 0) {
            if (out.CompareNoCase("x86_64") == 0) {
                m_pData->processor = 9;
            } else if (StrEndsWith(out.c_str(), "86")) {
                m_pData->processor = 0;
            }
        }
    }
    return m_pData->processor;
}

void CXelSystem::GetProcessorName(CXelString8& out) {
    uint16_t arch = GetProcessorArchitecture();
    // Values without a row in kProcessors are handed the fallback format.
    LookupNameByValue(out, arch, kProcessors, "Processor:0x%lx");
}

uint32_t CXelSystem::GetOsFlags() {
    CXelCriticalSectionLock lock(&m_pData->lock);
    // A result of 0 is not cached, so an unknown distribution is looked up again on every call.
    if (m_pData->osFlags != 0) return m_pData->osFlags;
    CXelString8 name;
    XelSystemRun("cat /etc/os-release", &name, 0x80210000, "NAME", nullptr);
    if (name.IsEmpty()) {
        XelSystemRun("lsb_release -i", &name, 0x80110000, "Distributor ID", nullptr);
        // A 'SUSE LINUX' answer is dropped so the release files are tried instead.
        if (name.Compare("SUSE LINUX") == 0) name.Empty();
    }
    // The redhat file is tried first and the SuSE file only if it fails; if both fail the name
    // stays empty and the lookup gives XEL_OS_UNKNOWN.
    if (name.IsEmpty() && !GetReleaseName(name, "redhat", true)) {
        if (!GetReleaseName(name, "SuSE", true)) name.Empty();
    }
    uint32_t flags = LookupDistroByName(name.c_str());
    CXelString8 like;
    XelSystemRun("cat /etc/os-release", &like, 0x80210000, "ID_LIKE", nullptr);
    if (!like.IsEmpty()) {
        CXelString8 word;
        const char* rest = like.c_str();
        // TakeUntil walks the blank-separated ID_LIKE list; empty words from repeated blanks are
        // skipped, each known word ORs in its withParents bits, and unknown words are only traced.
        while (rest != nullptr) {
            rest = word.TakeUntil(rest, ' ');
            if (word.IsEmpty()) continue;
            uint32_t bits = GetOsFamilyBits(word.c_str(), true);
            if (bits == 0) {
                TraceFormat("unK-Lnxfam=%s", word.c_str());
            }
            flags |= bits;
        }
    }
    TraceHex("Distro", flags);
    m_pData->osFlags = flags;
    return flags;
}

void CXelSystem::GetKernelVersion(uint32_t parts[4]) {
    CXelCriticalSectionLock lock(&m_pData->lock);
    // A failed read leaves kernel[0] at 0, so the command runs again next call; all four parts are
    // always copied out.
    if (m_pData->kernel[0] == 0) {
        CXelString8 out;
        if (XelSystemRun("uname -r", &out, 0, nullptr, nullptr) == 0 && !out.IsEmpty()) {
            ParseVersion(out.c_str(), m_pData->kernel);
        } else {
            Trace("gKernelV failed");
        }
    }
    memcpy(parts, m_pData->kernel, sizeof(m_pData->kernel));
}

void CXelSystem::GetKernelVersionText(CXelString8& out) {
    uint32_t k[4];
    GetKernelVersion(k);
    // A zero minor gives two parts: 5.15.0 prints '5.15.0', but 6.0.x prints '6.0'.
    if (k[1] != 0) {
        out.Format("%u.%u.%u", k[0], k[1], k[2]);
    } else {
        out.Format("%u.%u", k[0], k[1]);
    }
}

int CXelSystem::CompareKernelVersion(uint32_t major, uint32_t minor, uint32_t patch) {
    uint32_t k[4];
    GetKernelVersion(k);
    return CompareVersionParts(k, major, minor, patch, 0);
}

uint32_t CXelSystem::GetOsType() {
    CXelCriticalSectionLock lock(&m_pData->lock);
    // Always Linux here; the first call stores and traces it.
    if (m_pData->osType == 0) {
        m_pData->osType = XEL_OS_TYPE_LINUX;
        TraceHex("OSType", m_pData->osType);
    }
    return m_pData->osType;
}

int64_t CXelSystem::GetTimeZoneBias() const { return m_pData->timeZoneBias; }

void CXelSystem::GetProgramFolder(CXelString8& out) {
    CXelCriticalSectionLock lock(&m_pData->lock);
    if (m_pData->programFolder.IsEmpty()) {
        char link[32];
        XelFormat(link, sizeof(link), "/proc/%d/exe", static_cast<int>(getpid()));
        char exe[kExeRoom];
        // readlink does not add a terminator, so the length is passed; a failure gives n -1 and an
        // empty path, which is retried next call.
        ssize_t n = readlink(link, exe, sizeof(exe) - 1);
        CXelString8 path(exe, n > 0 ? n : 0);
        TraceValue("Exe", path.c_str());
        path.RemoveFileName();
        m_pData->programFolder = path;
    }
    out = m_pData->programFolder;
}

void CXelSystem::GetHomeFolder(CXelString8& out) {
    CXelCriticalSectionLock lock(&m_pData->lock);
    if (m_pData->homeFolder.IsEmpty()) {
        CXelString8 home;
        // HOME wins; otherwise the password database's home folder for the effective uid is used
        // (kind 2), and '/unknown' when that fails, so the value is never empty and is looked up
        // once.
        if (!GetEnvironmentVariable(home, "HOME")) {
            int rc = GetUserInfo(home, static_cast<uint32_t>(geteuid()), 2);
            if (rc != 0 || home.IsEmpty()) {
                TraceFormat("getpwuid=%u", static_cast<unsigned>(rc));
                home.Assign("/unknown");
            }
        }
        TraceValue("HomeDir", home.c_str());
        m_pData->homeFolder = home;
    }
    out = m_pData->homeFolder;
}

void CXelSystem::GetDateFormat(CXelString8& out) {
    CXelCriticalSectionLock lock(&m_pData->lock);
    if (m_pData->dateFormat.IsEmpty()) {
        CXelString8 fmt;
        // Without a date_fmt answer '%c' is used; otherwise ' %Z' is removed, so '%a %b %e
        // %H:%M:%S %Z %Y' becomes '%a %b %e %H:%M:%S %Y'.
        if (XelSystemRun("locale -k LC_TIME", &fmt, 0x210000, "date_fmt", nullptr) != 0 || fmt.IsEmpty()) {
            fmt.Assign("%c");
        } else {
            fmt.Replace(" %Z", "");
        }
        TraceValue("DateFmt", fmt.c_str());
        m_pData->dateFormat = fmt;
    }
    out = m_pData->dateFormat;
}

CXelRpm& CXelSystem::GetRpm() { return m_pData->rpm; }

// True only when every mask bit is set; a zero mask is always true.
bool CXelSystem::HasStateFlags(uint32_t mask) const { return (m_pData->stateFlags.load() & mask) == mask; }

void CXelSystem::SetStateFlags(uint32_t set, uint32_t clear) {
    // Clear is applied before set, so a bit in both ends set.
    m_pData->stateFlags = (m_pData->stateFlags.load() & ~clear) | set;
}

int CXelLib::Init(uint32_t flags) {
    XelTraceText("*******");
    CXelTraceFunc scope("aInit", "%#x", flags);
    CXelSystem& system = CXelSystem::GetInstance();
    // A second Init returns kAlreadyStarted without work.
    if (system.HasStateFlags(1)) return kAlreadyStarted;
    system.SetStateFlags(1, 0);
    scope.TraceValue("Ver", kLibraryVersion);
    CXelString8 folder;
    // Fills and traces the cached program folder at start.
    system.GetProgramFolder(folder);
    return 0;
}

void CXelLib::Exit() { CXelTraceFunc scope("aExit"); }

// Reads /etc/<name>-release, drops a trailing parenthesised part, then splits at ' release ' (any
// case), else at the last blank. 'Example Linux release 7.9 (Core)' gives name 'Example Linux' and
// version '7.9'; the version must start with a digit.
bool GetReleaseName(CXelString8& out, const char* name, bool wantName) {
    out.Empty();
    if (!SafeWord(name)) return false;
    CXelString8 command;
    command.Format("cat /etc/%s-release", name);
    CXelString8 text;
    if (XelSystemRun(command.c_str(), &text, 0x80020000, nullptr, nullptr) != 0 || text.IsEmpty()) return false;
    text.TrimRight();
    if (text.GetLength() > 0 && text[text.GetLength() - 1] == ')') {
        int64_t open = text.ReverseFind('(');
        if (open >= 0) {
            text = text.Left(open);
            text.TrimRight();
        }
    }
    CXelString8 namePart, versionPart;
    int64_t at = StrFindNoCase(text.c_str(), " release ");
    if (at >= 0) {
        namePart = text.Left(at);
        // 9 is the length of ' release '.
        versionPart = text.Mid(at + 9);
    } else {
        int64_t blank = text.ReverseFind(' ');
        if (blank < 0) return false;
        namePart = text.Left(blank);
        versionPart = text.Mid(blank + 1);
    }
    if (wantName) {
        namePart.TrimRight();
        out = namePart;
    } else {
        versionPart.TrimLeft();
        if (versionPart.IsEmpty() || versionPart[0] < '0' || versionPart[0] > '9') return false;
        out = versionPart;
    }
    return !out.IsEmpty();
}

bool GetEnvironmentVariable(CXelString8& out, const char* name) {
    const char* v = name == nullptr ? nullptr : getenv(name);
    // An empty value counts as unset.
    if (v == nullptr || *v == '\0') {
        out.Empty();
        return false;
    }
    out.AssignMax(v, kEnvValueLimit);
    return true;
}

// '%%' collapses to '%'. '%NAME%' becomes the variable's value; unset or empty names, and values
// containing their own %NAME%, are left in place and skipped. With HOME=/h, 'a%HOME%b' becomes
// 'a/hb'.
void ExpandVariables(CXelString8& text) {
    int64_t pos = 0;
    int replaced = 0;
    for (;;) {
        int64_t p = text.Find('%', pos);
        if (p < 0) return;
        if (p + 1 < text.GetLength() && text[p + 1] == '%') {
            // Left keeps the first '%', Mid drops the second, and pos moves past the kept one so
            // it is not read again.
            text = text.Left(p + 1) + text.Mid(p + 2);
            pos = p + 1;
            continue;
        }
        int64_t q = text.Find('%', p + 1);
        if (q < 0) return;
        CXelString8 name = text.Mid(p + 1, q - p - 1);
        CXelString8 value;
        GetEnvironmentVariable(value, name.c_str());
        CXelString8 self = "%" + name + "%";
        if (!value.IsEmpty() && StrFindNoCase(value.c_str(), self.c_str()) >= 0) value.Empty();
        if (value.IsEmpty()) {
            pos = q + 1;
            continue;
        }
        if (replaced++ >= kXelMaxExpansions) return;  // values that refer to each other
        text = text.Left(p) + value + text.Mid(q + 1);
        // Resuming at p + 1 rescans the inserted value, so variables inside it expand too, bounded
        // by kXelMaxExpansions.
        pos = p + 1;
    }
}

uint64_t GetBootTime(XelErrorInfo* error) {
    CXelMemory data;
    CXelFile file(error);
    if (!file.ReadAll(data, "/proc/stat", XEL_READ_TEXT | XEL_READ_UNKNOWN_LENGTH)) {
        // A read failure keeps the file's sub-code; a missing or zero btime line reports
        // XEL_E_BOOT_VALUE.
        if (error != nullptr) error->Set(XEL_E_BOOT_READ, error->m_nSubCode, nullptr);
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data.GetData());
    for (const char* line = text; line != nullptr && *line != '\0';) {
        if (strncmp(line, "btime ", 6) == 0) {
            uint64_t v = static_cast<uint64_t>(ParseNumber64(line + 6));
            if (v != 0) return v;
            break;
        }
        line = strchr(line, '\n');
        if (line != nullptr) ++line;
    }
    if (error != nullptr) error->Set(XEL_E_BOOT_VALUE, 0, nullptr);
    return 0;
}

uint64_t GetUptime(uint64_t* idle, XelErrorInfo* error) {
    if (idle != nullptr) *idle = 0;
    CXelMemory data;
    CXelFile file(error);
    if (!file.ReadAll(data, "/proc/uptime", XEL_READ_TEXT | XEL_READ_UNKNOWN_LENGTH)) {
        if (error != nullptr) error->Set(XEL_E_UPTIME_READ, error->m_nSubCode, nullptr);
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data.GetData());
    int64_t used = 0;
    // The first figure is the uptime; its whole seconds are kept and 0 is an error.
    uint64_t up = static_cast<uint64_t>(ParseNumber64(text, &used));
    if (up == 0) {
        if (error != nullptr) error->Set(XEL_E_UPTIME_VALUE, 0, nullptr);
        return 0;
    }
    if (idle != nullptr) {
        const char* p = text + used;
        // The fraction of the first figure is skipped so parsing resumes at the idle figure.
        if (*p == '.') ++p;
        while (*p >= '0' && *p <= '9') ++p;
        *idle = static_cast<uint64_t>(ParseNumber64(p));
    }
    return up;
}

int GetUserInfo(CXelString8& out, uint32_t uid, int kind) {
    out.Empty();
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no limit, so the default size is used.
    std::vector<char> buf(static_cast<size_t>(size == -1 ? kPwBufferDefault : size));
    struct passwd pw {};
    struct passwd* result = nullptr;
    int rc = getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &result);
    if (rc != 0) return rc;
    // No entry for the uid gives ENOENT. The low four bits of kind pick the field: 0 name, 1
    // gecos, 2 home folder, 3 shell; other values give EINVAL.
    if (result == nullptr) return ENOENT;
    switch (kind & 0xF) {
        case 0: out.Assign(pw.pw_name); return 0;
        case 1: out.Assign(pw.pw_gecos); return 0;
        case 2: out.Assign(pw.pw_dir); return 0;
        case 3: out.Assign(pw.pw_shell); return 0;
        default: return EINVAL;
    }
}

// True only for ENOENT with mode 0 or 1.
bool IsEndOfFind(int code, int mode) { return code == ENOENT && (mode == 0 || mode == 1); }
