#include "common/write_fence.h"

#include <fcntl.h>
#include <linux/io_uring.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// A writer's exit status when what it needs could not be set up.
constexpr int kNotSetUp = 77;

// Opens path for writing through an io_uring of its own (the open made by
// the ring's worker, not by this thread's own call); the descriptor, or -1.
int UringOpenForWriting(const std::string& path) {
    io_uring_params params {};
    const int ring = static_cast<int>(::syscall(SYS_io_uring_setup, 1, &params));
    if (ring < 0) return -1;
    const size_t sqSize = params.sq_off.array + params.sq_entries * sizeof(unsigned);
    const size_t cqSize = params.cq_off.cqes + params.cq_entries * sizeof(io_uring_cqe);
    void* sq = ::mmap(nullptr, sqSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_SQ_RING);
    void* cq = ::mmap(nullptr, cqSize, PROT_READ | PROT_WRITE, MAP_SHARED, ring, IORING_OFF_CQ_RING);
    void* sqes = ::mmap(nullptr, params.sq_entries * sizeof(io_uring_sqe), PROT_READ | PROT_WRITE, MAP_SHARED, ring,
                        IORING_OFF_SQES);
    int fd = -1;
    if (sq != MAP_FAILED && cq != MAP_FAILED && sqes != MAP_FAILED) {
        auto* sqe = static_cast<io_uring_sqe*>(sqes);
        std::memset(sqe, 0, sizeof *sqe);
        sqe->opcode = IORING_OP_OPENAT;
        sqe->fd = AT_FDCWD;
        sqe->addr = reinterpret_cast<uintptr_t>(path.c_str());
        sqe->open_flags = O_WRONLY | O_CLOEXEC;
        char* sqRing = static_cast<char*>(sq);
        auto* tail = reinterpret_cast<unsigned*>(sqRing + params.sq_off.tail);
        auto* mask = reinterpret_cast<unsigned*>(sqRing + params.sq_off.ring_mask);
        reinterpret_cast<unsigned*>(sqRing + params.sq_off.array)[*tail & *mask] = 0;
        __atomic_store_n(tail, *tail + 1, __ATOMIC_RELEASE);
        if (::syscall(SYS_io_uring_enter, ring, 1, 1, IORING_ENTER_GETEVENTS, nullptr, 0) == 1) {
            char* cqRing = static_cast<char*>(cq);
            const unsigned head = __atomic_load_n(reinterpret_cast<unsigned*>(cqRing + params.cq_off.head),
                                                  __ATOMIC_ACQUIRE);
            const unsigned cqMask = *reinterpret_cast<unsigned*>(cqRing + params.cq_off.ring_mask);
            fd = reinterpret_cast<io_uring_cqe*>(cqRing + params.cq_off.cqes)[head & cqMask].res;
        }
    }
    ::close(ring);
    return fd;
}

// A child that holds the file as a case says, and waits to be ended: what a
// writer beside the fence holds.
class CHolder {
public:
    explicit CHolder(const std::function<void()>& hold) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return;
        m_pid = ::fork();
        if (m_pid == 0) {
            hold();
            char c = 'x';
            (void)!::write(p[1], &c, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(p[1]);
        char c = 0;
        (void)!::read(p[0], &c, 1);
        ::close(p[0]);
    }
    ~CHolder() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGKILL);
        (void)::waitpid(m_pid, nullptr, 0);
    }

private:
    pid_t m_pid = -1;
};

class WriteFence : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = std::string(Q8_BINARY_DIR) + "/q8fence-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl.data()));
        m_dir = tmpl;
        m_path = m_dir + "/f";
        std::ofstream(m_path) << std::string(8192, 'a');
    }
    void TearDown() override {
        std::error_code ec;
        if (m_dir.empty()) return;
        fs::remove_all(m_dir, ec);
        fs::remove(m_dir + "-bound", ec);  // a writer's mount point, gone with its namespace
    }
    q8::UniqueFd ReadFd() { return q8::UniqueFd(::open(m_path.c_str(), O_RDONLY | O_CLOEXEC)); }

    std::string m_dir, m_path;
};

// Whoever holds the file writable when the fence is asked for keeps it from
// being taken: a descriptor, or a shared writable mapping whose descriptor
// is gone.
TEST_F(WriteFence, RefusedWhileHeldWritable) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> hold;
        bool taken;
    };
    const Case cases[] = {
        {"nothing held", [](const std::string&) {}, true},
        {"open for reading", [](const std::string& p) { (void)::open(p.c_str(), O_RDONLY); }, true},
        {"open for writing", [](const std::string& p) { (void)::open(p.c_str(), O_WRONLY); }, false},
        {"open for both", [](const std::string& p) { (void)::open(p.c_str(), O_RDWR); }, false},
        {"mapped shared and writable, descriptor closed",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR);
             (void)::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
             ::close(fd);
         },
         false},
        {"mapped shared, read-only now, descriptor closed",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDWR);
             (void)::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);  // may be made writable later
             ::close(fd);
         },
         false},
        {"mapped private and writable, descriptor closed",
         [](const std::string& p) {
             const int fd = ::open(p.c_str(), O_RDONLY);
             (void)::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
             ::close(fd);
         },
         true},
    };
    for (const Case& c : cases) {
        CHolder holder([&] { c.hold(m_path); });
        q8::UniqueFd fd = ReadFd();
        ASSERT_TRUE(fd) << c.what;
        q8::CWriteFence fence;
        std::string why;
        EXPECT_EQ(c.taken, fence.Take(fd.get(), why)) << c.what << ": " << why;
        if (c.taken) {
            struct stat st {};
            ASSERT_EQ(0, ::fstat(fd.get(), &st));
            EXPECT_TRUE(fence.Holds(st.st_dev, st.st_ino)) << c.what;
            EXPECT_TRUE(fence.Intact(why)) << c.what << ": " << why;
        } else {
            EXPECT_NE(std::string::npos, why.find("held writable")) << c.what << ": " << why;
            EXPECT_FALSE(fence.Held()) << c.what;
        }
    }
}

// Every way to write the file after the fence is taken first breaks it,
// whatever name, link or descriptor link it is opened by, and a truncate by
// path; the writer waits (or, opening without blocking, is told to) while the
// fence holds, so nothing lands until it is given up.
TEST_F(WriteFence, BrokenByEveryLaterWriter) {
    ASSERT_EQ(0, ::link(m_path.c_str(), (m_dir + "/hard").c_str()));
    struct Case {
        const char* what;
        std::function<void(const std::string&, int)> write;
    };
    const Case cases[] = {
        {"open for writing by its name",
         [](const std::string& p, int) { (void)::open(p.c_str(), O_WRONLY | O_NONBLOCK); }},
        {"open for writing by a hard link, waiting",
         [](const std::string& p, int) {
             const std::string hard = fs::path(p).parent_path() / "hard";
             const int fd = ::open(hard.c_str(), O_RDWR);
             if (fd >= 0) (void)!::pwrite(fd, "b", 1, 0);
         }},
        {"open for writing through a descriptor's link",
         [](const std::string&, int fd) {
             const std::string self = "/proc/self/fd/" + std::to_string(fd);
             (void)::open(self.c_str(), O_WRONLY | O_NONBLOCK);
         }},
        {"truncated by path, waiting", [](const std::string& p, int) { (void)::truncate(p.c_str(), 0); }},
        {"opened to be cut short, waiting",
         [](const std::string& p, int) { (void)::open(p.c_str(), O_WRONLY | O_TRUNC); }},
        {"opened for direct writes, waiting",
         [](const std::string& p, int) {
             const int fd = ::open(p.c_str(), O_WRONLY | O_DIRECT);
             if (fd >= 0) (void)::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, 4096);
         }},
        {"opened for writing by an io_uring, waiting",
         [](const std::string& p, int) {
             const int fd = UringOpenForWriting(p);
             if (fd >= 0) (void)!::pwrite(fd, "b", 1, 0);
         }},
        {"opened for writing through another mount of its folder, waiting",
         [](const std::string& p, int) {
             const std::string dir = fs::path(p).parent_path(), other = dir + "-bound";
             if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 ::mkdir(other.c_str(), 0700) != 0 || ::mount(dir.c_str(), other.c_str(), nullptr, MS_BIND, nullptr) != 0)
                 ::_exit(kNotSetUp);
             const int fd = ::open((other + "/f").c_str(), O_RDWR);
             if (fd >= 0) (void)!::pwrite(fd, "b", 1, 0);
         }},
    };
    for (const Case& c : cases) {
        std::ofstream(m_path, std::ios::trunc) << std::string(8192, 'a');
        q8::UniqueFd fd = ReadFd();
        ASSERT_TRUE(fd) << c.what;
        q8::CWriteFence fence;
        std::string why;
        ASSERT_TRUE(fence.Take(fd.get(), why)) << c.what << ": " << why;
        const pid_t pid = ::fork();
        if (pid == 0) {
            c.write(m_path, fd.get());
            ::_exit(0);
        }
        // The break comes once the writer's call is made; a writer that
        // ends without it (or could not be set up) ends the wait.
        int status = 0;
        bool bEnded = false;
        while (fence.Intact(why) && !bEnded) {
            bEnded = ::waitpid(pid, &status, WNOHANG) == pid;
            if (!bEnded) ::usleep(1000);
        }
        if (bEnded && WIFEXITED(status) && WEXITSTATUS(status) == kNotSetUp) continue;  // (no namespaces here)
        EXPECT_FALSE(fence.Intact(why)) << c.what << ": not broken, or not staying so";
        struct stat st {};
        ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
        EXPECT_EQ(8192, st.st_size) << c.what << ": written while the fence held";
        char first = 0;
        EXPECT_EQ(1, ::pread(fd.get(), &first, 1, 0));
        EXPECT_EQ('a', first) << c.what << ": written while the fence held";
        fence.Release();
        if (!bEnded) {
            ASSERT_EQ(pid, ::waitpid(pid, &status, 0)) << c.what;
        }
    }
}

// An overlay's file of a lower layer alone is fenced through the overlay;
// once copied up (a change of its mode or times does that, and opens no file
// for writing), its upper file could be written where the upper layer can be
// reached, unseen by the overlay's lease: the fence counts that as broken,
// but for root's own rename of it into a folder of its own.
TEST_F(WriteFence, ALowerLayerFileCopiedUpBreaksTheFence) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    struct Case {
        const char* what;
        std::function<int(const std::string& merged)> act;
        bool bMovedByRoot;
        bool intact;
    };
    const Case cases[] = {
        {"left alone", [](const std::string&) { return 0; }, false, true},
        {"its mode changed", [](const std::string& m) { return ::chmod((m + "/f").c_str(), 0600); }, false, false},
        {"its times changed", [](const std::string& m) { return ::utimes((m + "/f").c_str(), nullptr); }, false,
         false},
        {"renamed by root", [](const std::string& m) { return ::rename((m + "/f").c_str(), (m + "/g").c_str()); },
         true, true},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string base = m_dir + "/o" + std::to_string(n++);
        for (const char* sub : {"", "/lower", "/upper", "/work", "/merged"})
            ASSERT_EQ(0, ::mkdir((base + sub).c_str(), 0755));
        std::ofstream(base + "/lower/f") << std::string(8192, 'a');
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string options =
                "lowerdir=" + base + "/lower,upperdir=" + base + "/upper,workdir=" + base + "/work";
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("overlay", (base + "/merged").c_str(), "overlay", 0, options.c_str()) != 0)
                ::_exit(kNotSetUp);
            const std::string merged = base + "/merged";
            q8::UniqueFd fd(::open((merged + "/f").c_str(), O_RDONLY | O_CLOEXEC));
            q8::CWriteFence fence;
            std::string why;
            if (!fd || !fence.Take(fd.get(), why)) ::_exit(10);
            if (!fence.Intact(why)) ::_exit(11);
            if (c.act(merged) != 0) ::_exit(12);
            ::_exit(fence.Intact(why, c.bMovedByRoot) ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
        ASSERT_TRUE(WIFEXITED(status)) << c.what;
        if (WEXITSTATUS(status) == kNotSetUp) GTEST_SKIP() << "no overlay of its own here";
        EXPECT_EQ(c.intact ? 0 : 1, WEXITSTATUS(status)) << c.what;
    }
}

TEST_F(WriteFence, NotARegularFile) {
    q8::UniqueFd dir(::open(m_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    q8::CWriteFence fence;
    std::string why;
    EXPECT_FALSE(fence.Take(dir.get(), why));
    EXPECT_EQ("not a regular file", why);
    EXPECT_FALSE(fence.Intact(why));
}

// A regular file of a file system whose files may change without an open
// of this kernel's (here one the kernel itself writes): no lease could tell,
// so no fence is taken.
TEST_F(WriteFence, NotOnAFileSystemWrittenWithoutOpens) {
    q8::UniqueFd fd(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
    struct stat st {};
    ASSERT_TRUE(fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode));
    q8::CWriteFence fence;
    std::string why;
    EXPECT_FALSE(fence.Take(fd.get(), why));
    EXPECT_NE(std::string::npos, why.find("its file system (type 0x9fa0)")) << why;
    EXPECT_FALSE(fence.Held());
}

}  // namespace
