#pragma once
// Collector classes of running processes (Tasks, Tasks.Processes, read from /proc) and
// installed packages (Programs, from the RPM database or the dpkg status file).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "report/base/string8.h"
#include "report/collector/xel_class.h"

enum : int32_t {
    XEL_E_PROC_LIST = 2464,
    XEL_E_PROC_LIST_BROKEN = 2465,
    XEL_E_PROC_STAT = 2466,
    XEL_E_PROC_OWNER = 105,
    XEL_E_PKG_NO_MANAGER = 2208,
    XEL_E_PKG_TAG = 2227,
};

// Package managers of the Programs class.
enum : int32_t { XEL_PM_UNDECIDED = 0, XEL_PM_RPM = 2, XEL_PM_DPKG = 3 };

// The fields of one /proc/<pid>/stat line that the Processes class uses.
struct XelProcStat {
    std::string name;  // between the first '(' and the last ')'
    char state = 0;
    int64_t ppid = 0;
    int64_t session = 0;
    uint64_t flags = 0;
    uint64_t utime = 0;
    uint64_t stime = 0;
    int64_t priority = 0;
    int64_t nice = 0;
    uint64_t startTime = 0;
    uint64_t vsize = 0;
    uint64_t rss = 0;
    int64_t policy = -1;  // -1 when the line ends before it
};

// 0, or the sub-code of the unreadable-stat error: 1 the process id or " (" missing,
// 2 no ')' after the name, 3 fewer than 35 fields after it.
int ParseProcStat(std::string_view text, const char* pid, XelProcStat& out);
// "running", "sleeping", ... or "[c]".
std::string ProcStateName(char state);
// The NUL-separated arguments as one line; arguments with blanks or quotes quoted.
std::string JoinCommandLine(std::string_view raw);

class CXelLinuxTasksClass : public CXelClass {
public:
    CXelLinuxTasksClass(CXelContext* context, const XelClassRow* row);
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
};

class CXelLinuxProcessesClass : public CXelClass {
public:
    CXelLinuxProcessesClass(CXelContext* context, const XelClassRow* row);
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
    // The process folder walked; "/proc" unless a test points elsewhere.
    static void SetProcRoot(const char* path);
};

// One package of the dpkg status file that gives a row.
struct XelDpkgPackage {
    std::string name;
    std::string version;
    std::string architecture;
    std::string status;  // wanted, package-state and error letters, e.g. "ii", "iUR"
};

// Walks the records of a dpkg status text; records in state not-installed or
// config-files give nothing.
std::vector<XelDpkgPackage> ParseDpkgStatus(std::string_view text);

class CXelLinuxProgramsClassImpl : public CXelClassImpl {
public:
    int32_t m_nPackageManager = XEL_PM_UNDECIDED;
};

class CXelLinuxProgramsClass : public CXelClass {
public:
    CXelLinuxProgramsClass(CXelContext* context, const XelClassRow* row);
    void OnInitColumns() override;
    bool OnCollect(const int32_t* propertyPositions, const int32_t* columnPositions) override;
    static CXelClass* Create(CXelContext* context, const XelClassRow* row);
    // Decides the package manager once and returns it.
    int32_t DecidePackageManager();
    void SetPackageManager(int32_t manager) { Impl()->m_nPackageManager = manager; }
    // The dpkg status file; "/var/lib/dpkg/status" unless a test points elsewhere.
    static void SetDpkgStatusPath(const char* path);

private:
    CXelLinuxProgramsClassImpl* Impl() const { return static_cast<CXelLinuxProgramsClassImpl*>(GetImpl()); }
    void CollectRpm(const int32_t* columns);
    void CollectDpkg(const int32_t* columns);
};
