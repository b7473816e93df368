#include "platform/dovrin/update_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "platform/dovrin/tests/dovrin_test_support.h"

using namespace dovrin;
using namespace dovrin_test;

namespace {

const std::string kSignatures =
    "# signatures\n"
    "signature = Mark-One | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:4d41524b2d4f4e45\n"
    "signature = Mark-Two | 0x22000043 | 0x22000000 | 0x200 | 1 | hex:4d41524b2d54574f\n";
const std::string kConfig = "[common]\nsignature_file = oxa_sig.dat\n[unix]\ntest_scan_delay_ms = 0\n";

// An install tree's engine folder as the build packs it: version 1.0.0.1, date 2026.12.13.1.
void InstallEngine(const CTempDir& dir) {
    Pack(kSignatures, dir / "install/system/oxa/oxa_sig.dat", "1.0.0.1", "2026.12.13.1");
    Pack(kConfig, dir / "install/system/oxa/oxa_mmgr.cfg", "1.0.0.1", "2026.12.13.1");
    WriteFile(dir / "install/system/oxa/notes.txt", "plain\n");
}

std::string Problems(const std::vector<SCheckProblem>& problems) {
    std::string out;
    for (const SCheckProblem& p : problems) out += p.strFile + ": " + p.strWhy + "\n";
    return out;
}

// A packed file replaces a packed one only when neither its version nor its
// date is lower; a file without a version never replaces one with a version.
TEST(UpdateCheck, NoFileReplacesANewerOne) {
    const std::string sig = "system/oxa/oxa_sig.dat";
    struct Case {
        const char* what;
        std::function<void(const std::string& staged)> stage;
        bool refused;
    } cases[] = {
        {"same version and date", [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2026.12.13.1"); }, false},
        {"newer build", [](auto& p) { Pack(kSignatures, p, "1.0.0.2", "2026.12.13.1"); }, false},
        {"newer date", [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2026.12.14.1"); }, false},
        {"newer version, later date", [](auto& p) { Pack(kSignatures, p, "2.0.0.0", "2027.1.1.1"); }, false},
        {"lower build", [](auto& p) { Pack(kSignatures, p, "1.0.0.0", "2026.12.13.1"); }, true},
        {"lower version, higher build", [](auto& p) { Pack(kSignatures, p, "0.9.9.99", "2026.12.13.1"); }, true},
        {"newer version, earlier date", [](auto& p) { Pack(kSignatures, p, "1.0.0.2", "2026.12.13.0"); }, true},
        {"earlier year", [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2025.12.31.9"); }, true},
        {"plain text for a packed file", [](auto& p) { WriteFile(p, kSignatures); }, true},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        InstallEngine(dir);
        c.stage(dir / "stage" + "/" + sig);
        const std::vector<SCheckProblem> problems = OlderThanInstalled(dir / "stage", dir / "install", {sig});
        ASSERT_EQ(problems.size(), c.refused ? 1u : 0u) << c.what << "\n" << Problems(problems);
        if (c.refused) {
            EXPECT_EQ(problems[0].strFile, sig);
            EXPECT_NE(problems[0].strWhy.find("version 1.0.0 (build 1), date 2026.12.13.01"), std::string::npos)
                << c.what << ": " << problems[0].strWhy;
        }
    }
    // Nothing to keep: a new file, or one the install tree holds as plain text.
    CTempDir dir;
    InstallEngine(dir);
    Pack(kSignatures, dir / "stage/system/oxa/new.dat", "0.0.0.0", "2000.1.1.1");
    WriteFile(dir / "stage/system/oxa/notes.txt", "older?\n");
    EXPECT_EQ(Problems(OlderThanInstalled(dir / "stage", dir / "install",
                                          {"system/oxa/new.dat", "system/oxa/notes.txt"})),
              "");
}

// The staged engine files as the engine reads them.
TEST(UpdateCheck, EngineFilesMustReadWholeWithoutLinesTheEnginePassesOver) {
    const std::string sig = "system/oxa/oxa_sig.dat", cfg = "system/oxa/oxa_mmgr.cfg";
    struct Case {
        const char* what;
        std::function<void(const CTempDir& dir)> stage;
        std::vector<std::string> files;
        std::vector<std::string> problems;  // "file: part of why", in order
    } cases[] = {
        {"good files",
         [](const CTempDir& d) {
             Pack(kSignatures + "signature = Mark-Three | 0x22000044 | 0x22000000 | 0x200 | 1 | hex:4d41\n",
                  d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1");
             Pack(kConfig, d / "stage/system/oxa/oxa_mmgr.cfg", "1.0.0.2", "2026.12.14.1");
             WriteFile(d / "stage/lib/libnew.so", std::string(4096, '\x7f'));
         },
         {"lib/libnew.so", cfg, sig},
         {}},
        {"half a signature file",
         [](const CTempDir& d) {
             Pack(kSignatures, d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1");
             const std::string whole = ReadFile(d / "stage/system/oxa/oxa_sig.dat");
             WriteFile(d / "stage/system/oxa/oxa_sig.dat", whole.substr(0, whole.size() / 2 + 64));
         },
         {sig},
         {sig + ": not the one it was packed with"}},
        {"garbage configuration",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "\x89PNG\r\n\x1a\ngarbage\x01\nsignature_file = oxa_sig.dat\n");
         },
         {cfg},
         {cfg + ": line 1 sets nothing", cfg + ": line 2 sets nothing", cfg + ": line 3 sets nothing"}},
        {"a bad configuration value", [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "test_scan_delay_ms = soon\n");
         },
         {cfg},
         {cfg + ": line 1: test_scan_delay_ms must be 0 to 60000"}},
        {"signature lines the engine would skip",
         [](const CTempDir& d) {
             Pack(kSignatures + "signature = Cut | 0x22000045 | 0x22000000 | 0x200 | 1 | hex:4d4\n",
                  d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1", "--force");
         },
         {sig},
         {sig + ": line 4 would be skipped"}},
        {"the signature data a staged configuration names",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "signature_file = other.dat\n");
             WriteFile(d / "stage/system/oxa/other.dat", "signature = Half | 1 | 0x22000000\n");
             WriteFile(d / "stage/system/oxa/oxa_sig.dat", "not signature data, no longer named\n");
         },
         {cfg, "system/oxa/other.dat", sig},
         {"system/oxa/other.dat: line 1 would be skipped"}},
        {"a packed file anywhere cut short",
         [](const CTempDir& d) {
             Pack("key = value\n", d / "stage/conf/extra.scd", "1.0.0.1", "2026.12.14.1");
             const std::string whole = ReadFile(d / "stage/conf/extra.scd");
             WriteFile(d / "stage/conf/extra.scd", whole.substr(0, whole.size() - 3));
         },
         {"conf/extra.scd"},
         {"conf/extra.scd: not the one it was packed with"}},
        {"a property file the front-end cannot read",
         [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/moduler.scd", "plain = text\n"); },
         {"system/oxa/moduler.scd"},
         {"system/oxa/moduler.scd: cannot be read as a property file"}},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        InstallEngine(dir);
        c.stage(dir);
        const std::vector<SCheckProblem> got = EngineFileProblems(dir / "stage", dir / "install", c.files);
        ASSERT_EQ(got.size(), c.problems.size()) << c.what << "\n" << Problems(got);
        for (size_t i = 0; i < got.size(); ++i) {
            const std::string line = got[i].strFile + ": " + got[i].strWhy;
            const size_t colon = c.problems[i].find(": ");
            EXPECT_EQ(got[i].strFile, c.problems[i].substr(0, colon)) << c.what;
            EXPECT_NE(line.find(c.problems[i].substr(colon + 2)), std::string::npos) << c.what << ": " << line;
        }
    }
}

// The scanner of a tree laid out from the build's engine, the staged files over it.
TEST(UpdateCheck, TheStagedEngineMustLoadAndScan) {
    const std::string build = Q8_BINARY_DIR;
    struct Case {
        const char* what;
        std::function<void(const CTempDir& dir)> stage;
        EScanCheck want;
        const char* said;  // part of why
    } cases[] = {
        {"nothing of the engine staged", [](const CTempDir& d) { WriteFile(d / "stage/lib/libnew.so", "x"); },
         EScanCheck::kScans, ""},
        {"a junk module",
         [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/oxa_mmgr.so", std::string(20, 'j'), 0755); },
         EScanCheck::kFailed, "Engine Load Failed"},
        {"a configuration the engine refuses",
         [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "read_ahead_threads = many\n"); },
         EScanCheck::kFailed, "Engine Load Failed"},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        c.stage(dir);
        std::string why;
        ASSERT_TRUE(BuildCheckTree(dir / "stage", build, dir / "tree", why)) << c.what << ": " << why;
        EXPECT_TRUE(fs::exists(dir / "tree/bin/q8scan")) << c.what;
        EXPECT_FALSE(fs::exists(dir / "tree/system/oxa/oxa_sig.dat.cache")) << c.what;
        SScannerRun run;
        run.strScanner = dir / "tree/bin/q8scan";
        run.strInstallPath = dir / "tree";
        run.strWork = dir / "work";
        why.clear();
        EXPECT_EQ(EngineScans(run, why), c.want) << c.what << ": " << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << c.what << ": " << why;
    }
}

// A scanner that does not end is ended: at its time limit, or at once on a cancel.
TEST(UpdateCheck, AScannerThatHangsIsEnded) {
    CTempDir dir;
    WriteFile(dir / "hang", "#!/bin/sh\nexec sleep 60\n", 0755);
    SScannerRun run;
    run.strScanner = dir / "hang";
    run.strInstallPath = dir.path();
    run.strWork = dir / "work";
    run.nTimeoutSec = 1;
    std::string why;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(EngineScans(run, why), EScanCheck::kFailed);
    EXPECT_NE(why.find("did not end within 1 s"), std::string::npos) << why;
    run.nTimeoutSec = 600;
    run.fnCancelled = [] { return true; };
    EXPECT_EQ(EngineScans(run, why), EScanCheck::kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(50));
}

}  // namespace
