// Helper threads that read and match the files of a directory ahead of the
// walk. The walk still visits every entry in its own order on the calling
// thread and delivers every event there; it only finds the entry's work done.
//
// A batch covers the entries of one directory. Helpers take entries in order,
// at most a window ahead of the one the walk is at, from the innermost batch
// (the directory the walk is in). When the walk reaches an entry no helper has
// taken, it does the work itself instead of waiting. A result holds no open
// descriptor and no buffer, so deep trees cost no descriptors.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/oxa_mmgr/engine_files.h"

namespace oxa_mm {

struct SSignature;

struct SReadAheadResult {
    // What was found out about one directory entry.
    enum class EKind : uint8_t {
        kNone,     // nothing usable: the walk does the entry the ordinary way
        kStat,     // only its status (statError / entry) is known
        kMatched,  // a regular file read whole (or to a decisive hit) and matched as plain bytes
    };
    EKind kind = EKind::kNone;
    int statError = 0;       // errno of the entry's lstat, 0 when entry holds it
    struct stat entry {};    // the entry itself (not followed)
    struct stat file {};     // kMatched: the opened file
    const SSignature* signature = nullptr;  // kMatched: the signature found, if any
    bool readError = false;                 // kMatched: not every byte could be read
};

class CReadAhead {
public:
    // Does the work for one entry. Runs on a helper thread or on the walk's
    // own; must give up (leaving kind kNone or kStat) once cancel is set.
    using FWork = std::function<void(int dirfd, const std::string& name, SReadAheadResult& out,
                                     std::vector<unsigned char>& buffer, const std::atomic<bool>& cancel)>;

    CReadAhead(unsigned threads, size_t window, size_t bufferBytes, FWork work);
    ~CReadAhead();
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    struct SBatch;
    // Starts the batch of a directory whose entries are names (kept alive by the
    // caller until End); helpers begin at index first.
    SBatch* Begin(int dirfd, const std::vector<std::string>& names, size_t first);
    // The result for names[index]; indexes of one batch are taken in increasing
    // order. buffer serves when the caller does the work itself.
    SReadAheadResult& Take(SBatch* batch, size_t index, std::vector<unsigned char>& buffer);
    // Ends the innermost batch: work in flight is cancelled and waited for.
    void End(SBatch* batch);

    unsigned Threads() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void Helper();
    // Takes entry index (the lock held on entry and on return, not during the work).
    SReadAheadResult& RunEntry(std::unique_lock<std::mutex>& lock, SBatch* batch, size_t index,
                               std::vector<unsigned char>& buffer);

    FWork m_work;
    size_t m_window;
    size_t m_bufferBytes;
    std::mutex m_mutex;
    std::condition_variable m_wake;  // helpers: work may be there, or stop
    std::condition_variable m_done;  // the walk: an entry is done, or nothing is in flight
    std::vector<SBatch*> m_batches;  // innermost last
    bool m_stop = false;
    // Who sleeps: notifications (and their system calls) only when someone does.
    unsigned m_idleHelpers = 0;
    unsigned m_walkWaiting = 0;
    std::vector<std::thread> m_threads;
};

// Helper threads for a scan: as configured (at most kMaxReadAheadThreads), or
// for kAutoReadAheadThreads one fewer than the processors this process may run
// on, at most 3.
unsigned ResolveReadAheadThreads(uint32_t configured);

}  // namespace oxa_mm
