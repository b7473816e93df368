// File rules: which rules apply, archive folders, command outputs, the log-injection
// outputs, and the unpacking of recommendation backups.

#include "report/collector/file_rules.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "report/base/system.h"
#include "report/base/tar.h"
#include "report/base/tests/test_util.h"
#include "report/collector/file_gather.h"
#include "report/collector/products.h"
#include "report/collector/tests/collector_fixture.h"

namespace {

using xeltest::TempDir;

void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

std::set<std::string> ArchiveNames(const CXelFileToCompressArray& list) {
    std::set<std::string> names;
    for (int32_t i = 0; i < list.GetRowCount(); ++i) names.insert(list.GetArchiveName(i));
    return names;
}

std::string Log(const CXelFileToCompressArray& list) {
    CXelString8 log;
    list.GetLog(log);
    return log.c_str();
}

// Each case gives a rule's flag word, the configuration and option being collected, and whether
// RuleApplies must accept the rule. The flag words are passed through unchanged, so these cases do
// not depend on the host.
TEST(FileRules, WhichRulesApply) {
    const struct {
        uint32_t flags;
        uint32_t configuration;
        uint32_t option1;
        bool applies;
    } cases[] = {
        {0x100, 1, 0, true},       {0x100, 2, 0, false},       {0x400, 2, 0, true},  {0x200, 5, 0, true},
        {0x200, 1, 0, false},      {0x000, 63, 0, true},       {0x700, 3, 0, false}, {0x04000700, 1, 0, false},
        {0x04000700, 1, 0x2000, true},
    };
    // The flag word is streamed in hex on failure so the failing case can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(RuleApplies(c.flags, c.configuration, c.option1), c.applies) << std::hex << c.flags;
    }
    // Family gates follow the running system.
    CXelSystem& system = CXelSystem::GetInstance();
    // The expected values come from the running system's family flags, not fixed answers, so the
    // test passes on any host. Debian counts only when the Fedora flag is absent, so at most one
    // of the two expectations is true.
    const bool fedora = system.HasOsFlag(XEL_FAMILY_FEDORA);
    const bool debian = !fedora && system.HasOsFlag(XEL_FAMILY_DEBIAN);
    EXPECT_EQ(RuleApplies(0x00010700, 1, 0), fedora);
    EXPECT_EQ(RuleApplies(0x00020700, 1, 0), debian);
    // This rule is expected on Fedora, or on a system that has the SUSE flag and is not counted as
    // Debian.
    EXPECT_EQ(RuleApplies(0x00050700, 1, 0), fedora || (!debian && system.HasOsFlag(XEL_FAMILY_SUSE)));

    // Configuration 2 takes only the /var/log, dmesg, journal and log-search rules.
    int32_t count = 0;
    // Product row 13 must hold exactly 16 rules, because the index list below names rules by their
    // position in that table.
    const XelFileRule* rules = XelGetFileRules(13, &count);
    ASSERT_EQ(count, 16);
    for (int32_t i = 0; i < count; ++i) {
        const bool varLog = rules[i].first != nullptr && std::string(rules[i].first) == "/var/log";
        // The family bits are masked off, so whether a rule is taken depends on configuration 2
        // alone and not on the host's family.
        const bool taken = RuleApplies(rules[i].flags & ~XEL_RULE_FAMILY_MASK, 2, 0);
        EXPECT_EQ(taken, i == 1 || i == 2 || i == 3 || i == 4 || i == 5 || i == 6 || i == 14 || i == 15) << i;
        // A taken rule that is not a command must have "/var/log" as its folder.
        if (taken && (rules[i].flags & XEL_RULE_COMMAND) == 0) {
            EXPECT_TRUE(varLog) << i;
        }
    }
    // One expected rule count per product row, in row order, compared against XelGetFileRules for
    // each row.
    const int32_t expected[] = {12, 5, 4, 6, 5, 3, 7, 9, 5, 9, 14, 14};
    for (int32_t row = 0; row < XEL_PRODUCT_COUNT; ++row) {
        (void)XelGetFileRules(row, &count);
        EXPECT_EQ(count, expected[row]) << row;
    }
}

// Builds a gather target around its own work folder, compress list and product set. Because target
// holds pointers to its sibling members, copying a Target would leave the copy pointing at the
// original's list and products.
struct Target {
    Target() {
        std::filesystem::create_directories(work.path());
        target.list = &list;
        target.workFolder = work.path().c_str();
        target.option1 = 1;
        target.items = 0;
        target.products = &products;
    }
    TempDir work;
    CXelFileToCompressArray list;
    CXelProducts products;
    // Declared after the members it points to and value-initialized with {}, so every field it
    // does not set is zero before the constructor body fills in the rest.
    XelGatherTarget target{};
};

TEST(FileRules, ProductRulesNameTheArchiveFolders) {
    TempDir install;
    // The install tree mixes files that the product's own rules should pick up with files they
    // should skip: a second ini, a log one folder deeper, and a compressed log.
    WriteFile(install.file("conf/q8mdd.conf"), "x");
    WriteFile(install.file("dovrin/tools/q8restore.ini"), "x");
    WriteFile(install.file("dovrin/tools/other.ini"), "x");
    WriteFile(install.file("log/a/deep.log"), "x");
    WriteFile(install.file("var/log/keep.log"), "x");
    WriteFile(install.file("var/log/drop.gz"), "x");
    XelProductInfo product;
    product.installPath = install.path().c_str();
    product.row = &XelGetProductTable()[XEL_PRODUCT_SELF];
    Target t;
    // With configuration 63 and no extra rules, only the product's own table applies; every
    // archive name it yields starts with "q8md/".
    ApplyFileRules(t.target, 63, &product, nullptr, 0);
    const std::set<std::string> names = ArchiveNames(t.list);
    EXPECT_TRUE(names.count("q8md/conf/q8mdd.conf")) << Log(t.list);
    EXPECT_TRUE(names.count("q8md/dovrin/tools/q8restore.ini"));
    EXPECT_FALSE(names.count("q8md/dovrin/tools/other.ini"));
    EXPECT_FALSE(names.count("q8md/log/a/deep.log")) << "the log rule has no subfolders";

    const std::string tools = install.path() + "/dovrin/tools";
    // The first two rules use folders relative to the install path; the third uses an absolute
    // one. The second rule's pattern text holds two NUL-terminated patterns, and the checks below
    // show that it keeps keep.log but not drop.gz.
    const XelFileRule extra[] = {
        {0x10000001, "log", "*.log"},
        {0x20300001, "var/log", "*\0*.gz\0"},
        {0x01000000, tools.c_str(), "other.ini"},
    };
    // The three extra rules are applied to the same list after the product's own rules.
    ApplyFileRules(t.target, 63, &product, extra, 3);
    const std::set<std::string> more = ArchiveNames(t.list);
    EXPECT_TRUE(more.count("q8md/log/a/deep.log"));
    EXPECT_TRUE(more.count("q8md/var/log/keep.log"));
    EXPECT_FALSE(more.count("q8md/var/log/drop.gz"));
    EXPECT_TRUE(more.count("tools/other.ini")) << "archive folder: the last part of the path";
    try {
        // Only the first extra rule is passed, with no product. Since its folder is relative to a
        // product's install path, ApplyFileRules must throw CXelException carrying
        // XEL_E_RULE_NO_PRODUCT; reaching the next line fails the test.
        ApplyFileRules(t.target, 63, nullptr, extra, 1);
        ADD_FAILURE() << "a base-1 rule without a product";
    } catch (CXelException& ex) {
        EXPECT_EQ(XelErrorInfo::FreeAndGetCode(ex.m_pInfo), XEL_E_RULE_NO_PRODUCT);
    }
}

TEST(FileRules, CommandOutputs) {
    xeltest::CollectorSources sources;
    // The log goes under the collector sources' root prefix, where the log-search rules applied at
    // the end of the test look.
    const std::string logs = XelGetCollectorSources().rootPrefix + "/var/log";
    WriteFile(logs + "/app.log", "quiet\n${jndi:ldap://h/a}\n");
    sources.Tool("hello", "echo hello");
    sources.Tool("quiet", "exit 0");
    // This stub prints to standard output, echoes its first argument to standard error and exits
    // with status 3.
    sources.Tool("fails", "echo partial; echo \"$1\" >&2; exit 3");
    Target t;
    RunCommandRule(t.target, "hello", "hello.txt", 0);
    // "quiet" prints nothing, so empty.txt is dropped, while kept.txt is kept only because
    // XEL_RULE_KEEP_EMPTY is set; both outcomes show in the final name set.
    RunCommandRule(t.target, "quiet", "empty.txt", 0);
    RunCommandRule(t.target, "quiet", "kept.txt", XEL_RULE_KEEP_EMPTY);
    // A failing command's output (standard error too) is kept and its status logged.
    RunCommandRule(t.target, "fails 'a b'", "fails.txt", 0);
    // A null command text must add no archive name.
    RunCommandRule(t.target, nullptr, "x", 0);
    // Texts that only a shell could run are refused, and never reach one.
    const std::string marker = t.work.path() + "/ran";
    // Each text holds one piece of shell syntax: a separator, a pipe, a redirect, command
    // substitution, backticks, a variable in double quotes, or an unclosed quote. Each must be
    // refused, and the log must show the text followed by "=22".
    for (const std::string& text : std::vector<std::string>{"hello; touch " + marker, "hello | cat", "hello > " + marker, "hello $(id)",
                                    "hello `id`", "hello \"$HOME\"", "hello 'open"}) {
        RunCommandRule(t.target, text.c_str(), "refused.txt", XEL_RULE_KEEP_EMPTY);
        EXPECT_NE(Log(t.list).find(text + "=22"), std::string::npos) << text;
    }
    EXPECT_FALSE(std::filesystem::exists(marker));
    // A tool that does not exist adds no archive name even with XEL_RULE_KEEP_EMPTY, and the log
    // shows "absent-tool=2".
    RunCommandRule(t.target, "absent-tool", "absent.txt", XEL_RULE_KEEP_EMPTY);
    int32_t count = 0;
    const XelFileRule* rules = XelGetFileRules(13, &count);
    // Applies only rules 14 and 15 of row 13, which the first test shows are taken in
    // configuration 2. Searching the logs under the root, they write the two output files named
    // after the injection pattern.
    ApplyFileRules(t.target, 2, nullptr, rules + 14, 2);
    const std::set<std::string> names = ArchiveNames(t.list);
    // Set equality also proves that no other name was added: none for empty.txt, refused.txt,
    // absent.txt or the null command.
    EXPECT_EQ(names, (std::set<std::string>{"cmdout/hello.txt", "cmdout/kept.txt", "cmdout/fails.txt",
                                            "cmdout/CVE-2021-44228.txt", "cmdout/CVE-2021-44228_2.txt"}));
    std::ifstream found(t.work.path() + "/cmdout/CVE-2021-44228.txt");
    std::string line;
    std::getline(found, line);
    // The first line of the search output is the matching log line; the "quiet" line before it in
    // app.log does not appear.
    EXPECT_EQ(line, "${jndi:ldap://h/a}");
    const std::string log = Log(t.list);
    // The status 0x3 in the log matches the stub's exit 3.
    EXPECT_NE(log.find("fails.txt:Err=16.0x3"), std::string::npos) << log;
    EXPECT_NE(log.find("invalid FCI"), std::string::npos) << log;
    EXPECT_NE(log.find("absent-tool=2"), std::string::npos) << log;
    // Standard output and standard error are both captured, in that order, and the single-quoted
    // 'a b' reached the stub as one argument.
    EXPECT_EQ(xeltest::ReadFile(t.work.path() + "/cmdout/fails.txt"), "partial\na b\n");
}

// Writes the entries from memory into an uncompressed tar at name.tmp, compresses it to
// folder/name, and removes the temporary file. Close comes before Compress so that the tar is
// complete when it is compressed.
void MakeTarGz(const std::string& folder, const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& entries) {
    std::filesystem::create_directories(folder);
    const std::string tarPath = folder + "/" + name + ".tmp";
    CXelTar tar;
    tar.SetOutputPath(tarPath.c_str());
    for (const auto& e : entries) tar.AddBuffer(e.second.data(), e.second.size(), e.first.c_str());
    tar.Close();
    tar.Compress((folder + "/" + name).c_str());
    std::filesystem::remove(tarPath);
}

TEST(FileRules, RecommendationBackupsAreUnpackedSafely) {
    TempDir staging;
    TempDir install;
    const std::string backups = install.path() + "/var/recomm_backup";
    // The inner archive is built in a separate staging folder and read back as bytes, so it can be
    // stored as an entry of rb1.tar.gz.
    MakeTarGz(staging.path(), "inner.tar.gz", {{"policy.json", "{\"p\":1}"}, {"other.bin", "x"}});
    std::string inner;
    {
        std::ifstream in(staging.path() + "/inner.tar.gz", std::ios::binary);
        inner.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    MakeTarGz(backups, "rb1.tar.gz", {{"upload_info.json", "{\"u\":1}"}, {"inner.tar.gz", inner}, {"skip.txt", "s"}});
    // The second entry's name climbs two folders above wherever it would be extracted.
    MakeTarGz(backups, "evil.tar.gz", {{"upload_info.json", "{}"}, {"../../escaped.json", "x"}});

    xeltest::CollectorSources sources;
    const std::string root = XelGetCollectorSources().rootPrefix;
    // The product file under the root lists product id 98 installed at the temporary install path;
    // DetectProducts must turn that into XEL_PRODUCT_RECOMM, which the ASSERT checks before any
    // rule runs.
    WriteFile(root + "/etc/tvnprod.conf",
              R"({"products": [{"product_id": 98, "install_path": ")" + install.path() + R"(", "product_version": "1"}]})");
    Target t;
    t.products.DetectProducts();
    ASSERT_NE(t.products.GetProduct(XEL_PRODUCT_RECOMM), nullptr);
    ApplySpecialProductRules(t.target);
    const std::set<std::string> names = ArchiveNames(t.list);
    // Each extracted file's name is prefixed with the backup's base name ("rb1."), and the files
    // of the nested archive also get "inner."; each archive contributes its own .lst listing.
    EXPECT_TRUE(names.count("tss/var/recomm_backup/rb1.upload_info.json")) << Log(t.list);
    EXPECT_TRUE(names.count("tss/var/recomm_backup/rb1.lst"));
    EXPECT_TRUE(names.count("tss/var/recomm_backup/rb1.inner.policy.json"));
    EXPECT_TRUE(names.count("tss/var/recomm_backup/rb1.inner.lst"));
    std::ifstream listing(t.work.path() + "/tss/rb1.lst");
    const std::string text((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
    // The listing starts with the archive's file name in brackets, followed by every entry name in
    // tar order, including entries that are not extracted.
    EXPECT_EQ(text, "[rb1.tar.gz]\nupload_info.json\ninner.tar.gz\nskip.txt\n");
    // skip.txt is listed but not extracted.
    EXPECT_FALSE(std::filesystem::exists(t.work.path() + "/tss/rb1/skip.txt"));
    // The archive with an entry that climbs out is refused and logged; nothing escaped.
    EXPECT_NE(Log(t.list).find("evil.tar.gz:"), std::string::npos) << Log(t.list);
    EXPECT_FALSE(std::filesystem::exists(t.work.path() + "/escaped.json"));
    EXPECT_FALSE(std::filesystem::exists(t.work.path() + "/tss/escaped.json"));
}

}  // namespace
