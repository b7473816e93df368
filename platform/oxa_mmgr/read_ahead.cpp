#include "platform/oxa_mmgr/read_ahead.h"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <cstdint>

namespace oxa_mm {

// Results live in a ring of window slots: entry i in slot i % window. Helpers
// only take entries below current + window, so a slot is reused only after
// the walk has moved past the entry it held.
struct CReadAhead::SBatch {
    enum class EState : uint8_t { kFree, kTaken, kDone };
    struct SSlot {
        size_t index = SIZE_MAX;
        EState state = EState::kFree;
        SReadAheadResult result;
        SReadAheadLive live;
    };
    int dirfd = -1;
    const std::string* dirPath = nullptr;
    const std::vector<SDirEntry>* entries = nullptr;
    std::vector<SSlot> slots;
    size_t next = 0;     // the first entry nobody has taken
    size_t current = 0;  // the entry the walk is at
    size_t inFlight = 0;
    std::atomic<bool> cancel{false};

    SSlot& Slot(size_t index) { return slots[index % slots.size()]; }
    // Nothing more is taken, and the work under way ends.
    void Cancel() {
        cancel = true;
        for (SSlot& s : slots) s.live.cancel = true;
    }
    // Whether a helper may take entry next now, and how many entries the
    // window holds for helpers from there at most.
    bool Open() const {
        return !cancel && next < entries->size() && next < current + slots.size() &&
               slots[next % slots.size()].state != EState::kTaken;
    }
    size_t Room() const { return Open() ? std::min(entries->size(), current + slots.size()) - next : 0; }
};

CReadAhead::CReadAhead(unsigned threads, size_t window, FMakeWorker makeWorker)
    : m_makeWorker(std::move(makeWorker)), m_window(std::max<size_t>(window, 1)) {
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { Helper(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; the walk does the rest itself
        }
    }
}

// Once helpers have caught up with the walk they are woken again for this
// share of the window, not for every entry the walk moves on.
constexpr size_t kWakeShare = 8;

CReadAhead::~CReadAhead() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (SBatch* b : m_batches) b->Cancel();
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

CReadAhead::SBatch* CReadAhead::Begin(int dirfd, const std::string& dirPath, const std::vector<SDirEntry>& entries,
                                      size_t first) {
    auto batch = std::make_unique<SBatch>();
    batch->dirfd = dirfd;
    batch->dirPath = &dirPath;
    batch->entries = &entries;
    batch->slots = std::vector<SBatch::SSlot>(std::min(m_window, std::max<size_t>(entries.size(), 1)));
    batch->next = batch->current = std::min(first, entries.size());
    std::lock_guard<std::mutex> lock(m_mutex);
    m_batches.push_back(batch.get());
    WakeIfWork(1);
    return batch.release();
}

void CReadAhead::WakeIfWork(size_t least) {
    if (m_idleHelpers == 0) return;
    for (SBatch* b : m_batches) {
        if (b->Room() >= least) {
            m_wake.notify_one();
            return;
        }
    }
}

SReadAheadResult& CReadAhead::Take(SBatch* batch, size_t index, CReadAheadWorker& worker) {
    std::unique_lock<std::mutex> lock(m_mutex);
    SBatch::SSlot& slot = batch->Slot(index);
    batch->current = index;
    if (index >= batch->next) {
        // Nobody has it: done here rather than waited for. Entries skipped over
        // are not wanted any more; a helper still busy with one of them in
        // this slot is waited for.
        batch->next = index + 1;
        ++m_walkWaiting;
        m_done.wait(lock, [&] { return slot.state != SBatch::EState::kTaken; });
        --m_walkWaiting;
        WakeIfWork(std::max<size_t>(1, m_window / kWakeShare));  // the window moved
        return RunEntry(lock, batch, index, worker);
    }
    WakeIfWork(std::max<size_t>(1, m_window / kWakeShare));  // the window moved
    auto ready = [&] { return slot.index == index && slot.state == SBatch::EState::kDone; };
    const SDirEntry& entry = (*batch->entries)[index];
    EWaitAnswer answer = EWaitAnswer::kGoOn;
    while (!ready()) {
        // Rather than sleep until a helper is done with it, the walk reads the
        // next entry nobody has taken, when a helper could; that read asks
        // the client about the entry waited for as it goes.
        const size_t next = batch->next;
        if (answer == EWaitAnswer::kGoOn && next < batch->entries->size() && next < index + batch->slots.size() &&
            batch->Slot(next).state != SBatch::EState::kTaken && worker.Room()) {
            batch->next = next + 1;
            lock.unlock();
            worker.Awaiting(&entry, &slot.live);
            lock.lock();
            (void)RunEntry(lock, batch, next, worker);
            lock.unlock();
            worker.Awaiting(nullptr, nullptr);
            answer = worker.Waiting(entry, slot.live);
            lock.lock();
            if (answer != EWaitAnswer::kGoOn) slot.live.cancel = true;
            continue;
        }
        ++m_walkWaiting;
        m_done.wait_for(lock, std::chrono::milliseconds(kReadPollMs));
        --m_walkWaiting;
        if (!ready() && answer == EWaitAnswer::kGoOn && !slot.live.cancel) {
            lock.unlock();
            answer = worker.Waiting(entry, slot.live);
            lock.lock();
            if (answer != EWaitAnswer::kGoOn) slot.live.cancel = true;
        }
    }
    if (slot.result.answer == EWaitAnswer::kGoOn) slot.result.answer = answer;
    return slot.result;
}

SReadAheadResult& CReadAhead::RunEntry(std::unique_lock<std::mutex>& lock, SBatch* batch, size_t index,
                                       CReadAheadWorker& worker) {
    SBatch::SSlot& slot = batch->Slot(index);
    slot.index = index;
    slot.state = SBatch::EState::kTaken;
    slot.result = SReadAheadResult();
    // Made known afresh: the walk looks at it only while the work is under way.
    SReadAheadLive& live = slot.live;
    live.cancel = batch->cancel.load();
    live.opened = false;
    live.bytes = 0;
    struct timespec now {};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    live.startMs = static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
    slot.result.live = &live;
    const SDirEntry& entry = (*batch->entries)[index];
    if (entry.type == DT_REG) {
        lock.unlock();
        worker.Work(batch->dirfd, *batch->dirPath, entry, slot.result, live.cancel);
        lock.lock();
    }
    slot.result.live = nullptr;
    slot.state = SBatch::EState::kDone;
    return slot.result;
}

void CReadAhead::End(SBatch* batch) {
    std::unique_ptr<SBatch> owned(batch);
    std::unique_lock<std::mutex> lock(m_mutex);
    batch->Cancel();
    ++m_walkWaiting;
    m_done.wait(lock, [&] { return batch->inFlight == 0; });
    --m_walkWaiting;
    auto it = std::find(m_batches.begin(), m_batches.end(), batch);
    if (it != m_batches.end()) m_batches.erase(it);
}

bool CReadAhead::FindWork(SBatch*& found) {
    // The innermost batch first: its files are the walk's next ones.
    for (auto it = m_batches.rbegin(); it != m_batches.rend(); ++it) {
        SBatch* b = *it;
        while (b->Open()) {
            const size_t index = b->next;
            if ((*b->entries)[index].type == DT_REG) {
                found = b;
                return true;
            }
            // Not a regular file: nothing for a helper; finished as it is.
            SBatch::SSlot& slot = b->Slot(index);
            slot.index = index;
            slot.state = SBatch::EState::kDone;
            slot.result = SReadAheadResult();
            ++b->next;
        }
    }
    return false;
}

void CReadAhead::Helper() {
    std::unique_ptr<CReadAheadWorker> worker = m_makeWorker();
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        SBatch* batch = nullptr;
        ++m_idleHelpers;
        m_wake.wait(lock, [&] { return m_stop || (worker->Room() && FindWork(batch)); });
        --m_idleHelpers;
        if (m_stop) return;
        const size_t index = batch->next++;
        ++batch->inFlight;
        // Another helper may go on with the next entries meanwhile.
        WakeIfWork(1);
        (void)RunEntry(lock, batch, index, *worker);
        --batch->inFlight;
        if (m_walkWaiting > 0) m_done.notify_all();
    }
}

unsigned ResolveReadAheadThreads(uint32_t configured) {
    if (configured != kAutoReadAheadThreads) return std::min(configured, kMaxReadAheadThreads);
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return static_cast<unsigned>(std::clamp(cpus - 1, 0, 3));
}

}  // namespace oxa_mm
