#include <gtest/gtest.h>

#include "platform/oxa_mmgr/engine_files.h"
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
    WriteFile(dir / "big", std::string(101, 'b'), 0644);
    ASSERT_EQ(symlink((dir / "good").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        EFileRead expected;
    } cases[] = {{"good", EFileRead::kOk},         {"group", EFileRead::kRefused}, {"world", EFileRead::kRefused},
                 {"big", EFileRead::kTooLarge},    {"link", EFileRead::kRefused},  {"fifo", EFileRead::kRefused},
                 {"missing", EFileRead::kMissing}};
    for (const Case& c : cases) {
        std::string out;
        EXPECT_EQ(ReadEngineFile(dir.Path(), c.name, 100, out), c.expected) << c.name;
        if (c.expected == EFileRead::kOk) {
            EXPECT_EQ(out, "data");
        }
    }
}

TEST(EngineFiles, ConfigurationKeys) {
    SEngineConfig config;
    ASSERT_TRUE(ParseEngineConfig("[common]\nsignature_file = sigs.dat\n; note\n[unix]\ntest_scan_delay_ms=25\nother = 1\n",
                                  config, nullptr));
    EXPECT_EQ(config.signatureFile, "sigs.dat");
    EXPECT_EQ(config.scanDelayMs, 25u);
    for (const char* bad : {"signature_file = ../x\n", "signature_file = /etc/passwd\n", "test_scan_delay_ms = -1\n",
                            "test_scan_delay_ms = 60001\n", "test_scan_delay_ms = 5ms\n"}) {
        SEngineConfig c;
        std::string err;
        EXPECT_FALSE(ParseEngineConfig(bad, c, &err)) << bad;
        EXPECT_FALSE(err.empty());
    }
    SEngineConfig edge;
    EXPECT_TRUE(ParseEngineConfig("test_scan_delay_ms = 60000\n", edge, nullptr));
}

}  // namespace
