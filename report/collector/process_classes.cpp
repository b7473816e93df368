// Tasks, Tasks.Processes and Programs.

#include "report/collector/process_classes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/memory.h"
#include "report/base/rpm.h"
#include "report/base/system.h"
#include "report/base/time_value.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

const XelDefinition kProcessColumns[] = {
    {XEL_VT_STRING, "Name", 0xBE0, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Attributes", 0xBBB, 0, 0, 0},
    {XEL_VT_UINT32, "PID", 0, XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT, 0},
    {XEL_VT_UINT32, "PPID", 0, XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT, 0},
    {XEL_VT_INT32, "Priority", 0xBE9, XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT, 0},
    {XEL_VT_INT32, "Nice", 0, XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT, 0},
    {XEL_VT_DATETIME, "Creation_time", 0xBC3, 0, 0, 0},
    {XEL_VT_UINT32, "CPU", 0, 0, XEL_DISP_CENTER, 0},
    {XEL_VT_UINT64, "CPU_time", 0xBC2, XEL_FMT_STOPWATCH, XEL_DISP_RIGHT, 0},
    {XEL_VT_UINT64, "Virtual_size", 0, XEL_FMT_BYTES, XEL_DISP_RIGHT, 0},
    {XEL_VT_UINT64, "RSS", 0, XEL_FMT_BYTES, XEL_DISP_RIGHT, 0},
    {XEL_VT_STRING, "User", 0xBFE, 0, 0, 0},
    {XEL_VT_UINT32, "Session_ID", 0xBF4, XEL_FMT_NO_THOUSANDS, XEL_DISP_RIGHT, 0},
    {XEL_VT_STRING, "Command", 0xBBF, 0, 0, 0},
};
enum : int32_t {
    kColName,
    kColAttributes,
    kColPid,
    kColPpid,
    kColPriority,
    kColNice,
    kColCreation,
    kColCpu,
    kColCpuTime,
    kColVirtual,
    kColRss,
    kColUser,
    kColSession,
    kColCommand,
    kProcessColumnCount
};
// The enum must list the columns in kProcessColumns order, since c[kColX] looks up each column's
// report position, negative when it is not collected.
static_assert(sizeof(kProcessColumns) / sizeof(kProcessColumns[0]) == kProcessColumnCount);
// The cells that come from the stat line (RSS is not among them).
const int32_t kStatColumns[] = {kColName, kColAttributes, kColPpid,  kColPriority, kColNice,
                                kColCreation, kColCpu,   kColCpuTime, kColVirtual, kColSession};

const XelDefinition kProgramColumns[] = {
    {XEL_VT_STRING, "Name", 0xBE0, 0, 0, 0},
    {XelStringType(XEL_KIND_MULTI_NUMBER), "Version", 0xC01, 0, 0, 0},
    {XEL_VT_STRING, "Architecture", 0, 0, 0, 0},
    {XEL_VT_STRING, "Status", 0xBF8, 0, 0, 0},
};

const char kDefaultProcRoot[] = "/proc";
const char kDefaultDpkgStatus[] = "/var/lib/dpkg/status";
// Empty means the default path; SetProcRoot and SetDpkgStatusPath set these statics for every
// later collect.
CXelString8 g_procRoot;    // empty: the default
CXelString8 g_dpkgStatus;  // empty: the default

// Fields after the name: the state letter and 38 numbers up to the scheduling policy.
constexpr int kStatFields = 39;
// ParseProcStat fails with 3 when fewer than 35 fields read, which means the fields up to rss are
// missing. The scheduling policy, the 39th field, is optional and becomes -1 when not read.
constexpr int kStatFieldsRequired = 35;

// A token counts only when strtoll consumes all of it: "12" passes, while "12x" and "" fail.
bool ParseSigned(std::string_view token, int64_t& out) {
    std::string t(token);
    char* end = nullptr;
    errno = 0;
    out = strtoll(t.c_str(), &end, 10);
    return end != t.c_str() && *end == '\0';
}

bool ParseUnsigned(std::string_view token, uint64_t& out) {
    std::string t(token);
    char* end = nullptr;
    errno = 0;
    // A leading minus is parsed signed and then cast, so "-1" gives 18446744073709551615.
    if (!t.empty() && t[0] == '-') {
        int64_t v = strtoll(t.c_str(), &end, 10);
        out = static_cast<uint64_t>(v);
    } else {
        out = strtoull(t.c_str(), &end, 10);
    }
    return end != t.c_str() && *end == '\0';
}

// Reads a whole /proc file (its length is unknown until read); false with the file's
// error filled.
bool ReadProcFile(const CXelString8& path, std::string& out, XelErrorInfo& error) {
    CXelFile file(&error);
    CXelMemory data;
    if (!file.ReadAll(data, path.c_str(), XEL_READ_UNKNOWN_LENGTH)) return false;
    out.assign(reinterpret_cast<const char*>(data.GetData()), data.GetSize());
    return true;
}

}  // namespace

// Returns 1 when the text does not start with "<pid> (", 2 when no ')' follows, 3 when too few
// fields parse, and 0 after filling out. The name runs to the last ')', so "42 (a) b) S 1 ..."
// gives the name "a) b".
int ParseProcStat(std::string_view text, const char* pid, XelProcStat& out) {
    const std::string head = std::string(pid) + " (";
    if (text.substr(0, head.size()) != head) return 1;
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || close < head.size()) return 2;
    out.name.assign(text.substr(head.size(), close - head.size()));
    std::string_view rest = text.substr(close + 1);
    std::vector<std::string_view> tokens;
    size_t i = 0;
    // At most 39 whitespace-separated tokens are taken after the ')'; later fields are ignored.
    while (i < rest.size() && static_cast<int>(tokens.size()) < kStatFields) {
        while (i < rest.size() && isspace(static_cast<unsigned char>(rest[i]))) ++i;
        const size_t start = i;
        while (i < rest.size() && !isspace(static_cast<unsigned char>(rest[i]))) ++i;
        if (i > start) tokens.push_back(rest.substr(start, i - start));
    }
    // Count the fields read in order, as a scanner would: the first bad one ends it.
    int read = 0;
    int64_t s[kStatFields] = {};
    uint64_t u[kStatFields] = {};
    // The state must be a one-character token, otherwise read stays 0 and the result is 3.
    if (!tokens.empty() && tokens[0].size() == 1) {
        out.state = tokens[0][0];
        read = 1;
        for (; read < static_cast<int>(tokens.size()); ++read) {
            // Each token must parse both signed and unsigned, and the first that fails stops the
            // count, so read is the number of leading good tokens.
            if (!ParseSigned(tokens[read], s[read]) || !ParseUnsigned(tokens[read], u[read])) break;
        }
    }
    if (read < kStatFieldsRequired) return 3;
    // Token index 0 is the state, so the indexes below are the stat field numbers minus three:
    // ppid 1, session 3, flags 6, utime 11, stime 12, priority 15, nice 16, start time 19, vsize
    // 20, rss 21, policy 38.
    out.ppid = s[1];
    out.session = s[3];
    out.flags = u[6];
    out.utime = u[11];
    out.stime = u[12];
    out.priority = s[15];
    out.nice = s[16];
    out.startTime = u[19];
    out.vsize = u[20];
    out.rss = u[21];
    out.policy = read >= kStatFields ? s[38] : -1;
    return 0;
}

std::string ProcStateName(char state) {
    static const struct {
        char letter;
        const char* name;
    } kStates[] = {{'R', "running"}, {'S', "sleeping"}, {'D', "diskSleep"}, {'Z', "zombie"},   {'T', "stopped"},
                   {'t', "tracingStop"}, {'W', "paging"}, {'X', "dead"},    {'x', "dead"},     {'K', "wakekill"},
                   {'P', "parked"},  {'I', "idle"}};
    for (const auto& s : kStates) {
        if (s.letter == state) return s.name;
    }
    // An unlisted letter is shown in brackets: 'Q' gives "[Q]".
    return std::string("[") + state + "]";
}

// Splits the NUL-separated arguments, dropping trailing NULs first, and joins them with single
// spaces. An argument holding a space or quote is wrapped in double quotes, or in single quotes if
// it holds a double quote: "ls\0-l\0my file\0" gives ls -l "my file".
std::string JoinCommandLine(std::string_view raw) {
    while (!raw.empty() && raw.back() == '\0') raw.remove_suffix(1);
    std::string out;
    size_t start = 0;
    // Using <= also takes the part after the last NUL, so "a\0\0b" gives "a", "" and "b", joined
    // as "a  b"; empty input gives "".
    while (start <= raw.size()) {
        size_t end = raw.find('\0', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view arg = raw.substr(start, end - start);
        // The separator goes before every argument but the first, even when the first was empty.
        if (!out.empty() || start > 0) out += ' ';
        if (arg.find_first_of(" '\"") == std::string_view::npos) {
            out += arg;
        } else {
            const char quote = arg.find('"') != std::string_view::npos ? '\'' : '"';
            out += quote;
            out += arg;
            out += quote;
        }
        start = end + 1;
    }
    return out;
}

// ---- Tasks ----

CXelLinuxTasksClass::CXelLinuxTasksClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {}

CXelClass* CXelLinuxTasksClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxTasksClass(context, row);
}

// ---- Processes ----

CXelLinuxProcessesClass::CXelLinuxProcessesClass(CXelContext* context, const XelClassRow* row)
    : CXelClass(context, row) {
    SetColumnDefinitions(kProcessColumns, kProcessColumnCount);
}

CXelClass* CXelLinuxProcessesClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxProcessesClass(context, row);
}

void CXelLinuxProcessesClass::SetProcRoot(const char* path) { g_procRoot.Assign(path == nullptr ? "" : path); }

namespace {

struct DirCloser {
    void operator()(DIR* d) const { (void)closedir(d); }
};

// The owner's effective user id from the Uid line of the status file, else the owner of
// the stat file; false with errno when neither can be had.
bool ReadOwner(const CXelString8& folder, uint32_t& uid, int& err) {
    CXelString8 path;
    path.Format("%s/status", folder.c_str());
    std::string data;
    XelErrorInfo error;
    if (ReadProcFile(path, data, error)) {
        const char* text = data.c_str();
        const char* line = strstr(text, "\nUid:");
        if (line == nullptr && strncmp(text, "Uid:", 4) == 0) line = text - 1;
        if (line != nullptr) {
            unsigned real = 0;
            unsigned effective = 0;
            // The Uid line holds tab-separated ids, real then effective, so
            // "Uid:\t1000\t1001\t..." gives 1001.
            if (sscanf(line + 5, "%u\t%u", &real, &effective) == 2) {
                uid = effective;
                return true;
            }
        }
    }
    // The stat file's owner is used when status is unreadable or has no Uid line; err is set only
    // when this also fails.
    path.Format("%s/stat", folder.c_str());
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        err = errno;
        return false;
    }
    uid = st.st_uid;
    return true;
}

}  // namespace

bool CXelLinuxProcessesClass::OnCollect(const int32_t*, const int32_t* c) {
    CXelReport* report = GetReport();
    XelErrorInfo bootError;
    XelErrorInfo uptimeError;
    uint64_t bootTime = 0;
    uint64_t uptime = 0;
    // Boot time and uptime are read once per collect, and only for the selected columns. Their
    // errors are kept to fill each row's cell.
    if (c[kColCreation] >= 0) bootTime = GetBootTime(&bootError);
    if (c[kColCpu] >= 0) uptime = GetUptime(nullptr, &uptimeError);
    const long pageSizeRaw = sysconf(_SC_PAGESIZE);
    // 4096 is used when sysconf gives no page size.
    const uint64_t pageSize = pageSizeRaw > 0 ? static_cast<uint64_t>(pageSizeRaw) : 4096;

    const char* root = g_procRoot.IsEmpty() ? kDefaultProcRoot : g_procRoot.c_str();
    // The folder is read directly rather than through a find that stats each entry: a
    // process that ends between the listing and the stat must not end the walk early.
    std::unique_ptr<DIR, DirCloser> dir(opendir(root));
    if (!dir) XelThrow(XEL_E_PROC_LIST, static_cast<uint32_t>(errno), root);
    bool haveOwner = false;
    uint32_t lastOwner = 0;
    CXelString8 ownerName;
    int32_t rows = 0;
    for (;;) {
        // Clearing errno lets a null result be told apart: 0 is the end of the listing, anything
        // else a read error, which throws.
        errno = 0;
        struct dirent* entry = readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) XelThrow(XEL_E_PROC_LIST_BROKEN, static_cast<uint32_t>(errno), root);
            break;
        }
        const char* pid = entry->d_name;
        // Only names starting with a digit are process folders, so entries such as "self" are
        // skipped.
        if (!isdigit(static_cast<unsigned char>(pid[0]))) continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        CXelString8 folder;
        folder.Format("%s/%s", root, pid);
        // Some filesystems give no entry type, so lstat decides; a process that ended meanwhile
        // fails lstat and is skipped.
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        }
        const uint32_t pidNumber = static_cast<uint32_t>(strtoul(pid, nullptr, 10));
        // The row is added before stat is read, so a process with unreadable files still shows its
        // PID and errors in the other cells.
        const int32_t row = report->AddRow(nullptr, 0);
        ++rows;
        if (c[kColPid] >= 0) report->SetCell(row, c[kColPid], &pidNumber, sizeof(pidNumber));

        CXelString8 path;
        path.Format("%s/stat", folder.c_str());
        std::string data;
        XelErrorInfo error;
        XelProcStat st;
        int sub = 0;
        // A read failure puts the file's error in every stat-derived cell; a parse failure puts
        // XEL_E_PROC_STAT with subcode 1 to 3.
        if (!ReadProcFile(path, data, error)) {
            for (int32_t col : kStatColumns) {
                if (c[col] >= 0) report->SetCellError(row, c[col], error);
            }
        } else if ((sub = ParseProcStat(data, pid, st)) != 0) {
            for (int32_t col : kStatColumns) {
                if (c[col] >= 0) report->SetCellError(row, c[col], XEL_E_PROC_STAT, static_cast<uint32_t>(sub), nullptr);
            }
        } else {
            if (c[kColName] >= 0) report->SetCellText(row, c[kColName], st.name.c_str(), static_cast<int64_t>(st.name.size()));
            if (c[kColAttributes] >= 0) {
                _CXelVariant list;
                list.AddString(ProcStateName(st.state).c_str());
                // Bits 6 to 8 of the flags field are used: (0x1C0 >> 6) & 7 is 7, giving
                // forkNoExec and superPriv, and the remaining bit 0x2 is shown as "0x2".
                uint64_t flags = (st.flags >> 6) & 7;
                if ((flags & 0x1) != 0) list.AddString("forkNoExec");
                if ((flags & 0x4) != 0) list.AddString("superPriv");
                flags &= ~uint64_t{0x5};
                if (flags != 0) {
                    CXelString8 hex;
                    hex.Format("0x%lx", static_cast<unsigned long>(flags));
                    list.AddString(hex);
                }
                report->SetCell(row, c[kColAttributes], list.m_data.p, list.m_nSize);
            }
            const uint32_t ppid = static_cast<uint32_t>(st.ppid);
            if (c[kColPpid] >= 0) report->SetCell(row, c[kColPpid], &ppid, sizeof(ppid));
            // The stat priority is shifted by 60: 20 becomes 80.
            const int32_t priority = static_cast<int32_t>(st.priority + 60);
            if (c[kColPriority] >= 0) report->SetCell(row, c[kColPriority], &priority, sizeof(priority));
            // Real-time processes have no nice value.
            if (c[kColNice] >= 0 && (st.policy == 0 || st.policy == 3 || st.policy == -1)) {
                // A policy of -1 means the field was not read, and nice is still shown then.
                const int32_t nice = static_cast<int32_t>(st.nice);
                report->SetCell(row, c[kColNice], &nice, sizeof(nice));
            }
            const uint32_t session = static_cast<uint32_t>(st.session);
            if (c[kColSession] >= 0) report->SetCell(row, c[kColSession], &session, sizeof(session));
            // Clock ticks are taken as hundredths of a second.
            const uint64_t startSecond = st.startTime / 100;
            // Creation time is boot seconds plus start seconds: boot time 1000 and 12345 start
            // ticks give 123 seconds, so 1123. A boot time of 0 is taken as the read having
            // failed.
            if (c[kColCreation] >= 0) {
                if (bootTime == 0) {
                    report->SetCellError(row, c[kColCreation], bootError);
                } else {
                    const int64_t ticks = UnixTimeToXelTime(static_cast<int64_t>(bootTime + startSecond));
                    report->SetCell(row, c[kColCreation], &ticks, sizeof(ticks));
                }
            }
            if (c[kColCpu] >= 0) {
                if (uptime == 0) {
                    report->SetCellError(row, c[kColCpu], uptimeError);
                } else {
                    uint32_t cpu = 0;
                    // Average CPU percent over the process's life is ticks used per second alive:
                    // 500 ticks, uptime 150 and start 100 give 500 / 50 = 10. It is capped at 99.
                    // A start at or after the uptime gives 0, which also keeps the divisor above
                    // zero.
                    if (startSecond < uptime) {
                        const uint64_t average = ((st.utime + st.stime) * 100 / 100) / (uptime - startSecond);
                        cpu = average >= 100 ? 99 : static_cast<uint32_t>(average);
                    }
                    report->SetCell(row, c[kColCpu], &cpu, sizeof(cpu));
                }
            }
            // Whole seconds of CPU: 12345 ticks give 123.
            const uint64_t cpuTime = (st.utime + st.stime) / 100;
            if (c[kColCpuTime] >= 0) report->SetCell(row, c[kColCpuTime], &cpuTime, sizeof(cpuTime));
            if (c[kColVirtual] >= 0) report->SetCell(row, c[kColVirtual], &st.vsize, sizeof(st.vsize));
            // rss counts pages: 250 pages of 4096 bytes give 1024000.
            const uint64_t rss = st.rss * pageSize;
            if (c[kColRss] >= 0) report->SetCell(row, c[kColRss], &rss, sizeof(rss));
        }

        if (c[kColUser] >= 0) {
            uint32_t owner = 0;
            int err = 0;
            if (!ReadOwner(folder, owner, err)) {
                report->SetCellError(row, c[kColUser], XEL_E_PROC_OWNER, static_cast<uint32_t>(err), nullptr);
            } else {
                // Only the last uid's name is cached, so consecutive processes of one user share
                // one lookup. A failed or empty lookup shows the id, as in "[1000]".
                if (!haveOwner || owner != lastOwner) {
                    if (GetUserInfo(ownerName, owner, 0) != 0 || ownerName.IsEmpty()) ownerName.Format("[%u]", owner);
                    haveOwner = true;
                    lastOwner = owner;
                }
                report->SetCellString(row, c[kColUser], ownerName);
            }
        }

        if (c[kColCommand] >= 0) {
            path.Format("%s/cmdline", folder.c_str());
            std::string raw;
            XelErrorInfo cmdError;
            if (!ReadProcFile(path, raw, cmdError)) {
                report->SetCellError(row, c[kColCommand], cmdError);
            } else if (raw.size() > 1) {
                const std::string line = JoinCommandLine(raw);
                report->SetCellText(row, c[kColCommand], line.c_str(), static_cast<int64_t>(line.size()));
            }
        }
        // Notify gets the running row count after each process.
        if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(rows));
    }
    // Sorts on report column 2, which is PID when all columns are collected, and only when there
    // are more than two columns.
    if (report->GetColumnCount() > 2) report->Sort(true, 2);
    return false;
}

// ---- Programs ----

namespace {

struct Letter {
    const char* name;
    char letter;  // 0: none
};

// A letter of 0 in kErrorStates adds no letter; a word missing from a table gives '?' and a trace
// line.
const Letter kWanted[] = {{"install", 'i'}, {"unknown", 'u'}, {"hold", 'h'}, {"deinstall", 'r'}, {"purge", 'p'}};
const Letter kPackageStates[] = {{"installed", 'i'},        {"not-installed", 'n'},   {"unpacked", 'U'},
                                 {"half-configured", 'F'},  {"half-installed", 'h'},  {"config-files", 'c'},
                                 {"triggers-awaited", 'W'}, {"triggers-pending", 't'}, {"post-inst-failed", 'F'},
                                 {"removal-failed", 'h'}};
const Letter kErrorStates[] = {{"ok", 0}, {"reinstreq", 'R'}, {"reinst-required", 'R'}};

char StatusLetter(const std::string& word, const Letter* table, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (strcasecmp(word.c_str(), table[i].name) == 0) return table[i].letter;
    }
    XelTrace("c.p:apts:%s", word.c_str());
    return '?';
}

std::string Trimmed(std::string_view text) {
    size_t a = 0;
    size_t b = text.size();
    while (a < b && isspace(static_cast<unsigned char>(text[a]))) ++a;
    while (b > a && isspace(static_cast<unsigned char>(text[b - 1]))) --b;
    return std::string(text.substr(a, b - a));
}

}  // namespace

// Records are separated by blank lines, and the first occurrence of each key in a record wins. A
// record is kept only with a Status and at least one of name, version or architecture. "install ok
// installed" gives "ii", "install reinstreq half-installed" gives "ihR", and not-installed or
// config-files drops the package.
std::vector<XelDpkgPackage> ParseDpkgStatus(std::string_view text) {
    std::vector<XelDpkgPackage> out;
    struct Record {
        bool hasStatus = false, hasName = false, hasVersion = false, hasArch = false;
        std::string status[3];
        XelDpkgPackage package;
    } record;
    auto finish = [&out, &record] {
        if (record.hasStatus && (record.hasName || record.hasVersion || record.hasArch)) {
            const char wanted = StatusLetter(record.status[0], kWanted, std::size(kWanted));
            // The words are in dpkg's order: wanted, error flag, package state.
            const char state = StatusLetter(record.status[2], kPackageStates, std::size(kPackageStates));
            const char error = StatusLetter(record.status[1], kErrorStates, std::size(kErrorStates));
            if (state != 'n' && state != 'c') {
                XelDpkgPackage p = record.package;
                p.status.push_back(wanted);
                p.status.push_back(state);
                if (error != 0) p.status.push_back(error);
                out.push_back(std::move(p));
            }
        }
        record = Record();
    };
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        // CRLF line ends are accepted.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) {
            finish();
            continue;
        }
        const size_t colon = line.find(':');
        // Lines without a colon are skipped.
        if (colon == std::string_view::npos) continue;
        const std::string key = Trimmed(line.substr(0, colon));
        const std::string value = Trimmed(line.substr(colon + 1));
        if (key == "Status" && !record.hasStatus) {
            record.hasStatus = true;
            size_t i = 0;
            // The first three space-separated words are taken; missing words stay empty and map to
            // '?'.
            for (int w = 0; w < 3; ++w) {
                while (i < value.size() && value[i] == ' ') ++i;
                const size_t wordStart = i;
                while (i < value.size() && value[i] != ' ') ++i;
                record.status[w] = value.substr(wordStart, i - wordStart);
            }
        } else if (key == "Package" && !record.hasName) {
            record.hasName = true;
            record.package.name = value;
        } else if (key == "Version" && !record.hasVersion) {
            record.hasVersion = true;
            record.package.version = value;
        } else if (key == "Architecture" && !record.hasArch) {
            record.hasArch = true;
            record.package.architecture = value;
        }
    }
    // Flushes the last record when the text has no trailing blank line; an empty record adds
    // nothing.
    finish();
    return out;
}

CXelLinuxProgramsClass::CXelLinuxProgramsClass(CXelContext* context, const XelClassRow* row)
    : CXelClass(context, row, []() -> CXelClassImpl* { return new CXelLinuxProgramsClassImpl(); }) {
    SetColumnDefinitions(kProgramColumns, 4);
}

CXelClass* CXelLinuxProgramsClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxProgramsClass(context, row);
}

void CXelLinuxProgramsClass::SetDpkgStatusPath(const char* path) { g_dpkgStatus.Assign(path == nullptr ? "" : path); }

// The choice is made once per impl and cached. A Debian family system uses dpkg, a Fedora or SUSE
// one uses RPM, and any other uses dpkg if the status file exists, else RPM.
int32_t CXelLinuxProgramsClass::DecidePackageManager() {
    CXelLinuxProgramsClassImpl* impl = Impl();
    if (impl->m_nPackageManager != XEL_PM_UNDECIDED) return impl->m_nPackageManager;
    CXelSystem& sys = CXelSystem::GetInstance();
    if (sys.HasOsFlag(XEL_FAMILY_DEBIAN)) {
        impl->m_nPackageManager = XEL_PM_DPKG;
    } else if (sys.HasOsFlag(XEL_FAMILY_FEDORA | XEL_FAMILY_SUSE)) {
        impl->m_nPackageManager = XEL_PM_RPM;
    } else {
        const char* status = g_dpkgStatus.IsEmpty() ? kDefaultDpkgStatus : g_dpkgStatus.c_str();
        impl->m_nPackageManager = access(status, F_OK) == 0 ? XEL_PM_DPKG : XEL_PM_RPM;
    }
    XelTrace("lpc.pm=%d", impl->m_nPackageManager);
    return impl->m_nPackageManager;
}

void CXelLinuxProgramsClass::OnInitColumns() {
    // RPM has no install state to show.
    if (DecidePackageManager() != XEL_PM_RPM || GetSelection(false) != nullptr) return;
    const int32_t columns[] = {0, 1, 2, -1};
    SelectColumns(columns);
}

bool CXelLinuxProgramsClass::OnCollect(const int32_t*, const int32_t* c) {
    switch (DecidePackageManager()) {
        case XEL_PM_RPM:
            CollectRpm(c);
            break;
        case XEL_PM_DPKG:
            CollectDpkg(c);
            break;
        default:
            // Reached only when the choice is neither manager; the stored value goes into the
            // error.
            XelThrow(XEL_E_PKG_NO_MANAGER, static_cast<uint32_t>(Impl()->m_nPackageManager), nullptr);
    }
    return true;
}

void CXelLinuxProgramsClass::CollectRpm(const int32_t* c) {
    CXelReport* report = GetReport();
    CXelRpmts ts;
    ts.Create();
    CXelRpmdbIterator it;
    it.Init(ts, 0);
    int32_t rows = 0;
    // The numbers are the standard RPM header tags: 1000 name, 1001 version, 1002 release, 1022
    // architecture. RPM stores imported signing keys as gpg-pubkey packages, which are skipped. A
    // package whose name cannot be read still gets a row.
    while (it.Next()) {
        const char* name = nullptr;
        const bool haveName = it.GetString(1000, &name) == 1 && name != nullptr;
        if (haveName && strcmp(name, "gpg-pubkey") == 0) continue;
        const int32_t row = report->AddRow(nullptr, 0);
        ++rows;
        if (c[0] >= 0) {
            if (haveName) {
                report->SetCellText(row, c[0], name);
            } else {
                report->SetCellError(row, c[0], XEL_E_PKG_TAG, 1000, nullptr);
            }
        }
        if (c[1] >= 0) {
            const char* version = nullptr;
            const char* release = nullptr;
            const bool haveVersion = it.GetString(1001, &version) == 1 && version != nullptr;
            const bool haveRelease = it.GetString(1002, &release) == 1 && release != nullptr;
            if (!haveVersion || !haveRelease) {
                // The error names the first missing tag: version before release.
                report->SetCellError(row, c[1], XEL_E_PKG_TAG, haveVersion ? 1002 : 1001, nullptr);
            } else {
                CXelString8 text;
                // Version "1.2" and release "3" give "1.2-3"; an empty release gives just the
                // version.
                if (release[0] != '\0') {
                    text.Format("%s-%s", version, release);
                } else {
                    text.Assign(version);
                }
                report->SetCellString(row, c[1], text);
            }
        }
        if (c[2] >= 0) {
            const char* arch = nullptr;
            if (it.GetString(1022, &arch) == 1 && arch != nullptr) {
                report->SetCellText(row, c[2], arch);
            } else {
                report->SetCellError(row, c[2], XEL_E_PKG_TAG, 1022, nullptr);
            }
        }
        if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(rows));
    }
}

void CXelLinuxProgramsClass::CollectDpkg(const int32_t* c) {
    CXelReport* report = GetReport();
    const char* path = g_dpkgStatus.IsEmpty() ? kDefaultDpkgStatus : g_dpkgStatus.c_str();
    CXelFile file;  // throws: a missing status file reaches the framework
    CXelMemory content;
    file.ReadAll(content, path, 0);
    const std::string_view text(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
    int32_t rows = 0;
    for (const XelDpkgPackage& p : ParseDpkgStatus(text)) {
        const int32_t row = report->AddRow(nullptr, 0);
        ++rows;
        const std::string* values[4] = {&p.name, &p.version, &p.architecture, &p.status};
        for (int i = 0; i < 4; ++i) {
            // Empty values leave the cell unset rather than holding empty text.
            if (c[i] >= 0 && !values[i]->empty()) {
                report->SetCellText(row, c[i], values[i]->c_str(), static_cast<int64_t>(values[i]->size()));
            }
        }
        if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(rows));
    }
}
