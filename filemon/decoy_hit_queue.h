#pragma once
// What happens to a decoy's writer after its event was read, off the decoy
// thread: the event thread only tells a hit, holds the writer (SIGSTOP through
// its pidfd) and pins what it runs, then hands the hit over here, so that no
// number of one user's writers, whatever they do with signals, holds up the
// reading, and so the stop, of another user's writer.
//
// Two threads: the ender takes the held writers that are to be ended as they
// arrive, a round at a time: it finds what shares each one's memory while it
// is still held (decoy_end.h), then kills them all while they are stopped
// (SIGKILL: none is let run again, whatever it does with other signals, a
// pid-namespace init included), and waits for each to be gone, every
// writer's wait at once beside the others'; a writer not gone within
// DECOY_END_WAIT_MS, or whose memory's sharers could not be told, has its end
// reported as failed. The cure thread then logs each hit and acts on its
// program and rows (the decoy scanner's DS_LogWrite and DS_CleanFile, with
// their requests to q8mdd), one after the other, in the order their writers
// were ended. A hit of a writer that is not to be ended goes to the cure
// thread at once.
//
// Without the threads running (Start not called, or stopped), Drain does the
// same on the caller's thread for what was pushed.
//
// Threads: Push from the decoy thread; Start, Stop and Drain from the decoy
// thread (its loop's start and end) or a test. m_lock guards the queues and
// the flags; a writer's descriptors belong to whichever thread holds its hit.

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.h"
#include "filemon/decoy_end.h"
#include "filemon/fanotify_decoyscanner.h"

namespace fbmon {

// One hit as the event thread told it.
struct SDecoyHit {
    SDecoyWriter writer;   // writer.eEnd kNotYet: to be ended here (held or not)
    std::string strFile;   // the event's path
    SDecoyMatch match;
    bool bHeld = false;    // its pidfd counts among the held ones
    // What shares its memory, found while it was held, killed with it.
    std::vector<SDecoySharer> sharers;
    bool bSharersUntold = false;
    // Its memory's mem file, opened before the kill: once it and what was
    // found to share its memory are gone, it tells whether another process
    // the looks missed still uses that memory.
    q8::UniqueFd memory;
    // Killed when it was handed over, with no descriptor to wait on: its end
    // is told by its pid and start time before its hit is handled.
    bool bKilledUnheld = false;
};

// Descriptors kept free of held writers (each takes two: its pidfd and its
// memory's file): what reading one batch of events takes (each record's file
// and pidfd) and some for the rest of the monitor.
constexpr unsigned long DECOY_DESCRIPTOR_RESERVE = 1024;

class CDecoyHitQueue {
public:
    CDecoyHitQueue() = default;
    ~CDecoyHitQueue() { Stop(); }
    CDecoyHitQueue(const CDecoyHitQueue&) = delete;
    CDecoyHitQueue& operator=(const CDecoyHitQueue&) = delete;

    // Starts the ender and the cure thread; 0, or -1 when they could not be
    // started (hits then wait for Drain).
    int Start();
    // Hands a hit over; takes no longer than the queue's lock. A writer to
    // be ended is held by its pidfd until it is gone while the descriptor
    // limit leaves DECOY_DESCRIPTOR_RESERVE free; one beyond that is killed
    // at once instead (no writer is ever left unacted-on for want of a
    // descriptor), and what shares its memory is not told. Any other hit's
    // pidfd is closed here: nothing later signals it.
    void Push(SDecoyHit hit);
    // Writers held by their pidfds at most (tests).
    void SetHeldMax(size_t nMax);
    // Ends and handles everything pushed, then stops the threads.
    void Stop();
    // Without the threads: ends and handles, on this thread, everything pushed.
    void Drain();
    bool Running() const;

private:
    struct SEnding {
        SDecoyHit hit;
        std::chrono::steady_clock::time_point deadline;
    };
    // Whether the writer of a hit is to be ended here (told kNotYet, still
    // there, not pid 1, the monitor or a protected daemon); else its end is
    // set as it stands.
    static bool ToEnd(SDecoyHit& hit);
    // Ends a round of writers held stopped: what shares their memory is
    // found and stopped, then all are killed; each goes to vecEnding, to be
    // waited on until deadline.
    static void EndRound(std::vector<SDecoyHit>& vecHits, std::chrono::steady_clock::time_point deadline,
                         std::vector<SEnding>& vecEnding);
    // The end of a writer whose processes are all gone (bGone), or whose
    // wait is over.
    static void FinishEnd(SDecoyHit& hit, bool bGone);
    static void Cure(SDecoyHit& hit);
    void EnderLoop();
    void CureLoop();
    void Wake();

    // The held writers' pidfds: counted up by Push, down as the ender lets
    // each go (ended, gone, or never to be waited on).
    std::atomic<size_t> m_nHeld{0};
    std::atomic<size_t> m_nHeldMax{0};  // 0: taken from the descriptor limit at Start
    void Release(SDecoyHit& hit);

    mutable std::mutex m_lock;
    std::condition_variable m_cureCv;
    std::deque<SDecoyHit> m_in;    // pushed, not yet taken by the ender
    std::deque<SDecoyHit> m_cure;  // ended (or not to be), waiting for the cure thread
    bool m_bRunning = false;
    bool m_bStop = false;
    bool m_bEnderDone = false;
    q8::UniqueFd m_wake;  // an eventfd the ender waits on beside the pidfds
    std::thread m_ender;
    std::thread m_curer;
};

}  // namespace fbmon
