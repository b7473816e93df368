#include "platform/oxa_mmgr/read_ahead.h"

#include <sched.h>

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
    };
    int dirfd = -1;
    const std::vector<std::string>* names = nullptr;
    std::vector<SSlot> slots;
    size_t next = 0;     // the first entry nobody has taken
    size_t current = 0;  // the entry the walk is at
    size_t inFlight = 0;
    std::atomic<bool> cancel{false};
};

CReadAhead::CReadAhead(unsigned threads, size_t window, size_t bufferBytes, FWork work)
    : m_work(std::move(work)), m_window(std::max<size_t>(window, 1)), m_bufferBytes(bufferBytes) {
    m_threads.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) {
        try {
            m_threads.emplace_back([this] { Helper(); });
        } catch (const std::system_error&) {
            break;  // fewer helpers; the walk does the rest itself
        }
    }
}

CReadAhead::~CReadAhead() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
        for (SBatch* b : m_batches) b->cancel = true;
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

CReadAhead::SBatch* CReadAhead::Begin(int dirfd, const std::vector<std::string>& names, size_t first) {
    auto batch = std::make_unique<SBatch>();
    batch->dirfd = dirfd;
    batch->names = &names;
    batch->slots.resize(std::min(m_window, std::max<size_t>(names.size(), 1)));
    batch->next = batch->current = std::min(first, names.size());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_batches.push_back(batch.get());
    }
    m_wake.notify_all();
    return batch.release();
}

SReadAheadResult& CReadAhead::Take(SBatch* batch, size_t index, std::vector<unsigned char>& buffer) {
    std::unique_lock<std::mutex> lock(m_mutex);
    SBatch::SSlot& slot = batch->slots[index % batch->slots.size()];
    batch->current = index;
    if (index >= batch->next) {
        // Nobody has it: done here rather than waited for. Entries skipped over
        // are not wanted any more; a helper still busy with one of them in
        // this slot is waited for.
        batch->next = index + 1;
        ++m_walkWaiting;
        m_done.wait(lock, [&] { return slot.state != SBatch::EState::kTaken; });
        --m_walkWaiting;
        if (m_idleHelpers > 0) m_wake.notify_one();  // the window moved
        return RunEntry(lock, batch, index, buffer);
    }
    if (m_idleHelpers > 0) m_wake.notify_one();  // the window moved
    auto ready = [&] { return slot.index == index && slot.state == SBatch::EState::kDone; };
    while (!ready()) {
        // Rather than sleep until a helper is done with it, the walk reads the
        // next entry nobody has taken.
        const size_t next = batch->next;
        if (next < batch->names->size() && next < index + batch->slots.size() &&
            batch->slots[next % batch->slots.size()].state != SBatch::EState::kTaken) {
            batch->next = next + 1;
            (void)RunEntry(lock, batch, next, buffer);
            continue;
        }
        ++m_walkWaiting;
        m_done.wait(lock);
        --m_walkWaiting;
    }
    return slot.result;
}

SReadAheadResult& CReadAhead::RunEntry(std::unique_lock<std::mutex>& lock, SBatch* batch, size_t index,
                                       std::vector<unsigned char>& buffer) {
    SBatch::SSlot& slot = batch->slots[index % batch->slots.size()];
    slot.index = index;
    slot.state = SBatch::EState::kTaken;
    slot.result = SReadAheadResult();
    lock.unlock();
    m_work(batch->dirfd, (*batch->names)[index], slot.result, buffer, batch->cancel);
    lock.lock();
    slot.state = SBatch::EState::kDone;
    return slot.result;
}

void CReadAhead::End(SBatch* batch) {
    std::unique_ptr<SBatch> owned(batch);
    std::unique_lock<std::mutex> lock(m_mutex);
    batch->cancel = true;
    ++m_walkWaiting;
    m_done.wait(lock, [&] { return batch->inFlight == 0; });
    --m_walkWaiting;
    auto it = std::find(m_batches.begin(), m_batches.end(), batch);
    if (it != m_batches.end()) m_batches.erase(it);
}

void CReadAhead::Helper() {
    std::vector<unsigned char> buffer(m_bufferBytes);
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        SBatch* batch = nullptr;
        ++m_idleHelpers;
        m_wake.wait(lock, [&] {
            if (m_stop) return true;
            if (m_batches.empty()) return false;
            SBatch* b = m_batches.back();
            if (b->cancel || b->next >= b->names->size() || b->next >= b->current + b->slots.size()) return false;
            // The slot's last entry is still in some helper's hands (the walk jumped).
            if (b->slots[b->next % b->slots.size()].state == SBatch::EState::kTaken) return false;
            batch = b;
            return true;
        });
        --m_idleHelpers;
        if (m_stop) return;
        const size_t index = batch->next++;
        ++batch->inFlight;
        (void)RunEntry(lock, batch, index, buffer);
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
