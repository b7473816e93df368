// Helper threads that read and match the regular files of the directories the
// walk is in, ahead of the walk. The walk still visits every entry in its own
// order on the calling thread and delivers every event there; it only finds
// the entry's work done.
//
// A batch covers the entries of one directory, from when the walk enters it
// (after its begin event: a directory a callback passes over is never read)
// to when it leaves it. Helpers take entries in order, at most a window ahead
// of the one the walk is at, from the innermost batch first; when it has none
// to give, from the batches around it (the files after the subdirectory the
// walk is in), so that in a tree of small folders the files of the outer ones
// keep them busy. When the walk reaches an entry no helper has taken, it does
// the work itself instead of waiting. Helpers are woken only when there is
// work they may take.
#pragma once

#include <dirent.h>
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

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/engine_files.h"
#include "platform/oxa_mmgr/read_guard.h"

namespace oxa_mm {

struct SSignature;

// An entry of a directory listing: its name and its type as the listing gives
// it (DT_REG, DT_DIR, DT_LNK, ...; DT_UNKNOWN when the file system does not say).
struct SDirEntry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
};

// What a helper makes known of the entry it works on while it works (the
// walk may wait for it meanwhile): the file it opened, how far its read got,
// and whether the walk wants it ended (the walk gave up the batch, or the
// client answered skip or stop for the entry).
struct SReadAheadLive {
    std::atomic<bool> cancel{false};
    std::atomic<bool> opened{false};  // file holds the opened file's status
    struct stat file {};
    std::atomic<uint64_t> bytes{0};    // read so far
    std::atomic<uint64_t> startMs{0};  // when the work began (CLOCK_MONOTONIC_COARSE)
};

// The client's answer while the walk waits for a helper's entry.
enum class EWaitAnswer : uint8_t { kGoOn, kSkip, kStop };

struct SReadAheadResult {
    // What was done for one directory entry.
    enum class EKind : uint8_t {
        kNone,        // nothing: the walk does the entry the ordinary way
        kOpenFailed,  // listed as a regular file, could not be opened (error)
        kMatched,     // a regular file read whole (or to a decisive hit) and matched as plain bytes
        kArchive,     // a regular file read as an archive: scanned holds its members' results
        kOpened,      // a regular file opened but left to the walk to read (fd): a large one, or one
                      // whose length may not be its data, is read where the client can stop it
    };
    EKind kind = EKind::kNone;
    int error = 0;                          // kOpenFailed: the errno of the open
    struct stat file {};                    // kMatched, kArchive, kOpened: the opened file
    q8::UniqueFd fd;                        // kOpened
    std::shared_ptr<void> fdShare;          // kOpened: fd's place among those held for the walk, until it is let go
    const SSignature* signature = nullptr;  // kMatched: the signature found, if any
    bool readError = false;                 // kMatched: not every byte could be read
    bool limitHit = false;                  // kMatched: ... because a bound on the read was reached
    std::shared_ptr<void> scanned;          // kArchive: the scanner's own record of it
    SReadAheadLive* live = nullptr;         // where the work makes itself known while it runs
    // The walk waited for the work and the client answered skip or stop
    // meanwhile (the work was then ended).
    EWaitAnswer answer = EWaitAnswer::kGoOn;
};

// Does the work of entries on one thread: every helper has one of its own,
// the walk brings its own to Take.
class CReadAheadWorker {
public:
    virtual ~CReadAheadWorker() = default;
    // The work for one entry of the directory dirPath (open as dirfd); must
    // give up (leaving kind kNone) once cancel is set.
    virtual void Work(int dirfd, const std::string& dirPath, const SDirEntry& entry, SReadAheadResult& out,
                      const std::atomic<bool>& cancel) = 0;
    // Called on the walk's thread, at most every kReadPollMs, while it
    // waits for a helper's work on entry: the client may be asked about it
    // (live says how far the work got). kSkip and kStop end the work.
    virtual EWaitAnswer Waiting(const SDirEntry& entry, SReadAheadLive& live) {
        (void)entry;
        (void)live;
        return EWaitAnswer::kGoOn;
    }
    // Set while the walk, waiting for entry, does the work of another entry
    // itself (null: no longer): that work asks about entry through Waiting
    // while it reads, and sets live's cancel on the answers that end it.
    virtual void Awaiting(const SDirEntry* entry, SReadAheadLive* live) {
        (void)entry;
        (void)live;
    }
    // Whether a helper (or the walk, while it waits) may take another entry
    // now: what the workers hold for the walk leaves room. The walk does what
    // helpers leave; a helper kept from work is woken again as the walk
    // moves on to its next entry.
    virtual bool Room() const { return true; }
};

class CReadAhead {
public:
    using FMakeWorker = std::function<std::unique_ptr<CReadAheadWorker>()>;

    CReadAhead(unsigned threads, size_t window, FMakeWorker makeWorker);
    ~CReadAhead();
    CReadAhead(const CReadAhead&) = delete;
    CReadAhead& operator=(const CReadAhead&) = delete;

    struct SBatch;
    // Starts the batch of the directory dirPath (open as dirfd) whose entries
    // are listed in entries (both kept alive by the caller until End);
    // helpers begin at index first and take only regular files.
    SBatch* Begin(int dirfd, const std::string& dirPath, const std::vector<SDirEntry>& entries, size_t first);
    // The result for entries[index]; indexes of one batch are taken in
    // increasing order. worker does the work when the caller does it itself.
    SReadAheadResult& Take(SBatch* batch, size_t index, CReadAheadWorker& worker);
    // Ends the innermost batch: work in flight is cancelled and waited for.
    void End(SBatch* batch);

    unsigned Threads() const { return static_cast<unsigned>(m_threads.size()); }

private:
    void Helper();
    // A batch and entry a helper may take now, skipping (and finishing) the
    // entries that are not regular files; false when there is none. Lock held.
    bool FindWork(SBatch*& batch);
    // Takes entry index (the lock held on entry and on return, not during the work).
    SReadAheadResult& RunEntry(std::unique_lock<std::mutex>& lock, SBatch* batch, size_t index,
                               CReadAheadWorker& worker);
    // Wakes a sleeping helper when some batch has at least least entries for
    // helpers in its window. Lock held.
    void WakeIfWork(size_t least);


    FMakeWorker m_makeWorker;
    size_t m_window;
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

// A directory of fewer regular files than this is walked without helpers:
// waking a helper (a cross-processor wake-up, dear in a virtual machine) and
// handing a few small files over costs about what reading them does, and on a
// tree of small folders (/usr) helpers for every folder of a few files gained
// no time and cost a fifth more processor time.
inline constexpr size_t kMinReadAheadFiles = 16;

// The walk reads a file it reaches itself when it is longer than this (the
// client is then asked while it reads it); helpers read files of any length
// ahead of it, and the walk asks the client about the one it waits for, or,
// while it reads another one meanwhile, as it reads that one.
inline constexpr uint64_t kMaxReadAheadFileBytes = 16ull << 20;

// Files opened ahead and left to the walk (kOpened) stay open until the walk
// reaches them: at most this many at once, all folders of the walk together,
// so that a tree of empty or large files on every level costs the walk no
// more descriptors than this beside the folders it is in.
inline constexpr size_t kMaxReadAheadOpenFiles = 32;

// Helpers keep the records of archives they read (their members' results)
// for the walk only while those of the window of files read ahead hold no
// more than this together, whatever the archives in it hold; past it the
// walk reads such a file again itself.
inline constexpr size_t kMaxReadAheadRecordBytes = 32u << 20;

}  // namespace oxa_mm
