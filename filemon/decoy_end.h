#pragma once
// Ending a decoy's writer for good. A writer to be ended was stopped
// (SIGSTOP) the moment its event was read; it is never let run again: it
// is killed while it is stopped (SIGKILL ends a stopped process, and a
// pid-namespace init too when it comes from outside its namespace, which
// takes the processes of that namespace with it), and so is every process
// that shares its memory (made by clone without a thread group of its own,
// or the parent of a vfork child), which could carry on its work: those are
// found while the writer is still held, stopped as they are found, then
// killed with it. Its end is reported only once every one of them is gone.
//
// Processes are compared by their memory with kcmp(KCMP_VM), which orders
// memories as well as it tells them apart, so that one look at the process
// list serves any number of writers (a binary search per process).

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "common/unique_fd.h"

namespace fbmon {

// How long a killed writer and the processes sharing its memory may take
// to be gone (one in an uninterruptible wait takes until it is over): past
// it, its end is reported as failed.
constexpr int DECOY_END_WAIT_MS = 10000;
// Processes sharing one writer's memory held by their pidfds to be waited
// on; more are killed all the same, and its end is not told.
constexpr size_t DECOY_SHARERS_MAX = 256;
// Looks at the process list for one round of writers: each stops the
// sharers it finds, which may have made another just before; the looks go
// on until one finds nothing new.
constexpr int DECOY_SHARER_LOOKS = 3;

// How two tasks' memories compare: the same, or one orders before the other;
// kUnknown when it cannot be told (a kernel without kcmp, a task gone).
enum class EDecoyMemory { kSame, kBefore, kAfter, kUnknown };
EDecoyMemory DE_CompareMemory(pid_t nA, pid_t nB);

// The task of process nPid through which its memory is compared: the
// process itself, unless its first thread has ended while another runs
// (which leaves the first none): then that other thread. -1 when none.
pid_t DE_MemoryTaskOf(pid_t nPid);

// A process found to share a writer's memory, held by its pidfd (invalid
// past DECOY_SHARERS_MAX: killed at once, not waited on).
struct SDecoySharer {
    pid_t nPid = 0;
    q8::UniqueFd pidfd;
};

// One writer of a round: its pid (held stopped by the caller), what was
// found to share its memory, and whether that could not be told whole.
struct SDecoyEnding {
    pid_t nPid = 0;
    std::vector<SDecoySharer> sharers;
    bool bUntold = false;
};

// What is left of a writer's memory once it and every process found to share
// it are gone, told by the writer's /proc mem file opened while it was held:
// that file keeps the memory's record, not the memory, and reads nothing
// once no process uses the memory any more; while one does (one the looks
// missed, made in the instant before the kill), a read of it reads, or
// fails where nothing is mapped.
enum class EDecoyMemoryLeft { kGone, kInUse, kUnknown };
// Opens the mem file of process nPid (through a task of it that has its
// memory; its environ file where the kernel lets nobody attach) while it
// runs or is held; false when it cannot be had or does not show the memory
// in use.
bool DE_WitnessMemory(pid_t nPid, q8::UniqueFd& fdOut);
EDecoyMemoryLeft DE_MemoryLeft(int nMemFd);

// Finds, for every writer of vecWriters (each held stopped), the other
// processes that share its memory, stopping each (SIGSTOP through its
// pidfd) as it is found; the process list is looked at again while a look
// finds new ones (at most DECOY_SHARER_LOOKS). nSelf, pid 1 and a process
// spare says so of (one of the suite's daemons) are never taken. A writer
// whose memory cannot be compared, or a list that cannot be read, leaves
// bUntold set.
void DE_StopSharers(std::vector<SDecoyEnding>& vecWriters, pid_t nSelf, const std::function<bool(pid_t)>& spare);

}  // namespace fbmon
