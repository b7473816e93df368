// Runs the scdtool program as the build does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/prop.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

// The built tool, found through the build directory that Q8_BINARY_DIR names; every test runs it
// as a child process through the shell.
const std::string kTool = std::string(Q8_BINARY_DIR) + "/bin/scdtool";
// pack takes no file without a version and a date.
const std::string kStamp = " --version 1.0.0.2 --date 2026.12.14.1";

// Runs the tool through std::system, so args may carry pipes and redirections. With errFile empty,
// standard error is thrown away and err stays untouched; otherwise standard error goes to errFile,
// and if err is given it is filled with that file's bytes.
int RunTool(const std::string& args, std::string* err = nullptr, const std::string& errFile = "") {
    // The 2> redirection is appended last, so in a piped command such as "unpack X | cmp - Y" it
    // binds to the last command of the pipeline.
    const std::string cmd = kTool + " " + args + (errFile.empty() ? " 2>/dev/null" : " 2>" + errFile);
    const int status = std::system(cmd.c_str());
    if (err != nullptr && !errFile.empty()) {
        const auto bytes = test::ReadBytes(errFile);
        err->assign(bytes.begin(), bytes.end());
    }
    // std::system returns a wait status and not an exit code. A child killed by a signal maps to
    // -1, which matches none of the codes 0 to 3 the tests expect.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScdToolTest, PackUnpackRoundTrip) {
    test::TempDir dir;
    // The text mixes a comment, a section header, a backslash-continued value and a byte above
    // 0x7F, so the round trip must keep more than plain key = value lines.
    const std::string text = "# engine property file\nupdatepath = update\n[oxa_mmgr]\npath = \\\n  mm\n\xE9\x00\xFF raw\n";
    test::WriteText(dir / "a.txt", std::string(text.data(), text.size()));
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "a.scd") + " --version 3.2.1.77 --date 2026.12.13.5"), 0);
    // unpack with no TEXT writes to standard output. The pipeline's status is cmp's, so 0 means
    // the unpacked bytes equal a.txt exactly; a failing unpack also fails here, because cmp then
    // sees short input.
    ASSERT_EQ(RunTool("unpack " + (dir / "a.scd") + " | cmp - " + (dir / "a.txt")), 0);
    ASSERT_EQ(RunTool("unpack " + (dir / "a.scd") + " " + (dir / "b.txt")), 0);
    EXPECT_EQ(test::ReadBytes(dir / "b.txt"), test::ReadBytes(dir / "a.txt"));
    // verify prints its report on standard output, which is captured into verify.out for the
    // checks below.
    EXPECT_EQ(RunTool("verify " + (dir / "a.scd") + " > " + (dir / "verify.out")), 0);
    const auto out = test::ReadBytes(dir / "verify.out");
    const std::string report(out.begin(), out.end());
    EXPECT_NE(report.find("version 3.2.1 (build 77)"), std::string::npos) << report;
    // The fourth --date field, 5, is shown padded to two digits as 05.
    EXPECT_NE(report.find("date 2026.12.13.05"), std::string::npos) << report;
    // Packing is reproducible.
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "c.scd") + " --version 3.2.1.77 --date 2026.12.13.5"), 0);
    // Two packs of the same text with the same stamps must give identical bytes, so the output
    // depends only on the text and the two stamps.
    EXPECT_EQ(test::ReadBytes(dir / "a.scd"), test::ReadBytes(dir / "c.scd"));
}

TEST(ScdToolTest, DamagedFilesGiveTheirCodes) {
    test::TempDir dir;
    test::WriteText(dir / "a.txt", "k = v\n");
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "a.scd") + kStamp), 0);
    auto packed = test::ReadBytes(dir / "a.scd");
    // The first 100 bytes of a valid packed file, to stand for a file cut short.
    test::WriteText(dir / "short.scd", std::string(packed.begin(), packed.begin() + 100));
    // A single bit at offset 10 is flipped; the result is then written out as flipped.scd.
    packed[10] ^= 0x01;
    test::WriteText(dir / "flipped.scd", std::string(packed.begin(), packed.end()));
    struct Case {
        const char* file;
        const char* code;
    };
    // Each kind of damage must report its own code on standard error.
    const Case cases[] = {{"short.scd", "0x2210001D"}, {"flipped.scd", "0x22100016"}};
    for (const auto& c : cases) {
        // Both commands that read a packed file must refuse it with exit status 1 and name the
        // code.
        for (const char* cmd : {"verify ", "unpack "}) {
            std::string err;
            EXPECT_EQ(RunTool(cmd + (dir / c.file), &err, dir / "err.txt"), 1) << cmd << c.file;
            EXPECT_NE(err.find(c.code), std::string::npos) << err;
        }
    }
    // Exit status 1 and not 2: the arguments are complete, and only the input file is missing.
    EXPECT_EQ(RunTool("pack " + (dir / "missing.txt") + " " + (dir / "x.scd") + kStamp), 1);
}

// Each argument error says what is wrong (then the usage), exit status 2, and
// nothing is written: above all no file without a version and a date, which
// would look older than the data it replaces.
TEST(ScdToolTest, ArgumentErrorsSayWhatIsWrong) {
    test::TempDir dir;
    test::WriteText(dir / "a.txt", "k = v\n");
    // Both paths but no options; most cases below add options to this command.
    const std::string pack = "pack " + (dir / "a.txt") + " " + (dir / "x.scd");
    struct Case {
        std::string args;
        std::string problem;
    };
    // The required --version and --date are checked before anything else. Even --force does not
    // lift that check, and options are only taken after TEXT and SCD.
    const Case cases[] = {
        {pack, "pack needs --version and --date: give a version and date newer than those of the file " +
                   (dir / "x.scd") + " replaces (scdtool verify shows them)"},
        {pack + " --version 1.0.0.2", "pack needs --date: give a version and date newer than those of the file " +
                                          (dir / "x.scd") + " replaces (scdtool verify shows them)"},
        {pack + " --date 2026.12.14.1 --force", "pack needs --version: give a version and date newer than those "
                                                "of the file " + (dir / "x.scd") + " replaces (scdtool verify shows them)"},
        {pack + " --version 1.2.3 --date 2026.12.14.1",
         "--version 1.2.3: not A.B.C.BUILD (four numbers of 0 to 65535 joined by dots)"},
        {pack + " --version 1.0.0.2 --date 2026.12.14.70000",
         "--date 2026.12.14.70000: not YEAR.MONTH.DAY.NUMBER (four numbers of 0 to 65535 joined by dots)"},
        {pack + " --date 2026.12.14.1 --version", "--version needs a value, A.B.C.BUILD"},
        {pack + kStamp + " --verison 1.0.0.3", "pack: unknown option --verison"},
        {pack + kStamp + " extra", "pack: unexpected argument extra"},
        {"pack " + (dir / "a.txt") + kStamp, "pack needs TEXT and SCD before its options"},
        {"unpack", "unpack takes SCD and, optionally, TEXT"},
        {"verify a b", "verify takes one SCD"},
        {"", "no command given"},
        {"frobnicate", "unknown command frobnicate"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(RunTool(c.args, &err, dir / "err.txt"), 2) << c.args;
        // Only the first line of standard error is compared; with no newline, find returns npos
        // and substr keeps the whole text.
        EXPECT_EQ(err.substr(0, err.find('\n')), "scdtool: " + c.problem) << c.args;
        // The usage follows the problem line on every argument error.
        EXPECT_NE(err.find("\nusage: scdtool pack TEXT SCD"), std::string::npos) << err;
        // Every case would target x.scd or no file at all, so its absence shows that nothing was
        // written.
        EXPECT_FALSE(std::filesystem::exists(dir / "x.scd")) << c.args;
    }
}

TEST(ScdToolTest, SignatureLinesTheEngineWouldSkipAreShownAndNotPacked) {
    test::TempDir dir;
    const std::string text =
        "version = 1.0.0.2\n"
        "signature = Good | 0x22000042 | 0x22000000 | 0x200 | 1 | hex:4d592d54\n"
        "signature = Odd | 0x22000043 | 0x22000000 | 0x200 | 1 | hex:4d592d5\n"
        "signature = Short | 0x22000044 | 0x22000000 | 0x200 | hex:4d59\n"
        "sig\x1b[2J = x\n";
    test::WriteText(dir / "sig.txt", text);
    const std::string out = dir / "sig.dat";
    std::string err;
    // Exit status 3 means the text has lines the engine would skip; with no --force the output is
    // refused.
    EXPECT_EQ(RunTool("pack " + (dir / "sig.txt") + " " + out + kStamp, &err, dir / "err.txt"), 3);
    const std::string where = "scdtool: " + (dir / "sig.txt");
    EXPECT_EQ(err, where + ":3: bad hex pattern: signature = Odd | 0x22000043 | 0x22000000 | 0x200 | 1 | hex:4d592d5\n" +
                       where + ":4: signature needs six fields: signature = Short | 0x22000044 | 0x22000000 | 0x200 | hex:4d59\n" +
                       where + ":5: unknown key: sig\\x1b[2J = x\n" +
                       "scdtool: 3 line(s) the engine would skip; " + out + " not written (--force packs anyway)\n");
    EXPECT_FALSE(std::filesystem::exists(out));

    // --force packs it all the same, still naming the lines.
    EXPECT_EQ(RunTool("pack " + (dir / "sig.txt") + " " + out + " --force" + kStamp, &err, dir / "err.txt"), 0);
    EXPECT_NE(err.find(":3: bad hex pattern"), std::string::npos) << err;
    EXPECT_NE(err.find("3 line(s) the engine will skip, packed as --force asks"), std::string::npos) << err;
    // A forced pack still keeps every byte, the skipped lines included.
    ASSERT_EQ(RunTool("unpack " + out + " | cmp - " + (dir / "sig.txt")), 0);

    // The engine's data file name alone makes a text signature data; other
    // texts are not checked.
    test::WriteText(dir / "junk.txt", "junk\n");
    // The single line "junk" fails the check only because the output is named oxa_sig.dat; the
    // same text packed as other.dat exits 0.
    EXPECT_EQ(RunTool("pack " + (dir / "junk.txt") + " " + (dir / "oxa_sig.dat") + kStamp), 3);
    EXPECT_EQ(RunTool("pack " + (dir / "junk.txt") + " " + (dir / "other.dat") + kStamp), 0);
}

TEST(ScdToolTest, TextSizeIsBoundByTheReaderOfThePackedFile) {
    test::TempDir dir;
    // Signature data over the 1 MiB a property file may hold.
    std::string text;
    // Each line is 83 bytes: 16 for "signature = Sig-", 6 for the number, 9 decimal digits for the
    // code, 32 for the fixed fields, 16 hex digits and the newline. That fits the 96-byte buffer,
    // and the loop stops once the text passes kPropReadLimit by 4096 bytes.
    for (int i = 0; text.size() <= kPropReadLimit + 4096; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "signature = Sig-%06d | %d | 0x22000000 | 0x200 | 1 | hex:%08x%08x\n", i,
                      0x22100000 + i, i, ~i);
        text += line;
    }
    test::WriteText(dir / "big.txt", text);
    // Under the engine's signature file name the property limit is not applied; unpack and verify
    // still read the large file back whole.
    ASSERT_EQ(RunTool("pack " + (dir / "big.txt") + " " + (dir / "oxa_sig.dat") + kStamp), 0);
    ASSERT_EQ(RunTool("unpack " + (dir / "oxa_sig.dat") + " | cmp - " + (dir / "big.txt")), 0);
    EXPECT_EQ(RunTool("verify " + (dir / "oxa_sig.dat")), 0);
    // The front-end would read a property file only to 1 MiB.
    std::string err;
    // The same text under a .scd name is refused with exit status 1, because the front-end reads
    // such a file only up to the limit; no partial file is left.
    EXPECT_EQ(RunTool("pack " + (dir / "big.txt") + " " + (dir / "big.scd") + kStamp, &err, dir / "err.txt"), 1);
    EXPECT_NE(err.find("property file (.scd) only to 1 MiB"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "big.scd"));
}

TEST(ScdToolTest, HelpGoesToStandardOutput) {
    test::TempDir dir;
    for (const char* option : {"-h", "--help"}) {
        std::string err;
        // Help exits 0 and writes nothing to standard error. rfind with position 0 can only match
        // at the start, so it checks that the output begins with the usage line.
        EXPECT_EQ(RunTool(std::string(option) + " > " + (dir / "out.txt"), &err, dir / "err.txt"), 0) << option;
        EXPECT_EQ(err, "") << option;
        const auto out = test::ReadBytes(dir / "out.txt");
        EXPECT_EQ(std::string(out.begin(), out.end()).rfind("usage: scdtool pack TEXT SCD", 0), 0u) << option;
    }
}

}  // namespace
}  // namespace oxa
