// Helper threads reading directory entries ahead of the walk: every entry's own
// result, in the walk's order, only regular files handed to the work, the
// files of outer folders read while the walk is in an inner one, jumps, nested
// directories, an early end, and a cap on the descriptors handed over.
#include "platform/oxa_mmgr/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using oxa_mm::CReadAhead;
using oxa_mm::SDirEntry;
using oxa_mm::SReadAheadResult;

std::vector<SDirEntry> Files(size_t n, const std::string& prefix) {
    std::vector<SDirEntry> entries;
    for (size_t i = 0; i < n; ++i) entries.push_back(SDirEntry{prefix + std::to_string(i), DT_REG});
    return entries;
}

int Number(const std::string& name) { return std::stoi(name.substr(name.find_first_of("0123456789"))); }

// Work that records which entry it did (in error, as a number: dirfd * 100000
// + the entry's number) and who did it; waits for another thread to see a
// count where asked to.
struct SCountingWork {
    std::atomic<int> calls{0};
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::string> done;
    std::set<std::thread::id> threads;
    std::chrono::microseconds pause{0};

    CReadAhead::FWork Fn() {
        return [this](int dirfd, const SDirEntry& entry, SReadAheadResult& out, std::vector<unsigned char>& buffer,
                      const std::atomic<bool>&) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            out.kind = SReadAheadResult::EKind::kOpenFailed;
            out.error = dirfd * 100000 + Number(entry.name);
            out.file.st_size = static_cast<off_t>(buffer.size());
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            done.insert(entry.name);
            threads.insert(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    // Until the work has done these entries (a minute at most: a failure, not a hang).
    bool WaitFor(const std::vector<std::string>& names) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::minutes(1), [&] {
            for (const std::string& n : names)
                if (done.count(n) == 0) return false;
            return true;
        });
    }
};

TEST(ReadAhead, EveryEntryGetsItsOwnResultInOrder) {
    SCountingWork work;
    work.pause = std::chrono::microseconds(50);
    CReadAhead ahead(3, 8, 4096, work.Fn());
    ASSERT_EQ(ahead.Threads(), 3u);
    std::vector<unsigned char> mine(16);
    const auto entries = Files(500, "f");
    auto* batch = ahead.Begin(7, entries, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const SReadAheadResult& r = ahead.Take(batch, i, mine);
        ASSERT_EQ(r.kind, SReadAheadResult::EKind::kOpenFailed) << i;
        ASSERT_EQ(r.error, 7 * 100000 + static_cast<int>(i)) << i;
        // The helper's own buffer or the walk's, never a shared one.
        ASSERT_TRUE(r.file.st_size == 4096 || r.file.st_size == 16) << i;
    }
    ahead.End(batch);
    EXPECT_EQ(work.calls.load(), 500) << "each entry once";
    EXPECT_EQ(std::set<std::string>(work.done.begin(), work.done.end()).size(), 500u);
    EXPECT_GT(work.threads.size(), 1u) << "the helpers did part of it";
}

TEST(ReadAhead, OnlyRegularFilesAreGivenToTheWork) {
    SCountingWork work;
    CReadAhead ahead(2, 4, 64, work.Fn());
    std::vector<unsigned char> mine(64);
    std::vector<SDirEntry> entries;
    const unsigned char types[] = {DT_DIR, DT_LNK, DT_UNKNOWN, DT_FIFO, DT_REG};
    for (int i = 0; i < 100; ++i) entries.push_back(SDirEntry{"e" + std::to_string(i), types[i % 5]});
    auto* batch = ahead.Begin(3, entries, 0);
    for (size_t i = 0; i < entries.size(); ++i) {
        const SReadAheadResult& r = ahead.Take(batch, i, mine);
        if (entries[i].type == DT_REG) {
            EXPECT_EQ(r.error, 300000 + static_cast<int>(i)) << i;
        } else {
            EXPECT_EQ(r.kind, SReadAheadResult::EKind::kNone) << i;
        }
    }
    ahead.End(batch);
    EXPECT_EQ(work.calls.load(), 20);
}

// A tree of small folders: while the walk is in a subfolder with nothing for
// the helpers, they read the files after it in the folder around it.
TEST(ReadAhead, FilesOfTheFolderAroundAreReadWhileTheWalkIsInAnInnerOne) {
    SCountingWork work;
    CReadAhead ahead(2, 16, 64, work.Fn());
    std::vector<unsigned char> mine(64);
    std::vector<SDirEntry> outer{SDirEntry{"sub0", DT_DIR}};
    for (const SDirEntry& e : Files(10, "o")) outer.push_back(e);
    const std::vector<SDirEntry> inner{SDirEntry{"d1", DT_DIR}, SDirEntry{"d2", DT_DIR}};
    auto* a = ahead.Begin(1, outer, 0);
    EXPECT_EQ(ahead.Take(a, 0, mine).kind, SReadAheadResult::EKind::kNone);  // the walk goes into sub0
    auto* b = ahead.Begin(2, inner, 0);
    std::vector<std::string> after;
    for (int i = 0; i < 10; ++i) after.push_back("o" + std::to_string(i));
    ASSERT_TRUE(work.WaitFor(after)) << "the outer folder's files were not read while the walk was inside";
    EXPECT_FALSE(work.threads.count(std::this_thread::get_id()));
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(ahead.Take(b, i, mine).kind, SReadAheadResult::EKind::kNone);
    ahead.End(b);
    for (size_t i = 1; i < outer.size(); ++i) EXPECT_EQ(ahead.Take(a, i, mine).error, 100000 + static_cast<int>(i - 1));
    ahead.End(a);
    EXPECT_EQ(work.calls.load(), 10) << "each once";
}

TEST(ReadAhead, JumpsNestedBatchesAndAStartPastTheFirstEntry) {
    SCountingWork work;
    CReadAhead ahead(2, 4, 64, work.Fn());
    std::vector<unsigned char> mine(64);
    const auto outer = Files(100, "o");
    const auto inner = Files(30, "i");
    auto* a = ahead.Begin(1, outer, 5);  // a resumed walk starts at its sixth entry
    for (size_t i = 5; i < 10; ++i) EXPECT_EQ(ahead.Take(a, i, mine).error, 100000 + static_cast<int>(i));
    // A subfolder: its batch is served first.
    auto* b = ahead.Begin(2, inner, 0);
    for (size_t i = 0; i < inner.size(); ++i) EXPECT_EQ(ahead.Take(b, i, mine).error, 200000 + static_cast<int>(i));
    ahead.End(b);
    // Entries passed over are not waited for, and later ones still come right.
    EXPECT_EQ(ahead.Take(a, 60, mine).error, 100060);
    for (size_t i = 61; i < outer.size(); ++i) EXPECT_EQ(ahead.Take(a, i, mine).error, 100000 + static_cast<int>(i));
    ahead.End(a);
    std::lock_guard<std::mutex> lock(work.mutex);
    EXPECT_EQ(work.done.count("o0"), 0u) << "nothing before the start";
    for (const SDirEntry& e : inner) EXPECT_EQ(work.done.count(e.name), 1u);
    for (const std::string& name : work.done) EXPECT_EQ(work.done.count(name), 1u) << name;
}

TEST(ReadAhead, EndCancelsWorkInFlightAndStartsNoMore) {
    std::atomic<int> started{0}, cancelled{0}, afterEnd{0};
    std::atomic<bool> ended{false};
    CReadAhead ahead(3, 16, 64,
                     [&](int, const SDirEntry&, SReadAheadResult& out, std::vector<unsigned char>&,
                         const std::atomic<bool>& cancel) {
                         if (ended) ++afterEnd;
                         ++started;
                         // A file that never ends: read in steps until told to give up.
                         while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                         ++cancelled;
                         out.kind = SReadAheadResult::EKind::kNone;
                     });
    const auto entries = Files(1000, "n");
    auto* batch = ahead.Begin(3, entries, 0);
    while (started < 3) std::this_thread::yield();
    ahead.End(batch);  // returns only once every helper gave its file up
    ended = true;
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(started.load(), 3) << "no helper starts another entry of a cancelled batch";
    EXPECT_EQ(afterEnd.load(), 0);
}

// Archives come to the walk open; helpers hold no more than a few of them at
// once, however far they get ahead.
TEST(ReadAhead, DescriptorsHandedOverAreCapped) {
    std::atomic<int> calls{0};
    CReadAhead ahead(3, 64, 64,
                     [&](int, const SDirEntry&, SReadAheadResult& out, std::vector<unsigned char>&,
                         const std::atomic<bool>&) {
                         out.fd.reset(open("/dev/null", O_RDONLY | O_CLOEXEC));
                         out.kind = SReadAheadResult::EKind::kOpened;
                         ++calls;
                     });
    std::vector<unsigned char> mine(64);
    const auto entries = Files(64, "z");
    auto* batch = ahead.Begin(5, entries, 0);
    while (calls < 64) std::this_thread::yield();  // the helpers did every entry
    size_t open = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        SReadAheadResult& r = ahead.Take(batch, i, mine);
        if (r.kind == SReadAheadResult::EKind::kOpened) {
            EXPECT_TRUE(r.fd) << i;
            ++open;
        } else {
            EXPECT_EQ(r.kind, SReadAheadResult::EKind::kNone) << i;
            EXPECT_FALSE(r.fd) << i;
        }
    }
    ahead.End(batch);
    EXPECT_GT(open, 0u);
    EXPECT_LE(open, 32u);
}

TEST(ReadAhead, WithoutHelpersTheWalkDoesEverything) {
    SCountingWork work;
    CReadAhead ahead(0, 8, 64, work.Fn());
    EXPECT_EQ(ahead.Threads(), 0u);
    std::vector<unsigned char> mine(8);
    const auto entries = Files(20, "z");
    auto* batch = ahead.Begin(4, entries, 0);
    for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(ahead.Take(batch, i, mine).file.st_size, 8);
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
