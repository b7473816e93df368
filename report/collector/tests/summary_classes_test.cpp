/*
 * Tests the Linux summary, Samba shares and products collector classes. Each test builds a class
 * against a context and one of the static class rows, collects or initializes it, and reads the
 * result back as printed text, a formatted property or table cells. Printed, PropertyText and
 * CellText turn those results into plain strings, so every check is a string comparison. Some
 * tests swap process-wide hooks (the system command runner, the shares configuration path, the
 * product source) and set each back to nullptr before the test ends.
 */
#include "report/collector/summary_classes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "report/base/system.h"
#include "report/base/tests/test_util.h"
#include "report/collector/context.h"
#include "report/collector/print_writer.h"
#include "report/collector/report.h"
#include "report/collector/variant.h"

namespace {

// Rows that give each class under test its name and its Create factory; the tests pass them to the
// constructors and to Create.
const XelClassRow kSummaryRow = {0, "Summary", 0x1, 0, 0, 0, CXelLinuxSummaryClass::Create};
const XelClassRow kSharesRow = {0, "System.Shares", 0x520, 0, 0, 0, CXelLinuxSharesClass::Create};
const XelClassRow kProductsRow = {0, "Products", 0x100, 0, 0, 0, CXelProductsClass::Create};

// What PrintClass writes, as text.
std::string Printed(CXelClass* cls, uint32_t flags) {
    // PrintClass needs a FILE*, so an anonymous temporary file stands in. If it cannot be made, an
    // empty string comes back, and every check that looks for some text then fails.
    FILE* f = tmpfile();
    if (f == nullptr) return "";
    PrintClass(cls, flags, f);
    // The flush and rewind make the read loop start at the beginning and see everything PrintClass
    // buffered.
    fflush(f);
    rewind(f);
    std::string out;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    fclose(f);
    return out;
}

std::string PropertyText(CXelReport* report, const char* name) {
    _CXelVariant v;
    if (!report->FormatPropertyByName(name, v, 0)) return "<none>";
    return v.IsString() ? std::string(reinterpret_cast<const char*>(v.m_data.p)) : "<not text>";
}

// "<none>" for a cell that holds nothing.
std::string CellText(CXelReport* report, int32_t row, int32_t column) {
    uint32_t length = 0;
    if (report->GetCellData(row, column, &length) == nullptr || length == 0) return "<none>";
    _CXelVariant v;
    if (!report->FormatCell(row, column, v, 0) || !v.IsString()) return "<none>";
    return reinterpret_cast<const char*>(v.m_data.p);
}

TEST(SummaryClass, PrintsTheMachineFactsWithoutTheSaveProperties) {
    CXelContext ctx(1);
    CXelClassWrapPtr summary(CXelLinuxSummaryClass::Create(&ctx, &kSummaryRow), true);
    summary.Get()->Initialize();
    const std::string text = Printed(summary.Get(), 0);
    EXPECT_NE(text.find("OS family: Linux\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Kernel: "), std::string::npos) << text;
    EXPECT_NE(text.find("Total physical memory: "), std::string::npos) << text;
    EXPECT_NE(text.find("Account: "), std::string::npos) << text;
    // Only a save fills the tool version and the save time.
    EXPECT_EQ(text.find("Xel:"), std::string::npos) << text;
    EXPECT_EQ(text.find("Saved at:"), std::string::npos) << text;
    // Initializing and printing the machine facts must leave no errors in the report.
    EXPECT_EQ(summary.Get()->GetReport()->GetErrorCount(), 0);
}

TEST(SummaryClass, TimeZoneShowsItsOffsetWithItsSign) {
    struct Case {
        const char* tz;
        const char* expected;
    } const cases[] = {
        {"IST-5:30", "IST (UTC+05:30)"},
        {"NST3:30", "NST (UTC-03:30)"},
        {"XXX0:30", "XXX (UTC-00:30)"},  // under an hour west of UTC keeps its minus
        {"XX0:30", "N/A (UTC)"},         // zone names need three letters: the C library takes UTC
        {"UTC0", "UTC (UTC)"},
        {"ABC-0:45", "ABC (UTC+00:45)"},
    };
    for (const Case& c : cases) {
        // The time zone is set before the context and class are made, inside the loop, so each
        // case's class reads that case's setting.
        xeltest::ScopedTz tz(c.tz);
        CXelContext ctx(1);
        // The class is constructed directly rather than through Create. Only the listed entry is
        // selected before Collect, and the check reads Time_zone from the report.
        CXelLinuxSummaryClass summary(&ctx, &kSummaryRow);
        const int32_t only[] = {12, -1};
        summary.SelectProperties(only);
        summary.Collect();
        EXPECT_EQ(PropertyText(summary.GetReport(), "Time_zone"), c.expected) << c.tz;
        const std::string text = Printed(&summary, 0);
        // The printed line must carry exactly the text the property formats to, ended by a
        // newline.
        EXPECT_NE(text.find(std::string("Time zone: ") + c.expected + "\n"), std::string::npos) << text;
    }
    // The argument is seconds east of UTC. -59 * 60 = -3540 gives 0 hours and 59 minutes west,
    // printed "-00:59". -60 gives one minute west. 14 * 3600 = 50400 gives "+14:00". The sign is
    // kept even when the hour part is zero.
    EXPECT_EQ(FormatUtcOffsetText(-59 * 60).c_str(), std::string("(UTC-00:59)"));
    EXPECT_EQ(FormatUtcOffsetText(-60).c_str(), std::string("(UTC-00:01)"));
    EXPECT_EQ(FormatUtcOffsetText(14 * 3600).c_str(), std::string("(UTC+14:00)"));
}

// Answers the distribution questions as an openSUSE machine would.
uint32_t SuseRunner(const char* command, CXelString8* out, uint32_t, const char* name, XelErrorInfo*) {
    // Only "cat /etc/os-release" queried for NAME or ID_LIKE gets an answer. Every other query
    // leaves the output empty and still returns 0.
    out->Empty();
    if (std::string(command) == "cat /etc/os-release" && name != nullptr) {
        if (std::string(name) == "NAME") out->Assign("openSUSE Leap");
        if (std::string(name) == "ID_LIKE") out->Assign("suse opensuse");
    }
    return 0;
}

TEST(SummaryClass, InstallDateOnlyOnFedoraAndDebianFamilies) {
    CXelSystem& sys = CXelSystem::GetInstance();
    XelSetSystemRunner(SuseRunner);
    // The facts are forgotten after each runner change, so the facts checked next come from the
    // runner just set.
    sys.ForgetFacts();
    {
        CXelContext ctx(1);
        CXelLinuxSummaryClass summary(&ctx, &kSummaryRow);
        summary.Initialize();
        // With a SUSE-like ID_LIKE, the install date is left out of the selection while the OS
        // family stays in.
        EXPECT_LT(summary.FindSelected("OS_install_date", true), 0);
        EXPECT_GE(summary.FindSelected("OS_family", true), 0);
    }
    XelSetSystemRunner(nullptr);
    sys.ForgetFacts();
    // On a Debian- or Fedora-family host, either nothing is selected or the install date is among
    // the selected properties.
    if (sys.HasOsFlag(XEL_FAMILY_DEBIAN | XEL_FAMILY_FEDORA)) {
        CXelContext ctx(1);
        CXelLinuxSummaryClass summary(&ctx, &kSummaryRow);
        summary.Initialize();
        EXPECT_TRUE(summary.GetSelection(true) == nullptr || summary.FindSelected("OS_install_date", true) >= 0);
    }
}

TEST(SharesClass, SambaParametersBecomeAttributes) {
    xeltest::TempDir dir;
    // The text mixes space and tab indents, mixed-case keys, "key=value" without blanks, "#" and
    // ";" comment lines, and a section with no parameters.
    const std::string conf = dir.write("smb.conf",
                                       "# Samba configuration\n"
                                       "[global]\n"
                                       "   workgroup = WORKGROUP\n"
                                       "[data]\n"
                                       "   path = /srv/data\n"
                                       "   comment = Team data\n"
                                       "   writable = yes\n"
                                       "   Guest OK = yes\n"
                                       "   valid users = alice, bob\n"
                                       "   allow hosts = 10.0.0.\n"
                                       "; path = /commented\n"
                                       "[ro]\n"
                                       "\tread only = no\n"
                                       "\tbrowsable = no\n"
                                       "\tinherit acls = Yes\n"
                                       "\tpath=/srv/ro\n"
                                       "[wr]\n"
                                       "   write ok = no\n"
                                       "   public = no\n"
                                       "[empty]\n");
    CXelLinuxSharesClass::SetConfigPath(conf.c_str());
    CXelContext ctx(1);
    CXelLinuxSharesClass shares(&ctx, &kSharesRow);
    shares.Collect();
    CXelReport* r = shares.GetReport();
    EXPECT_EQ(r->GetErrorCount(), 0);
    // All five sections become rows, including [global] and the empty [empty]. The rows come out
    // sorted by name, and the ";" line does not replace [data]'s path.
    ASSERT_EQ(r->GetRowCount(), 5);
    struct Row {
        const char* name;
        const char* path;
        const char* description;
        const char* attributes;
        const char* users;
        const char* hosts;
    } const rows[] = {  // sorted by name
        {"data", "/srv/data", "Team data", "readOnly=no public=yes", "alice, bob", "10.0.0."},
        {"empty", "<none>", "<none>", "<none>", "<none>", "<none>"},
        {"global", "<none>", "<none>", "<none>", "<none>", "<none>"},
        {"ro", "/srv/ro", "<none>", "readOnly=no browseable=no inheritAcls=yes", "<none>", "<none>"},
        {"wr", "<none>", "<none>", "<none>", "<none>", "<none>"},
    };
    for (int32_t i = 0; i < 5; ++i) {
        const Row& e = rows[i];
        // Columns 0 to 5 are name, path, description, attributes, users and hosts, in the order of
        // Row's fields.
        EXPECT_EQ(CellText(r, i, 0), e.name);
        EXPECT_EQ(CellText(r, i, 1), e.path) << e.name;
        EXPECT_EQ(CellText(r, i, 2), e.description) << e.name;
        EXPECT_EQ(CellText(r, i, 3), e.attributes) << e.name;
        EXPECT_EQ(CellText(r, i, 4), e.users) << e.name;
        EXPECT_EQ(CellText(r, i, 5), e.hosts) << e.name;
    }

    // A missing configuration is an empty table, not an error.
    CXelLinuxSharesClass::SetConfigPath(dir.file("missing.conf").c_str());
    // Collect runs again on the same object after the path changes, and the table is rebuilt with
    // no rows.
    shares.Collect();
    EXPECT_EQ(shares.GetReport()->GetRowCount(), 0);
    EXPECT_EQ(shares.GetReport()->GetErrorCount(), 0);
    CXelLinuxSharesClass::SetConfigPath(nullptr);
}

TEST(SharesClass, SectionRangesFollowTheConfigurationLines) {
    // The second "[data]" adds its lines to the first; a value is the first one met.
    const auto shares = ParseSambaShares("[data]\npath = /a\n[other]\ncomment = x\n[data]\npath = /b\nread only = yes");
    // The repeated header still has its own entry: data, other, data gives 3 shares. The first
    // share holds 3 parameters, and the later "path = /b" is recorded with the first value "/a".
    ASSERT_EQ(shares.size(), 3u);
    EXPECT_EQ(shares[0].name, "data");
    ASSERT_EQ(shares[0].parameters.size(), 3u);
    EXPECT_EQ(shares[0].parameters[0], (std::pair<std::string, std::string>("path", "/a")));
    EXPECT_EQ(shares[0].parameters[1], (std::pair<std::string, std::string>("path", "/a")));
    EXPECT_EQ(shares[0].parameters[2], (std::pair<std::string, std::string>("read only", "yes")));
    EXPECT_EQ(shares[1].parameters.size(), 1u);
    EXPECT_TRUE(ParseSambaShares("").empty());
    // Empty text gives no shares. Headers that are empty, unclosed or followed by stray text give
    // none either.
    EXPECT_TRUE(ParseSambaShares("[]\n[\n]x\n").empty());
}

void TwoProducts(CXelContext*, std::vector<XelDetectedProduct>& out) {
    // The two products are given out of name order. The table puts "Agent" in row 0, and the other
    // product's version and path land in row 1.
    out.push_back({"Q8 Ondrel", "8.1.18.1", "/opt/Talvenor/q8ondrel"});
    out.push_back({"Agent", "2.10", "/opt/Talvenor/agent"});
}

TEST(ProductsClass, ListsTheDetectedProducts) {
    CXelContext ctx(1);
    CXelProductsClass products(&ctx, &kProductsRow);
    products.Collect();
    // With no product source set, Collect gives an empty table.
    EXPECT_EQ(products.GetReport()->GetRowCount(), 0);
    XelSetProductSource(TwoProducts);
    products.Collect();
    // The source is reset right after Collect. The rows checked below were filled while it was
    // set.
    XelSetProductSource(nullptr);
    CXelReport* r = products.GetReport();
    ASSERT_EQ(r->GetRowCount(), 2);
    EXPECT_EQ(CellText(r, 0, 0), "Agent");
    EXPECT_EQ(CellText(r, 1, 1), "8.1.18.1");
    EXPECT_EQ(CellText(r, 1, 2), "/opt/Talvenor/q8ondrel");
    EXPECT_TRUE(products.HasDisplayAttributes(XEL_CLS_TABLE_LIKE_PROPS));
}

}  // namespace
