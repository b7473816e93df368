#include "platform/oxa_mmgr/read_guard.h"

#include <time.h>

#include "engine-frontend/include/oxa.h"

namespace oxa_mm {
namespace {

// A coarse clock is enough for bounds of tens of milliseconds, and is read
// without a system call on every block of a file.
uint64_t NowMs() {
    struct timespec ts {};
    if (clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0 && clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

}  // namespace

CReadGuard::CReadGuard(const SReadBounds& bounds, const std::atomic<bool>* cancel, FReadPoll poll, void* pollContext)
    : m_bounds(bounds), m_cancel(cancel), m_poll(poll), m_pollContext(pollContext), m_startMs(NowMs()) {
    m_nextPollMs = m_startMs + kReadPollMs;
}

bool CReadGuard::GoOn() {
    if (m_end != EReadEnd::kNone) return false;
    if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
        m_end = EReadEnd::kCancelled;
        return false;
    }
    if (m_bytes > m_bounds.maxBytes) {
        m_end = EReadEnd::kLimit;
        return false;
    }
    const uint64_t now = NowMs();
    const uint64_t elapsed = now - m_startMs;
    if (elapsed > m_bounds.maxMs) {
        m_end = EReadEnd::kLimit;
        return false;
    }
    if (m_poll && now >= m_nextPollMs) {
        const uint32_t answer = m_poll(m_pollContext, m_bytes, elapsed);
        // The client may have taken its time: the next poll is counted from now.
        m_nextPollMs = NowMs() + kReadPollMs;
        if (answer == ERR_OXA_CB_STOP) {
            m_end = EReadEnd::kStopped;
            return false;
        }
        if (answer == ERR_OXA_CB_SKIP) {
            m_end = EReadEnd::kSkipped;
            return false;
        }
    }
    return true;
}

bool CGuardedSource::ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) {
    *got = 0;
    if (!m_guard.GoOn()) return false;
    const bool ok = m_inner.ReadAt(offset, buffer, n, got);
    m_guard.Count(*got);
    return ok;
}

bool CGuardedSource::NextData(uint64_t offset, uint64_t* start, uint64_t* end) {
    if (!m_guard.GoOn()) return false;
    return m_inner.NextData(offset, start, end);
}

}  // namespace oxa_mm
