#pragma once
// The looks at the processes that opened a decoy, off the thread that reads
// the decoys' writes. A look walks another process's descriptors and maps,
// which that process's user sizes as she likes; it runs here, on a thread of
// its own at the service's own priority, so that no look holds up the
// reading of anybody's writes, and:
//   - a process is queued for one look however many opens it makes while
//     that look waits (its later opens are seen by the look to come);
//   - each user's looks wait in a queue of their own, served in turn with
//     the others', and cost at most DECOY_LOOK_SHARE of a processor's time
//     per user (their time on this thread measured and charged to her): one
//     user's opens delay her own looks only, never another user's, and cost
//     the machine no more than a share of one processor;
//   - an opener that showed nothing writable is looked at once more a
//     moment later (its descriptor is installed only after its open event
//     was queued).
// An opener that can write the decoy is handed back to the thread that reads
// the writes (ReadyFd becomes readable), which judges it as a write.
//
// Threads: the look thread reads the opens (through the callback it is
// started with) and queues and makes the looks; TakeWriters is the decoy
// thread's. The look thread is started and stopped by the decoy loop
// (without it, the caller queues and RunDue makes the looks). Everything
// shared is under m_lock.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/decoy_open_watch.h"

namespace fbmon {

// The share of one processor the looks at one user's openers may take.
constexpr double DECOY_LOOK_SHARE = 0.05;
// The look time a user may spend at once (after a quiet while).
constexpr std::chrono::milliseconds DECOY_LOOK_BURST{100};
// Openers waiting for a look with their pidfd (a descriptor of the
// monitor's each), at most: past this, an opener of the user with the most
// queued gives way, so that every user keeps an equal share. An opener past
// these bounds, or that gives way, waits for its look by its pid alone (no
// descriptor, a few bytes), deduplicated, and is looked at in its user's
// turn like the others: no open goes without a look. A look by pid checks
// the process's user, and what it finds holds whatever event named it.
constexpr size_t DECOY_LOOKS_QUEUED_MAX = 256;
constexpr size_t DECOY_LOOKS_QUEUED_PER_USER_MAX = 64;

// An opener of a decoy: its pid, the process itself, and the decoy (its
// handle: a descriptor is taken again when it is handed on).
struct SDecoyOpener {
    pid_t nPid = 0;
    q8::UniqueFd pidfd;
    SDecoyOpenTarget target;
    SDecoyHandle handle;
};

class CDecoyOpenerLooks {
public:
    CDecoyOpenerLooks();
    ~CDecoyOpenerLooks();
    CDecoyOpenerLooks(const CDecoyOpenerLooks&) = delete;
    CDecoyOpenerLooks& operator=(const CDecoyOpenerLooks&) = delete;

    // Readable when openers that can write wait for TakeWriters (-1 when it
    // could not be made: they are still taken on each pass).
    int ReadyFd() const { return m_ready.get(); }
    // Starts the look thread at the caller's priority (the service's own:
    // started before the decoy thread raises its), which calls readOpens
    // whenever nOpensFd is readable (the opens' events: readOpens queues
    // looks) and between looks; false when it cannot start (logged): RunDue
    // does the looks then.
    bool Start(int nOpensFd, std::function<void()> readOpens);
    // Stops the thread; the looks still queued are dropped.
    void Stop();
    bool Running() const { return m_thread.joinable(); }
    // Queues a look at the opener of user nUid. Passed over when a look at
    // the same pid is queued already; by pid alone past her bounds.
    void Queue(uid_t nUid, SDecoyOpener opener);
    // Whether a look at nPid is queued.
    bool IsQueued(pid_t nPid);
    // The openers found able to write, in the order found.
    std::vector<SDecoyOpener> TakeWriters();
    // The looks due now, on the caller's thread (without the look thread).
    void RunDue();
    // Drops everything queued and found (the group was closed).
    void Clear();
    // How many openers wait for a look (tests), and how many of them by pid
    // alone.
    size_t QueuedCount();
    size_t QueuedByPidCount();

private:
    struct SLook {
        SDecoyOpener opener;  // (without its pidfd when it waited by pid)
        bool bSecond = false;  // the second look: none follows it
        std::chrono::steady_clock::time_point due;
    };
    struct SUser {
        std::deque<SLook> fresh;    // first looks, in the order of their opens
        std::deque<SLook> second;   // second looks, the earliest due first
        std::deque<SLook> byPid;    // looks waiting by pid alone (no pidfd held)
        std::chrono::nanoseconds budget{DECOY_LOOK_BURST};
        std::chrono::steady_clock::time_point refilled;
    };
    // Takes the next look due (the users in turn, each within her budget);
    // false when none is due, wait then set to when one may be.
    bool TakeNext(std::chrono::steady_clock::time_point now, SLook& look, uid_t& nUid,
                  std::chrono::steady_clock::time_point& wait);
    // One look, its time charged to nUid.
    void Look(uid_t nUid, SLook look);
    // Makes room for one more look of nUid holding its pidfd; false when she
    // has her share.
    bool MakeRoom(uid_t nUid);
    // Queues look for nUid: with its pidfd when there is room, else by pid.
    void Enqueue(uid_t nUid, SLook look);
    // How many pidfds are held by queued looks.
    size_t HeldCount() const;
    void Wake();
    void Loop(int nNice, bool bNice, int nOpensFd, const std::function<void()>& readOpens);

    std::mutex m_lock;
    bool m_bStop = false;
    std::unordered_map<uid_t, SUser> m_users;
    std::deque<uid_t> m_turns;  // users with looks queued, the next to be served first
    std::unordered_set<pid_t> m_queued;
    std::vector<SDecoyOpener> m_writers;
    q8::UniqueFd m_ready;  // an eventfd
    q8::UniqueFd m_wake;   // an eventfd: the thread is to look at its queue, or stop
    std::thread m_thread;
    // The look thread's (or RunDue's caller's): read buffers, allocated once.
    SDecoyLookBuffer m_buffer;
};

}  // namespace fbmon
