/*
 * Fills the hardware report classes: processors from the text of /proc/cpuinfo, mainboard
 * properties from one dmidecode run per wanted property, connected displays and their current mode
 * from xrandr, VGA adapters from lspci, and mounted file systems from the mount table with sizes
 * from statvfs or statfs. Each OnCollect runs its work inside XelCollectRecordingErrors, so a
 * thrown error is added to the report while rows already added stay. Positions arrive per
 * definition index, and a negative position means the item is not wanted and its work is skipped.
 * Rows are added first, filled cell by cell, and Progress reports the row count after each
 * finished row.
 */
#include "report/collector/hardware_classes.h"

#include <mntent.h>
#include <strings.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/system.h"
#include "report/base/text.h"
#include "report/collector/context.h"
#include "report/collector/linux_collector.h"
#include "report/collector/report.h"

namespace {

// Value type codes in the form XelDefinition takes; SetInt32Cell writes 4 bytes for kInt32 columns
// and the file-system sizes write 8 bytes for kUint64 columns.
constexpr uint32_t kString = 4;
constexpr uint32_t kBoolean = 6;
constexpr uint32_t kInt32 = 7;
constexpr uint32_t kUint64 = 10;

const XelDefinition kProcessorColumns[] = {
    {kInt32, "Processor_ID", 0, 0, 0, 0}, {kString, "Name", 0, 0, 0, 0},   {kString, "Clock_speed", 0, 0, 0, 0},
    {kInt32, "Physical_ID", 0, 0, 0, 0},  {kInt32, "Core_ID", 0, 0, 0, 0},
};
// Indices into kProcessorColumns and into columnPositions; kCpuColumns counts them (5) and also
// sizes the key table in OnCollect, so the order here must match both.
enum { kCpuId, kCpuName, kCpuClock, kCpuPhysical, kCpuCore, kCpuColumns };

const XelDefinition kMainboardProperties[] = {
    {kString, "Model", 0, 0, 0, 0},      {kString, "Manufacturer", 0, 0, 0, 0}, {kString, "Version", 0, 0, 0, 0},
    {kString, "Serial_number", 0, 0, 0, 0}, {kString, "BIOS_brand", 0, 0, 0, 0}, {kString, "BIOS_version", 0, 0, 0, 0},
    {kString, "BIOS_date2", 0, 0, 0, 0},
};
// The dmidecode keyword of each mainboard property, in the same order.
const char* const kMainboardKeywords[] = {
    "baseboard-product-name", "baseboard-manufacturer", "baseboard-version",  "baseboard-serial-number",
    "bios-vendor",            "bios-version",           "bios-release-date",
};
// Both kMainboardProperties and kMainboardKeywords hold 7 entries, and the loop in OnCollect
// indexes them together with this count.
constexpr int32_t kMainboardProperties_n = 7;

const XelDefinition kDisplayColumns[] = {
    {kString, "Monitor", 0, 0, 0, 0},
    {kString, "Resolution", 0, 0, 0, 0},
    {kBoolean, "Primary", 0, XEL_FMT_YES_NO, 0, 0},
};
// Indices into kDisplayColumns and columnPositions, in table order.
enum { kDispMonitor, kDispResolution, kDispPrimary };

const XelDefinition kAdapterColumns[] = {{kString, "Name", 0, 0, 0, 0}};

const XelDefinition kFileSystemColumns[] = {
    {kString, "File_system", 0, 0, 0, 0},
    {kString, "Type", 0, 0, 0, 0},
    {kUint64, "Size", 0, XEL_FMT_BYTES_WITH_RAW, 0, 0},
    {kUint64, "Free_size", 0, XEL_FMT_BYTES_WITH_RAW, 0, 0},
    {kString, "Mounted_on", 0, 0, 0, 0},
};
// Indices into kFileSystemColumns and columnPositions, in table order.
enum { kFsDevice, kFsType, kFsSize, kFsFree, kFsMountedOn };

// Sends the report's current row count as the event value; a class without a context sends
// nothing.
void Progress(CXelClass* cls) {
    CXelContext* context = cls->GetContext();
    if (context != nullptr) context->Notify(XEL_EVT_ROW, static_cast<uintptr_t>(cls->GetReport()->GetRowCount()));
}

void SetInt32Cell(CXelReport* report, int32_t row, int32_t position, const CXelString8& text) {
    // The end pointer is not checked, so text that is not a number stores 0 and trailing text
    // after the digits is ignored, e.g. "3 " gives 3.
    const int32_t value = static_cast<int32_t>(strtol(text.c_str(), nullptr, 10));
    report->SetCell(row, position, &value, sizeof(value));
}

}  // namespace

// ---------------------------------------------------------------------------

XelSizeSource XelChooseSizeSource(int versusKernel2636, int versusKernel260) {
    // A non-negative answer is taken as the kernel being at or above that version: a 3.10 kernel
    // gets Statvfs, and 2.6.32 (below 2.6.36, at or above 2.6.0) gets StatfsFragment.
    if (versusKernel2636 >= 0) return XelSizeSource::Statvfs;
    if (versusKernel260 >= 0) return XelSizeSource::StatfsFragment;
    return XelSizeSource::StatfsBlock;
}

void XelFormatClockSpeed(const char* mhz, CXelString8& out) {
    // The fraction is dropped before dividing: "2394.458" gives 2394, then 2.394, then "2.39GHz".
    const long whole = strtol(mhz, nullptr, 10);
    out.Format("%.2fGHz", static_cast<double>(static_cast<float>(whole) / 1000.0f));
}

CXelClass* CXelLinuxHardwareClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxHardwareClass(context, row);
}

// ---------------------------------------------------------------------------

CXelLinuxProcessorsClass::CXelLinuxProcessorsClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kProcessorColumns, kCpuColumns);
    AddDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS);
}

CXelClass* CXelLinuxProcessorsClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxProcessorsClass(context, row);
}

bool CXelLinuxProcessorsClass::OnCollect(const int32_t* /*propertyPositions*/, const int32_t* columnPositions) {
    XelCollectRecordingErrors(this, [&] {
        CXelString8 text;
        const int err = XelReadSourceFile("/proc/cpuinfo", text);
        // An empty file is treated like an unreadable one and throws, with err being 0 in that
        // case.
        if (err != 0 || text.IsEmpty()) XelThrow(XEL_E_HW_CPUINFO, static_cast<uint32_t>(err), "/proc/cpuinfo");
        CXelReport* report = GetReport();
        static const char* const kKeys[kCpuColumns] = {"processor", "model name", "cpu MHz", "physical id", "core id"};
        int32_t row = -1;
        CXelString8Array fields;
        // Each processor is a block of "key : value" lines ended by an empty line; the empty line
        // closes the row and reports progress.
        XelForEachLine(text, [&](const CXelString8& line) {
            if (line.IsEmpty()) {
                if (row >= 0) {
                    row = -1;
                    Progress(this);
                }
                return;
            }
            // The row is created lazily on the first non-empty line of a block, so extra blank
            // lines never add empty rows.
            if (row < 0) row = report->AddRow(nullptr, 0);
            // Two slots keep any later colons inside the value: "model name\t: X" gives "model
            // name" and "X", both trimmed.
            XelSplitFields(fields, 2, line.c_str(), ":");
            for (int32_t c = 0; c < kCpuColumns; ++c) {
                if (strcasecmp(fields[0].c_str(), kKeys[c]) != 0) continue;
                const int32_t position = columnPositions[c];
                // The key matched but the column is not wanted, and since no other key can match
                // this line, the search stops.
                if (position < 0) break;
                const CXelString8& value = fields[1];
                if (value.IsEmpty()) {
                    report->SetCellError(row, position, XEL_E_HW_VALUE, 0, kKeys[c]);
                } else if (c == kCpuName) {
                    report->SetCellString(row, position, value);
                } else if (c == kCpuClock) {
                    CXelString8 speed;
                    XelFormatClockSpeed(value.c_str(), speed);
                    report->SetCellString(row, position, speed);
                } else {
                    // The processor, physical id and core id columns are the int32 ones.
                    SetInt32Cell(report, row, position, value);
                }
                break;
            }
        });
    });
    return true;
}

// ---------------------------------------------------------------------------

CXelLinuxMainboardClass::CXelLinuxMainboardClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetPropertyDefinitions(kMainboardProperties, kMainboardProperties_n);
    AddDisplayAttributes(XEL_CLS_PROPS_LIKE_TABLE);
}

CXelClass* CXelLinuxMainboardClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxMainboardClass(context, row);
}

bool CXelLinuxMainboardClass::OnCollect(const int32_t* propertyPositions, const int32_t* /*columnPositions*/) {
    XelCollectRecordingErrors(this, [&] {
        CXelString8 output;
        XelErrorInfo run;
        const char* const versionArgs[] = {"dmidecode", "--version", nullptr};
        XelRunCollectorTool(versionArgs, &output, 0, &run);
        // Output of two characters or fewer counts as no version at all; XelThrowToolError chains
        // the run's failure when there was one.
        if (run.IsError() || output.GetLength() <= 2) XelThrowToolError(XEL_E_HW_DMIDECODE, run, output.c_str());
        uint32_t version[4];
        ParseVersion(output.c_str(), version);
        // Only 2.8 and later are accepted, so output such as "2.7" throws before any property is
        // read.
        if (CompareVersionParts(version, 2, 8, 0, 0) < 0) XelThrow(XEL_E_HW_DMIDECODE, 0, output.c_str());
        CXelReport* report = GetReport();
        for (int32_t i = 0; i < kMainboardProperties_n; ++i) {
            const int32_t position = propertyPositions[i];
            // An unwanted property skips its dmidecode run entirely.
            if (position < 0) continue;
            const char* const args[] = {"dmidecode", "-s", kMainboardKeywords[i], nullptr};
            XelRunCollectorTool(args, &output, 0, &run);
            // A failed or empty answer marks only that property with the tool's code, and the loop
            // goes on; output is overwritten by each run.
            if (run.IsError() || output.IsEmpty()) {
                report->SetPropertyError(position, XEL_E_HW_VALUE, static_cast<uint32_t>(run.m_nCode),
                                         kMainboardKeywords[i]);
            } else {
                report->SetPropertyString(position, output);
            }
        }
    });
    return false;
}

// ---------------------------------------------------------------------------

CXelLinuxDisplayClass::CXelLinuxDisplayClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kDisplayColumns, 3);
    AddDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS);
}

CXelClass* CXelLinuxDisplayClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxDisplayClass(context, row);
}

bool CXelLinuxDisplayClass::OnCollect(const int32_t* /*propertyPositions*/, const int32_t* columnPositions) {
    // Used as the error text whenever an xrandr run fails or prints nothing.
    static const char kNoDisplay[] = "Can't open display";
    XelCollectRecordingErrors(this, [&] {
        CXelString8 line;
        XelErrorInfo run;
        const char* const versionArgs[] = {"xrandr", "-v", nullptr};
        XelRunCollectorTool(versionArgs, &line, XEL_RUN_HEAD, &run);
        if (run.IsError() || line.IsEmpty()) XelThrowToolError(XEL_E_HW_XRANDR, run, kNoDisplay);
        const char* text = line.c_str();
        const char* start = strcasestr(text, "version");
        if (start != nullptr) {
            // Skips the word "version" in whatever letter case it appears, e.g. "xrandr program
            // version 1.5.0" leaves " 1.5.0" before the blanks are stepped over.
            start = (strlen(start) >= 7) ? start + 7 : start + strlen(start);
        } else {
            // Without the word, the version is taken as the text after the last space.
            start = strrchr(text, ' ');
            if (start == nullptr) XelThrow(XEL_E_HW_XRANDR, 0, text);
            ++start;
        }
        while (*start == ' ' || *start == '\t') ++start;
        uint32_t version[4];
        ParseVersion(start, version);
        // Versions 0.x, 1.0 and 1.1 throw; 1.2 and anything later go on.
        if (version[0] == 0 || (version[0] == 1 && version[1] < 2)) XelThrow(XEL_E_HW_XRANDR, 0, start);

        CXelString8 output;
        const char* const args[] = {"xrandr", nullptr};
        XelRunCollectorTool(args, &output, XEL_RUN_RAW, &run);
        if (run.IsError() || output.IsEmpty()) XelThrowToolError(XEL_E_HW_XRANDR, run, kNoDisplay);

        CXelReport* report = GetReport();
        CXelString8Array fields;
        int32_t row = -1;
        bool current = false;  // the lines that follow belong to a connected output
        XelForEachLine(output, [&](const CXelString8& text) {
            // fields keeps 5 slots after SetSize, so fields[2] below can be read even when a line
            // split into only two fields.
            const int32_t n = XelSplitFields(fields, 5, text.c_str(), " \t");
            if (n < 2) return;
            // An output header such as "HDMI-1 connected primary 1920x1080+0+0" gives the monitor
            // "HDMI-1", and "primary" in the third field sets the boolean cell; the previous row
            // is reported before the new one is added.
            if (fields[1].CompareNoCase("connected") == 0) {
                if (row >= 0) Progress(this);
                row = report->AddRow(nullptr, 0);
                current = true;
                if (columnPositions[kDispMonitor] >= 0) report->SetCellString(row, columnPositions[kDispMonitor], fields[0]);
                if (columnPositions[kDispPrimary] >= 0 && fields[2].CompareNoCase("primary") == 0) {
                    const uint8_t yes = 1;
                    report->SetCell(row, columnPositions[kDispPrimary], &yes, 1);
                }
                return;
            }
            // Mode lines under a disconnected output are ignored until the next connected header.
            if (fields[1].CompareNoCase("disconnected") == 0) {
                current = false;
                return;
            }
            const int32_t position = columnPositions[kDispResolution];
            // Lines before the first connected header, such as the "Screen 0:" line, are dropped
            // here because current is still false.
            if (!current || position < 0) return;
            int width = 0;
            int height = 0;
            // A mode line "1920x1080 60.00*+ 59.94" gives width 1920 and height 1080; any other
            // line under a connected output writes an error into the resolution cell.
            if (sscanf(fields[0].c_str(), "%ix%i", &width, &height) != 2) {
                report->SetCellError(row, position, XEL_E_HW_VALUE, 0, fields[0].c_str());
                return;
            }
            // The field holding '*' is the current rate: "60.00*+" has the star at 5, giving "1920
            // x 1080 x 60.00Hz"; a field whose star is missing or comes first is skipped.
            for (int32_t i = 1; i < n; ++i) {
                const int64_t star = fields[i].Find('*');
                if (star <= 0) continue;
                CXelString8 resolution;
                resolution.Format("%d x %d x %sHz", width, height, fields[i].Left(star).c_str());
                report->SetCellString(row, position, resolution);
                break;
            }
        });
        // The last connected output is reported here, since earlier rows are only reported when
        // the next header arrives.
        if (row >= 0) Progress(this);
    });
    return true;
}

// ---------------------------------------------------------------------------

CXelLinuxDisplayAdaptersClass::CXelLinuxDisplayAdaptersClass(CXelContext* context, const XelClassRow* row)
    : CXelClass(context, row) {
    SetColumnDefinitions(kAdapterColumns, 1);
    AddDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS);
}

CXelClass* CXelLinuxDisplayAdaptersClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxDisplayAdaptersClass(context, row);
}

bool CXelLinuxDisplayAdaptersClass::OnCollect(const int32_t* /*propertyPositions*/, const int32_t* columnPositions) {
    XelCollectRecordingErrors(this, [&] {
        CXelString8 output;
        XelErrorInfo run;
        const char* const args[] = {"lspci", nullptr};
        XelRunCollectorTool(args, &output, XEL_RUN_RAW, &run);
        if (run.IsError() || output.IsEmpty()) XelThrowToolError(XEL_E_HW_LSPCI, run, "lspci: Command not found");
        CXelReport* report = GetReport();
        CXelString8Array fields;
        static const char kVga[] = "VGA compatible controller";
        const int64_t vgaLength = static_cast<int64_t>(strlen(kVga));
        XelForEachLine(output, [&](const CXelString8& text) {
            // The bus address holds a colon, so "00:02.0 VGA compatible controller: Intel ..."
            // splits into "00", "02.0 VGA compatible controller" and the adapter name.
            if (XelSplitFields(fields, 3, text.c_str(), ":") < 3) return;
            const CXelString8& kind = fields[1];
            // The kind must end with the VGA text, compared in any letter case; a kind shorter
            // than that text is rejected before the pointer arithmetic.
            if (kind.GetLength() < vgaLength || strcasecmp(kind.c_str() + kind.GetLength() - vgaLength, kVga) != 0) return;
            const int32_t row = report->AddRow(nullptr, 0);
            const int32_t position = columnPositions[0];
            if (position >= 0) {
                if (fields[2].IsEmpty()) {
                    // A matching line with no name still gets its row, with an error cell in place
                    // of the name.
                    report->SetCellError(row, position, XEL_E_HW_VALUE, 0, nullptr);
                } else {
                    report->SetCellString(row, position, fields[2]);
                }
            }
            Progress(this);
        });
    });
    return true;
}

// ---------------------------------------------------------------------------

CXelLinuxFileSystemsClass::CXelLinuxFileSystemsClass(CXelContext* context, const XelClassRow* row) : CXelClass(context, row) {
    SetColumnDefinitions(kFileSystemColumns, 5);
}

CXelClass* CXelLinuxFileSystemsClass::Create(CXelContext* context, const XelClassRow* row) {
    return new CXelLinuxFileSystemsClass(context, row);
}

namespace {

// The sizes of one mounted folder; false with code and errno in error.
bool QuerySizes(const char* folder, XelSizeSource source, uint64_t& size, uint64_t& free, XelErrorInfo& error) {
    if (source == XelSizeSource::Statvfs) {
        struct statvfs st {};
        if (statvfs(folder, &st) != 0) {
            error.Set(XEL_E_HW_STATVFS, static_cast<uint32_t>(errno), folder);
            return false;
        }
        // The fragment size is preferred, with the block size used when the fragment size is 0.
        const uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
        // An all-ones unit or count is refused instead of being multiplied into a size.
        if (unit == static_cast<uint64_t>(-1) || st.f_blocks == static_cast<fsblkcnt_t>(-1) ||
            st.f_bavail == static_cast<fsblkcnt_t>(-1)) {
            error.Set(XEL_E_HW_STATVFS_SIZE, 0, folder);
            return false;
        }
        // f_bavail counts the blocks available to unprivileged users, so 1000 such blocks of 4096
        // bytes give 4096000 free.
        size = static_cast<uint64_t>(st.f_blocks) * unit;
        free = static_cast<uint64_t>(st.f_bavail) * unit;
        return true;
    }
    struct statfs st {};
    if (statfs(folder, &st) != 0) {
        error.Set(XEL_E_HW_STATFS, static_cast<uint32_t>(errno), folder);
        return false;
    }
    // Before 2.6.36 the unit is chosen by the kernel version through source, fragment size or
    // block size.
    const uint64_t unit = static_cast<uint64_t>(source == XelSizeSource::StatfsFragment ? st.f_frsize : st.f_bsize);
    if (unit == static_cast<uint64_t>(-1) || st.f_blocks == static_cast<fsblkcnt_t>(-1) ||
        st.f_bavail == static_cast<fsblkcnt_t>(-1)) {
        error.Set(XEL_E_HW_STATFS_SIZE, 0, folder);
        return false;
    }
    size = static_cast<uint64_t>(st.f_blocks) * unit;
    free = static_cast<uint64_t>(st.f_bavail) * unit;
    return true;
}

// Closes the mount table with endmntent on every exit from OnCollect, including a throw out of the
// loop.
struct MountTable {
    FILE* file;
    ~MountTable() {
        if (file != nullptr) endmntent(file);
    }
};

}  // namespace

bool CXelLinuxFileSystemsClass::OnCollect(const int32_t* /*propertyPositions*/, const int32_t* columnPositions) {
    XelCollectRecordingErrors(this, [&] {
        CXelSystem& system = CXelSystem::GetInstance();
        const XelSizeSource source =
            XelChooseSizeSource(system.CompareKernelVersion(2, 6, 36), system.CompareKernelVersion(2, 6, 0));
        // Goes through the source prefix, so the mount table can be read from a fixture tree.
        const std::string path = XelSourcePath("/etc/mtab");
        MountTable table{setmntent(path.c_str(), "re")};
        // A table that cannot be opened throws with the errno of setmntent.
        if (table.file == nullptr) XelThrow(XEL_E_HW_MTAB, static_cast<uint32_t>(errno), path.c_str());
        CXelReport* report = GetReport();
        // Sizes are queried only when at least one size column is wanted.
        const bool wantSizes = columnPositions[kFsSize] >= 0 || columnPositions[kFsFree] >= 0;
        mntent entry {};
        char buffer[4096];
        // The strings of each entry point into buffer and hold only until the next getmntent_r
        // call.
        while (getmntent_r(table.file, &entry, buffer, sizeof(buffer)) != nullptr) {
            // Entries whose mount point is not an absolute path get no row.
            if (entry.mnt_dir == nullptr || entry.mnt_dir[0] != '/') continue;
            const int32_t row = report->AddRow(nullptr, 0);
            if (columnPositions[kFsDevice] >= 0) report->SetCellText(row, columnPositions[kFsDevice], entry.mnt_fsname);
            if (columnPositions[kFsType] >= 0 && entry.mnt_type != nullptr && entry.mnt_type[0] != '\0') {
                report->SetCellText(row, columnPositions[kFsType], entry.mnt_type);
            }
            if (columnPositions[kFsMountedOn] >= 0) report->SetCellText(row, columnPositions[kFsMountedOn], entry.mnt_dir);
            if (wantSizes) {
                uint64_t size = 0;
                uint64_t free = 0;
                XelErrorInfo error;
                const bool ok = QuerySizes(entry.mnt_dir, source, size, free, error);
                // One query serves both size columns, and on failure each wanted size cell gets
                // the same error.
                for (const int c : {kFsSize, kFsFree}) {
                    const int32_t position = columnPositions[c];
                    if (position < 0) continue;
                    if (ok) {
                        report->SetCell(row, position, c == kFsSize ? &size : &free, sizeof(uint64_t));
                    } else {
                        report->SetCellError(row, position, error);
                    }
                }
            }
            Progress(this);
        }
    });
    return true;
}
