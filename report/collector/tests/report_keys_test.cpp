#include "report/collector/report_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "report/base/error.h"
#include "report/base/string8.h"
#include "report/base/system.h"

namespace {

std::string IdOf(const char* source) {
    CXelString8 out;
    ComputerIdFromText(out, source);
    return out.c_str();
}

// The computer id of a 32-digit machine id, worked out by hand from the rule: four
// words of ten, ten, ten and two octal digits, five base-75 characters each, trailing
// '0' characters dropped.
constexpr char kMachineId[] = "0123456789abcdef0123456789abcdef";
constexpr char kMachineIdUpper[] = "0123456789ABCDEF0123456789ABCDEF";
constexpr char kComputerId[] = "b`vc0D79M:;v]5Dg";

TEST(ReportKeys, ComputerIdFromMachineId) {
    struct Case {
        const char* source;
        const char* id;
    } cases[] = {
        {kMachineId, kComputerId},
        {kMachineIdUpper, kComputerId},
        {"0123456789abcdef0123456789abcdef\n", kComputerId},  // what cat prints
        {"01234567-89ab-cdef-0123-456789abcdef", kComputerId},  // other characters are skipped
        {"", ""},
        {"xyz-", ""},
        {"0000000000", ""},  // all-zero words leave only '0' characters
        {"1", "1"},
        {"89", "1"},  // 8 and 9 count as 0 and 1: the word is 1
        {"ff", "o"},  // f counts as 7: the word is 7 x 8 + 7 = 63, '0' + 63
    };
    for (const Case& c : cases) EXPECT_EQ(IdOf(c.source), c.id) << c.source;
    EXPECT_LE(IdOf(kMachineId).size(), 20u);
}

TEST(ReportKeys, OnlyTheFirst80CharactersCount) {
    const std::string eighty(80, 'f');
    EXPECT_EQ(IdOf((eighty + "123").c_str()), IdOf(eighty.c_str()));
    EXPECT_EQ(IdOf(eighty.c_str()).size(), 40u);  // eight words of five characters
    EXPECT_NE(IdOf(std::string(79, 'f').append("1").c_str()), IdOf(eighty.c_str()));
}

// Answers the machine-id command from a fixture text.
const char* g_machineId = nullptr;
uint32_t MachineIdRunner(const char* command, CXelString8* out, uint32_t, const char*, XelErrorInfo*) {
    out->Empty();
    if (std::string(command) == "cat /etc/machine-id" && g_machineId != nullptr) *out = g_machineId;
    return 0;
}

TEST(ReportKeys, ComputerIdReadsTheMachineId) {
    XelSetSystemRunner(MachineIdRunner);
    for (const char* id : {kMachineId, kMachineIdUpper}) {
        std::string text = std::string(id) + "\n";
        g_machineId = text.c_str();
        CXelString8 first;
        CXelString8 second;
        MakeComputerId(first);
        MakeComputerId(second);
        EXPECT_STREQ(first.c_str(), kComputerId);
        EXPECT_STREQ(second.c_str(), first.c_str());
    }
    g_machineId = nullptr;
    XelSetSystemRunner(nullptr);
}

TEST(ReportKeys, HardwareAddressText) {
    CXelString8 ethernet;
    CXelString8 all;
    ASSERT_TRUE(ReadMacAddresses(ethernet, false));
    ASSERT_TRUE(ReadMacAddresses(all, true));
    for (const CXelString8* text : {&ethernet, &all}) {
        EXPECT_EQ(std::string(text->c_str()).find_first_not_of("0123456789abcdef"), std::string::npos) << text->c_str();
    }
    EXPECT_GE(all.GetLength(), ethernet.GetLength());
}

TEST(ReportKeys, RandomKeysUseTheWholeAlphabet) {
    std::set<char> seen;
    std::set<std::string> keys;
    for (int i = 0; i < 2000; ++i) {
        CXelString8 key;
        MakeRandomKey(key);
        ASSERT_EQ(key.GetLength(), kXelRandomKeyLength);
        for (const char c : std::string(key.c_str())) {
            ASSERT_GE(c, '#');
            ASSERT_LE(c, '~');
            seen.insert(c);
        }
        keys.insert(key.c_str());
    }
    EXPECT_EQ(seen.size(), 92u);   // every character from '#' to '~' turns up
    EXPECT_EQ(keys.size(), 2000u);  // and no key repeats, even within one second
}

}  // namespace
