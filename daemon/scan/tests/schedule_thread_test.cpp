#include "daemon/scan/schedule_thread.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// The passes (counted from 1) on which each action of the schedule thread runs.
TEST(SchedulePeriodsTest, ChecksOnThe61stPassAndTrimsOnThe31st) {
    std::vector<int> scan, update, logs, quarantine, order;
    int nPass = 0;
    const CSchedulePeriods::Actions actions{
        [&] { scan.push_back(nPass); order.push_back(1); },
        [&] { update.push_back(nPass); order.push_back(2); },
        [&] { logs.push_back(nPass); order.push_back(3); },
        [&] { quarantine.push_back(nPass); order.push_back(4); },
    };
    CSchedulePeriods periods;
    for (nPass = 1; nPass <= 200; ++nPass) periods.Pass(actions);

    // After the 5-second start delay the first checks come about 66 s in.
    EXPECT_EQ((std::vector<int>{61, 122, 183}), scan);
    EXPECT_EQ(scan, update);
    EXPECT_EQ((std::vector<int>{31, 62, 93, 124, 155, 186}), logs);
    EXPECT_EQ(logs, quarantine);
    ASSERT_GE(order.size(), 6u);
    EXPECT_EQ((std::vector<int>{3, 4, 1, 2, 3, 4}), std::vector<int>(order.begin(), order.begin() + 6));

    // Pass 1891 (61 x 31) is the first where all four meet: checks first.
    for (; nPass <= 1891; ++nPass) periods.Pass(actions);
    ASSERT_EQ(1891, scan.back());
    ASSERT_EQ(1891, logs.back());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4}), std::vector<int>(order.end() - 4, order.end()));
}

TEST(SchedulePeriodsTest, MissingActionsAreSkipped) {
    int nLogs = 0;
    CSchedulePeriods periods;
    const CSchedulePeriods::Actions actions{nullptr, nullptr, [&] { ++nLogs; }, nullptr};
    for (int i = 0; i < 62; ++i) periods.Pass(actions);
    EXPECT_EQ(2, nLogs);
}

// The test hook's value: whole milliseconds from 1 to 1000; anything else is a
// real second.
TEST(SchedulePeriodsTest, TestHookTakesOnlyAWholeNumberUpToASecond) {
    struct Case {
        const char* szValue;
        long nMs;
    };
    const Case cases[] = {
        {nullptr, 1000}, {"", 1000},    {"100", 100},    {"1", 1},
        {"1000", 1000},  {"0", 1000},   {"-5", 1000},    {"1001", 1000},
        {"50ms", 1000},  {"0x10", 1000}, {"99999999999999999999", 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.nMs, ScheduleSecond(c.szValue).count()) << (c.szValue != nullptr ? c.szValue : "(unset)");
    }
}

}  // namespace
