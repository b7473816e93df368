// Helper threads reading directory entries ahead of the walk: every entry's own
// result, in the walk's order, through jumps, nested directories and an early end.
#include "platform/oxa_mmgr/read_ahead.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using oxa_mm::CReadAhead;
using oxa_mm::SReadAheadResult;

std::vector<std::string> Names(size_t n, const std::string& prefix) {
    std::vector<std::string> names;
    for (size_t i = 0; i < n; ++i) names.push_back(prefix + std::to_string(i));
    return names;
}

// Work that records which entry it did (in statError, as a number) and who did it.
struct SCountingWork {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::multiset<std::string> done;
    std::set<std::thread::id> threads;
    std::chrono::microseconds pause{0};

    CReadAhead::FWork Fn() {
        return [this](int dirfd, const std::string& name, SReadAheadResult& out, std::vector<unsigned char>& buffer,
                      const std::atomic<bool>&) {
            ++calls;
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            out.kind = SReadAheadResult::EKind::kStat;
            out.statError = dirfd * 100000 + std::stoi(name.substr(name.find_first_of("0123456789")));
            out.entry.st_size = static_cast<off_t>(buffer.size());
            std::lock_guard<std::mutex> lock(mutex);
            done.insert(name);
            threads.insert(std::this_thread::get_id());
        };
    }
};

TEST(ReadAhead, EveryEntryGetsItsOwnResultInOrder) {
    SCountingWork work;
    work.pause = std::chrono::microseconds(50);
    CReadAhead ahead(3, 8, 4096, work.Fn());
    ASSERT_EQ(ahead.Threads(), 3u);
    std::vector<unsigned char> mine(16);
    const auto names = Names(500, "f");
    auto* batch = ahead.Begin(7, names, 0);
    for (size_t i = 0; i < names.size(); ++i) {
        const SReadAheadResult& r = ahead.Take(batch, i, mine);
        ASSERT_EQ(r.kind, SReadAheadResult::EKind::kStat) << i;
        ASSERT_EQ(r.statError, 7 * 100000 + static_cast<int>(i)) << i;
        // The helper's own buffer or the walk's, never a shared one.
        ASSERT_TRUE(r.entry.st_size == 4096 || r.entry.st_size == 16) << i;
    }
    ahead.End(batch);
    EXPECT_EQ(work.calls.load(), 500) << "each entry once";
    EXPECT_EQ(work.done.size(), 500u);
    EXPECT_EQ(std::set<std::string>(work.done.begin(), work.done.end()).size(), 500u);
    EXPECT_GT(work.threads.size(), 1u) << "the helpers did part of it";
}

TEST(ReadAhead, JumpsNestedBatchesAndAStartPastTheFirstEntry) {
    SCountingWork work;
    CReadAhead ahead(2, 4, 64, work.Fn());
    std::vector<unsigned char> mine(64);
    const auto outer = Names(100, "o");
    const auto inner = Names(30, "i");
    auto* a = ahead.Begin(1, outer, 5);  // a resumed walk starts at its sixth entry
    for (size_t i = 5; i < 10; ++i) EXPECT_EQ(ahead.Take(a, i, mine).statError, 100000 + static_cast<int>(i));
    // A subfolder: its batch is served while the outer one waits.
    auto* b = ahead.Begin(2, inner, 0);
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(ahead.Take(b, i, mine).statError, 200000 + static_cast<int>(i));
    ahead.End(b);
    // Entries passed over are not waited for, and later ones still come right.
    EXPECT_EQ(ahead.Take(a, 60, mine).statError, 100060);
    for (size_t i = 61; i < outer.size(); ++i) EXPECT_EQ(ahead.Take(a, i, mine).statError, 100000 + static_cast<int>(i));
    ahead.End(a);
    std::lock_guard<std::mutex> lock(work.mutex);
    EXPECT_EQ(work.done.count("o0"), 0u) << "nothing before the start";
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(work.done.count(inner[i]), 1u);
    EXPECT_LE(work.done.size(), 5u + 30u + 4u + 40u + 2u);
}

TEST(ReadAhead, EndCancelsWorkInFlightAndStartsNoMore) {
    std::atomic<int> started{0}, cancelled{0}, afterEnd{0};
    std::atomic<bool> ended{false};
    CReadAhead ahead(3, 16, 64,
                     [&](int, const std::string&, SReadAheadResult& out, std::vector<unsigned char>&,
                         const std::atomic<bool>& cancel) {
                         if (ended) ++afterEnd;
                         ++started;
                         // A long file: read in steps, giving up when told to.
                         for (int step = 0; step < 2000; ++step) {
                             if (cancel) {
                                 ++cancelled;
                                 return;
                             }
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         }
                         out.kind = SReadAheadResult::EKind::kStat;
                     });
    std::vector<unsigned char> mine(64);
    const auto names = Names(1000, "n");
    auto* batch = ahead.Begin(3, names, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto t0 = std::chrono::steady_clock::now();
    ahead.End(batch);
    ended = true;
    const auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(waited, std::chrono::milliseconds(1000)) << "the helpers gave up their files";
    EXPECT_GE(cancelled.load(), 1);
    EXPECT_LE(started.load(), 3) << "no helper starts another entry of a cancelled batch";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(afterEnd.load(), 0);
}

TEST(ReadAhead, WithoutHelpersTheWalkDoesEverything) {
    SCountingWork work;
    CReadAhead ahead(0, 8, 64, work.Fn());
    EXPECT_EQ(ahead.Threads(), 0u);
    std::vector<unsigned char> mine(8);
    const auto names = Names(20, "z");
    auto* batch = ahead.Begin(4, names, 0);
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(ahead.Take(batch, i, mine).entry.st_size, 8);
    ahead.End(batch);
    EXPECT_EQ(work.threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(ReadAhead, ThreadCountFromTheConfiguration) {
    EXPECT_EQ(oxa_mm::ResolveReadAheadThreads(0), 0u);
    EXPECT_EQ(oxa_mm::ResolveReadAheadThreads(5), 5u);
    EXPECT_EQ(oxa_mm::ResolveReadAheadThreads(999), oxa_mm::kMaxReadAheadThreads);
    const unsigned automatic = oxa_mm::ResolveReadAheadThreads(oxa_mm::kAutoReadAheadThreads);
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    const unsigned cpus = static_cast<unsigned>(CPU_COUNT(&set));
    // One processor stays the walk's.
    EXPECT_EQ(automatic, std::min(cpus - 1, 3u));
}

}  // namespace
