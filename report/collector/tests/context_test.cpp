/*
 * Checks CXelContext options: the defaults that the configuration value given to the constructor
 * sets, the debug option set by name from a JSON array of flag names, and text options with their
 * effect on option 7. Thrown returns the raised error as text such as Err=509,x, or an empty
 * string when the call returns.
 */
#include "report/collector/context.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/tests/test_util.h"

namespace {

using xeltest::Thrown;

TEST(ContextOptions, DefaultsByConfiguration) {
    // Configurations 3 and 0x1003 set options 9 and 11 and the default date-time flag, 63 sets
    // only option 9, and 1 sets none; options 4 and 202 take the same defaults whatever the
    // configuration.
    struct Case {
        uint32_t flags;
        uint64_t detail1;
        uint64_t dateFormat;
        int32_t contextFlags;
    } cases[] = {{1, 0, 0, 0}, {3, 31, 2, XEL_CTX_DEFAULT_DATETIME}, {63, 31, 0, 0}, {0x1003, 31, 2, XEL_CTX_DEFAULT_DATETIME}};
    for (const Case& c : cases) {
        CXelContext ctx(c.flags);
        EXPECT_EQ(ctx.GetOption(1), c.flags);
        EXPECT_EQ(ctx.GetOption(4), 90u);
        EXPECT_EQ(ctx.GetOption(9), c.detail1) << c.flags;
        EXPECT_EQ(ctx.GetOption(11), c.dateFormat) << c.flags;
        EXPECT_EQ(ctx.GetContextFlags(), c.contextFlags) << c.flags;
        EXPECT_EQ(std::string(ctx.GetOptionText(202).c_str()), "/tmp");
    }
}

TEST(ContextOptions, DebugNames) {
    struct Case {
        const char* text;
        const char* thrown;  // "" when it is accepted
        uint64_t value;
    } cases[] = {
        {"[\"LeaveCollectionDir\"]", "", 8},
        {"[\"leavecollectiondir\", \"tlWintlNoTimeLimit\", \"TLWEBCACHELEAVETEMPDIR\"]", "", 13},
        {"[]", "", 0},
        {"[\"x\"]", "Err=509,x", 0},
        {"[\"tlChromiumLeaveTempDir\", 8]", "Err=509,8", 0},
        // The JSON reader takes only a container at the top level, so a bare number
        // is refused as a parse error before the array check.
        {"8", "Err=145,8", 0},
        {"{}", "Err=14e.0x1", 0},
    };
    for (const Case& c : cases) {
        CXelContext ctx(1);
        EXPECT_EQ(Thrown([&] { ctx.SetOptionByName("debug", c.text); }), c.thrown) << c.text;
        if (c.thrown[0] == '\0') {
            EXPECT_EQ(ctx.GetOption(12), c.value) << c.text;
        }
    }
    CXelContext ctx(1);
    // The option name itself is matched in any case too.
    ctx.SetOptionByName("DEBUG", "[\"LeaveCollectionDir\"]");
    EXPECT_EQ(ctx.GetOption(12), 8u);
    EXPECT_EQ(Thrown([&] { ctx.SetOptionByName("nosuch", "[]"); }), "Err=508,nosuch");
}

TEST(ContextOptions, TextOptionsAndPassword) {
    CXelContext ctx(1);
    EXPECT_EQ(Thrown([&] { ctx.SetOptionText(203, ""); }), "Err=503");
    EXPECT_EQ(Thrown([&] { ctx.SetOptionText(203, nullptr); }), "Err=503");
    // A password given while option 7 is XEL_ENC_NONE turns option 7 into 0x11.
    ctx.SetOption(7, XEL_ENC_NONE);
    ctx.SetOptionText(203, "pw");
    EXPECT_EQ(ctx.GetOption(7), 0x11u);
    EXPECT_EQ(std::string(ctx.GetOptionText(203).c_str()), "pw");

    CXelContext random(1);
    random.SetOption(7, XEL_ENC_RANDOM);
    random.SetOptionText(203, "pw");
    EXPECT_EQ(random.GetOption(7), static_cast<uint64_t>(XEL_ENC_RANDOM));  // a key source already chosen stays

    ctx.SetOptionText(202, "/var/tmp");
    EXPECT_EQ(std::string(ctx.GetOptionText(202).c_str()), "/var/tmp");
    // Setting the temp directory to empty restores the /tmp default.
    ctx.SetOptionText(202, "");
    EXPECT_EQ(std::string(ctx.GetOptionText(202).c_str()), "/tmp");
    ctx.SetOptionText(204, "/etc/def.yaml");
    EXPECT_EQ(std::string(ctx.GetOptionText(204).c_str()), "/etc/def.yaml");

    // Access of the wrong kind throws 502 with the id in hex: 5 is a numeric option and 203 a text
    // one. SetOption also refuses ids 13 and 205.
    EXPECT_EQ(Thrown([&] { ctx.GetOptionText(5); }), "Err=502.0x5");
    EXPECT_EQ(Thrown([&] { ctx.GetOption(203); }), "Err=502.0xcb,text option");
    EXPECT_EQ(Thrown([&] { ctx.SetOption(13, 1); }), "Err=502.0xd");
    EXPECT_EQ(Thrown([&] { ctx.SetOption(205, 1); }), "Err=502.0xcd");
}

}  // namespace
