// The engine's start on the signature data its configuration names: every
// kind of bad data fails it, and the init log names the file and why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "common/process.h"
#include "engine-frontend/support/log.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm_test;

namespace {

const std::string kName = "zz_sig.dat";
const std::string kConfig = "[common]\nsignature_file = " + kName + "\n";
const std::string kHeader = "version = 1.0.0.2\nbuild = 3\ndate = 2026.12.14.1\n";
// Three signatures: a body cut anywhere
// still holds good lines, which a loader that took what is left would load.
const std::string kSignatures =
    "signature = Load-Mark | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:454e47494e452d4c4f41442d544553542d4d41524b\n"
    "signature = Load-Two | 0x22000043 | 0x22000000 | 0x200 | 1 | hex:4c4f41442d54574f2d4d41524b\n"
    "signature = Load-Three | 0x22000044 | 0x22000000 | 0x200 | 1 | md5:0cc175b9c0f1b6a831c399e269772661:1\n";

// The text packed by the build's scdtool into path.
void Pack(const std::string& text, const std::string& path, bool force = false) {
    WriteFile(path + ".txt", text);
    std::vector<std::string> argv = {std::string(Q8_BINARY_DIR) + "/bin/scdtool", "pack", path + ".txt", path,
                                     "--version", "1.0.0.2", "--date", "2026.12.14.1"};
    if (force) argv.push_back("--force");
    ASSERT_EQ(q8::RunProcess(argv), 0) << path;
    ASSERT_EQ(unlink((path + ".txt").c_str()), 0);
    ASSERT_EQ(chmod(path.c_str(), 0644), 0);
}

// Good data packed, then changed by edit.
std::function<void(const std::string&)> PackedThen(std::function<void(std::string&)> edit) {
    return [edit](const std::string& path) {
        Pack(kSignatures, path);
        std::string bytes = ReadFile(path);
        edit(bytes);
        WriteFile(path, bytes);
    };
}

std::function<void(const std::string&)> Text(const std::string& text) {
    return [text](const std::string& path) { WriteFile(path, text); };
}

std::function<void(const std::string&)> Packed(const std::string& text, bool force = false) {
    return [text, force](const std::string& path) { Pack(text, path, force); };
}

struct SInitLog {
    CTempDir dir;
    STOptionRecord plain{OXA_RECORD_INITLOG, oxa::kInitLogModePlain};
    STOptionRecord* records[2] = {&plain, nullptr};
    // The module reads where its init log goes when it writes its first line:
    // here, away from the machine's shared log.
    SInitLog() { EXPECT_EQ(setenv("Q8_TEST_INIT_LOG_DIR", dir.Path().c_str(), 1), 0); }
    ~SInitLog() { (void)unsetenv("Q8_TEST_INIT_LOG_DIR"); }
    // What was written since the last call.
    std::string Take() {
        const std::string text = ReadFile(dir / "q8init.log");
        (void)truncate((dir / "q8init.log").c_str(), 0);  // missing before the first line: nothing to take
        return text;
    }
};

TEST(EngineLoad, EveryKindOfBadSignatureDataFailsTheStartAndIsNamed) {
    SInitLog log;
    // The same data whole starts the engine, with the data's version.
    for (const auto& good : {Text(kHeader + kSignatures), Packed(kSignatures)}) {
        CTempDir dir;
        WriteFile(dir / "oxa_mmgr.cfg", kConfig);
        good(dir / kName);
        CModule m;
        ASSERT_EQ(m.Initialize(dir.Path(), log.records), 0u) << log.Take();
        STEngineVersion v{};
        ASSERT_EQ(m.Version(&v), 0u);
        EXPECT_EQ((std::vector<int>{v.w3, v.w2, v.w1}), (std::vector<int>{1, 0, 0}));
    }
    (void)log.Take();

    const std::string noHeader = " has no version header";
    const std::string notWhole = " is packed, but its text is not the one it was packed with (cut short or changed)";
    struct Case {
        const char* what;
        std::function<void(const std::string& path)> make;
        std::string said;  // what the init log says after "ERROR: zz_sig.dat"
    } cases[] = {
        // The file itself.
        {"missing", [](const std::string&) {}, " (signature_file in oxa_mmgr.cfg) is missing"},
        {"empty", Text(""), " is empty"},
        {"a folder", [](const std::string& p) { fs::create_directory(p); }, " refused: not a regular file"},
        {"a symbolic link to good data",
         [](const std::string& p) {
             WriteFile(p + ".real", kHeader + kSignatures);
             ASSERT_EQ(symlink((p + ".real").c_str(), p.c_str()), 0);
         },
         " refused: a symbolic link"},
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
         " refused: not a regular file"},
        {"writable by its group", [](const std::string& p) { WriteFile(p, kHeader + kSignatures, 0664); },
         " refused: writable by group or others (mode 0664)"},
        // Root loads only root's files; another user cannot read root's private one.
        {"owned by another user (run as root), unreadable (as a user)",
         [](const std::string& p) {
             WriteFile(p, kHeader + kSignatures, geteuid() == 0 ? 0644 : 0);
             if (geteuid() == 0) {
                 ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
             }
         },
         geteuid() == 0 ? " refused: owned by uid 65534, not root" : " refused: cannot be read"},
        {"larger than the engine reads",
         [](const std::string& p) {
             WriteFile(p, kHeader + kSignatures);
             ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(oxa_mm::kMaxSignatureFileBytes) + 1), 0);
         },
         " refused: too large"},
        // Plain text.
        {"signatures without a version header", Text(kSignatures), noHeader},
        {"a version line without a date line", Text("version = 1.0.0.2\n" + kSignatures), noHeader},
        {"a version that is no number", Text("version = 1.0.x.2\ndate = 2026.12.14.1\n" + kSignatures), noHeader},
        {"the version header after the first signature", Text(kSignatures + kHeader), noHeader},
        {"its version header only", Text(kHeader), " holds no signature line"},
        {"text that is no signature data", Text("<html>not signature data</html>\n"), noHeader},
        {"a version header and lines that are no signature", Text(kHeader + "one\ntwo\n"),
         " no good signature line; line 4: "},
        {"a version header and malformed signatures",
         Text(kHeader + "signature = Half | 0x22000042 | 0x22000000\nsignature = X | 1 | 2 | 3 | 4 | hex:4g\n"),
         " no good signature line; line 4: "},
        // Packed.
        {"packed: no text at all (a bare header)", Packed(""), " holds no signature line"},
        {"packed: its version header only", Packed(kHeader), " holds no signature line"},
        {"packed: lines that are no signature only", Packed(kHeader + "one\ntwo\n", true),
         " no good signature line; line 4: "},
        {"packed: cut to its header", PackedThen([](std::string& b) { b.resize(128); }), notWhole},
        {"packed: cut to half its body", PackedThen([](std::string& b) { b.resize(128 + (b.size() - 128) / 2); }),
         notWhole},
        {"packed: its last byte cut off", PackedThen([](std::string& b) { b.pop_back(); }), notWhole},
        {"packed: a byte of its body changed", PackedThen([](std::string& b) { b[b.size() - 20] ^= 0x01; }),
         notWhole},
        {"packed: bytes added to its body", PackedThen([](std::string& b) { b += "# more\n"; }), notWhole},
        {"packed: its header's checksum broken", PackedThen([](std::string& b) { b[50] ^= 0x01; }),
         " damaged packed header"},
        {"packed: its header cut short", PackedThen([](std::string& b) { b.resize(100); }), " damaged packed header"},
        {"packed: its mark spoilt (read as text)", PackedThen([](std::string& b) { b[0] = 'q'; }), noHeader},
    };
    for (const Case& c : cases) {
        CTempDir dir;
        WriteFile(dir / "oxa_mmgr.cfg", kConfig);
        c.make(dir / kName);
        CModule m;
        EXPECT_EQ(m.Initialize(dir.Path(), log.records), ERR_OXA_FAILED) << c.what;
        const std::string lines = log.Take();
        EXPECT_NE(lines.find("ERROR: " + kName + c.said), std::string::npos) << c.what << ":\n" << lines;
        EXPECT_FALSE(fs::exists(dir / (kName + ".cache"))) << c.what;
    }
}

// A configuration cut short could lose the line that names the data: the
// engine does not start on what is left, and says why.
TEST(EngineLoad, AConfigurationNotWholeFailsTheStart) {
    SInitLog log;
    CTempDir dir;
    Pack("[common]\n# the data\nsignature_file = " + kName + "\n", dir / "oxa_mmgr.cfg");
    std::string bytes = ReadFile(dir / "oxa_mmgr.cfg");
    WriteFile(dir / "oxa_mmgr.cfg", bytes.substr(0, bytes.size() - 24));
    WriteFile(dir / "oxa_sig.dat", kHeader + kSignatures);
    CModule m;
    EXPECT_EQ(m.Initialize(dir.Path(), log.records), ERR_OXA_FAILED);
    EXPECT_NE(log.Take().find("ERROR: oxa_mmgr.cfg: a packed file whose text is not the one it was packed with"),
              std::string::npos);
}

}  // namespace
