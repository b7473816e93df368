// Summary, System, System.Shares and Products.

#include "report/collector/summary_classes.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/sysinfo.h>
#include <unistd.h>

#include "report/base/error.h"
#include "report/base/file.h"
#include "report/base/memory.h"
#include "report/base/system.h"
#include "report/base/time_value.h"
#include "report/base/trace.h"
#include "report/collector/context.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

// The text written into the Xel property, and only while the context is saving.
const char kXelToolVersion[] = "8.1.18.1 (Build 298.2.x64)";

namespace {

// The four memory properties are shown as byte counts, rounded off.
constexpr uint32_t kBytesRounded = XEL_FMT_BYTES | XEL_FMT_ROUND_OFF;

// The position of each entry here is its property index, so the order must match the enum below.
// The static_assert there checks only the count, not the order.
const XelDefinition kSummaryProperties[] = {
    {XEL_VT_STRING, "Xel", 0, 0, 0, 0},
    {XEL_VT_DATETIME, "Saved_at", 0x7D0, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Comment", 0x7D1, XEL_FMT_MULTI_LINE, 0, 0},
    {XEL_VT_STRING, "OS_family", 0x7F0, 0, 0, 0},
    {XEL_VT_STRING, "OS", 0x7DA, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "OS_description", 0x7DB, XEL_FMT_ARRAY_COMMA, 0, 0},
    {XEL_VT_STRING, "OS_version", 0x7DC, 0, 0, 0},
    {XEL_VT_STRING, "Kernel", 0, 0, 0, 0},
    {XEL_VT_STRING, "System_manufacturer", 0x7DD, 0, 0, 0},
    {XEL_VT_STRING, "System_model", 0x7DE, 0, 0, 0},
    {XEL_VT_STRING, "System_type", 0x7DF, 0, 0, 0},
    {XEL_VT_DATETIME, "OS_install_date", 0x7E0, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Time_zone", 0x7E2, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Display_language", 0x7E3, XEL_FMT_ARRAY_COMMA, 0, 0},
    {XEL_VT_STRING, "Account", 0x7EA, 0, 0, 0},
    {XEL_VT_UINT64, "Total_physical_memory", 0x7EC, kBytesRounded, 0, 0},
    {XEL_VT_UINT64, "Available_physical_memory", 0x7ED, kBytesRounded, 0, 0},
    {XEL_VT_UINT64, "Total_virtual_memory", 0x7EE, kBytesRounded, 0, 0},
    {XEL_VT_UINT64, "Available_virtual_memory", 0x7EF, kBytesRounded, 0, 0},
};
// These indexes pick entries of the position array p that OnCollect receives; a negative entry
// there means the property is not selected. CollectMemory relies on the four memory indexes being
// consecutive and in this order.
enum : int32_t {
    kPropXel,
    kPropSavedAt,
    kPropComment,
    kPropOsFamily,
    kPropOs,
    kPropOsDescription,
    kPropOsVersion,
    kPropKernel,
    kPropManufacturer,
    kPropModel,
    kPropSystemType,
    kPropInstallDate,
    kPropTimeZone,
    kPropLanguage,
    kPropAccount,
    kPropTotalPhysical,
    kPropAvailablePhysical,
    kPropTotalVirtual,
    kPropAvailableVirtual,
    kSummaryPropertyCount
};
static_assert(sizeof(kSummaryProperties) / sizeof(kSummaryProperties[0]) == kSummaryPropertyCount);

// OnCollect addresses these six columns by literal indexes: 0 is the share name, 1 and 2 are path
// and comment, 3 is the attribute list, and 4 and 5 are valid users and hosts allow. Reordering
// them means editing the texts[] table and the c[3] branch as well.
const XelDefinition kShareColumns[] = {
    {XEL_VT_STRING, "Name", 0xBE0, 0, 0, 0},
    {XEL_VT_STRING, "Path", 0xBE4, 0, 0, 0},
    {XEL_VT_STRING, "Description", 0xBCB, 0, 0, 0},
    {XEL_VT_STRING_ARRAY, "Attributes", 0xBBB, 0, 0, 0},
    {XEL_VT_STRING, "Valid_users", 0, 0, 0, 0},
    {XEL_VT_STRING, "Hosts_allow", 0, 0, 0, 0},
};

// OnCollect fills c[0], c[1] and c[2] from the product's display name, version and install folder,
// in that order.
const XelDefinition kProductColumns[] = {
    {XEL_VT_STRING, "Name", 0xBE0, 0, 0, 0},
    {XelStringType(XEL_KIND_MULTI_NUMBER), "Version", 0xC01, 0, 0, 0},
    {XEL_VT_STRING, "Location", 0xBDD, 0, 0, 0},
};

const char kDefaultSambaConfig[] = "/etc/samba/smb.conf";
// Set through CXelLinuxSharesClass::SetConfigPath; a single value shared by every Shares instance.
CXelString8 g_sambaConfig;  // empty: the default
// Set through XelSetProductSource; while it is null the Products class yields no rows.
XelProductSource g_productSource = nullptr;

// Runs a command through the system runner; false when it could not be run or failed.
// The runner's result (or the exit outcome) is left in `result`.
bool Run(const char* command, CXelString8& out, uint32_t options, const char* name, uint32_t& result) {
    // A zero from the runner still counts as a failure when the error info carries a code. That
    // code then becomes the result, so callers can record it as the failure reason.
    XelErrorInfo error;
    result = XelSystemRun(command, &out, options, name, &error);
    if (result == 0 && error.m_nCode != 0) result = static_cast<uint32_t>(error.m_nCode);
    return result == 0;
}

// Passes the explicit length rather than relying on the terminator.
void SetText(CXelReport* report, int32_t position, const CXelString8& text) {
    report->SetPropertyText(position, text.c_str(), text.GetLength());
}

// Stores the variant's string array (data pointer and element count) as the property value.
void SetStrings(CXelReport* report, int32_t position, const _CXelVariant& list) {
    report->SetProperty(position, list.m_data.p, list.m_nSize);
}

// When no release name was found the release files are traced for support staff.
void TraceReleaseFiles() {
    // Both results are ignored; the output is only traced, under the tags "f" (file names) and "c"
    // (contents).
    CXelString8 out;
    uint32_t rc = 0;
    Run("find /etc/*release", out, 0, nullptr, rc);
    XelTrace("lsc:os:%s:%s", "f", out.c_str());
    Run("cat /etc/*release", out, 0, nullptr, rc);
    XelTrace("lsc:os:%s:%s", "c", out.c_str());
}

// Fallbacks in order: the NAME key of /etc/os-release, the Distributor ID from lsb_release, then
// the redhat and SuSE release files. If all fail, the result is "Unknown" and the release files
// are traced.
void CollectOsName(CXelReport* report, int32_t position) {
    CXelString8 name;
    uint32_t rc = 0;
    Run("cat /etc/os-release", name, 0x80210000, "NAME", rc);
    if (name.IsEmpty()) {
        Run("lsb_release -i", name, 0x80110000, "Distributor ID", rc);
        // An lsb_release answer of exactly "SUSE LINUX" is discarded, so the release-file lookup
        // below decides instead.
        if (name.Compare("SUSE LINUX") == 0) name.Empty();
    }
    // If both release-file lookups fail, the name is cleared so that "Unknown" is used below.
    if (name.IsEmpty() && !GetReleaseName(name, "redhat", true) && !GetReleaseName(name, "SuSE", true)) name.Empty();
    if (name.IsEmpty()) {
        TraceReleaseFiles();
        name.Assign("Unknown");
    }
    SetText(report, position, name);
}

// The same fallback chain as the OS name uses, with "N/A" as the last resort.
void CollectOsVersion(CXelReport* report, int32_t position) {
    CXelString8 version;
    uint32_t rc = 0;
    Run("cat /etc/os-release", version, 0x80210000, "VERSION", rc);
    const int64_t paren = version.Find('(');
    // The text is cut at the first '('; for example "7 (Core)" has '(' at 2, so Left(2) gives "7
    // ", and TrimRight leaves "7".
    if (paren >= 0) version = version.Left(paren);
    version.TrimRight();
    if (version.IsEmpty()) Run("lsb_release -r", version, 0x80110000, "Release", rc);
    if (version.IsEmpty() && !GetReleaseName(version, "redhat", false) && !GetReleaseName(version, "SuSE", false)) {
        version.Empty();
    }
    if (version.IsEmpty()) {
        TraceReleaseFiles();
        version.Assign("N/A");
    }
    SetText(report, position, version);
}

// First runs dmidecode found through the search path, then the full /usr/sbin path if that run
// fails or prints nothing. If both fail, the property is left unset and no error is recorded.
void CollectDmi(CXelReport* report, int32_t position, const char* key) {
    CXelString8 command;
    command.Format("dmidecode -s %s", key);
    CXelString8 out;
    uint32_t rc = 0;
    if (!Run(command.c_str(), out, 0x80000000, nullptr, rc) || out.IsEmpty()) {
        command.Format("/usr/sbin/dmidecode -s %s", key);
        if (!Run(command.c_str(), out, 0x80000000, nullptr, rc) || out.IsEmpty()) return;
    }
    SetText(report, position, out);
}

// Only the Fedora and Debian families are handled. Fedora uses the install time of the basesystem
// package. Debian uses the creation time of the root filesystem, whose device is the first field
// of df's last line. A result of zero ticks means the text could not be parsed, and that text is
// then stored with the error.
void CollectInstallDate(CXelReport* report, int32_t position) {
    CXelSystem& sys = CXelSystem::GetInstance();
    CXelString8 out;
    uint32_t rc = 0;
    int64_t ticks = 0;
    if (sys.HasOsFlag(XEL_FAMILY_FEDORA)) {
        if (!Run("rpm -q basesystem --qf '%{installtime:date}'", out, 0x80000000, nullptr, rc) || out.IsEmpty()) {
            report->SetPropertyError(position, XEL_E_SUM_COMMAND, rc, nullptr);
            return;
        }
        // rpm prints the date through its :date formatter; it is parsed with "%c" as local time.
        ticks = ParseDateTime(out.c_str(), "%c", XEL_TIME_PARSE_LOCAL);
    } else if (sys.HasOsFlag(XEL_FAMILY_DEBIAN)) {
        if (!Run("fs=$(df / | tail -1 | cut -f1 -d' ') && tune2fs -l $fs", out, 0x80110000, "Filesystem created", rc) ||
            out.IsEmpty()) {
            report->SetPropertyError(position, XEL_E_SUM_COMMAND, rc, nullptr);
            return;
        }
        CXelString8 format;
        sys.GetDateFormat(format);
        // The system's own date format is tried first. When that yields zero, a C-locale weekday,
        // month, day, time, year pattern is tried.
        ticks = ParseDateTime(out.c_str(), format.c_str(), XEL_TIME_PARSE_LOCAL);
        if (ticks == 0) {
            ticks = ParseDateTime(out.c_str(), "%a %b %e %H:%M:%S %Y", XEL_TIME_PARSE_LOCAL | XEL_TIME_PARSE_C_LOCALE);
        }
    } else {
        report->SetPropertyError(position, XEL_E_SUM_INSTALL_DATE_UNSUPPORTED, 0, nullptr);
        return;
    }
    if (ticks == 0) {
        report->SetPropertyError(position, XEL_E_SUM_INSTALL_DATE_TEXT, 0, out.c_str());
        return;
    }
    report->SetProperty(position, &ticks, sizeof(ticks));
}

// Stores two strings: the zone abbreviation ("N/A" when empty) and the UTC offset text built from
// tm_gmtoff.
void CollectTimeZone(CXelReport* report, int32_t position) {
    const time_t now = time(nullptr);
    struct tm local {};
    if (now == static_cast<time_t>(-1) || localtime_r(&now, &local) == nullptr) {
        report->SetPropertyError(position, XEL_E_SUM_NOT_AVAILABLE, 0, nullptr);
        return;
    }
    _CXelVariant list;
    list.AddString(local.tm_zone != nullptr && local.tm_zone[0] != '\0' ? local.tm_zone : "N/A");
    list.AddString(FormatUtcOffsetText(local.tm_gmtoff));
    SetStrings(report, position, list);
}

void CollectLanguage(CXelReport* report, int32_t position) {
    // Passing nullptr only queries the process's current message locale, without changing it.
    const char* locale = setlocale(LC_MESSAGES, nullptr);
    if (locale == nullptr || locale[0] == '\0') {
        report->SetPropertyError(position, XEL_E_SUM_NOT_AVAILABLE, 0, nullptr);
        return;
    }
    _CXelVariant list;
    list.AddString(locale);
    SetStrings(report, position, list);
}

// The name for the effective user id is looked up first, with the USER environment variable as
// fallback. The error carries the lookup's rc, which is 0 when the lookup succeeded but gave an
// empty name.
void CollectAccount(CXelReport* report, int32_t position) {
    CXelString8 name;
    const int rc = GetUserInfo(name, static_cast<uint32_t>(geteuid()), 0);
    if (rc != 0 || name.IsEmpty()) GetEnvironmentVariable(name, "USER");
    if (name.IsEmpty()) {
        report->SetPropertyError(position, XEL_E_SUM_ACCOUNT, static_cast<uint32_t>(rc), nullptr);
        return;
    }
    SetText(report, position, name);
}

// sysinfo counts in mem_unit units, and a zero unit is treated as 1. Virtual memory here is RAM
// plus swap. For example, totalram 2000000 with mem_unit 4096 gives 8192000000 bytes. If sysinfo
// fails, all four properties stay unset.
void CollectMemory(CXelReport* report, const int32_t* positions) {
    struct sysinfo info {};
    if (sysinfo(&info) != 0) return;
    const uint64_t unit = info.mem_unit == 0 ? 1 : info.mem_unit;
    const uint64_t values[4] = {
        static_cast<uint64_t>(info.totalram) * unit,
        static_cast<uint64_t>(info.freeram) * unit,
        (static_cast<uint64_t>(info.totalswap) + info.totalram) * unit,
        (static_cast<uint64_t>(info.freeswap) + info.freeram) * unit,
    };
    for (int i = 0; i < 4; ++i) {
        const int32_t position = positions[kPropTotalPhysical + i];
        // Each of the four values is written only when its own property is selected.
        if (position >= 0) report->SetProperty(position, &values[i], sizeof(values[i]));
    }
}

}  // namespace

// Seconds are truncated toward zero into whole minutes. For example, -12600 gives -210 minutes:
// magnitude 210, 3 hours 30 minutes, so "(UTC-03:30)". Zero, and any offset under a minute such as
// 59 or -59, gives "(UTC)".
CXelString8 FormatUtcOffsetText(int64_t offsetSeconds) {
    const int64_t minutes = offsetSeconds / 60;
    CXelString8 text;
    if (minutes == 0) {
        text.Assign("(UTC)");
        return text;
    }
    // The sign is written apart from the hours: "-00:30" would otherwise lose it.
    const int64_t magnitude = minutes < 0 ? -minutes : minutes;
    text.Format("(UTC%c%02ld:%02ld)", minutes < 0 ? '-' : '+', static_cast<long>(magnitude / 60),
                static_cast<long>(magnitude % 60));
    return text;
}

// ---- Summary ----

CXelLinuxSummaryClass::CXelLinuxSummaryClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetPropertyDefinitions(kSummaryProperties, kSummaryPropertyCount);
    AddDisplayAttributes(XEL_CLS_NO_SORT_STYLE | XEL_CLS_PROPS_LIKE_TABLE);
}

CXelClass* CXelLinuxSummaryClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxSummaryClass(context, row);
}

void CXelLinuxSummaryClass::OnInitProperties() {
    // The install date is read only on the Fedora and Debian families.
    if (CXelSystem::GetInstance().HasOsFlag(XEL_FAMILY_FEDORA | XEL_FAMILY_DEBIAN)) return;
    // With no selection yet, everything is selected first, so that dropping the install date
    // leaves all the other properties in.
    if (GetSelection(true) == nullptr) SelectAllProperties();
    const int32_t drop[] = {kPropInstallDate, -1};
    DeselectProperties(drop);
}

// p maps each property index to its report position, negative when unselected. out is reused from
// one command to the next.
bool CXelLinuxSummaryClass::OnCollect(const int32_t* p, const int32_t*) {
    CXelReport* report = GetReport();
    CXelSystem& sys = CXelSystem::GetInstance();
    CXelString8 out;
    uint32_t rc = 0;
    // The tool version and the save time are filled only while the context is saving.
    if (GetContext() != nullptr && (GetContext()->GetContextFlags() & XEL_CTX_SAVING) != 0) {
        if (p[kPropXel] >= 0) report->SetPropertyText(p[kPropXel], kXelToolVersion);
        if (p[kPropSavedAt] >= 0) {
            const int64_t now = GetCurrentXelTime();
            report->SetProperty(p[kPropSavedAt], &now, sizeof(now));
        }
    }
    if (p[kPropOsFamily] >= 0) {
        if (Run("uname -s", out, 0, nullptr, rc)) {
            SetText(report, p[kPropOsFamily], out);
        } else {
            report->SetPropertyError(p[kPropOsFamily], XEL_E_SUM_COMMAND, rc, nullptr);
        }
    }
    if (p[kPropOs] >= 0) CollectOsName(report, p[kPropOs]);
    if (p[kPropOsDescription] >= 0) {
        _CXelVariant list;
        CXelString8 item;
        // Up to two items are added, in the form prettyName="…" and like="…". If neither key
        // yields text, the property is left untouched.
        if (Run("cat /etc/os-release", out, 0x80210000, "PRETTY_NAME", rc) && !out.IsEmpty()) {
            item.Format("prettyName=\"%s\"", out.c_str());
            list.AddString(item);
        }
        if (Run("cat /etc/os-release", out, 0x80210000, "ID_LIKE", rc) && !out.IsEmpty()) {
            item.Format("like=\"%s\"", out.c_str());
            list.AddString(item);
        }
        if (list.m_nSize != 0) SetStrings(report, p[kPropOsDescription], list);
    }
    if (p[kPropOsVersion] >= 0) CollectOsVersion(report, p[kPropOsVersion]);
    if (p[kPropKernel] >= 0) {
        if (Run("uname -r", out, 0, nullptr, rc)) {
            SetText(report, p[kPropKernel], out);
        } else {
            report->SetPropertyError(p[kPropKernel], XEL_E_SUM_COMMAND, rc, nullptr);
        }
    }
    if (p[kPropManufacturer] >= 0) CollectDmi(report, p[kPropManufacturer], "system-manufacturer");
    if (p[kPropModel] >= 0) CollectDmi(report, p[kPropModel], "system-product-name");
    if (p[kPropSystemType] >= 0) {
        // The processor name is stored as is, with no failure check.
        sys.GetProcessorName(out);
        SetText(report, p[kPropSystemType], out);
    }
    if (p[kPropInstallDate] >= 0) CollectInstallDate(report, p[kPropInstallDate]);
    if (p[kPropTimeZone] >= 0) CollectTimeZone(report, p[kPropTimeZone]);
    if (p[kPropLanguage] >= 0) CollectLanguage(report, p[kPropLanguage]);
    if (p[kPropAccount] >= 0) CollectAccount(report, p[kPropAccount]);
    // Called without a selection test, because it checks each of the four memory positions itself.
    CollectMemory(report, p);
    return false;
}

// ---- System ----

CXelLinuxSystemClass::CXelLinuxSystemClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    AddDisplayAttributes(XEL_CLS_PROPS_LIKE_TABLE);
}

CXelClass* CXelLinuxSystemClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxSystemClass(context, row);
}

// ---- Samba shares ----

namespace {

// Only space and tab count as blanks. TrimTrailing also drops '\r', so CRLF files parse the same
// way.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view SkipBlanks(std::string_view line) {
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    return line.substr(i);
}

void TrimTrailing(std::string& text) {
    while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r')) text.pop_back();
}

// Compares byte by byte, ignoring ASCII case; texts of different lengths never match.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// A section header: '[' after optional blanks; the name runs to the line's last ']'.
bool SectionName(std::string_view line, std::string& name) {
    // For example, "  [homes] x" gives "homes", and "[a]b]" gives "a]b" because the last ']'
    // closes the name. "[]" gives an empty name, which the caller skips.
    line = SkipBlanks(line);
    if (line.empty() || line[0] != '[') return false;
    const size_t close = line.rfind(']');
    if (close == std::string_view::npos || close == 0) return false;
    name.assign(line.substr(1, close - 1));
    return true;
}

// The lines of a section's ranges: from a line that opens with "[name]" to the next
// line that holds a '[' (that line included), as often as the header reappears.
std::vector<std::string_view> SectionLines(const std::vector<std::string_view>& lines, const std::string& name) {
    const std::string header = "[" + name + "]";
    std::vector<std::string_view> out;
    bool inside = false;
    for (std::string_view line : lines) {
        if (!inside) {
            // Only a prefix match is needed after leading blanks. Because the header includes ']',
            // the name "data" does not match "[database]".
            if (SkipBlanks(line).substr(0, header.size()) == header) {
                inside = true;
                out.push_back(line);
            }
            continue;
        }
        out.push_back(line);
        // The range closes on any line containing '[', even a comment or a value. That line is
        // itself part of the range.
        if (line.find('[') != std::string_view::npos) inside = false;
    }
    return out;
}

// "name = value" with optional blanks around '=', the name matched without case.
bool ValueOf(std::string_view line, const std::string& name, std::string& value) {
    line = SkipBlanks(line);
    // After the name, only blanks and then '=' may follow, so the name "path" does not match a
    // "pathx = …" line.
    if (line.size() < name.size() || !EqualNoCase(line.substr(0, name.size()), name)) return false;
    line = SkipBlanks(line.substr(name.size()));
    if (line.empty() || line[0] != '=') return false;
    value.assign(SkipBlanks(line.substr(1)));
    TrimTrailing(value);
    return true;
}

}  // namespace

// The text is split on '\n', and a final newline adds no empty line. The string_views point into
// text, which must stay alive while they are used. Every section becomes a share, including
// [global], in header order. A repeated header gives another share built from the same ranges.
std::vector<XelSambaShare> ParseSambaShares(const std::string& text) {
    std::vector<std::string_view> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.emplace_back(text.data() + start, end - start);
        start = end + 1;
    }
    std::vector<XelSambaShare> shares;
    std::string name;
    for (std::string_view line : lines) {
        if (SectionName(line, name) && !name.empty()) shares.push_back({name, {}});
    }
    for (XelSambaShare& share : shares) {
        const std::vector<std::string_view> range = SectionLines(lines, share.name);
        for (std::string_view line : range) {
            std::string_view rest = SkipBlanks(line);
            if (rest.empty() || rest[0] == '#' || rest[0] == ';' || rest[0] == '[') continue;
            // The parameter name is everything before '='. On a line with no '=', ValueOf then
            // finds no value, so no pair is added.
            std::string parameter(rest.substr(0, rest.find('=')));
            TrimTrailing(parameter);
            if (parameter.empty()) continue;
            std::string value;
            bool found = false;
            // The value comes from the first matching line in the range. A parameter set twice
            // therefore yields two pairs, both with the first value.
            for (std::string_view candidate : range) {
                if (ValueOf(candidate, parameter, value)) {
                    found = true;
                    break;
                }
            }
            if (found) share.parameters.emplace_back(parameter, value);
        }
    }
    return shares;
}

// Columns are fixed at six, matching kShareColumns.
CXelLinuxSharesClass::CXelLinuxSharesClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kShareColumns, 6);
}

CXelClass* CXelLinuxSharesClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxSharesClass(context, row);
}

// A null path resets to the default configuration file.
void CXelLinuxSharesClass::SetConfigPath(const char* path) { g_sambaConfig.Assign(path == nullptr ? "" : path); }

// Returns false with no rows only when the file cannot be read. Otherwise it returns true, even
// after an exception has been recorded as a report error.
bool CXelLinuxSharesClass::OnCollect(const int32_t*, const int32_t* c) {
    CXelReport* report = GetReport();
    try {
        const char* path = g_sambaConfig.IsEmpty() ? kDefaultSambaConfig : g_sambaConfig.c_str();
        XelErrorInfo error;
        CXelFile file(&error);
        CXelMemory content;
        // A missing or unreadable configuration means no shares.
        if (!file.ReadAll(content, path, 0)) return false;
        const std::string text(reinterpret_cast<const char*>(content.GetData()), content.GetSize());
        int32_t rows = 0;
        for (const XelSambaShare& share : ParseSambaShares(text)) {
            // Values by the names this class reports; keys compared without case.
            std::vector<std::pair<std::string, std::string>> values;
            // Replaces the value of an existing key (compared without case), so a later parameter
            // overrides an earlier one. For example, "read only = yes" followed by "writable =
            // yes" leaves readOnly "no".
            auto put = [&values](const char* key, const std::string& value) {
                for (auto& kv : values) {
                    if (EqualNoCase(kv.first, key)) {
                        kv.second = value;
                        return;
                    }
                }
                values.emplace_back(key, value);
            };
            auto get = [&values](const char* key) -> const std::string* {
                for (auto& kv : values) {
                    if (EqualNoCase(kv.first, key)) return &kv.second;
                }
                return nullptr;
            };
            for (const auto& [name, value] : share.parameters) {
                if (EqualNoCase(name, "path") || EqualNoCase(name, "comment") || EqualNoCase(name, "valid users")) {
                    // The key keeps the configuration file's spelling; get() compares without
                    // case, so "Path" is still found by "path".
                    put(name.c_str(), value);
                } else if (EqualNoCase(name, "hosts allow") || EqualNoCase(name, "allow hosts")) {
                    put("hosts allow", value);
                } else if (EqualNoCase(name, "read only")) {
                    put("readOnly", value);
                } else if (EqualNoCase(name, "writeable") || EqualNoCase(name, "writable") || EqualNoCase(name, "write ok")) {
                    // Writable settings are stored inverted as readOnly. Only the exact lowercase
                    // words "yes" and "no" are swapped; any other text is stored as is.
                    put("readOnly", value == "yes" ? "no" : value == "no" ? "yes" : value);
                } else if (EqualNoCase(name, "public") || EqualNoCase(name, "guest ok")) {
                    put("public", value);
                } else if (EqualNoCase(name, "browseable") || EqualNoCase(name, "browsable")) {
                    put("browseable", value);
                } else if (EqualNoCase(name, "inherit acls")) {
                    put("inheritAcls", value);
                }
            }
            const int32_t row = report->AddRow(nullptr, 0);
            ++rows;
            if (c[0] >= 0) report->SetCellText(row, c[0], share.name.c_str());
            const struct {
                int32_t column;
                const char* key;
            } texts[] = {{1, "path"}, {2, "comment"}, {4, "valid users"}, {5, "hosts allow"}};
            for (const auto& t : texts) {
                const std::string* v = get(t.key);
                if (c[t.column] >= 0 && v != nullptr) report->SetCellText(row, c[t.column], v->c_str());
            }
            // An attribute is listed only when its value equals the given word, ignoring case. The
            // cell is set only if at least one attribute matched.
            if (c[3] >= 0) {
                const struct {
                    const char* key;
                    const char* when;
                    const char* text;
                } attributes[] = {{"readOnly", "no", "readOnly=no"},
                                  {"public", "yes", "public=yes"},
                                  {"browseable", "no", "browseable=no"},
                                  {"inheritAcls", "yes", "inheritAcls=yes"}};
                _CXelVariant list;
                for (const auto& a : attributes) {
                    const std::string* v = get(a.key);
                    if (v != nullptr && EqualNoCase(*v, a.when)) list.AddString(a.text);
                }
                if (list.m_nSize != 0) report->SetCell(row, c[3], list.m_data.p, list.m_nSize);
            }
            // After each row, the running row count is reported.
            if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(rows));
        }
    } catch (CXelException& ex) {
        report->AddErrorAndFree(ex.m_pInfo);
    } catch (...) {
        report->AddError(4, 0, nullptr);
    }
    return true;
}

// ---- Products ----

void XelSetProductSource(XelProductSource source) { g_productSource = source; }

// The three columns of kProductColumns, shown with table-like properties.
CXelProductsClass::CXelProductsClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kProductColumns, 3);
    AddDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS);
}

CXelClass* CXelProductsClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelProductsClass(context, row);
}

// The registered source fills the list using this context. There is one row per product, in the
// source's order. With no source, the result is no rows and true.
bool CXelProductsClass::OnCollect(const int32_t*, const int32_t* c) {
    std::vector<XelDetectedProduct> products;
    if (g_productSource != nullptr) g_productSource(GetContext(), products);
    CXelReport* report = GetReport();
    int32_t rows = 0;
    for (const XelDetectedProduct& product : products) {
        const int32_t row = report->AddRow(nullptr, 0);
        ++rows;
        if (c[0] >= 0) report->SetCellString(row, c[0], product.displayName);
        if (c[1] >= 0) report->SetCellString(row, c[1], product.version);
        if (c[2] >= 0) report->SetCellString(row, c[2], product.installFolder);
        if (GetContext() != nullptr) GetContext()->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(rows));
    }
    return true;
}
