// Runs the scdtool program as the build does.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/tests/test_util.h"

namespace oxa {
namespace {

const std::string kTool = std::string(Q8_BINARY_DIR) + "/bin/scdtool";

int RunTool(const std::string& args, std::string* err = nullptr, const std::string& errFile = "") {
    const std::string cmd = kTool + " " + args + (errFile.empty() ? " 2>/dev/null" : " 2>" + errFile);
    const int status = std::system(cmd.c_str());
    if (err != nullptr && !errFile.empty()) {
        const auto bytes = test::ReadBytes(errFile);
        err->assign(bytes.begin(), bytes.end());
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ScdToolTest, PackUnpackRoundTrip) {
    test::TempDir dir;
    const std::string text = "# engine property file\nupdatepath = update\n[oxa_mmgr]\npath = \\\n  mm\n\xE9\x00\xFF raw\n";
    test::WriteText(dir / "a.txt", std::string(text.data(), text.size()));
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "a.scd") + " --version 3.2.1.77 --date 2026.12.13.5"), 0);
    ASSERT_EQ(RunTool("unpack " + (dir / "a.scd") + " | cmp - " + (dir / "a.txt")), 0);
    ASSERT_EQ(RunTool("unpack " + (dir / "a.scd") + " " + (dir / "b.txt")), 0);
    EXPECT_EQ(test::ReadBytes(dir / "b.txt"), test::ReadBytes(dir / "a.txt"));
    EXPECT_EQ(RunTool("verify " + (dir / "a.scd") + " > " + (dir / "verify.out")), 0);
    const auto out = test::ReadBytes(dir / "verify.out");
    const std::string report(out.begin(), out.end());
    EXPECT_NE(report.find("version 3.2.1 (build 77)"), std::string::npos) << report;
    EXPECT_NE(report.find("date 2026.12.13.05"), std::string::npos) << report;
    // Packing is reproducible.
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "c.scd") + " --version 3.2.1.77 --date 2026.12.13.5"), 0);
    EXPECT_EQ(test::ReadBytes(dir / "a.scd"), test::ReadBytes(dir / "c.scd"));
}

TEST(ScdToolTest, DamagedFilesGiveTheirCodes) {
    test::TempDir dir;
    test::WriteText(dir / "a.txt", "k = v\n");
    ASSERT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "a.scd")), 0);
    auto packed = test::ReadBytes(dir / "a.scd");
    test::WriteText(dir / "short.scd", std::string(packed.begin(), packed.begin() + 100));
    packed[10] ^= 0x01;
    test::WriteText(dir / "flipped.scd", std::string(packed.begin(), packed.end()));
    struct Case {
        const char* file;
        const char* code;
    };
    const Case cases[] = {{"short.scd", "0x2210001D"}, {"flipped.scd", "0x22100016"}};
    for (const auto& c : cases) {
        for (const char* cmd : {"verify ", "unpack "}) {
            std::string err;
            EXPECT_EQ(RunTool(cmd + (dir / c.file), &err, dir / "err.txt"), 1) << cmd << c.file;
            EXPECT_NE(err.find(c.code), std::string::npos) << err;
        }
    }
    EXPECT_EQ(RunTool("pack " + (dir / "missing.txt") + " " + (dir / "x.scd")), 1);
    EXPECT_EQ(RunTool("pack " + (dir / "a.txt") + " " + (dir / "x.scd") + " --version 1.2.3"), 2);
    EXPECT_EQ(RunTool("frobnicate"), 2);
}

}  // namespace
}  // namespace oxa
