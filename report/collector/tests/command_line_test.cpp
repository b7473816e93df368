/*
 * Checks CXelCommandLineParser against null-terminated switch tables. Each XelSwitchRow gives an
 * id, a long name, an optional short alias, an optional default text, an optional keyword table
 * and a flags word; the flags decide whether a value is needed, how numbers are read, and whether
 * repeats are allowed. Parse takes an argc/argv pair and ParseString takes one line. The results
 * are then read through GetValues/NextValue chains, GetSwitchNumber, GetNumber and HasSwitch.
 * TraceArguments writes the parsed arguments to the trace, with secret values masked.
 */
#include "report/collector/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/base/string_array.h"
#include "report/base/tests/test_util.h"
#include "report/base/trace.h"

namespace {

// Switch ids start at 1 because a row with id 0 ends a table.
enum : uint32_t { kSave = 1, kDays = 2, kDetail = 3, kItems = 4, kConfig = 5, kWorkdir = 6, kTar = 7, kPrint = 8,
                  kMode = 9, kOctal = 10, kName = 11 };

// Keyword rows hold a value, a word and an optional alias, and a null word ends the table. The
// item values are combined by OR: "summary SYSTEMINFO" yields 1|4 = 5, with the case ignored.
const XelKeywordRow kItemWords[] = {{1, "summary", nullptr}, {2, "report", nullptr}, {4, "systemInfo", nullptr},
                                    {0, nullptr, nullptr}};
// "full" can also be typed as its alias "f", and the alias matches case-insensitively ("F" gives
// 63).
const XelKeywordRow kConfigWords[] = {{1, "xel", nullptr}, {63, "full", "f"}, {0, nullptr, nullptr}};

const XelSwitchRow kTable[] = {
    {kSave, "save", "s", nullptr, nullptr, 2},
    {kDays, "days", nullptr, nullptr, nullptr, 0x12},
    {kDetail, "detail1", nullptr, nullptr, nullptr, 0x0A},
    {kItems, "itemstocollect", nullptr, nullptr, kItemWords, 6},
    {kConfig, "config", nullptr, nullptr, kConfigWords, 2},
    {kWorkdir, "workdir", nullptr, nullptr, nullptr, 2},
    {kTar, "tar", nullptr, nullptr, nullptr, 0x42},
    {kPrint, "print", "p", nullptr, nullptr, 0},
    {kMode, "mode", nullptr, "auto", nullptr, 0},
    {kOctal, "octal", nullptr, nullptr, nullptr, 0x20},
    {0, nullptr, nullptr, nullptr, nullptr, 0},
};

// The flags on this row make the switch mandatory: a parse without it fails, while "-name" alone
// succeeds.
const XelSwitchRow kRequired[] = {
    {kName, "name", nullptr, nullptr, nullptr, 1},
    {0, nullptr, nullptr, nullptr, nullptr, 0},
};

// GetValues returns the first value of a switch and NextValue steps through the rest until it
// reaches null. Id 0xFFFFFFFF collects the loose arguments.
std::vector<std::string> Values(const CXelCommandLineParser& p, uint32_t id) {
    std::vector<std::string> out;
    for (const char* v = p.GetValues(id); v != nullptr; v = CXelCommandLineParser::NextValue(v)) out.emplace_back(v);
    return out;
}

// Prepends a program name, so argv[0] becomes the first loose value, as the loose list in
// ValuesAndSwitchForms shows.
int32_t ParseArgs(CXelCommandLineParser& p, std::vector<const char*> args) {
    args.insert(args.begin(), "tvnrpt");
    return p.Parse(static_cast<int>(args.size()), args.data());
}

// Traced numbers: "12abc" stops at the first non-digit (12); "-5" is stored as 0xFFFFFFFB; hex
// "fg" stops at g (15); octal "17" is 15. A repeat returns XEL_E_CMD_REPEATED and keeps the first
// value.
TEST(CommandLine, Numbers) {
    struct Case {
        std::vector<const char*> args;
        uint32_t id;
        int32_t rc;
        uint32_t number;
    } cases[] = {
        {{"-days", "0x1F"}, kDays, 0, 31},
        {{"-days", "12abc"}, kDays, 0, 12},
        {{"-days=-5"}, kDays, 0, 0xFFFFFFFB},
        {{"--days:+7"}, kDays, 0, 7},
        {{"-detail1", "ff"}, kDetail, 0, 255},
        {{"-detail1", "fg"}, kDetail, 0, 15},
        {{"-detail1=0X10"}, kDetail, 0, 16},
        {{"-octal", "17"}, kOctal, 0, 15},
        {{"-days", "1", "-days", "2"}, kDays, XEL_E_CMD_REPEATED, 1},
        {{"-days", "1", "2"}, kDays, XEL_E_CMD_REPEATED, 1},
        {{"-itemsToCollect", "summary", "SYSTEMINFO"}, kItems, 0, 5},
        {{"-config", "xel", "full"}, kConfig, XEL_E_CMD_REPEATED, 1},
        {{"-config", "F"}, kConfig, 0, 63},
        {{"-config", "nope"}, kConfig, XEL_E_CMD_BAD, 0},
        {{"-days"}, kDays, XEL_E_CMD_BAD, 0},       // value required
        {{"-days="}, kDays, XEL_E_CMD_BAD, 0},      // empty value
        {{"-nosuch"}, kDays, XEL_E_CMD_BAD, 0},
    };
    for (const auto& c : cases) {
        CXelCommandLineParser p(kTable);
        EXPECT_EQ(ParseArgs(p, c.args), c.rc) << c.args[0];
        // Starts at 0 so a switch that stored no number reads as 0 in the failing cases.
        uint32_t number = 0;
        p.GetSwitchNumber(c.id, &number);
        EXPECT_EQ(number, c.number) << c.args[0];
    }
}

TEST(CommandLine, ValuesAndSwitchForms) {
    // "-S" matches the alias "s" without regard to case. The values after "-p" collect until the
    // next switch, and "--print:two" appends one more. A lone "-" ends that run, so "loose"
    // becomes loose, and "" lands in no list.
    CXelCommandLineParser p(kTable);
    ASSERT_EQ(ParseArgs(p, {"free", "-workdir=/tmp/a b", "-S", "out.arc", "-p", "Summary", "more", "-", "loose", "",
                      "-tar", "-C", "/x", "--print:two"}),
              0);
    EXPECT_EQ(Values(p, 0xFFFFFFFF), (std::vector<std::string>{"tvnrpt", "free", "loose"}));
    EXPECT_EQ(Values(p, kWorkdir), (std::vector<std::string>{"/tmp/a b"}));
    EXPECT_EQ(Values(p, kSave), (std::vector<std::string>{"out.arc"}));
    EXPECT_EQ(Values(p, kPrint), (std::vector<std::string>{"Summary", "more", "two"}));
    // After -tar the next argument that begins with '-' is a value; later ones are switches again.
    EXPECT_EQ(Values(p, kTar), (std::vector<std::string>{"-C", "/x"}));
    // A switch with a default text that was not given gets it.
    EXPECT_EQ(Values(p, kMode), (std::vector<std::string>{"auto"}));
    const char* first = nullptr;
    // HasSwitch also writes the switch's first value through the pointer.
    EXPECT_TRUE(p.HasSwitch(kSave, &first));
    EXPECT_STREQ(first, "out.arc");
    EXPECT_FALSE(p.HasSwitch(kDays));
    // An absent switch yields the given default number.
    EXPECT_EQ(p.GetNumber(kDays, 77u), 77u);
    p.TraceArguments();

    CXelCommandLineParser save(kTable);
    EXPECT_EQ(ParseArgs(save, {"-save"}), XEL_E_CMD_BAD);  // a value is required
    CXelCommandLineParser required(kRequired);
    EXPECT_EQ(ParseArgs(required, {}), XEL_E_CMD_BAD);
    CXelCommandLineParser given(kRequired);
    EXPECT_EQ(ParseArgs(given, {"-name"}), 0);
}

// ParseString splits on blanks and honours double quotes, both in values and in switch names
// ("-\"print\"" matches print). "-3" is stored as 0xFFFFFFFD.
TEST(CommandLine, LineMode) {
    CXelCommandLineParser p(kTable);
    ASSERT_EQ(p.ParseString("-save \"my file.arc\" -workdir:/tmp -days=-3 -\"print\"=x y"), 0);
    EXPECT_EQ(Values(p, kSave), (std::vector<std::string>{"my file.arc"}));
    EXPECT_EQ(Values(p, kWorkdir), (std::vector<std::string>{"/tmp"}));
    EXPECT_EQ(p.GetNumber(kDays, 0), 0xFFFFFFFDu);
    EXPECT_EQ(Values(p, kPrint), (std::vector<std::string>{"x", "y"}));
}

// The trace goes to a file, and the decoded lines must contain neither secret, whether it was
// given after "=" or as a following argument.
TEST(CommandLine, SecretValuesAreMaskedInTheTrace) {
    enum : uint32_t { kPassword = 1, kUser = 2 };
    const XelSwitchRow table[] = {
        {kPassword, "password", "pw", nullptr, nullptr, XEL_SW_SECRET},
        {kUser, "user", nullptr, nullptr, nullptr, 0},
        {0, nullptr, nullptr, nullptr, nullptr, 0},
    };
    xeltest::TempDir dir;
    const std::string log = dir.file("trace.log");
    {
        CXelTraceRedirection to(log.c_str());
        CXelCommandLineParser p(table);
        ASSERT_EQ(ParseArgs(p, {"-user", "alice", "-pw=s3cret", "second-s3cret"}), 0);
        EXPECT_EQ(Values(p, kPassword), (std::vector<std::string>{"s3cret", "second-s3cret"}));
        p.TraceArguments();
        CXelCommandLineParser bare(table);
        ASSERT_EQ(ParseArgs(bare, {"-password"}), 0);
        bare.TraceArguments();
    }
    CXelString8Array lines;
    XelErrorInfo error;
    ASSERT_TRUE(XelTraceDecodeFile(log.c_str(), lines, &error));
    std::string all;
    for (int32_t i = 0; i < lines.GetCount(); ++i) all += std::string(lines[i].c_str()) + "\n";
    // Neither value may appear anywhere, including "second-s3cret".
    EXPECT_EQ(all.find("s3cret"), std::string::npos) << all;
    EXPECT_NE(all.find("arg=-password:***"), std::string::npos) << all;
    EXPECT_NE(all.find("arg=-user:alice"), std::string::npos) << all;
    EXPECT_NE(all.find("arg=-password\n"), std::string::npos) << all;  // no value: nothing to hide
}

}  // namespace
