// What shares a held writer's memory is found through the memory itself:
// a process made by clone with CLONE_VM (also when its own first thread, or
// the writer's, has ended while another runs), the parent waiting on a vfork
// child; never a forked child, which has a copy of its own. Each one found is
// stopped at once. A memory one the looks missed still uses once its writer
// is gone is told by the writer's mem file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "filemon/decoy_end.h"
#include "filemon/util.h"

namespace {

using namespace fbmon;

constexpr size_t kStack = 64 * 1024;

int g_report = -1;  // the pipe a family tells its pids on (set before the fork)

void Report(pid_t pid) {
    const int n = static_cast<int>(pid);
    (void)!write(g_report, &n, sizeof n);
}

[[noreturn]] void WaitForever() {
    for (;;) (void)syscall(SYS_pause);
}

char* NewStack() {
    void* p = mmap(nullptr, kStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p) + kStack;
}

int ThreadBody(void*) { WaitForever(); }

// A second thread of the calling process, then its first thread ends.
[[noreturn]] void LeaveASecondThread() {
    (void)clone(ThreadBody, NewStack(), CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD, nullptr);
    (void)syscall(SYS_exit, 0);  // this thread only
    WaitForever();
}

int SharerBody(void*) {
    Report(static_cast<pid_t>(syscall(SYS_getpid)));
    WaitForever();
}

int SharerLeavingItsFirstThread(void*) {
    Report(static_cast<pid_t>(syscall(SYS_getpid)));
    LeaveASecondThread();
}

enum class EKind {
    kCloneVm,                 // the writer made a process that shares its memory
    kCloneVmFirstThreadGone,  // that process's first thread has ended, another runs
    kWriterFirstThreadGone,   // the writer's first thread has ended, another runs
    kForkChild,               // a forked child: a copy, not the memory
    kVforkParent,             // the writer is a vfork child: its parent waits in its memory
};

// A writer and the other process of its family; reaped at the end.
struct Family {
    pid_t writer = -1;
    pid_t other = -1;
    pid_t top = -1;  // the test's own child

    explicit Family(EKind e) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        g_report = fds[1];
        top = fork();
        if (top == 0) {
            (void)close(fds[0]);
            switch (e) {
                case EKind::kCloneVm:
                    Report(getpid());
                    (void)clone(SharerBody, NewStack(), CLONE_VM | SIGCHLD, nullptr);
                    WaitForever();
                case EKind::kCloneVmFirstThreadGone:
                    Report(getpid());
                    (void)clone(SharerLeavingItsFirstThread, NewStack(), CLONE_VM | SIGCHLD, nullptr);
                    WaitForever();
                case EKind::kWriterFirstThreadGone:
                    Report(getpid());
                    (void)clone(SharerBody, NewStack(), CLONE_VM | SIGCHLD, nullptr);
                    LeaveASecondThread();
                case EKind::kForkChild: {
                    Report(getpid());
                    const pid_t c = fork();
                    if (c == 0) WaitForever();
                    Report(c);
                    WaitForever();
                }
                case EKind::kVforkParent: {
                    const pid_t parent = getpid();
                    if (vfork() == 0) {
                        // (Raw calls alone: the parent's memory is in use.)
                        Report(static_cast<pid_t>(syscall(SYS_getpid)));
                        Report(parent);
                        WaitForever();
                    }
                    WaitForever();
                }
            }
            _exit(1);
        }
        (void)close(fds[1]);
        int a = 0, b = 0;
        if (read(fds[0], &a, sizeof a) == sizeof a && read(fds[0], &b, sizeof b) == sizeof b) {
            writer = a;
            other = b;
        }
        (void)close(fds[0]);
        // Until the first thread has ended where it is to.
        for (int i = 0; i < 500; ++i) {
            const bool bWriterDone = e != EKind::kWriterFirstThreadGone || DE_MemoryTaskOf(writer) != writer;
            const bool bOtherDone = e != EKind::kCloneVmFirstThreadGone || DE_MemoryTaskOf(other) != other;
            if (bWriterDone && bOtherDone) break;
            usleep(10000);
        }
    }
    ~Family() {
        for (pid_t p : {other, writer, top})
            if (p > 0) (void)kill(p, SIGKILL);
        if (top > 0) (void)waitpid(top, nullptr, 0);
    }
};

char StateOf(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (f == nullptr) return '\0';
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof buf - 1, f);
    (void)fclose(f);
    const std::string text(buf, n);
    const size_t close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Whether SIGSTOP waits to be taken by process pid (its shared pending set).
bool StopPending(pid_t pid) {
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (f == nullptr) return false;
    char line[256];
    unsigned long long mask = 0;
    while (fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "ShdPnd: %llx", &mask) == 1) break;
    (void)fclose(f);
    return (mask & (1ull << (SIGSTOP - 1))) != 0;
}

TEST(DecoyEndTest, WhatSharesAHeldWritersMemoryIsFoundAndStopped) {
    struct Case {
        const char* name;
        EKind kind;
        bool shares;
    };
    const Case cases[] = {
        {"a process made with CLONE_VM", EKind::kCloneVm, true},
        {"one whose first thread has ended", EKind::kCloneVmFirstThreadGone, true},
        {"a writer whose first thread has ended", EKind::kWriterFirstThreadGone, true},
        {"a forked child", EKind::kForkChild, false},
        {"the parent of a vfork child", EKind::kVforkParent, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Family f(c.kind);
        ASSERT_GT(f.writer, 0);
        ASSERT_GT(f.other, 0);
        ASSERT_EQ(0, kill(f.writer, SIGSTOP));
        std::vector<SDecoyEnding> ends(1);
        ends[0].nPid = f.writer;
        DE_StopSharers(ends, getpid(), nullptr);
        EXPECT_FALSE(ends[0].bUntold);
        std::vector<pid_t> found;
        for (const SDecoySharer& s : ends[0].sharers) found.push_back(s.nPid);
        if (!c.shares) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(std::vector<pid_t>{f.other}, found);
        // Stopped as it was found (the kernel shows it once it has taken the
        // stop; a vfork parent takes it once its child lets its memory go).
        bool bStopped = false;
        for (int i = 0; i < 500 && !bStopped; ++i) {
            const pid_t task = DE_MemoryTaskOf(f.other);
            bStopped = StateOf(task > 0 ? task : f.other) == 'T' || StopPending(f.other);
            if (!bStopped) usleep(10000);
        }
        EXPECT_TRUE(bStopped);
    }
}

TEST(DecoyEndTest, OneLookServesManyWriters) {
    // Writers of separate memories each get their own sharer, whatever the
    // order kcmp puts their memories in.
    std::vector<Family*> families;
    for (int i = 0; i < 6; ++i) families.push_back(new Family(EKind::kCloneVm));
    std::vector<SDecoyEnding> ends(families.size());
    for (size_t i = 0; i < families.size(); ++i) {
        ASSERT_GT(families[i]->writer, 0);
        ASSERT_EQ(0, kill(families[i]->writer, SIGSTOP));
        ends[i].nPid = families[i]->writer;
    }
    DE_StopSharers(ends, getpid(), nullptr);
    for (size_t i = 0; i < families.size(); ++i) {
        EXPECT_FALSE(ends[i].bUntold);
        ASSERT_EQ(1u, ends[i].sharers.size()) << i;
        EXPECT_EQ(families[i]->other, ends[i].sharers[0].nPid) << i;
    }
    // A process spared is never taken, and the writer's end is not told.
    std::vector<SDecoyEnding> spared(1);
    spared[0].nPid = families[0]->writer;
    const pid_t other = families[0]->other;
    DE_StopSharers(spared, getpid(), [other](pid_t p) { return p == other; });
    EXPECT_TRUE(spared[0].sharers.empty());
    EXPECT_TRUE(spared[0].bUntold);
    for (Family* f : families) delete f;
}

// Waits until process pid has ended (a zombie at most).
bool GoneWithin(pid_t pid, int ms) {
    q8::UniqueFd pidfd(PidfdOpen(pid));
    if (!pidfd) return errno == ESRCH;
    struct pollfd p {pidfd.get(), POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

TEST(DecoyEndTest, AMemoryStillUsedOnceItsWriterIsGoneIsTold) {
    struct Case {
        const char* name;
        EKind kind;
        EDecoyMemoryLeft left;  // once the writer alone is gone
    };
    const Case cases[] = {
        {"a process made with CLONE_VM runs on", EKind::kCloneVm, EDecoyMemoryLeft::kInUse},
        {"a forked child runs on (a copy)", EKind::kForkChild, EDecoyMemoryLeft::kGone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Family f(c.kind);
        ASSERT_GT(f.writer, 0);
        ASSERT_EQ(f.top, f.writer);
        ASSERT_EQ(0, kill(f.writer, SIGSTOP));
        q8::UniqueFd memory;
        ASSERT_TRUE(DE_WitnessMemory(f.writer, memory));
        // (Its environment's file, as where nobody may attach, tells the same.)
        q8::UniqueFd envFile(open(("/proc/" + std::to_string(f.writer) + "/environ").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(envFile);
        for (int fd : {memory.get(), envFile.get()}) EXPECT_EQ(EDecoyMemoryLeft::kInUse, DE_MemoryLeft(fd));
        ASSERT_EQ(0, kill(f.writer, SIGKILL));
        ASSERT_EQ(f.writer, waitpid(f.writer, nullptr, 0));
        f.writer = f.top = -1;
        for (int fd : {memory.get(), envFile.get()}) EXPECT_EQ(c.left, DE_MemoryLeft(fd));
        // The last one that used it gone: nothing left.
        ASSERT_EQ(0, kill(f.other, SIGKILL));
        ASSERT_TRUE(GoneWithin(f.other, 10000));
        f.other = -1;
        for (int fd : {memory.get(), envFile.get()}) EXPECT_EQ(EDecoyMemoryLeft::kGone, DE_MemoryLeft(fd));
    }
    q8::UniqueFd none;
    EXPECT_FALSE(DE_WitnessMemory(0x3fffffff, none));
    EXPECT_EQ(EDecoyMemoryLeft::kUnknown, DE_MemoryLeft(-1));
}

TEST(DecoyEndTest, MemoriesCompare) {
    EXPECT_EQ(EDecoyMemory::kSame, DE_CompareMemory(getpid(), getpid()));
    Family f(EKind::kForkChild);
    ASSERT_GT(f.other, 0);
    const EDecoyMemory e = DE_CompareMemory(f.writer, f.other);
    EXPECT_TRUE(e == EDecoyMemory::kBefore || e == EDecoyMemory::kAfter);
    // The order is one order: the other way round, the other answer.
    EXPECT_EQ(e == EDecoyMemory::kBefore ? EDecoyMemory::kAfter : EDecoyMemory::kBefore,
              DE_CompareMemory(f.other, f.writer));
    EXPECT_EQ(EDecoyMemory::kUnknown, DE_CompareMemory(getpid(), 0x3fffffff));
    EXPECT_EQ(-1, DE_MemoryTaskOf(0x3fffffff));
}

}  // namespace
