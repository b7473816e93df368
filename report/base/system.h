#pragma once
// CXelSystem: facts about the machine, each worked out on first request (by a shell
// tool or a system file) and kept for the life of the process. Also the library start
// and end calls, the distribution tables and small system utilities.

#include <cstdint>

#include "report/base/rpm.h"
#include "report/base/string8.h"
#include "report/base/trace.h"

struct XelErrorInfo;
struct XelSystemData;

enum : int32_t { XEL_E_BOOT_READ = 2496, XEL_E_BOOT_VALUE = 2497, XEL_E_UPTIME_READ = 2498, XEL_E_UPTIME_VALUE = 2499 };

// OS flags: distribution number in the low byte, family bits above it.
enum : uint32_t {
    XEL_OS_UNKNOWN = 1,
    XEL_FAMILY_FEDORA = 0x80000000,
    XEL_FAMILY_RHEL = 0x40000000,
    XEL_FAMILY_DEBIAN = 0x20000000,
    XEL_FAMILY_UBUNTU = 0x10000000,
    XEL_FAMILY_SUSE = 0x08000000,
    XEL_FAMILY_OPENSUSE = 0x04000000,
    XEL_FAMILY_CENTOS = 0x02000000,
    XEL_OS_TYPE_LINUX = 0x80000000,
};
constexpr uint16_t kXelProcessorUnknown = 0xFFFF;

uint32_t LookupDistroByName(const char* name);
uint32_t GetOsFamilyBits(const char* name, bool withParents);

// The command runner the system facts use; tests replace it to answer from fixtures.
using XelRunFunction = uint32_t (*)(const char*, CXelString8*, uint32_t, const char*, XelErrorInfo*);
void XelSetSystemRunner(XelRunFunction runner);
uint32_t XelSystemRun(const char* command, CXelString8* output, uint32_t options, const char* name,
                      XelErrorInfo* error);

class CXelSystem : public CXelTraceObject {
public:
    static CXelSystem& GetInstance();
    CXelSystem();
    ~CXelSystem() override;

    uint16_t GetProcessorArchitecture();
    void GetProcessorName(CXelString8& out);
    uint32_t GetOsFlags();
    bool HasOsFlag(uint32_t mask) { return (GetOsFlags() & mask) != 0; }
    void GetKernelVersion(uint32_t parts[4]);
    void GetKernelVersionText(CXelString8& out);
    int CompareKernelVersion(uint32_t major, uint32_t minor, uint32_t patch);
    uint32_t GetOsType();
    bool IsOsType(uint32_t mask) { return (GetOsType() & mask) == mask; }
    int64_t GetTimeZoneBias() const;
    void GetProgramFolder(CXelString8& out);
    void GetHomeFolder(CXelString8& out);
    void GetDateFormat(CXelString8& out);
    CXelRpm& GetRpm();
    bool HasStateFlags(uint32_t mask) const;
    void SetStateFlags(uint32_t set, uint32_t clear);

    // Forgets every cached fact so that it is worked out again (tests use it).
    void ForgetFacts();

private:
    XelSystemData* m_pData;
};

class CXelLib {
public:
    static constexpr int kAlreadyStarted = 6;
    CXelLib() = default;
    CXelLib(const CXelLib&) = delete;
    CXelLib& operator=(const CXelLib&) = delete;
    virtual ~CXelLib() { Exit(); }
    static int Init(uint32_t flags);
    static void Exit();
};

bool GetReleaseName(CXelString8& out, const char* name, bool wantName);
bool GetEnvironmentVariable(CXelString8& out, const char* name);
// Expands %NAME% references in place; "%%" is one '%'. Stops after a bounded number of
// replacements so that self-referring values cannot grow the text forever.
void ExpandVariables(CXelString8& text);
constexpr int kXelMaxExpansions = 64;
uint64_t GetBootTime(XelErrorInfo* error);
uint64_t GetUptime(uint64_t* idle, XelErrorInfo* error);
int GetUserInfo(CXelString8& out, uint32_t uid, int kind);
bool IsEndOfFind(int code, int mode);
