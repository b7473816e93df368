#pragma once
// The scan-target queue: files from the real-time event thread to the five
// scan workers. Each entry is the file an event handed over (its descriptor,
// or for a queue past its share of descriptors its name and identity, to be
// opened again and checked), and it is queued for the user whose process
// touched it. Every user with files waiting has one queue, first in first
// out, and the workers take from the users in turn: one user's flood, or her
// dear files, delays only her own files, never another's.
//
// What the queues hold is bounded: each user holds at most
// MQ_FDS_PER_USER descriptors (all users together MQ_FDS_MAX) and
// MQ_ENTRIES_PER_USER entries (all together MQ_ENTRIES_MAX); an entry past
// the entry bounds is refused (the caller logs it: that file's event is not
// scanned, the user's next open of it is). Nothing waits for an entry: an
// empty queue answers at once and the workers poll.
//
// The target lock guards the queues and the pointer queue; the result queue
// has its own lock. No line is logged under a queue lock.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/unique_fd.h"

namespace fbmon {

constexpr int MQ_OK = 0;
constexpr int MQ_EMPTY = 0x10001019;
constexpr int MQ_LOCK_FAILED = 0x1000101A;
constexpr int MQ_UNLOCK_FAILED = 0x1000101B;
// The entry would pass its user's share, or the bound of all of them.
constexpr int MQ_FULL = 0x1000101C;

// Descriptors of event files held while they wait, per user and in all;
// entries past them keep the name and identity only.
constexpr size_t MQ_FDS_PER_USER = 256;
constexpr size_t MQ_FDS_MAX = 4096;
// Entries waiting, per user and in all (each a path and a few numbers: some
// 40 MiB in all at paths of a usual length).
constexpr size_t MQ_ENTRIES_PER_USER = 65536;
constexpr size_t MQ_ENTRIES_MAX = 262144;

// One file to scan.
struct SScanTarget {
    std::string strPath;  // its name when the event came (the kernel's text for it)
    q8::UniqueFd fd;      // the event's own descriptor; empty: open strPath and check the identity
    bool bKnown = false;  // dev and ino below are the file's
    dev_t nDev = 0;
    ino_t nIno = 0;
    uid_t nUid = 0;  // the user whose turn it waits for
    bool bNameless = false;  // no name led to it any more when the event came
};

class CMsgQueue {
public:
    static CMsgQueue* GetInstance();

    // Queues the target in its user's queue; MQ_FULL when that queue or all
    // of them are at their bound (the target is left as it was). A target
    // with a descriptor past the descriptor bounds keeps its name and
    // identity only.
    int MQ_PutMsgForScanTarget(SScanTarget&& target);
    // The next user's oldest target; MQ_EMPTY leaves out as it was. With
    // nWorkers (the workers taking from the queue), the target counts as
    // being scanned until MQ_ScanDone, a user with fewer files being scanned
    // goes before one with more, and the last free worker is kept for a
    // user with none: one user's dear files never hold every worker.
    int MQ_GetMsgForScanTarget(SScanTarget& out, size_t nWorkers = 0);
    void MQ_ScanDone(uid_t nUid);
    // A name alone, for root's turn (a file to be scanned again, tests).
    int MQ_PutMsgForScanTarget(const std::string& strPath);
    int MQ_GetMsgForScanTarget(std::string& strOut);
    void MQ_ClearMsgForScanTarget();
    int MQ_EmptyCheckMsgForScanTarget(bool& bEmpty);
    // Entries waiting, in all and for one user; descriptors held.
    size_t Size() const;
    size_t SizeOf(uid_t nUid) const;
    // Whether a target of this user would be refused now (MQ_FULL).
    bool Full(uid_t nUid) const;
    size_t HeldFds() const;
    // Descriptors held in all, at most (MQ_FDS_MAX unless lower: the
    // process's own limit leaves room for the rest of its work).
    void SetFdsMax(size_t nMax);

    int PutMsg_ScanResult(const std::string& strResult);
    int GetMsg_ScanResult(std::string& strOut);
    int MQ_EmptyCheckMsgForScanResult(bool& bEmpty);

    int MQ_PutMsgForScanTarget(void* pArg);
    int MQ_GetMsgForScanTarget(void** ppArg);
    void MQ_ClearPointers();

private:
    struct SUserQueue {
        std::deque<SScanTarget> targets;
        size_t nFds = 0;
    };
    mutable std::mutex m_targetLock;
    std::mutex m_resultLock;
    std::unordered_map<uid_t, SUserQueue> m_users;  // only users with targets waiting
    std::deque<uid_t> m_turns;                      // each of them once, next turn first
    std::unordered_map<uid_t, size_t> m_busy;       // targets being scanned, per user
    size_t m_nBusy = 0;                             // and in all
    size_t m_nEntries = 0;
    size_t m_nFds = 0;
    size_t m_nFdsMax = MQ_FDS_MAX;
    std::deque<std::string> m_results;
    std::deque<void*> m_pointers;
};

}  // namespace fbmon
