/*
 * Tests the Linux hardware classes against files and tool stubs served through CollectorSources,
 * checking the rows, cells and error texts that Collect leaves in each class's report. Each class
 * is built within a CXelContext from a class row that gives its name and Create function. Errors
 * joins every report error, each followed by a newline, and Cell formats one cell with its own
 * column's format flags. Many checks use rfind(prefix, 0) == 0, which only tests that a text
 * starts with the prefix.
 */
#include "report/collector/hardware_classes.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "report/collector/context.h"
#include "report/collector/print_writer.h"
#include "report/collector/report.h"
#include "report/collector/tests/collector_fixture.h"
#include "report/collector/variant.h"

namespace {

using xeltest::Capture;
using xeltest::CollectorSources;

// Each row pairs a class name with the factory of the class under test; the tests leave every
// other field as it stands.
const XelClassRow kProcessorsRow = {0, "Hardware.Processors", 0x720, 0, 0, 0, CXelLinuxProcessorsClass::Create};
const XelClassRow kMainboardRow = {0, "Hardware.Mainboard", 0x730, 0, 0, 0, CXelLinuxMainboardClass::Create};
const XelClassRow kDisplayRow = {0, "Hardware.Display", 0x760, 0, 0, 0, CXelLinuxDisplayClass::Create};
const XelClassRow kAdaptersRow = {0, "Hardware.Display_adapters", 0x770, 0, 0, 0, CXelLinuxDisplayAdaptersClass::Create};
const XelClassRow kFileSystemsRow = {0, "Hardware.File_systems", 0x790, 0, 0, 0, CXelLinuxFileSystemsClass::Create};

// An empty result means the report holds no errors.
std::string Errors(CXelClass& cls) {
    std::string all;
    CXelReport* r = cls.GetReport();
    for (int32_t i = 0; i < r->GetErrorCount(); ++i) {
        CXelString8 e;
        r->GetError(i, e);
        all += e.c_str();
        all += "\n";
    }
    return all;
}

std::string Cell(CXelClass& cls, int32_t row, int32_t column) {
    _CXelVariant v;
    cls.GetReport()->FormatCell(row, column, v, cls.GetReport()->GetColumn(column).formatFlags);
    // An empty variant becomes "", so a missing cell compares equal to an empty string.
    return v.GetType() == XEL_VT_EMPTY ? "" : v.GetText();
}

// Two processors; the second has no empty line after it and an empty model name.
const char kCpuInfo[] =
    "processor\t: 0\n"
    "vendor_id\t: GenuineIntel\n"
    "model name\t: Intel(R) Xeon(R) CPU E5-2630 v3 @ 2.40GHz\n"
    "cpu MHz\t\t: 2394.458\n"
    "physical id\t: 0\n"
    "core id\t\t: 3\n"
    "flags\t\t: fpu vme de\n"
    "\n"
    "processor\t: 1\n"
    "model name\t:\n"
    "cpu MHz\t\t: 999.999\n"
    "physical id\t: 1\n"
    "core id\t\t: 0\n";

TEST(HardwareClasses, ProcessorsFromCpuinfo) {
    CollectorSources sources;
    sources.File("/proc/cpuinfo", kCpuInfo);
    CXelContext ctx(1);
    CXelLinuxProcessorsClass cls(&ctx, &kProcessorsRow);
    cls.Initialize();
    EXPECT_EQ(cls.GetDisplayAttributes(), XEL_CLS_TABLE_LIKE_PROPS);
    Capture out;
    // Clock speeds are shown as GHz with two decimals: 2394.458 MHz gives 2.39GHz and 999.999
    // gives 1.00GHz. The empty model name prints as an empty field, and the second processor is
    // read even though no blank line follows it.
    PrintClass(&cls, XEL_PRINT_CSV, out.file());
    EXPECT_EQ(out.text(),
              "Processor ID,Name,Clock speed,Physical ID,Core ID\n"
              "0,Intel(R) Xeon(R) CPU E5-2630 v3 @ 2.40GHz,2.39GHz,0,3\n"
              "1,,1.00GHz,1,0\n");
    _CXelVariant v;
    // Row 1, column 1 holds an error naming the empty field, not an empty string.
    cls.GetReport()->GetCell(1, 1, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
    EXPECT_STREQ(v.GetText(), "Err=901,model name");
}

TEST(HardwareClasses, ProcessorsWithoutCpuinfo) {
    CollectorSources sources;  // no /proc/cpuinfo under the root
    CXelContext ctx(1);
    CXelLinuxProcessorsClass cls(&ctx, &kProcessorsRow);
    // With no cpuinfo file the first error starts "Err=900.0x2,"; Collect is then run again on the
    // same object after an empty file is supplied.
    cls.Collect();
    EXPECT_EQ(Errors(cls).rfind("Err=900.0x2,", 0), 0u) << Errors(cls);
    sources.File("/proc/cpuinfo", "");
    cls.Collect();
    EXPECT_EQ(Errors(cls).rfind("Err=900,", 0), 0u) << Errors(cls);
}

TEST(HardwareClasses, ClockSpeed) {
    struct Case {
        const char* mhz;
        const char* text;
    } const cases[] = {{"2394.458", "2.39GHz"}, {"999.999", "1.00GHz"}, {"3000", "3.00GHz"}, {"", "0.00GHz"}};
    for (const auto& c : cases) {
        CXelString8 out;
        XelFormatClockSpeed(c.mhz, out);
        EXPECT_STREQ(out.c_str(), c.text) << c.mhz;
    }
}

TEST(HardwareClasses, MainboardNeedsDmidecode28) {
    CollectorSources sources;
    CXelContext ctx(1);
    CXelLinuxMainboardClass missing(&ctx, &kMainboardRow);
    missing.Collect();
    // With no dmidecode stub, the first error starts with this code chain and names dmidecode.
    EXPECT_EQ(Errors(missing).rfind("Err=902.0x10|10.0x2,dmidecode", 0), 0u) << Errors(missing);

    sources.Tool("dmidecode", "echo 2.7");
    CXelLinuxMainboardClass old(&ctx, &kMainboardRow);
    old.Collect();
    // Version 2.7 is refused, and the error's text is the version that was reported.
    EXPECT_EQ(Errors(old), "Err=902,2.7\n");

    // This stub reports version 3.0, fails for the serial number, prints nothing for the BIOS
    // vendor, and otherwise echoes its second argument. Each property below is therefore the
    // output of one dmidecode run.
    sources.Tool("dmidecode",
                 "if [ \"$1\" = --version ]; then echo 3.0; exit 0; fi\n"
                 "[ \"$2\" = baseboard-serial-number ] && exit 1\n"
                 "[ \"$2\" = bios-vendor ] && exit 0\n"
                 "echo \"value of $2\"");
    CXelLinuxMainboardClass board(&ctx, &kMainboardRow);
    board.Collect();
    EXPECT_EQ(Errors(board), "");
    CXelReport* r = board.GetReport();
    _CXelVariant v;
    r->GetPropertyByName("Model", v);
    EXPECT_STREQ(v.GetText(), "value of baseboard-product-name");
    r->GetPropertyByName("BIOS_date2", v);
    EXPECT_STREQ(v.GetText(), "value of bios-release-date");
    r->GetPropertyByName("Serial_number", v);  // failed run
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
    EXPECT_EQ(std::string(v.GetText()).rfind("Err=901.", 0), 0u) << v.GetText();
    r->GetPropertyByName("BIOS_brand", v);  // empty output
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
}

TEST(HardwareClasses, HungToolIsKilledAtItsLimit) {
    CollectorSources sources;
    // Sets the tool limit to 300 ms. The expected code carries 0x12c, which equals that 300, and
    // the message names the same limit.
    XelGetCollectorSources().toolTimeoutMs = 300;
    // The stub's child keeps the output open too: the whole group has to go.
    sources.Tool("dmidecode", "sleep 30 &\nexec sleep 30");
    CXelContext ctx(1);
    CXelLinuxMainboardClass board(&ctx, &kMainboardRow);
    board.Collect();
    const std::string errors = Errors(board);
    EXPECT_EQ(errors.rfind("Err=902.0x19|19.0x12c,", 0), 0u) << errors;
    EXPECT_NE(errors.find("killed after 300 ms"), std::string::npos) << errors;
}

TEST(HardwareClasses, DisplayNeedsXrandr12) {
    CollectorSources sources;
    CXelContext ctx(1);
    {
        CXelLinuxDisplayClass cls(&ctx, &kDisplayRow);
        // With no xrandr at all, the error starts with this code chain and the report has no rows.
        cls.Collect();  // no xrandr at all
        const std::string errors = Errors(cls);
        EXPECT_EQ(errors.rfind("Err=903.0x10,Can't open display|10.0x2,xrandr", 0), 0u) << errors;
        EXPECT_EQ(cls.GetReport()->GetRowCount(), 0);
    }
    struct Case {
        const char* version;
        const char* error;  // "" when the version passes
    } const cases[] = {
        {"xrandr program version       1.1", "Err=903,1.1\n"},
        {"xrandr program version       0.9", "Err=903,0.9\n"},
        {"xrandr 1.5.1", ""},
        {"xrandr program version       1.5.0\nServer reports RandR version 1.6", ""},
        {"xrandr", "Err=903,xrandr\n"}, {"RandR 1.1", "Err=903,1.1\n"}, {"RandR 1.2", ""},
    };
    for (const auto& c : cases) {
        // The stub prints the case's version text for -v; for any other call it prints a single
        // screen line.
        sources.Tool("xrandr", std::string("if [ \"$1\" = -v ]; then printf '%s\\n' '") + c.version +
                                   "'; exit 0; fi\necho 'Screen 0: minimum 8 x 8'");
        CXelLinuxDisplayClass cls(&ctx, &kDisplayRow);
        cls.Collect();
        EXPECT_EQ(Errors(cls), c.error) << c.version;
    }
}

TEST(HardwareClasses, DisplayRowsFromXrandr) {
    CollectorSources sources;
    sources.Tool("xrandr",
                 "if [ \"$1\" = -v ]; then echo 'xrandr program version       1.5.1'; exit 0; fi\n"
                 "cat <<'END'\n"
                 "Screen 0: minimum 8 x 8, current 3840 x 1080, maximum 32767 x 32767\n"
                 "eDP-1 connected primary 1920x1080+0+0 (normal left inverted) 344mm x 194mm\n"
                 "   1920x1080     60.00*+  59.94\n"
                 "   1280x720      60.00\n"
                 "HDMI-1 disconnected (normal left inverted right x axis y axis)\n"
                 "   1024x768      60.00*\n"
                 "DP-1 connected 1920x1080+1920+0 (normal) 510mm x 287mm\n"
                 "   1920x1080     60.00 +  59.94*   50.00\n"
                 "END");
    CXelContext ctx(1);
    CXelLinuxDisplayClass cls(&ctx, &kDisplayRow);
    // NO_SORT keeps rows in listing order, so row indexes follow the xrandr output.
    cls.SetAttributeFlags(XEL_CLSF_NO_SORT, 0);
    cls.Collect();
    EXPECT_EQ(Errors(cls), "");
    // Only connected outputs give rows, so HDMI-1 is dropped. The rate shown is the mode marked
    // '*': for DP-1 that is 59.94, even though 60.00 carries the '+'.
    ASSERT_EQ(cls.GetReport()->GetRowCount(), 2);
    EXPECT_EQ(Cell(cls, 0, 0), "eDP-1");
    EXPECT_EQ(Cell(cls, 0, 1), "1920 x 1080 x 60.00Hz");
    EXPECT_EQ(Cell(cls, 0, 2), "Yes");
    EXPECT_EQ(Cell(cls, 1, 0), "DP-1");
    EXPECT_EQ(Cell(cls, 1, 1), "1920 x 1080 x 59.94Hz");
    EXPECT_EQ(Cell(cls, 1, 2), "");  // not primary: no cell
}

TEST(HardwareClasses, DisplayAdaptersFromLspci) {
    CollectorSources sources;
    CXelContext ctx(1);
    {
        CXelLinuxDisplayAdaptersClass cls(&ctx, &kAdaptersRow);
        cls.Collect();
        EXPECT_EQ(Errors(cls).rfind("Err=904.0x10,lspci: Command not found|10.0x2,lspci", 0), 0u) << Errors(cls);
    }
    // Only the lines whose class is "VGA compatible controller", matched regardless of case, give
    // rows; the host bridge, the 3D controller and the short line are skipped.
    sources.Tool("lspci",
                 "cat <<'END'\n"
                 "00:00.0 Host bridge: Intel Corporation Xeon E3-1200 v6/7th Gen Core Processor Host Bridge\n"
                 "00:02.0 VGA compatible controller: Intel Corporation HD Graphics 620 (rev 02)\n"
                 "01:00.0 3D controller: NVIDIA Corporation GP108M\n"
                 "02:00.0 vga COMPATIBLE controller: \n"
                 "short line\n"
                 "END");
    CXelLinuxDisplayAdaptersClass cls(&ctx, &kAdaptersRow);
    cls.SetAttributeFlags(XEL_CLSF_NO_SORT, 0);
    cls.Collect();
    EXPECT_EQ(Errors(cls), "");
    ASSERT_EQ(cls.GetReport()->GetRowCount(), 2);
    EXPECT_EQ(Cell(cls, 0, 0), "Intel Corporation HD Graphics 620 (rev 02)");
    _CXelVariant v;
    // The second adapter has an empty description, so its cell holds an error.
    cls.GetReport()->GetCell(1, 0, v);
    EXPECT_EQ(v.GetType(), XEL_VT_ERROR);
}

TEST(HardwareClasses, FileSystemsFromMountTable) {
    CollectorSources sources;
    // The second entry's folder does not begin with '/', so it gives no row. The third names a
    // folder that does not exist, so its size cells become errors.
    sources.File("/etc/mtab",
                 "/dev/root / ext4 rw,relatime 0 0\n"
                 "none none none rw 0 0\n"
                 "/dev/gone /no/such/mount/folder xfs rw 0 0\n");
    CXelContext ctx(1);
    CXelLinuxFileSystemsClass cls(&ctx, &kFileSystemsRow);
    cls.SetAttributeFlags(XEL_CLSF_NO_SORT, 0);
    cls.Collect();
    EXPECT_EQ(Errors(cls), "");
    CXelReport* r = cls.GetReport();
    ASSERT_EQ(r->GetRowCount(), 2);  // the entry whose folder does not begin with '/' gives no row
    EXPECT_EQ(Cell(cls, 0, 0), "/dev/root");
    EXPECT_EQ(Cell(cls, 0, 1), "ext4");
    EXPECT_EQ(Cell(cls, 0, 4), "/");
    _CXelVariant v;
    r->GetCell(0, 2, v);
    // Both size columns hold unsigned 64-bit numbers (type 10), and the root file system's first
    // size is above zero.
    ASSERT_EQ(v.GetType(), 10u);
    EXPECT_GT(v.m_data.u64, 0u);
    r->GetCell(0, 3, v);
    EXPECT_EQ(v.GetType(), 10u);
    for (int32_t column : {2, 3}) {
        r->GetCell(1, column, v);
        ASSERT_EQ(v.GetType(), XEL_VT_ERROR);
        EXPECT_EQ(std::string(v.GetText()).rfind("Err=941.0x2,", 0), 0u) << v.GetText();
    }

    // A fresh CollectorSources with no mount table makes Collect fail with an error starting
    // "Err=940.0x2,".
    CollectorSources empty;  // no mount table
    CXelLinuxFileSystemsClass none(&ctx, &kFileSystemsRow);
    none.Collect();
    EXPECT_EQ(Errors(none).rfind("Err=940.0x2,", 0), 0u) << Errors(none);
}

TEST(HardwareClasses, SizeSourceByKernel) {
    struct Case {
        int versus2636;
        int versus260;
        XelSizeSource source;
    } const cases[] = {
        {1, 1, XelSizeSource::Statvfs},           // 6.x
        {0, 1, XelSizeSource::Statvfs},           // 2.6.36
        {-1, 1, XelSizeSource::StatfsFragment},   // 2.6.32
        {-1, 0, XelSizeSource::StatfsFragment},   // 2.6.0
        {-1, -1, XelSizeSource::StatfsBlock},     // 2.4
    };
    // Each case passes the sign of the kernel version compared with 2.6.36 and with 2.6.0. At or
    // above 2.6.36 the source is Statvfs, at or above 2.6.0 it is StatfsFragment, and below that
    // it is StatfsBlock.
    for (const auto& c : cases) EXPECT_EQ(XelChooseSizeSource(c.versus2636, c.versus260), c.source);
}

}  // namespace
