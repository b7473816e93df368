#pragma once
// The looks at the processes that opened a decoy, off the thread that reads
// the decoys' writes. A look walks another process's descriptors and maps,
// which that process's user sizes as she likes; it runs here, on a thread of
// its own at the service's own priority, so that no look holds up the
// reading of anybody's writes, and:
//   - a process is queued for one look per decoy however many opens of it
//     it makes while that look waits (its later opens are seen by the look
//     to come); an open of another decoy is a look of its own, since the
//     look tells what the process holds of its decoy alone;
//   - each user's looks wait in a queue of their own, served in turn with
//     the others', and cost at most DECOY_LOOK_SHARE of a processor's time
//     per user (their time on this thread measured and charged to her),
//     scaled down as more users look so that all of them together cost at
//     most DECOY_LOOK_POOL_SHARE: one user's opens delay her own looks only,
//     never another user's, and however many users look, the pool costs the
//     machine no more than that share of one processor;
//   - a user who has not looked for a while (nothing of hers queued, her
//     budget whole again) goes ahead of the users whose looks go on: her
//     first look is made by the next thread free, within a slice
//     (DECOY_LOOK_SLICE), whatever the others' looks cost;
//   - a look is made a slice (DECOY_LOOK_SLICE) at a time: one that is not
//     over by then is charged for it and goes on, before her other looks,
//     in her next turn within her budget, while the thread goes on with the
//     others' (a look at a process whose tables take seconds to read holds
//     no thread for longer than a slice, however many such users there are,
//     and costs the machine no more than her share: at it, such a look may
//     take minutes, and so delays her own looks alone);
//   - within a user's queue, a process not looked at lately goes first:
//     one never looked at that opened once, then one never looked at seen
//     opening again while its look waited, then those looked at before, the
//     least lately first (each in the order their looks became due). However
//     many of her own processes open her decoys again and again, a new
//     opener is looked at next; and after DECOY_LOOKS_FRONT_IN_ROW looks
//     from the front while others wait, the look waiting longest is served,
//     so that none waits for ever;
//   - before a look, whether anybody at all holds the opener's decoy open
//     for writing is asked (a test whose cost no opener sizes): while nobody
//     does, the opener cannot write it through anything it holds, and is not
//     looked at (nor looked at again); its test is charged to her. A look
//     queued before a writer's open and made after it is made in full:
//     those are bounded by her looks queued at that open;
//   - an opener that showed nothing writable, or could not be looked at
//     whole, is looked at once more a moment later (its descriptor is
//     installed only after its open event was queued, and a mapping made
//     through it may come after the first look), in the place its first
//     look had;
//     (A sweep's looks wait in a line of their own, in its order: those of
//     her processes that never opened a decoy of late first, the newest
//     first, then her openers; every other look of hers is a sweep's while
//     both wait, so that neither her new openers nor a holder among her
//     processes wait for all of the other.)
//   - a decoy held open for writing may be held by a process that never
//     opened it: a descriptor or a shared mapping inherited from an opener
//     (which may be gone, or ended as a writer), or a descriptor passed over
//     a socket. So whenever the test before a look says that somebody holds
//     the decoy for writing (or cannot tell: then once, not again and again),
//     every process of the opener's user, and of the
//     user the decoy was planted for, is looked at for it too (a sweep, by
//     pid, each look in the opener's user's queue and charged to her, never
//     more than one sweep of a user's processes per decoy at a time; the
//     list of her processes read a slice at a time too, what each entry of
//     it cost charged to the user whose process it is, so that another
//     user's many processes delay his own looks, never her sweep; the
//     sweep of the decoy's user charged to her, as below); and
//     while the test still says so once they are all looked at, they are
//     swept again DECOY_SWEEP_PAUSE later, for as long as it does (a holder
//     may have been forked meanwhile, or have taken back a descriptor it
//     had parked in a socket, where no process's table shows it). An opener that
//     had ended before its open was read (its user unknown by then) calls
//     for a sweep of the processes of the user the decoy was planted for,
//     when somebody still holds it for writing; of a decoy planted for nobody,
//     of every user's processes (whose it was cannot be told: each user's
//     part of the sweep waits in her own queue, charged to her, so that one
//     user's flow of such opens delays nobody else's looks). A sweep is charged to the
//     user whose processes it looks at, whoever's open called for it: what
//     it costs is what her processes make it cost, so her costly processes,
//     and the opens of her decoys, delay her own looks and sweeps alone;
// An opener that can write the decoy is handed back to the thread that reads
// the writes (ReadyFd becomes readable), which judges it as a write.
//
// Threads: the look threads read the opens (through the callback they are
// started with) and queue and make the looks; TakeWriters is the decoy
// thread's. A look queued wakes one idle thread, not the pool (none when it
// is queued by a look thread, which goes on to take it), and a thread that
// takes a look while more are due wakes one more; only the first thread
// waits on the opens (while they may be read: DECOY_OPENS_READ_SHARE) and
// for looks that become due later. The look threads
// are started and stopped by the decoy loop (without them, the caller queues
// and RunDue makes the looks). Everything shared is under m_lock.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/decoy_open_watch.h"

namespace fbmon {

// Threads that make the looks: one user's looks are made by one of them at a
// time, so that a look that lasts (a process of hers with huge tables)
// holds up her own looks alone, while the others' are made on the others.
constexpr size_t DECOY_LOOK_THREADS = 4;
// The share of one processor the looks at one user's openers may take.
// The longest a thread makes one look at once before it goes on with the
// others' (the look goes on in her next turn).
constexpr std::chrono::milliseconds DECOY_LOOK_SLICE{10};
constexpr double DECOY_LOOK_SHARE = 0.05;
// The share of one processor all users' looks together may take: with more
// users looking than this holds at DECOY_LOOK_SHARE each, each user's share
// is this over their number.
constexpr double DECOY_LOOK_POOL_SHARE = 0.25;
// The look time a user may spend at once (after a quiet while) at
// DECOY_LOOK_SHARE; at a share scaled down, the burst is scaled with it
// (2 s of her share), so that all users' bursts together stay bounded too.
constexpr std::chrono::milliseconds DECOY_LOOK_BURST{100};
// The share of one processor the reading of the opens may take while they
// keep coming and prove harmless (their decoys held for writing by nobody):
// what a reading costs (its wake, which costs far more than the opens it
// reads, and the tests of their decoys) is paid back by a pause before the
// next, within DECOY_OPENS_PAUSE_MAX, meanwhile the kernel queues them (a
// process's repeated opens of a decoy merged into one event) and they are
// all read at once, by one thread: a flow of reads costs the monitor one
// wake per pause, not one per open. The first opens after a quiet while
// (twice that pause) are read as they come. A new opener's open waits in
// the same queue as the flow's, so the pause is what a flow of somebody
// else's reads can delay its look by: it is kept to tens of ms, and a flow
// whose readings cost more than the share pays for in that pause is read
// at that pause all the same (the more opens it makes, the more each
// reading holds, so the less each of them costs). On a virtual machine a
// wake costs 0.1-0.5 ms, most of what a read of a decoy by a new process
// costs: the longest pause, 50 ms, keeps that within tens of us at a
// hundred such reads a second, and a new opener's look within tens of ms.
// While somebody holds a
// decoy open for writing, its opens are read 5 ms apart at most, whatever
// the share: an opener that can write is found soon.
constexpr double DECOY_OPENS_READ_SHARE = 0.002;
constexpr std::chrono::milliseconds DECOY_OPENS_PAUSE_MAX{50};
// Openers waiting for a look with their pidfd (a descriptor of the
// monitor's each), at most: past this, an opener of the user with the most
// queued gives way, so that every user keeps an equal share. An opener past
// these bounds, or that gives way, waits for its look by its pid alone (no
// descriptor, a few bytes), deduplicated, and is looked at in its user's
// turn like the others: no open goes without a look. A look by pid checks
// the process's user, and what it finds holds whatever event named it.
constexpr size_t DECOY_LOOKS_QUEUED_MAX = 256;
constexpr size_t DECOY_LOOKS_QUEUED_PER_USER_MAX = 64;
// The processes whose last look is remembered (by pid, with the count of
// looks made when it was): those among the last this many looks. A process
// forgotten counts as new again, which only brings its look forward.
constexpr size_t DECOY_LOOKS_REMEMBERED = 4096;
// The pause between two sweeps of a user's processes for the holder of a
// decoy still held for writing: a process forked after one sweep read the
// process list is met by the next.
constexpr std::chrono::milliseconds DECOY_SWEEP_PAUSE{100};
// Looks of a user taken from the front of her queue in a row, at most,
// while others of hers wait: then the one waiting longest (a stream of new
// processes delays her others, never stops them).
constexpr unsigned DECOY_LOOKS_FRONT_IN_ROW = 4;

// A sweep of every user's processes (the opener of a decoy that no user
// owns has ended, or the process that closed it for writing: whose it was
// cannot be told): each user's part of it waits in her own queue.
constexpr uid_t DECOY_EVERY_USER = static_cast<uid_t>(-1);

// The processes whose real uid is nUid (every process's with
// DECOY_EVERY_USER, with its user) but nOwnPid, listed a slice at a time:
// those /proc shows owned by her, and those it shows owned by root (a
// process that is not dumpable, such as one that asked not to be, is shown
// so) whose status names her. What each entry of the list cost to read is
// kept by the user whose process it is, whoever's processes are listed, so
// that a user's many processes make the listing cost her, not the user
// swept; an entry that is nobody's choice (root's own processes, one ended
// as it was read) is kept by nUid.
class CDecoyProcessList {
public:
    CDecoyProcessList(uid_t nUid, pid_t nOwnPid);
    ~CDecoyProcessList();
    CDecoyProcessList(const CDecoyProcessList&) = delete;
    CDecoyProcessList& operator=(const CDecoyProcessList&) = delete;
    // Goes on listing until the list is whole (true) or until has passed.
    bool Step(std::chrono::steady_clock::time_point until);
    const std::vector<pid_t>& Pids() const { return m_pids; }
    // The real uid of each of Pids.
    const std::vector<uid_t>& Uids() const { return m_uids; }
    // The time spent on the list's entries, by the user whose process each
    // was, since the last call.
    std::map<uid_t, std::chrono::nanoseconds> TakeCosts() { return std::exchange(m_costs, {}); }

private:
    const uid_t m_nUid;
    const pid_t m_nOwnPid;
    int m_nProc = -1;
    void* m_pDir = nullptr;  // (a DIR)
    bool m_bDone = false;
    std::vector<pid_t> m_pids;
    std::vector<uid_t> m_uids;
    std::map<uid_t, std::chrono::nanoseconds> m_costs;
};

// An opener of a decoy: its pid, the process itself, and the decoy (its
// handle: a descriptor is taken again when it is handed on).
struct SDecoyOpener {
    pid_t nPid = 0;
    q8::UniqueFd pidfd;
    SDecoyOpenTarget target;
    SDecoyHandle handle;
    // Its file-system uid as the look found it able to write (read while it
    // ran): whom its write counts against, even once it has ended.
    std::optional<uid_t> fsUid;
    // The user its decoy was planted for, when it has one (not a shared
    // folder's): her processes are swept too when somebody holds it.
    std::optional<uid_t> decoyUser;
};

// What a reading of the opens found.
enum class EDecoyOpensRead {
    kNothing,   // no open was queued
    kHarmless,  // opens of decoys that nobody held open for writing alone
    kLooks,     // opens that called for looks (somebody holds their decoy, or it cannot be told)
};

class CDecoyOpenerLooks {
public:
    // Whether anybody holds the decoy of handle open for writing (called on
    // the thread that makes the looks).
    using WritersTest = std::function<EDecoyWriters(const SDecoyHandle& handle)>;
    // Every opener looked at.
    CDecoyOpenerLooks();
    // An opener looked at only when writers says someone (or cannot tell).
    explicit CDecoyOpenerLooks(WritersTest writers);
    ~CDecoyOpenerLooks();
    CDecoyOpenerLooks(const CDecoyOpenerLooks&) = delete;
    CDecoyOpenerLooks& operator=(const CDecoyOpenerLooks&) = delete;

    // Readable when openers that can write wait for TakeWriters (-1 when it
    // could not be made: they are still taken on each pass).
    int ReadyFd() const { return m_ready.get(); }
    // Starts the look threads at the caller's priority (the service's own:
    // started before the decoy thread raises its), each of which calls
    // readOpens whenever nOpensFd is readable (the opens' events: readOpens
    // queues looks, and tells what it found) and between looks, as often as
    // DECOY_OPENS_READ_SHARE allows while they find only harmless opens;
    // false when none can start (logged): RunDue does the looks then.
    bool Start(int nOpensFd, std::function<EDecoyOpensRead()> readOpens);
    // Stops the threads; the looks still queued are dropped.
    void Stop();
    bool Running() const { return !m_threads.empty(); }
    // Queues a look at the opener of user nUid. When a look at the same pid
    // and decoy is queued already, that look serves (as OpensAgain); by pid
    // alone past her bounds.
    void Queue(uid_t nUid, SDecoyOpener opener);
    // An opener of the decoy (target, handle) planted for user nOwner that
    // had ended before its open was read: her processes are swept for the
    // decoy's holder when somebody holds it for writing; every user's
    // (DECOY_EVERY_USER) for a decoy planted for nobody, each user's part
    // charged to her.
    void QueueGone(uid_t nOwner, const SDecoyOpenTarget& target, const SDecoyHandle& handle);
    // A sweep of nUid's processes (every user's: DECOY_EVERY_USER) for a
    // writable shared mapping of the decoy (target, handle) that the test
    // for its writers does not count (one inherited from a process that
    // closed it for writing): made once, whatever the test says, charged to
    // the users whose processes it looks at.
    void SweepFor(uid_t nUid, const SDecoyOpenTarget& target, const SDecoyHandle& handle);
    // Whether a look at nPid's hold of the decoy of handle is queued; if so,
    // it is seen opening again (its look goes behind those of her openers
    // that opened once).
    bool OpensAgain(pid_t nPid, const SDecoyHandle& handle = {});
    // Openers of decoys that nobody held open for writing once their opens
    // were read: no look, but remembered as tested (their next look goes
    // behind those of her new openers).
    void Tested(const std::vector<pid_t>& pids);
    // Whether a look at nPid is queued (of any decoy).
    bool IsQueued(pid_t nPid);
    // The openers found able to write, in the order found.
    std::vector<SDecoyOpener> TakeWriters();
    // The looks due now, on the caller's thread (without the look thread).
    void RunDue();
    // Drops everything queued and found (the group was closed).
    void Clear();
    // How many openers wait for a look (tests), and how many of them by pid
    // alone; and how many sweeps are under way.
    size_t QueuedCount();
    size_t QueuedByPidCount();
    size_t SweepCount();
    // What nUid may still spend on looks now (tests); nullopt when she has
    // no entry (nothing queued or owed).
    std::optional<std::chrono::nanoseconds> BudgetOf(uid_t nUid);

private:
    struct SLook {
        SDecoyOpener opener;  // (without its pidfd when it waits by pid)
        bool bSecond = false;  // the second look: none follows it
        // When its pid was last looked at before this look was queued (a
        // count of looks; 0: not lately), and whether it was seen opening
        // again while its look waited: its place in its user's queue, which
        // its second look keeps.
        uint64_t nLast = 0;
        bool bAgain = false;
        std::chrono::steady_clock::time_point due;
        bool bHeld = false;  // one of the looks that keep their pidfd
        // A look of a sweep (no second look, no sweep of its own); with no
        // pid, the sweep itself: the list of her processes read when it is
        // due, and a look at each queued.
        bool bSweep = false;
        uid_t nOf = 0;  // a sweep's: whose processes it looks at (DECOY_EVERY_USER: everybody's)
        bool bForced = false;  // a sweep's: made whatever the test says (one round)
        // The reading of the list of every process, for all the sweeps that
        // wait for one (with no pid, in DECOY_EVERY_USER's queue).
        bool bList = false;
        // A look under way (broken off at a slice's end), and what the test
        // before it said.
        std::unique_ptr<CDecoyLook> pLook{};
        EDecoyWriters eTest = EDecoyWriters::kUnknown;
        // The list of every process being read (the list look's).
        std::unique_ptr<CDecoyProcessList> pList{};
    };
    // A look's place in its user's queue: its rank (0: never looked at and
    // opened once; 1: never looked at, opening again; else 1 + when it was
    // last looked at), then the order the looks became due.
    using LookKey = std::pair<uint64_t, uint64_t>;
    struct SUser {
        std::map<LookKey, SLook> due;        // looks due now
        std::map<uint64_t, uint64_t> ages;   // of each due look: the order it became due -> its rank
        std::deque<SLook> second;            // second looks not due yet, the earliest due first
        // The looks of her sweeps, in their order; served every other look
        // while others of hers are due.
        std::deque<SLook> sweeping;
        bool bSweepNext = false;
        size_t nHeld = 0;                    // looks holding their pidfd, of both
        unsigned nFrontInRow = 0;            // looks taken from the front in a row while others waited
        bool bBusy = false;                  // a look of hers is being made (by one thread)
        bool bInTurns = false;               // in m_turns
        std::optional<SLook> resume;         // her look under way, to go on with first
        std::chrono::nanoseconds budget{DECOY_LOOK_BURST};
        std::chrono::steady_clock::time_point refilled;
        bool Empty() const { return due.empty() && second.empty() && sweeping.empty() && !resume; }
    };
    // A queued look: its user, and its place when it is due.
    struct SQueued {
        uid_t nUid = 0;
        bool bDue = false;
        LookKey key;
    };
    // Takes the next look due (the users in turn, each within her budget);
    // false when none is due, wait then set to when one may be.
    bool TakeNext(std::chrono::steady_clock::time_point now, SLook& look, uid_t& nUid,
                  std::chrono::steady_clock::time_point& wait);
    // One look, its time charged to nUid, and the sweep it calls for; read
    // through buffer (the calling thread's).
    void Look(uid_t nUid, SLook look, SDecoyLookBuffer& buffer);
    // The look itself, a slice of it; what the test before it said
    // (kUnknown when none was made). bPaused: it is not over (it waits as
    // nUid's next look).
    EDecoyWriters LookAt(uid_t nUid, SLook look, SDecoyLookBuffer& buffer, bool& bPaused);
    // Queues a sweep of nOf's processes for a holder of the decoy of
    // opener's, charged to her (round nRound, from 0: due now, later ones
    // after DECOY_SWEEP_PAUSE), unless one of hers is under way: a forced
    // one (a writable mapping may have been made since it looked) then has
    // that one start again once it is over.
    void QueueSweep(uid_t nOf, const SDecoyOpener& opener, unsigned nRound, bool bForced = false);

    // The sweep itself, while somebody holds the decoy for writing: it
    // waits for the next list of every process, read once for all the
    // sweeps waiting (ReadList), then a look is queued at each of
    // marker.nOf's processes (SweepWith, under m_lock; a sweep of every
    // user's tells its next round in nextRound).
    void Sweep(uid_t nUid, SLook marker);
    void ReadList(uid_t nUid, SLook look);
    void SweepWith(uid_t nUid, SLook marker, const std::vector<pid_t>& pids, const std::vector<uid_t>& uids,
                   std::chrono::steady_clock::time_point now, std::optional<unsigned>& nextRound);
    // Puts back look, not over, as nUid's look under way (under m_lock).
    void PutBack(uid_t nUid, SLook look);
    // One look of a sweep of nOf's processes made: the last one's, another
    // round when the decoy is still held for writing.
    void SweepLookMade(uid_t nOf, const SDecoyOpener& opener);
    // Makes room for one more look of nUid holding its pidfd; false when she
    // has her share.
    bool MakeRoom(uid_t nUid);
    // Queues look for nUid: with its pidfd when there is room, else by pid.
    void Enqueue(uid_t nUid, SLook look);
    // Puts look among nUid's due looks, behind those of its rank due before it.
    void MakeDue(uid_t nUid, SUser& user, SLook look);
    // Remembers that nPid was looked at now (bForget: it is gone, or handed
    // on), within DECOY_LOOKS_REMEMBERED; bTested: only tested (no look), so
    // that its next look goes behind those of her new openers but ahead of
    // those looked at (one looked at before counts as looked at now).
    void Remember(pid_t nPid, bool bForget, bool bTested = false);
    // How many pidfds are held by queued looks.
    size_t HeldCount() const;
    // The share of a processor each user's looks may take now, and the
    // budget she may hold at it (under m_lock).
    double UserShare() const;
    static std::chrono::nanoseconds BurstAt(double dShare);
    // nUid's entry, made (with a budget whole, and in the turns) when she
    // has none: a user who has not looked for a while goes first, when a
    // look of hers is to be queued (bLooks; else only charged).
    SUser& UserOf(uid_t nUid, bool bLooks = true);
    // Charges spent to nUid (under m_lock).
    void Charge(uid_t nUid, std::chrono::nanoseconds spent);
    // Whether a look is due that an idle thread could take now (under m_lock).
    bool MoreDue(std::chrono::steady_clock::time_point now) const;
    // Whether the opens may be read now; if so, the caller reads them, and
    // tells ReadDone.
    bool ClaimRead(std::chrono::steady_clock::time_point now);
    // What a reading of the opens cost and found (kNothing when the wake
    // for it found none); bClaimed: the caller had claimed it. The next
    // reading is due as the share allows after it, or kOpensPause after one
    // that called for looks.
    void ReadDone(bool bClaimed, EDecoyOpensRead eRead, std::chrono::nanoseconds spent);
    // Wakes one idle thread, if any (under m_lock); Wake wakes them all.
    void WakeOne();
    void Wake();
    void Loop(size_t nThread, int nNice, bool bNice, int nOpensFd, const std::function<EDecoyOpensRead()>& readOpens);

    const WritersTest m_writersTest;
    const pid_t m_nOwnPid;  // never swept
    std::mutex m_lock;
    bool m_bStop = false;
    std::unordered_map<uid_t, SUser> m_users;
    std::deque<uid_t> m_turns;  // users with looks queued, the next to be served first
    // The queued looks by pid and decoy (its handle's bytes).
    using LookId = std::pair<pid_t, std::string>;
    static LookId IdOf(pid_t nPid, const SDecoyHandle& handle);
    std::map<LookId, SQueued> m_queued;
    uint64_t m_nLooks = 0;                          // looks made
    uint64_t m_nDue = 0;                            // looks made due
    struct SLooked {
        uint64_t nAt = 0;      // m_nLooks at its last look or test
        bool bLooked = false;  // looked at (else only tested)
    };
    std::unordered_map<pid_t, SLooked> m_looked;
    // The sweeps under way by user and decoy: the looks of its round not
    // made yet (0 while its list is still to be read), and its round.
    struct SSweep {
        size_t nLeft = 0;
        unsigned nRound = 0;
        uid_t nOf = 0;
        bool bAgain = false;  // a forced sweep came while it was under way
    };
    // (By the user swept, charged to her, and the decoy.)
    std::map<std::pair<uid_t, std::string>, SSweep> m_sweeps;
    // Under m_lock: the sweep it is over. One asked for again while it was
    // under way starts afresh (forced, round 0) in its place.
    void EndSweepLocked(std::map<std::pair<uid_t, std::string>, SSweep>::iterator it, const SDecoyOpenTarget& target,
                        const SDecoyHandle& handle);
    // The list of every process is read by one look at a time, for all the
    // sweeps that wait for it (each user's, each of every user's): however
    // many sweeps there are, the machine's processes are listed once for
    // them all, what each entry costs charged to the user whose process it
    // is (root's own, nobody's choice, to the pool's). A sweep that comes
    // while a list is read waits for the next one (a process it looks for
    // may be among those read already). A sweep of every user's processes
    // ends as its looks are queued, each in its user's queue, so that one
    // user's looks, waiting for her budget, hold up nobody else's next round.
    struct SListWait {
        uid_t nUid = 0;
        SLook marker;
    };
    std::vector<SListWait> m_listNext;  // waiting for the next list
    std::vector<SListWait> m_listing;   // served by the list being read
    bool m_bListQueued = false;         // the list's reading is queued or under way
    std::vector<SDecoyOpener> m_writers;
    q8::UniqueFd m_ready;  // an eventfd
    // An eventfd of each thread: it is to look at the queue, or stop.
    std::vector<q8::UniqueFd> m_wakes;
    // The threads waiting for a wake, the latest idle last.
    std::vector<size_t> m_idle;
    std::vector<std::thread> m_threads;
    // The reading of the opens (under m_lock), the pool's, not each
    // thread's: one thread at a time; when the last found opens, and the
    // earliest time of the next (DECOY_OPENS_READ_SHARE).
    bool m_bReading = false;
    std::chrono::steady_clock::time_point m_lastRead{};
    std::chrono::steady_clock::time_point m_nextRead{};
    // RunDue's caller's read buffers, allocated once (each thread has its own).
    SDecoyLookBuffer m_buffer;
};

}  // namespace fbmon
