#include "filemon/decoy_end.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "filemon/util.h"

namespace fbmon {
namespace {

struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// Threads of one process looked at for one that still has its memory.
constexpr size_t kThreadsMax = 4096;

bool NumberOf(const char* szName, pid_t& nOut) {
    const std::string_view name(szName);
    if (name.empty() || name[0] < '1' || name[0] > '9') return false;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), nOut);
    return ec == std::errc() && ptr == name.data() + name.size() && nOut > 0;
}

// The state letter of a task from its stat text ("pid (comm) S ..."; the
// name may hold anything, so the letter is the one after its last ')').
char StateOf(const std::string& strStat) {
    q8::UniqueFd fd(open(strStat.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return '\0';
    char buf[512];
    ssize_t n;
    do n = read(fd.get(), buf, sizeof buf);
    while (n < 0 && errno == EINTR);
    if (n <= 0) return '\0';
    const std::string_view text(buf, static_cast<size_t>(n));
    const size_t close = text.rfind(')');
    if (close == std::string_view::npos || close + 2 >= text.size()) return '\0';
    return text[close + 2];
}

bool Ended(char c) { return c == 'Z' || c == 'X' || c == '\0'; }

// The writers' memories in kcmp's order, each with the writers that use it.
struct SMemory {
    pid_t nTask;
    std::vector<size_t> vecWriters;
};

// Where nTask's memory is among the sorted memories: its index and whether it
// is there (else where it would go); false when it cannot be told.
bool Locate(const std::vector<SMemory>& vecSorted, pid_t nTask, size_t& nAt, bool& bFound) {
    size_t lo = 0, hi = vecSorted.size();
    bFound = false;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        switch (DE_CompareMemory(nTask, vecSorted[mid].nTask)) {
            case EDecoyMemory::kSame:
                nAt = mid;
                bFound = true;
                return true;
            case EDecoyMemory::kBefore: hi = mid; break;
            case EDecoyMemory::kAfter: lo = mid + 1; break;
            case EDecoyMemory::kUnknown: return false;
        }
    }
    nAt = lo;
    return true;
}

}  // namespace

EDecoyMemory DE_CompareMemory(pid_t nA, pid_t nB) {
    switch (syscall(SYS_kcmp, nA, nB, KCMP_VM, 0, 0)) {
        case 0: return EDecoyMemory::kSame;
        case 1: return EDecoyMemory::kBefore;
        case 2: return EDecoyMemory::kAfter;
        default: return EDecoyMemory::kUnknown;
    }
}

pid_t DE_MemoryTaskOf(pid_t nPid) {
    const std::string strProc = "/proc/" + std::to_string(nPid);
    struct stat st {};
    if (stat((strProc + "/task").c_str(), &st) != 0) return -1;
    // A task folder links its threads: one thread (2 + 1 links) is the
    // process itself, whose memory is its own while it runs.
    if (st.st_nlink <= 3) return Ended(StateOf(strProc + "/stat")) ? -1 : nPid;
    if (!Ended(StateOf(strProc + "/stat"))) return nPid;
    // Its first thread has ended: a live one of the others.
    UniqueDir dir(opendir((strProc + "/task").c_str()));
    if (!dir) return -1;
    size_t nSeen = 0;
    while (const dirent* ent = readdir(dir.get())) {
        pid_t nTid = 0;
        if (!NumberOf(ent->d_name, nTid) || nTid == nPid) continue;
        if (++nSeen > kThreadsMax) break;
        if (!Ended(StateOf(strProc + "/task/" + ent->d_name + "/stat"))) return nTid;
    }
    return -1;
}

bool DE_WitnessMemory(pid_t nPid, q8::UniqueFd& fdOut) {
    fdOut.reset();
    const pid_t nTask = DE_MemoryTaskOf(nPid);
    if (nTask <= 0) return false;
    const std::string strTask = "/proc/" + std::to_string(nPid) + "/task/" + std::to_string(nTask);
    q8::UniqueFd fd(open((strTask + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
    // Where the kernel lets nobody attach to a process (Yama's strictest
    // setting), its environment's file, which holds the memory's record the
    // same way and is read from it (one with no environment is not told).
    if (!fd && (errno == EPERM || errno == EACCES)) fd.reset(open((strTask + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
    // (A task whose memory had gone by the open gives a file of none.)
    if (!fd || DE_MemoryLeft(fd.get()) != EDecoyMemoryLeft::kInUse) return false;
    fdOut = std::move(fd);
    return true;
}

EDecoyMemoryLeft DE_MemoryLeft(int nMemFd) {
    if (nMemFd < 0) return EDecoyMemoryLeft::kUnknown;
    // The first byte of the address space (of the environment): mapped or
    // not, only a memory still in use is read at all.
    char c = 0;
    ssize_t n;
    do n = pread(nMemFd, &c, 1, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) return EDecoyMemoryLeft::kGone;
    if (n > 0 || errno == EIO) return EDecoyMemoryLeft::kInUse;
    return EDecoyMemoryLeft::kUnknown;
}

void DE_StopSharers(std::vector<SDecoyEnding>& vecWriters, pid_t nSelf, const std::function<bool(pid_t)>& spare) {
    if (vecWriters.empty()) return;
    // The writers' memories, sorted: a process is then compared with
    // log2(writers) of them, however many writers a round ends.
    std::vector<SMemory> vecSorted;
    std::unordered_set<pid_t> known;
    for (size_t i = 0; i < vecWriters.size(); ++i) {
        known.insert(vecWriters[i].nPid);
        const pid_t nTask = DE_MemoryTaskOf(vecWriters[i].nPid);
        size_t nAt = 0;
        bool bFound = false;
        if (nTask <= 0 || !Locate(vecSorted, nTask, nAt, bFound)) {
            vecWriters[i].bUntold = true;
            continue;
        }
        if (bFound)
            vecSorted[nAt].vecWriters.push_back(i);
        else
            vecSorted.insert(vecSorted.begin() + static_cast<std::ptrdiff_t>(nAt), SMemory{nTask, {i}});
    }
    if (vecSorted.empty()) return;
    for (int nLook = 0; nLook < DECOY_SHARER_LOOKS; ++nLook) {
        UniqueDir proc(opendir("/proc"));
        if (!proc) {
            for (SDecoyEnding& w : vecWriters) w.bUntold = true;
            return;
        }
        bool bNew = false;
        std::vector<bool> vecNew(vecWriters.size(), false);
        for (;;) {
            errno = 0;
            const dirent* ent = readdir(proc.get());
            if (ent == nullptr) {
                if (errno != 0)
                    for (SDecoyEnding& w : vecWriters) w.bUntold = true;  // the list broke off
                break;
            }
            pid_t nPid = 0;
            if (!NumberOf(ent->d_name, nPid) || nPid == 1 || nPid == nSelf || known.count(nPid) != 0) continue;
            // A process of one thread is compared as itself; one of more
            // by a thread that has its memory.
            struct stat st {};
            if (fstatat(dirfd(proc.get()), (std::string(ent->d_name) + "/task").c_str(), &st, 0) != 0) continue;
            const pid_t nTask = st.st_nlink <= 3 ? nPid : DE_MemoryTaskOf(nPid);
            size_t nAt = 0;
            bool bFound = false;
            if (nTask <= 0 || !Locate(vecSorted, nTask, nAt, bFound) || !bFound) continue;
            // Pinned, then compared again: the pid is still the process
            // found while its pidfd shows it runs.
            q8::UniqueFd pidfd(PidfdOpen(nPid));
            if (!pidfd || DE_CompareMemory(nTask, vecSorted[nAt].nTask) != EDecoyMemory::kSame ||
                PidfdSendSignal(pidfd.get(), 0) != 0)
                continue;
            known.insert(nPid);
            if (spare && spare(nPid)) {
                // Never signalled: the writer is ended all the same, but
                // what shares its memory is not told gone.
                vecWriters[vecSorted[nAt].vecWriters.front()].bUntold = true;
                continue;
            }
            bNew = true;
            vecNew[vecSorted[nAt].vecWriters.front()] = true;
            SDecoyEnding& w = vecWriters[vecSorted[nAt].vecWriters.front()];
            if (w.sharers.size() >= DECOY_SHARERS_MAX) {
                // No descriptor kept for it: killed now, its end not told.
                (void)PidfdSendSignal(pidfd.get(), SIGKILL);
                w.bUntold = true;
                continue;
            }
            (void)PidfdSendSignal(pidfd.get(), SIGSTOP);
            w.sharers.push_back(SDecoySharer{nPid, std::move(pidfd)});
        }
        if (!bNew) return;
        if (nLook + 1 == DECOY_SHARER_LOOKS)
            // The last look still found new ones: those may have made more.
            for (size_t i = 0; i < vecWriters.size(); ++i)
                if (vecNew[i]) vecWriters[i].bUntold = true;
    }
}

}  // namespace fbmon
