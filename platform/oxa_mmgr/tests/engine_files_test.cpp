/*
 * Tests the engine-file helpers on their own: ReadEngineFile's checks on file type, mode, size and
 * owner; ParseEngineConfig's keys and their ranges; CheckConfigText's report of lines that set
 * nothing; and UnpackEngineFile and ReadWholeEngineText on files packed by the build's scdtool.
 * Each test makes its inputs in a CTempDir, so the test controls each file's mode and owner. It
 * then walks a table of cases and streams the case name into every failed expectation. The packing
 * tests run scdtool through std::system, then cut or flip bytes of its output to show that a
 * damaged header or body is turned down.
 */
#include <gtest/gtest.h>

#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/read_ahead.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm;
using oxa_mm_test::CTempDir;
using oxa_mm_test::WriteFile;

namespace {

TEST(EngineFiles, OnlyPrivateRegularFilesAreRead) {
    CTempDir dir;
    WriteFile(dir / "good", "data", 0644);
    WriteFile(dir / "group", "data", 0664);
    WriteFile(dir / "world", "data", 0646);
    // 101 bytes against the limit of 100 passed below: one byte over the limit gives kTooLarge
    // rather than a short read.
    WriteFile(dir / "big", std::string(101, 'b'), 0644);
    // The link points at the good file, so its refusal shows that the link itself is refused, not
    // followed to its target.
    ASSERT_EQ(symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
    // A FIFO is not a regular file, so it is refused like the link, whatever its mode.
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        EFileRead expected;
    } cases[] = {{"good", EFileRead::kOk},         {"group", EFileRead::kRefused}, {"world", EFileRead::kRefused},
                 {"big", EFileRead::kTooLarge},    {"link", EFileRead::kRefused},  {"fifo", EFileRead::kRefused},
                 {"missing", EFileRead::kMissing}};
    for (const Case& c : cases) {
        std::string out;
        // The third argument is the size limit. Out is compared only for kOk, because the other
        // results make no promise about what it holds.
        EXPECT_EQ(ReadEngineFile(dir.Path(), c.name, 100, out), c.expected) << c.name;
        if (c.expected == EFileRead::kOk) {
            EXPECT_EQ(out, "data");
        }
    }
}

// Run as root, a file or an engine folder of another user is refused like a
// writable one, and the reason names the owner.
TEST(EngineFiles, FilesAndFoldersOfOtherUsersAreRefusedForRoot) {
    // Giving a file to another uid needs privilege, so without root the whole test is skipped, not
    // failed.
    if (geteuid() != 0) GTEST_SKIP() << "files of other owners need root";
    CTempDir dir;
    WriteFile(dir / "good", "data", 0644);
    WriteFile(dir / "user", "data", 0644);
    // The file keeps the private mode 0644, so only its owner can explain the refusal, which names
    // the uid.
    ASSERT_EQ(chown((dir / "user").c_str(), 65534, 65534), 0);
    WriteFile(dir / "group", "data", 0664);
    ASSERT_EQ(mkdir((dir / "userdir").c_str(), 0755), 0);
    WriteFile(dir / "userdir/good", "data", 0644);
    // The folder is handed over after its file is written. The file stays root's and 0644, so the
    // refusal can come only from its folder's owner.
    ASSERT_EQ(chown((dir / "userdir").c_str(), 65534, 65534), 0);
    struct Case {
        std::string dir, name;
        EFileRead expected;
        std::string why;
    } cases[] = {
        {dir.Path(), "good", EFileRead::kOk, ""},
        {dir.Path(), "user", EFileRead::kRefused, "owned by uid 65534, not root"},
        {dir.Path(), "group", EFileRead::kRefused, "writable by group or others (mode 0664)"},
        {dir / "userdir", "good", EFileRead::kRefused, "its folder " + dir / "userdir" + " is owned by uid 65534, not root"},
        {dir.Path(), "missing", EFileRead::kMissing, "cannot be read"},
    };
    for (const Case& c : cases) {
        std::string out;
        std::string why;
        // The optional fifth argument receives the reason. It is checked only when the file is not
        // accepted, and a missing file reads as "cannot be read".
        EXPECT_EQ(ReadEngineFile(c.dir, c.name, 100, out, &why), c.expected) << c.name;
        if (c.expected != EFileRead::kOk) {
            EXPECT_EQ(why, c.why) << c.name;
        }
    }
}

TEST(EngineFiles, ConfigurationKeys) {
    SEngineConfig config;
    // Sections, comments starting with ';', optional spaces around '=' and the unknown key "other"
    // are all accepted, and the known keys still take their values.
    ASSERT_TRUE(ParseEngineConfig("[common]\nsignature_file = sigs.dat\n; note\n[unix]\ntest_scan_delay_ms=25\ntest_scan_burn_ms = 40\n"
                                  "test_open_delay_ms = 7\nother = 1\n",
                                  config, nullptr));
    EXPECT_EQ(config.signatureFile, "sigs.dat");
    EXPECT_EQ(config.scanDelayMs, 25u);
    EXPECT_EQ(config.scanBurnMs, 40u);
    EXPECT_EQ(config.openDelayMs, 7u);
    // Each of these fails and fills err: a signature_file that climbs with ".." or is absolute,
    // and a delay that is negative, above 60000, empty or carries a unit suffix.
    for (const char* bad : {"signature_file = ../x\n", "signature_file = /etc/passwd\n", "test_scan_delay_ms = -1\n",
                            "test_scan_delay_ms = 60001\n", "test_scan_delay_ms = 5ms\n", "test_scan_burn_ms = 60001\n",
                            "test_scan_burn_ms = -3\n", "test_scan_burn_ms = \n", "test_open_delay_ms = 60001\n",
                            "test_open_delay_ms = x\n"}) {
        SEngineConfig c;
        std::string err;
        EXPECT_FALSE(ParseEngineConfig(bad, c, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    SEngineConfig edge;
    // 60000 itself is accepted, so the upper bound includes it.
    EXPECT_TRUE(ParseEngineConfig("test_scan_delay_ms = 60000\ntest_scan_burn_ms = 60000\n", edge, nullptr));
    EXPECT_EQ(edge.scanBurnMs, 60000u);
}

TEST(EngineFiles, ReadAheadThreads) {
    // Unless a line sets it, the count is the auto value rather than a number.
    EXPECT_EQ(SEngineConfig().readAheadThreads, kAutoReadAheadThreads) << "chosen by the processors unless set";
    // 0 through 16 are taken as given. In the last entry a later "auto" replaces an earlier 2, so
    // the last line for a key wins.
    for (const auto& [text, want] : std::vector<std::pair<const char*, uint32_t>>{
             {"read_ahead_threads = 0\n", 0}, {"read_ahead_threads=16\n", 16}, {"read_ahead_threads = 3\n", 3},
             {"read_ahead_threads = 2\nread_ahead_threads = auto\n", kAutoReadAheadThreads}}) {
        SEngineConfig c;
        ASSERT_TRUE(ParseEngineConfig(text, c, nullptr)) << text;
        EXPECT_EQ(c.readAheadThreads, want) << text;
    }
    // 17 is one above the range, and signs, words, empty values and suffixes are refused. Each
    // error must name the key.
    for (const char* bad : {"read_ahead_threads = 17\n", "read_ahead_threads = -1\n", "read_ahead_threads = many\n",
                            "read_ahead_threads = \n", "read_ahead_threads = 2x\n"}) {
        SEngineConfig c;
        std::string err;
        EXPECT_FALSE(ParseEngineConfig(bad, c, &err)) << bad;
        EXPECT_NE(err.find("read_ahead_threads"), std::string::npos) << err;
    }
}

}  // namespace

namespace {

TEST(EngineFiles, PackedFilesAreUnpackedWithTheirHeader) {
    CTempDir dir;
    const std::string text = "signature = A | 1 | 0x22000000 | 0 | 1 | hex:41424344\n# end\n";
    WriteFile(dir / "plain.txt", text);
    const std::string cmd = std::string(Q8_BINARY_DIR) + "/bin/scdtool pack " + (dir / "plain.txt") + " " +
                            (dir / "packed.dat") + " --version 4.5.6.78 --date 2027.2.3.9";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string packed = oxa_mm_test::ReadFile(dir / "packed.dat");
    ASSERT_NE(packed, text);

    std::string content = packed;
    SPackedHeader h;
    // UnpackEngineFile rewrites content in place, replacing the packed bytes with the text that
    // was packed.
    ASSERT_TRUE(UnpackEngineFile(content, h));
    EXPECT_TRUE(h.packed);
    EXPECT_EQ(content, text);
    EXPECT_EQ((std::vector<int>{h.version[3], h.version[2], h.version[1], h.version[0], static_cast<int>(h.build)}),
              (std::vector<int>{4, 5, 6, 0, 78}));
    EXPECT_EQ((std::vector<int>{h.date[0], h.date[1], h.date[2], h.date[3]}), (std::vector<int>{2027, 2, 3, 9}));

    std::string plain = text;
    // Unpacked text passes through unchanged, with packed false, so callers can feed either form.
    ASSERT_TRUE(UnpackEngineFile(plain, h));
    EXPECT_FALSE(h.packed);
    EXPECT_EQ(plain, text);

    std::string damaged = packed;
    damaged[50] ^= 1;  // inside the version field, covered by the checksum
    EXPECT_FALSE(UnpackEngineFile(damaged, h));
    std::string shortened = packed.substr(0, 100);
    // 100 bytes stop inside the header, which must be refused, not read as a short file.
    EXPECT_FALSE(UnpackEngineFile(shortened, h));
}

}  // namespace

namespace {

// What an update checks before an engine file goes in: a packed file must
// still hold the whole text it was packed with.
TEST(EngineFiles, APackedFileReadsWholeOnlyWithTheTextItWasPackedWith) {
    CTempDir dir;
    std::string text;
    // 200 lines make the body long enough that halving it, cutting 10 bytes or flipping its middle
    // byte all land inside the body.
    for (int i = 0; i < 200; ++i) text += "signature = S" + std::to_string(i) + " | 1 | 0x22000000 | 0 | 1 | hex:41424344\n";
    WriteFile(dir / "plain.txt", text);
    const std::string cmd = std::string(Q8_BINARY_DIR) + "/bin/scdtool pack " + (dir / "plain.txt") + " " +
                            (dir / "packed.dat") + " --version 1.2.3.4 --date 2027.1.2.3";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::string packed = oxa_mm_test::ReadFile(dir / "packed.dat");
    std::string flipped = packed;
    flipped[packed.size() / 2] ^= 0x10;
    std::string header = packed;
    header[50] ^= 1;  // the version field, under the header's checksum
    struct Case {
        const char* what;
        std::string content;
        bool whole;
        std::string want;  // the text when whole
    } cases[] = {
        {"as packed", packed, true, text},
        {"cut in half", packed.substr(0, packed.size() / 2), false, ""},
        {"one line short", packed.substr(0, packed.size() - 10), false, ""},
        {"a byte changed", flipped, false, ""},
        {"damaged header", header, false, ""},
        {"header only", packed.substr(0, 128), false, ""},
        {"plain text", text, true, text},
    };
    for (const Case& c : cases) {
        std::string out, why;
        SPackedHeader h;
        // When a file is not whole, out stays empty and why says what is wrong. Plain text counts
        // as whole.
        EXPECT_EQ(ReadWholeEngineText(c.content, out, h, why), c.whole) << c.what;
        EXPECT_EQ(out, c.want) << c.what;
        EXPECT_EQ(why.empty(), c.whole) << c.what << ": " << why;
    }
    // The files the build packs read whole, with the version and date they were packed with.
    for (const char* name : {"oxa_sig.dat", "oxa_mmgr.cfg", "moduler.scd", "optionx.scd"}) {
        std::string out, why;
        SPackedHeader h;
        EXPECT_TRUE(ReadWholeEngineText(oxa_mm_test::ReadFile(std::string(OXA_MMGR_ENGINE_DIR) + "/" + name), out, h,
                                        why))
            << name << ": " << why;
        EXPECT_TRUE(h.packed) << name;
    }
}

TEST(EngineFiles, ConfigurationLinesThatSetNothingAreNamed) {
    // The text ends without a final newline, so the parser must still take the last line.
    const std::string text =
        "# comment\n"
        "; comment\n"
        "[common]\n"
        "\n"
        "signature_file = oxa_sig.dat\n"
        "future_key = 1\n"
        "garbage without an equals sign\n"
        "  = no key\r\n"
        "\x01\x02\xff\n"
        "test_scan_delay_ms=0";
    struct Want {
        size_t lineNo;
        std::string text;
    } want[] = {{7, "garbage without an equals sign"}, {8, "  = no key"}, {9, "\x01\x02\xff"}};
    const std::vector<SSkippedLine> got = CheckConfigText(text);
    ASSERT_EQ(got.size(), std::size(want));
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].lineNo, want[i].lineNo);
        EXPECT_EQ(got[i].text, want[i].text);
        EXPECT_STRNE(got[i].why, "");
    }
    // The engine itself takes the text and its settings all the same.
    SEngineConfig config;
    std::string error;
    EXPECT_TRUE(ParseEngineConfig(text, config, &error)) << error;
    EXPECT_EQ(config.signatureFile, "oxa_sig.dat");
    // The configuration text shipped in the source tree must have no skipped lines.
    EXPECT_TRUE(CheckConfigText(oxa_mm_test::ReadFile(std::string(Q8_SOURCE_DIR) +
                                                      "/platform/oxa_mmgr/data/oxa_mmgr.cfg.txt"))
                    .empty());
}

}  // namespace
