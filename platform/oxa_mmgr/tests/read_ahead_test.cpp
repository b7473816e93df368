// Helper threads reading directory entries ahead of the walk: every entry's own
// result, in the walk's order, only regular files handed to the work, each
// thread with its own worker, the files of outer folders read while the walk
// is in an inner one, jumps, nested directories and an early end.
#include "platform/oxa_mmgr/read_ahead.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using oxa_mm::CReadAhead;
using oxa_mm::CReadAheadWorker;
using oxa_mm::SDirEntry;
using oxa_mm::SReadAheadResult;

// A worker that hands its calls to a function, with a buffer of its own.
class CFnWorker : public CReadAheadWorker {
public:
    using FWork = std::function<void(int dirfd, const SDirEntry& entry, SReadAheadResult& out,
                                     std::vector<unsigned char>& buffer, const std::atomic<bool>& cancel)>;
    CFnWorker(FWork fn, size_t bufferBytes) : m_fn(std::move(fn)), m_buffer(bufferBytes) {}
    void Work(int dirfd, const std::string& dirPath, const SDirEntry& entry, SReadAheadResult& out,
              const std::atomic<bool>& cancel) override {
        EXPECT_EQ(dirPath, "/dir" + std::to_string(dirfd));
        m_fn(dirfd, entry, out, m_buffer, cancel);
    }

private:
    FWork m_fn;
    std::vector<unsigned char> m_buffer;
};

CReadAhead::FMakeWorker Workers(CFnWorker::FWork fn, size_t bufferBytes) {
    return [fn, bufferBytes] {
        return std::unique_ptr<CReadAheadWorker>(std::make_unique<CFnWorker>(fn, bufferBytes));
    };
}

// The folder path a batch of dirfd n stands for.
const std::string& DirPath(int n) {
    static std::map<int, std::string> paths;
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    auto [it, added] = paths.emplace(n, "/dir" + std::to_string(n));
    return it->second;
}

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

    CFnWorker::FWork Fn() {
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
    CReadAhead ahead(3, 8, Workers(work.Fn(), 4096));
    ASSERT_EQ(ahead.Threads(), 3u);
    CFnWorker mine(work.Fn(), 16);
    const auto entries = Files(500, "f");
    auto* batch = ahead.Begin(7, DirPath(7), entries, 0);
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
    CReadAhead ahead(2, 4, Workers(work.Fn(), 64));
    CFnWorker mine(work.Fn(), 64);
    std::vector<SDirEntry> entries;
    const unsigned char types[] = {DT_DIR, DT_LNK, DT_UNKNOWN, DT_FIFO, DT_REG};
    for (int i = 0; i < 100; ++i) entries.push_back(SDirEntry{"e" + std::to_string(i), types[i % 5]});
    auto* batch = ahead.Begin(3, DirPath(3), entries, 0);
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
    CReadAhead ahead(2, 16, Workers(work.Fn(), 64));
    CFnWorker mine(work.Fn(), 64);
    std::vector<SDirEntry> outer{SDirEntry{"sub0", DT_DIR}};
    for (const SDirEntry& e : Files(10, "o")) outer.push_back(e);
    const std::vector<SDirEntry> inner{SDirEntry{"d1", DT_DIR}, SDirEntry{"d2", DT_DIR}};
    auto* a = ahead.Begin(1, DirPath(1), outer, 0);
    EXPECT_EQ(ahead.Take(a, 0, mine).kind, SReadAheadResult::EKind::kNone);  // the walk goes into sub0
    auto* b = ahead.Begin(2, DirPath(2), inner, 0);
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
    CReadAhead ahead(2, 4, Workers(work.Fn(), 64));
    CFnWorker mine(work.Fn(), 64);
    const auto outer = Files(100, "o");
    const auto inner = Files(30, "i");
    auto* a = ahead.Begin(1, DirPath(1), outer, 5);  // a resumed walk starts at its sixth entry
    for (size_t i = 5; i < 10; ++i) EXPECT_EQ(ahead.Take(a, i, mine).error, 100000 + static_cast<int>(i));
    // A subfolder: its batch is served first.
    auto* b = ahead.Begin(2, DirPath(2), inner, 0);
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
    CReadAhead ahead(3, 16,
                     Workers(
                         [&](int, const SDirEntry&, SReadAheadResult& out, std::vector<unsigned char>&,
                             const std::atomic<bool>& cancel) {
                             if (ended) ++afterEnd;
                             ++started;
                             // A file that never ends: read in steps until told to give up.
                             while (!cancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             ++cancelled;
                             out.kind = SReadAheadResult::EKind::kNone;
                         },
                         64));
    const auto entries = Files(1000, "n");
    auto* batch = ahead.Begin(3, DirPath(3), entries, 0);
    while (started < 3) std::this_thread::yield();
    ahead.End(batch);  // returns only once every helper gave its file up
    ended = true;
    EXPECT_EQ(cancelled.load(), 3);
    EXPECT_EQ(started.load(), 3) << "no helper starts another entry of a cancelled batch";
    EXPECT_EQ(afterEnd.load(), 0);
}

// Each helper works with a worker of its own, made on its thread.
TEST(ReadAhead, EveryHelperHasAWorkerOfItsOwn) {
    std::mutex mutex;
    std::set<std::thread::id> madeOn;
    std::set<const CReadAheadWorker*> workers;
    class CRecording : public CReadAheadWorker {
    public:
        CRecording(std::mutex& m, std::set<const CReadAheadWorker*>& seen) : m_mutex(m), m_seen(seen) {}
        void Work(int, const std::string&, const SDirEntry&, SReadAheadResult& out, const std::atomic<bool>&) override {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_seen.insert(this);
            m_threads.insert(std::this_thread::get_id());
            EXPECT_EQ(m_threads.size(), 1u) << "a worker used on two threads";
            out.kind = SReadAheadResult::EKind::kOpenFailed;
        }

    private:
        std::mutex& m_mutex;
        std::set<const CReadAheadWorker*>& m_seen;
        std::set<std::thread::id> m_threads;
    };
    {
        CReadAhead ahead(3, 64, [&] {
            std::lock_guard<std::mutex> lock(mutex);
            madeOn.insert(std::this_thread::get_id());
            return std::unique_ptr<CReadAheadWorker>(std::make_unique<CRecording>(mutex, workers));
        });
        CRecording mine(mutex, workers);
        const auto entries = Files(300, "w");
        auto* batch = ahead.Begin(9, DirPath(9), entries, 0);
        for (size_t i = 0; i < entries.size(); ++i)
            EXPECT_EQ(ahead.Take(batch, i, mine).kind, SReadAheadResult::EKind::kOpenFailed);
        ahead.End(batch);
    }
    EXPECT_EQ(madeOn.size(), 3u) << "one worker per helper, made on the helper's thread";
    EXPECT_FALSE(madeOn.count(std::this_thread::get_id()));
    EXPECT_LE(workers.size(), 4u);
}

TEST(ReadAhead, WithoutHelpersTheWalkDoesEverything) {
    SCountingWork work;
    CReadAhead ahead(0, 8, Workers(work.Fn(), 64));
    EXPECT_EQ(ahead.Threads(), 0u);
    CFnWorker mine(work.Fn(), 8);
    const auto entries = Files(20, "z");
    auto* batch = ahead.Begin(4, DirPath(4), entries, 0);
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
