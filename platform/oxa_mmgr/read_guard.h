// What ends the read of one top-level file before its end: the client's
// bounds on one file's time and bytes (integer options), its answer to the
// progress event polled while the file is read (skip the file, stop the
// scan), the walk giving up a helper's work, and the bound on zeros read out
// of holes (byte_source.h). Every read of the file, its members' included,
// goes through the guard, so that an end acts within the file's read and not
// only between files.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/oxa_mmgr/byte_source.h"

namespace oxa_mm {

// How often at most the client is asked while one file is read.
inline constexpr uint64_t kReadPollMs = 100;

enum class EReadEnd : uint8_t {
    kNone,     // reading goes on
    kLimit,    // a bound was reached: the file is not scanned (over a limit)
    kSkipped,  // the client answered skip: the file is not scanned (over a limit)
    kStopped,  // the client answered stop: the scan stops at this file
    kCancelled // the walk no longer wants the result (a helper's work)
};

// The client's answer to a poll: 0 goes on, ERR_OXA_CB_SKIP or ERR_OXA_CB_STOP.
using FReadPoll = uint32_t (*)(void* context, uint64_t bytes, uint64_t elapsedMs);

struct SReadBounds {
    uint64_t maxBytes = UINT64_MAX;  // bytes read from the file (zeros out of holes included)
    uint64_t maxMs = UINT64_MAX;     // time since the file's read began
};

class CReadGuard {
public:
    CReadGuard(const SReadBounds& bounds, const std::atomic<bool>* cancel, FReadPoll poll, void* pollContext);

    // False once the read must end (End() says why); asks the client when a
    // poll is due.
    bool GoOn();
    void Count(uint64_t bytes) {
        m_bytes += bytes;
        if (m_published) m_published->store(m_bytes, std::memory_order_relaxed);
    }
    // Where the bytes read are made known as they are counted (another
    // thread may look; null: nowhere).
    void Publish(std::atomic<uint64_t>* to) { m_published = to; }
    EReadEnd End() const { return m_end; }
    bool Ended() const { return m_end != EReadEnd::kNone; }
    uint64_t Bytes() const { return m_bytes; }

private:
    SReadBounds m_bounds;
    const std::atomic<bool>* m_cancel;
    FReadPoll m_poll;
    void* m_pollContext;
    uint64_t m_startMs;
    uint64_t m_nextPollMs;
    uint64_t m_bytes = 0;
    std::atomic<uint64_t>* m_published = nullptr;
    EReadEnd m_end = EReadEnd::kNone;
};

// A source whose every read goes through a guard first.
class CGuardedSource final : public CByteSource {
public:
    CGuardedSource(CByteSource& inner, CReadGuard& guard) : m_inner(inner), m_guard(guard) {}
    uint64_t Size() const override { return m_inner.Size(); }
    bool ReadAt(uint64_t offset, void* buffer, size_t n, size_t* got) override;
    bool NextData(uint64_t offset, uint64_t* start, uint64_t* end) override;
    bool LimitHit() const override {
        return m_inner.LimitHit() || m_guard.End() == EReadEnd::kLimit || m_guard.End() == EReadEnd::kSkipped;
    }

private:
    CByteSource& m_inner;
    CReadGuard& m_guard;
};

}  // namespace oxa_mm
