// Whether a pid may have been given to another process since a mark: only
// once the kernel's cursor may have come round to it again (counted from
// its moves between samples, the way round the end taken as the longest),
// and always once a sample could not be read.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "filemon/pid_reuse.h"

namespace {

using namespace fbmon;

TEST(PidReuse, ASysctlNumberIsItsWholeText) {
    struct Case {
        const char* text;
        std::optional<uint64_t> n;
    };
    const Case cases[] = {
        {"4194304\n", 4194304}, {"300", 300},  {"", std::nullopt},   {"\n", std::nullopt},
        {" 5\n", std::nullopt}, {"5 \n", std::nullopt}, {"12a\n", std::nullopt}, {"-1\n", std::nullopt},
        {"18446744073709551616\n", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.n, PR_ParseNumber(c.text)) << '"' << c.text << '"';
}

TEST(PidReuse, APidIsAnothersOnceTheCursorMayHaveComeRoundToIt) {
    constexpr uint64_t kMax = 32768;
    struct Case {
        const char* what;
        uint64_t nMarkAt;                           // the cursor at the mark
        pid_t nPid;                                 // asked about
        std::vector<std::optional<uint64_t>> then;  // the cursor at each later sample (nullopt: unread)
        bool bReused;
    };
    const std::optional<uint64_t> unread;
    const Case cases[] = {
        {"the cursor on, short of the end", 1000, 900, {1500, 30000}, false},
        {"round the end, short of it", 1000, 900, {32000, 500}, false},
        {"round the end and up to it", 1000, 900, {32000, 500, 900}, true},
        {"round the end past it", 1000, 900, {20000, 1200}, true},
        {"a pid given before the cursor's last round, not reached", 1000, 2000, {1999}, false},
        {"a pid given before the cursor's last round, reached", 1000, 2000, {2000}, true},
        {"the pid last given, the cursor not moved", 1000, 1000, {1000}, false},
        {"a sample unread between", 1000, 900, {1100, unread, 1200}, true},
        {"no sample since", 1000, 900, {}, false},
    };
    for (const Case& c : cases) {
        std::deque<std::optional<uint64_t>> samples{c.nMarkAt};
        for (const auto& s : c.then) samples.push_back(s);
        CPidReuse pids([&]() -> std::optional<SPidCursor> {
            // (The last one again once all were taken: the cursor stays.)
            const std::optional<uint64_t> n = samples.front();
            if (samples.size() > 1) samples.pop_front();
            if (!n) return std::nullopt;
            return SPidCursor{*n, kMax};
        });
        const CPidReuse::SMark mark = pids.Mark();
        while (samples.size() > 1) pids.Sample();
        EXPECT_EQ(c.bReused, pids.MayBeReused(c.nPid, mark)) << c.what;
    }
    // A mark taken while the cursor could not be read tells nothing.
    CPidReuse unreadable([]() -> std::optional<SPidCursor> { return std::nullopt; });
    EXPECT_TRUE(unreadable.MayBeReused(900, unreadable.Mark()));
}

// The kernel's own cursor: this process's pid is its own, however many
// processes are made and reaped meanwhile (short of a whole round).
TEST(PidReuse, TheKernelsCursorIsRead) {
    CPidReuse pids;
    const CPidReuse::SMark mark = pids.Mark();
    if (!mark.bRead) GTEST_SKIP() << "the kernel's pid cursor cannot be read here";
    for (int n = 0; n < 20; ++n) {
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) _exit(0);
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        pids.Sample();
    }
    EXPECT_FALSE(pids.MayBeReused(getpid(), mark));
}

}  // namespace
