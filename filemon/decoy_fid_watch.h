#pragma once
// The decoys seen by file id: a second fanotify group of the decoy thread,
// reporting file ids (and the writer's pidfd), in which every marked decoy
// is marked again for opens and modification. It catches what the
// descriptor-reporting group cannot:
//   - truncation of a decoy by path (truncate(2)), or by an open with O_TRUNC
//     whatever its access mode: the kernel raises its modify event with no
//     path, which only a group that reports file ids is given. A write
//     raises one here too, the same as in the other group, which tells it:
//     a modify event is handed on only when the decoy's size is no longer
//     the size it was marked with (a truncation to its own size changes
//     nothing);
//   - an open of a decoy by a process that can write it (a descriptor open
//     for writing, or a writable shared mapping): a hit at the open, before
//     any store, so that a mapping kept to the end is caught while its
//     writer runs. The opens are marked in a third group of their own,
//     without pidfds, which the look thread reads (decoy_opener_looks.h):
//     the look at an opener, and the reading of its opens, are off the
//     thread that reads the writes, and an opener found able to write is
//     handed back to it. No opener is looked at while nobody at all holds
//     its decoy open for writing (a read lease on a descriptor of the
//     decoy's own tells, at a cost nobody's tables size).
// A decoy is known in the group's events by its file system id and file
// handle, taken from its descriptor as it is marked; the writer is handed on,
// with a descriptor of the decoy, to the decoy event handler, which judges it
// as it judges a write.
//
// Threads: marks are added and removed under the decoy handler's lock (the
// re-arm and control threads); events are read on the decoy thread. The
// marked decoys are under m_lock; the looks are the look thread's.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/decoy_open_watch.h"
#include "filemon/decoy_opener_looks.h"
#include "filemon/fanotify_decoyscanner.h"

namespace fbmon {

// The handle of the file open as nFd (the id form, which every file system
// that reports ids can give). 0 or an errno.
int DW_HandleOfFd(int nFd, SDecoyHandle& out);

// One event of a group reporting file ids.
struct SDecoyFidEvent {
    uint64_t nMask = 0;
    pid_t nPid = 0;
    bool bHandle = false;  // a file id record was found
    SDecoyHandle handle;
    int nPidfd = -1;  // the pidfd record's descriptor (the caller's to close), -1 for none
};
// Parses the event at the start of rec (rec may hold more events behind it);
// nLen is set to its length. False when the record is malformed (its
// length out of rec's bounds or shorter than its header): nothing behind it
// can be trusted then.
bool DW_ParseFidEvent(std::span<const char> rec, SDecoyFidEvent& out, size_t& nLen);

class CDecoyFidWatch {
public:
    // Takes a descriptor of the decoy (to be judged as written), the writer's
    // pid and its pidfd (invalid when it has ended), the event's mask:
    // FAN_MODIFY for a truncation, FAN_OPEN | FAN_MODIFY for an open that can
    // write, and for the latter the opener's file-system uid as its look
    // read it (none when it could not).
    using Handover = std::function<void(q8::UniqueFd decoyFd, pid_t nPid, q8::UniqueFd pidfd, uint64_t nMask,
                                        std::optional<uid_t> fsUid)>;
    // Whether the opener nPid (its pidfd nPidfd) is a writer held already:
    // its open needs no look at its descriptors then.
    using Held = std::function<bool(pid_t nPid, int nPidfd)>;

    CDecoyFidWatch() = default;
    CDecoyFidWatch(const CDecoyFidWatch&) = delete;
    CDecoyFidWatch& operator=(const CDecoyFidWatch&) = delete;

    // Makes the group (with pidfds where the kernel has them). 0 or an errno;
    // without it the decoys are watched by the other group alone.
    int Open();
    void Close();
    bool IsOpen();
    // Marks the decoy open as nDecoyFd (before others may open it), planted
    // for user owner (none for a shared folder's): an opener of it that has
    // ended before its open is read has her processes looked at for what it
    // handed on. 0 or an errno (logged).
    int Mark(int nDecoyFd, const std::string& strPath, std::optional<uid_t> owner = std::nullopt);
    // Removes the mark of the decoy open as nDecoyFd, if marked.
    void Unmark(int nDecoyFd);
    void UnmarkAll();
    // What the decoy loop polls: readable when events or openers found able
    // to write wait.
    int PollFd();
    // Starts the look thread (before the caller raises its own priority: the
    // looks run at the service's own) and stops it. Without it, Handle does
    // the looks due on the caller's thread.
    bool StartLooks();
    void StopLooks() { m_looks.Stop(); }
    // Reads the events queued (a bounded number of reads), queueing a look at
    // each opener, and hands on each writer of a decoy, the openers found
    // able to write among them; events of nOwnPid are passed over, and so are
    // opens by writers held already (when held is given).
    void Handle(pid_t nOwnPid, const Handover& handover, const Held& held = {});
    // The decoy of identity id was closed for writing by nPid (its pidfd
    // nPidfd, -1 when it has ended): where the test for its writers does not
    // count its mappings, the processes of the closer's user (of the user it
    // was planted for, when the closer's cannot be known) are looked at once
    // for a writable shared mapping of it (one the closer made, and kept or
    // left to a process it made, is in no descriptor the test counts).
    void ClosedForWriting(const SDecoyFileId& id, pid_t nPid, int nPidfd);
    // How many openers wait for a look, and how many tests of a decoy's
    // writers were made (tests).
    size_t LooksQueued() { return m_looks.QueuedCount(); }
    size_t WriterTestsMade() const { return m_nWriterTests.load(); }
    size_t MarkedCount();

private:
    struct SMarked {
        SDecoyHandle handle;
        SDecoyOpenTarget target;
        off_t nSize = 0;  // as marked
        q8::UniqueFd fd;  // a descriptor of its own, handed on duplicated
        // A descriptor for DW_WritersOf (none when it could not be made: its
        // openers are looked at whatever it would say), and whether its test
        // counts the decoy's writable shared mappings (on an overlay whose
        // file beneath cannot be reached, it counts descriptors alone: each
        // close of the decoy for writing has the closer's processes looked
        // at for a mapping it handed on).
        q8::UniqueFd testFd;
        bool bMappingsCounted = true;
        std::string strPath;
        std::optional<uid_t> owner;
    };
    // A duplicate of the marked decoy's descriptor, its identity, size as
    // marked and the user it was planted for.
    bool Find(const SDecoyHandle& handle, q8::UniqueFd& fd, SDecoyOpenTarget& target, off_t& nSize,
              std::optional<uid_t>& owner);
    void OnEvent(SDecoyFidEvent& event, pid_t nOwnPid, const Handover& handover, const Held& held);
    // Queues a look at the opener nPid (pidfd: the process; invalid when it
    // has ended) of the decoy of target and handle; for one that has ended,
    // a sweep of the processes of the user the decoy was planted for.
    void QueueOpener(pid_t nPid, q8::UniqueFd pidfd, const SDecoyOpenTarget& target, SDecoyHandle handle,
                     std::optional<uid_t> owner);
    // Reads the opens' group (a bounded number of reads), queueing a look
    // at each opener of a decoy somebody holds open for writing; the look
    // thread's (Handle's without it). What it found.
    EDecoyOpensRead ReadOpens(pid_t nOwnPid);
    bool FindTarget(const SDecoyHandle& handle, SDecoyOpenTarget& target, std::optional<uid_t>& owner);
    // Whether anybody holds the marked decoy of handle open for writing (the
    // look thread's first test of each opener); kUnknown for a decoy no
    // longer marked.
    EDecoyWriters WritersOf(const SDecoyHandle& handle);

    std::mutex m_lock;  // the descriptors below and m_marked
    q8::UniqueFd m_group;
    q8::UniqueFd m_openGroup;  // the opens, without pidfds (none: they are marked in m_group)
    q8::UniqueFd m_epoll;
    bool m_bPidfd = false;  // the group hands a pidfd with each event
    std::vector<SMarked> m_marked;
    CDecoyOpenerLooks m_looks{[this](const SDecoyHandle& handle) { return WritersOf(handle); }};
    pid_t m_nLooksOwnPid = getpid();  // whose opens the look thread passes over
    std::atomic<size_t> m_nWriterTests{0};
    // What a reading of the opens found (the reading thread's, one at a
    // time), its room kept from one reading to the next: the decoys opened
    // (the first nDecoys) with their tests, each open's pid and decoy, and
    // the openers found harmless.
    struct SReading {
        struct SDecoy {
            SDecoyHandle handle;
            EDecoyWriters eTest = EDecoyWriters::kUnknown;
        };
        std::vector<SDecoy> decoys;
        size_t nDecoys = 0;
        std::vector<std::pair<pid_t, size_t>> opens;
        std::vector<pid_t> harmless;
    };
    SReading m_reading;
};

}  // namespace fbmon
