#include "common/write_fence.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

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
        if (!m_dir.empty()) fs::remove_all(m_dir, ec);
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
        // The break comes once the writer's call is made: only a writer that
        // never came would keep this loop going (the kernel ends a lease
        // after its break time in any case).
        while (fence.Intact(why)) ::usleep(1000);
        EXPECT_FALSE(fence.Intact(why)) << c.what << ": stays broken";
        struct stat st {};
        ASSERT_EQ(0, ::stat(m_path.c_str(), &st));
        EXPECT_EQ(8192, st.st_size) << c.what << ": written while the fence held";
        char first = 0;
        EXPECT_EQ(1, ::pread(fd.get(), &first, 1, 0));
        EXPECT_EQ('a', first) << c.what << ": written while the fence held";
        fence.Release();
        int status = 0;
        ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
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

}  // namespace
