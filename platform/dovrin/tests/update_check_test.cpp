#include "platform/dovrin/update_check.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <functional>

#include "common/unique_fd.h"
#include "platform/dovrin/tests/dovrin_test_support.h"
#include "platform/dovrin/tree_files.h"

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

// The byte pattern of the build's signature data (its test mark), in hex so
// that no source file holds the mark itself.
const std::string kBuildMarkHex = "51382d454e47494e452d444154412d544553542d4d41524b2d35653063";

std::string FromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::string Problems(const std::vector<SCheckProblem>& problems) {
    std::string out;
    for (const SCheckProblem& p : problems) out += p.strFile + ": " + p.strWhy + "\n";
    return out;
}

// A file with a version and date, packed or plain signature data, is replaced
// only by one that carries them too, neither lower; they compare as the engine
// reports them ("Engine BuildNo : w3.w2.w1.w0(Build n)", a packed file's w0
// being 0), whichever form either file has.
TEST(UpdateCheck, NoFileReplacesANewerOne) {
    const std::string sig = "system/oxa/oxa_sig.dat";
    // The installed file packed (the engine reports 1.0.0.0 build 1) or plain
    // (1.0.0.1 build 1), dated 2026.12.13.1.
    const auto plain = [](const std::string& p) {
        WriteFile(p, "version = 1.0.0.1\nbuild = 1\ndate = 2026.12.13.1\n" + kSignatures);
    };
    const std::string packedText = "version 1.0.0 (build 1), date 2026.12.13.01";
    const std::string plainText = "version 1.0.0.1 (build 1), date 2026.12.13.01";
    const auto plainAs = [](const std::string& version, const std::string& date) {
        return [=](const std::string& p) { WriteFile(p, "version = " + version + "\ndate = " + date + "\n" + kSignatures); };
    };
    struct Case {
        const char* what;
        bool plainInstalled;
        std::function<void(const std::string& staged)> stage;
        bool refused;
    } cases[] = {
        {"same version and date", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2026.12.13.1"); }, false},
        {"newer build", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.2", "2026.12.13.1"); }, false},
        {"newer date", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2026.12.14.1"); }, false},
        {"newer version, later date", false, [](auto& p) { Pack(kSignatures, p, "2.0.0.0", "2027.1.1.1"); }, false},
        {"lower build", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.0", "2026.12.13.1"); }, true},
        {"lower version, higher build", false, [](auto& p) { Pack(kSignatures, p, "0.9.9.99", "2026.12.13.1"); },
         true},
        {"newer version, earlier date", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.2", "2026.12.13.0"); }, true},
        {"earlier year", false, [](auto& p) { Pack(kSignatures, p, "1.0.0.1", "2025.12.31.9"); }, true},
        {"plain text without a version for a packed file", false, [](auto& p) { WriteFile(p, kSignatures); }, true},
        {"plain text of the same version for a packed file", false, plainAs("1.0.0.0", "2026.12.13.1"), false},
        {"plain text of a later date for a packed file", false, plainAs("1.0.0.0", "2026.12.14.1"), false},
        {"plain text of an earlier date for a packed file", false, plainAs("1.0.0.9", "2026.12.12.1"), true},
        {"plain for plain, the same", true, plain, false},
        {"plain for plain, newer", true, plainAs("1.0.0.2", "2026.12.14.1"), false},
        {"plain for plain, an earlier date", true, plainAs("1.0.0.1", "2026.12.12.9"), true},
        {"plain for plain, a lower version", true, plainAs("1.0.0.0", "2026.12.14.1"), true},
        {"plain for plain, a lower build", true,
         [](auto& p) { WriteFile(p, "version = 1.0.0.1\nbuild = 0\ndate = 2026.12.13.1\n" + kSignatures); }, true},
        {"plain without a version for plain with one", true, [](auto& p) { WriteFile(p, kSignatures); }, true},
        {"plain with a bad date for plain with one", true, plainAs("1.0.0.2", "2026.12"), true},
        {"packed for plain, newer", true, [](auto& p) { Pack(kSignatures, p, "1.0.1.0", "2026.12.14.1"); }, false},
        // Packed "1.0.0.2" is what the engine reports as 1.0.0.0(Build 2): below 1.0.0.1(Build 1).
        {"packed for plain, a version the engine reports lower", true,
         [](auto& p) { Pack(kSignatures, p, "1.0.0.2", "2026.12.14.1"); }, true},
        {"packed for plain, an earlier date", true, [](auto& p) { Pack(kSignatures, p, "1.0.1.0", "2026.12.12.1"); },
         true},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        InstallEngine(dir);
        if (c.plainInstalled) plain(dir / "install" + "/" + sig);
        c.stage(dir / "stage" + "/" + sig);
        const std::vector<SCheckProblem> problems = OlderThanInstalled(dir / "stage", dir / "install", {sig});
        ASSERT_EQ(problems.size(), c.refused ? 1u : 0u) << c.what << "\n" << Problems(problems);
        if (c.refused) {
            EXPECT_EQ(problems[0].strFile, sig);
            // The installed file's version, as its form writes it.
            const std::string& installed = c.plainInstalled ? plainText : packedText;
            EXPECT_NE(problems[0].strWhy.find(installed), std::string::npos)
                << c.what << ": " << problems[0].strWhy;
        }
    }
    // Nothing to keep: a new file, one the install tree holds as plain text
    // without a version, and plain text with version lines outside the engine
    // folder (no signature data of the engine).
    CTempDir dir;
    InstallEngine(dir);
    WriteFile(dir / "install/conf/notes.txt", "version = 9.9.9.9\ndate = 2099.1.1.1\n");
    Pack(kSignatures, dir / "stage/system/oxa/new.dat", "0.0.0.0", "2000.1.1.1");
    WriteFile(dir / "stage/system/oxa/notes.txt", "older?\n");
    WriteFile(dir / "stage/conf/notes.txt", "version = 1.0.0.0\ndate = 2000.1.1.1\n");
    EXPECT_EQ(Problems(OlderThanInstalled(dir / "stage", dir / "install",
                                          {"system/oxa/new.dat", "system/oxa/notes.txt", "conf/notes.txt"})),
              "");
}

// The version header of plain data is read as far as it goes, whatever the
// file's size: a long file whose header ends early, and one with none.
TEST(UpdateCheck, APlainFileIsReadOnlyAsFarAsItsHeader) {
    const std::string sig = "system/oxa/big.dat";
    std::string body;
    for (int i = 0; i < 40000; ++i) body += "signature = S" + std::to_string(i) + " | 1 | 0x22000000 | 0 | 1 | hex:41\n";
    struct Case {
        const char* what;
        std::string installed, staged;
        bool refused;
    } cases[] = {
        {"a header, then megabytes", "version = 1.0.0.1\ndate = 2026.12.13.1\n" + body,
         "version = 1.0.0.1\ndate = 2026.12.12.1\n" + body, true},
        {"the date behind a long comment block", "version = 1.0.0.1\n" + std::string(200000, '#') + "\ndate = 2026.12.13.1\n",
         "date = 2026.12.14.1\nversion = 1.0.0.1\n", false},
        {"megabytes without a header", body + "version = 1.0.0.1\ndate = 2026.12.13.1\n",
         "version = 0.0.0.1\ndate = 2000.1.1.1\n", false},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        WriteFile(dir / "install" + "/" + sig, c.installed);
        WriteFile(dir / "stage" + "/" + sig, c.staged);
        EXPECT_EQ(OlderThanInstalled(dir / "stage", dir / "install", {sig}).size(), c.refused ? 1u : 0u) << c.what;
    }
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
        // Data the engine would not start on.
        {"signature data of its version lines only",
         [](const CTempDir& d) { Pack("# none yet\n", d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1"); },
         {sig},
         {sig + ": holds no signature line"}},
        {"signature data packed from no text at all",
         [](const CTempDir& d) { Pack("", d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1"); },
         {sig},
         {sig + ": holds no signature line"}},
        {"signature data larger than the engine reads",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_sig.dat", "version = 1.0.0.2\ndate = 2026.12.14.1\n" + kSignatures);
             ASSERT_EQ(::truncate((d / "stage/system/oxa/oxa_sig.dat").c_str(), (256 << 20) + 129), 0);
         },
         {sig},
         {sig + ": larger than the engine reads"}},
        {"plain signature data of its version header only",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "signature_file = other.dat\n");
             WriteFile(d / "stage/system/oxa/other.dat", "version = 1.0.0.1\ndate = 2026.12.14.1\n");
         },
         {cfg, "system/oxa/other.dat"},
         {"system/oxa/other.dat: holds no signature line"}},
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
        {"a configuration naming signature data that is not there",
         [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/oxa_mmgr.cfg", "signature_file = zz_sig.dat\n"); },
         EScanCheck::kFailed, "Engine Load Failed"},
        {"signature data without its version header",
         [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/oxa_sig.dat", kSignatures); }, EScanCheck::kFailed,
         "Engine Load Failed"},
        {"empty signature data", [](const CTempDir& d) { WriteFile(d / "stage/system/oxa/oxa_sig.dat", ""); },
         EScanCheck::kFailed, "Engine Load Failed"},
        {"signature data of its version header only",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_sig.dat", "version = 1.0.0.2\ndate = 2026.12.14.1\n");
         },
         EScanCheck::kFailed, "Engine Load Failed"},
        {"signature data packed from no text at all",
         [](const CTempDir& d) { Pack("", d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1"); },
         EScanCheck::kFailed, "Engine Load Failed"},
        {"packed signature data cut to half its body",
         [](const CTempDir& d) {
             Pack(kSignatures, d / "stage/system/oxa/oxa_sig.dat", "1.0.0.2", "2026.12.14.1");
             const std::string whole = ReadFile(d / "stage/system/oxa/oxa_sig.dat");
             WriteFile(d / "stage/system/oxa/oxa_sig.dat", whole.substr(0, 128 + (whole.size() - 128) / 2));
         },
         EScanCheck::kFailed, "Engine Load Failed"},
        // The marked sample holds the first byte pattern of the data, past
        // hash signatures; with none at all, the built-in test file.
        {"a hash signature before the byte patterns",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_sig.dat",
                       "version = 1.0.0.2\ndate = 2026.12.14.1\n"
                       "signature = Hash | 0x22000041 | 0x22000000 | 0x200 | 1 | md5:0cc175b9c0f1b6a831c399e269772661:1\n" +
                           kSignatures);
         },
         EScanCheck::kScans, ""},
        {"hash signatures only",
         [](const CTempDir& d) {
             WriteFile(d / "stage/system/oxa/oxa_sig.dat",
                       "version = 1.0.0.2\ndate = 2026.12.14.1\n"
                       "signature = Hash | 0x22000041 | 0x22000000 | 0x200 | 1 | md5:0cc175b9c0f1b6a831c399e269772661:1\n");
         },
         EScanCheck::kScans, ""},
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

// An engine that loads and scans but finds nothing does not pass: the trial
// needs its marked sample found, not only its clean one counted normal. The
// scanner runs in a mount namespace of its own on samples written to a file
// system of that namespace alone, out of the real-time monitor's sight.
TEST(UpdateCheck, TheStagedEngineMustFindItsMarkedSample) {
    CTempDir dir;
    // Every file it is given normal, as an engine that matches nothing says.
    WriteFile(dir / "blind",
              "#!/bin/sh\n"
              "readlink /proc/self/ns/mnt\n"
              "cat \"$4/marked.bin\"\n"
              "n=$(find \"$4\" -type f | wc -l)\n"
              "printf '\\n\\nScan Count: %d\\nMalicious Count: 0\\nNormal Count: %d\\nNot Scanned Count: 0\\n' \"$n\" \"$n\"\n",
              0755);
    SScannerRun run;
    run.strScanner = dir / "blind";
    run.strInstallPath = Q8_BINARY_DIR;
    run.strWork = dir / "work";
    std::string why;
    EXPECT_EQ(EngineScans(run, why), EScanCheck::kFailed);
    EXPECT_NE(why.find("without finding its sample marked with a signature of the engine's data"), std::string::npos)
        << why;
    // The sample holds the first byte pattern of the build's signature data.
    const std::string said = ReadFile(dir / "work/q8scan.out");
    EXPECT_NE(said.find(FromHex(kBuildMarkHex)), std::string::npos) << said;
    if (Root()) {
        char ours[64] = {};
        ASSERT_GT(::readlink("/proc/self/ns/mnt", ours, sizeof ours - 1), 0);
        EXPECT_EQ(said.find(ours), std::string::npos) << "the scanner ran in our own mount namespace: " << said;
        EXPECT_NE(said.find("mnt:["), std::string::npos) << said;
        // Nothing of the samples on the machine's own file system, where the
        // monitor would see them written.
        EXPECT_TRUE(fs::is_empty(dir / "work/samples")) << "samples written in the monitor's sight";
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

// A downloader killed while its scanner runs leaves none running: the trial
// would go on in a folder the next download removes.
TEST(UpdateCheck, TheScannerEndsWithTheDownloader) {
    CTempDir dir;
    WriteFile(dir / "hang", "#!/bin/sh\necho $$ > \"$0.pid.new\" && mv \"$0.pid.new\" \"$0.pid\"\nexec sleep 60\n", 0755);
    const pid_t downloader = ::fork();
    ASSERT_LE(0, downloader);
    if (downloader == 0) {
        SScannerRun run;
        run.strScanner = dir / "hang";
        run.strInstallPath = dir.path();
        run.strWork = dir / "work";
        std::string why;
        (void)EngineScans(run, why);
        ::_exit(0);
    }
    pid_t scanner = 0;
    for (int i = 0; i < 10000 && scanner == 0; ++i) {
        const std::string text = ReadFile(dir / "hang.pid");
        if (!text.empty()) scanner = static_cast<pid_t>(std::stol(text));
        ::usleep(1000);
    }
    ASSERT_GT(scanner, 0);
    ::kill(downloader, SIGKILL);
    ::waitpid(downloader, nullptr, 0);
    // Gone once it is no longer a process that runs (reaped by whoever
    // inherited it, or a zombie waiting for that).
    auto runs = [scanner] {
        const std::string stat = ReadFile("/proc/" + std::to_string(scanner) + "/stat");
        const size_t close = stat.rfind(')');
        return close != std::string::npos && stat.compare(close, 4, ") Z ") != 0;
    };
    for (int i = 0; i < 10000 && runs(); ++i) ::usleep(1000);
    EXPECT_FALSE(runs()) << "the scanner runs on after its downloader was killed";
    if (runs()) ::kill(scanner, SIGKILL);
}

}  // namespace

namespace {

// Copies the file at strFrom to rel below the open folder top, whatever the
// length of its path there.
void CopyBelow(const std::string& strFrom, int top, const std::string& rel) {
    q8::UniqueFd fd(::open(strFrom.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_EQ(::fstat(fd.get(), &st), 0) << strFrom;
    ASSERT_TRUE(CopyIntoAt(fd.get(), st, top, rel, ECopyAs::kInstalled)) << std::strerror(errno);
}

// A staged file whose install path is as long as the system takes, below an
// install folder shorter than a path through a descriptor ("/opt/q8"): its
// path in the stage is longer than that, and so is the stage's descriptor's
// path with its path below it; it is read all the same, whole, as the engine
// reads it, and its version against the installed one's.
TEST(UpdateCheck, AFileAtTheLongestInstallPathBelowAShortInstallFolderIsRead) {
    char szInstall[] = "/tmp/qXXXXXX";
    ASSERT_NE(::mkdtemp(szInstall), nullptr);
    const std::string install = szInstall;
    struct SRemove {
        std::string path;
        ~SRemove() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } removeInstall{install};
    std::string rel = "conf";
    while (install.size() + 1 + rel.size() + 1 + 200 + 20 < PATH_MAX - 1) rel += "/" + std::string(200, 'd');
    rel += "/" + std::string(PATH_MAX - 1 - install.size() - 1 - rel.size() - 1 - 4, 'f') + ".scd";
    ASSERT_EQ(install.size() + 1 + rel.size(), static_cast<size_t>(PATH_MAX - 1));
    CTempDir dir;
    ASSERT_TRUE(MakeFolders(dir / "stage"));
    q8::UniqueFd stage(::open((dir / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    q8::UniqueFd top(::open(install.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Pack("key = value\n", dir / "new.scd", "1.0.0.2", "2026.12.14.1");
    Pack("key = value\n", dir / "old.scd", "1.0.0.3", "2026.12.15.1");
    const std::string whole = ReadFile(dir / "new.scd");
    WriteFile(dir / "cut.scd", whole.substr(0, whole.size() - 3));
    struct Case {
        const char* what;
        const char* staged;
        const char* installed;  // none: nothing installed there
        const char* problem;    // none: no problem
    } cases[] = {
        {"whole, nothing installed", "new.scd", nullptr, nullptr},
        {"cut short", "cut.scd", nullptr, "not the one it was packed with"},
        {"older than the installed one", "new.scd", "old.scd", "older"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyBelow(dir / c.staged, stage.get(), rel);
        fs::remove_all(install + "/conf");
        if (c.installed != nullptr) CopyBelow(dir / c.installed, top.get(), rel);
        std::vector<SCheckProblem> got = EngineFileProblems(dir / "stage", install, {rel});
        const std::vector<SCheckProblem> older = OlderThanInstalled(dir / "stage", install, {rel});
        got.insert(got.end(), older.begin(), older.end());
        if (c.problem == nullptr) {
            EXPECT_TRUE(got.empty()) << Problems(got);
        } else {
            ASSERT_EQ(got.size(), 1u) << Problems(got);
            EXPECT_EQ(got[0].strFile, rel);
            EXPECT_NE(got[0].strWhy.find(c.problem), std::string::npos) << got[0].strWhy;
        }
    }
}

}  // namespace
