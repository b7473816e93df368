// The write lease a rewrite in place runs under: refused while any other
// descriptor of the file exists, in this process or another; once held, an
// opener elsewhere waits until it is given up, and the holder goes on (no
// signal ends it) and still counts as the file's only writer meanwhile.
#include "platform/oxa_mmgr/write_lease.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/tests/process_holding.h"
#include "platform/oxa_mmgr/tests/test_support.h"

using namespace oxa_mm_test;

namespace {

int LeaseBreakSeconds() { return std::stoi("0" + ReadFile("/proc/sys/fs/lease-break-time")); }

TEST(WriteLease, RefusedWhileAnotherDescriptorIsOpen) {
    struct Case {
        const char* what;
        bool here;  // another descriptor of this process, else of a child's
        int flags;
    };
    const Case cases[] = {
        {"a reader in this process", true, O_RDONLY},
        {"a reader elsewhere", false, O_RDONLY},
        {"an appender elsewhere, opened before", false, O_WRONLY | O_APPEND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CTempDir dir;
        const std::string path = dir / "f";
        WriteFile(path, "before");
        q8::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        {
            q8::UniqueFd mine;
            CProcessHolding other;
            if (c.here) {
                mine.reset(open(path.c_str(), c.flags | O_CLOEXEC));
                ASSERT_TRUE(mine);
            } else {
                ASSERT_TRUE(other.Open(path, c.flags));
            }
            oxa_mm::CWriteLease lease;
            EXPECT_FALSE(lease.Take(fd.get(), 50));
            EXPECT_EQ(EAGAIN, errno);
            EXPECT_FALSE(lease.Exclusive());
        }
        // The other descriptor gone, the lease is had.
        oxa_mm::CWriteLease lease;
        EXPECT_TRUE(lease.Take(fd.get(), 0));
        EXPECT_TRUE(lease.Exclusive());
    }
}

// A reader or a writer opening the file while the lease is held: its open
// returns only once the lease is given up, the holder survives the kernel's
// notice and may still write until then.
TEST(WriteLease, AnOpenerWaitsUntilItIsGivenUp) {
    for (const int flags : {O_WRONLY | O_APPEND, O_RDONLY}) {
        SCOPED_TRACE(flags == O_RDONLY ? "a reader" : "an appender");
        CTempDir dir;
        const std::string path = dir / "f";
        WriteFile(path, "");
        q8::UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
        oxa_mm::CWriteLease lease;
        ASSERT_TRUE(lease.Take(fd.get(), 0));
        CProcessHolding opener;
        ASSERT_TRUE(opener.Start(path, flags));
        // Its open is under way once the kernel breaks the lease.
        bool breaking = false;
        for (int i = 0; i < 6000 && !breaking; ++i) {
            breaking = fcntl(fd.get(), F_GETLEASE) != F_WRLCK;
            if (!breaking) {
                const struct timespec pause = {0, 10 * 1000 * 1000};
                (void)nanosleep(&pause, nullptr);
            }
        }
        ASSERT_TRUE(breaking) << "the opener never came";
        EXPECT_FALSE(opener.Opened()) << "opened while the lease was held";
        // Within the kernel's wait (45 s unless changed) the file is still this writer's alone.
        if (LeaseBreakSeconds() * 1000 > 2 * oxa_mm::CWriteLease::kMarginMs) {
            EXPECT_TRUE(lease.Exclusive());
        }
        ASSERT_EQ(1, pwrite(fd.get(), "A", 1, 0));
        lease.Release();
        EXPECT_TRUE(opener.WaitOpened());
        if (flags != O_RDONLY) {
            ASSERT_TRUE(opener.Write("B"));
            EXPECT_EQ("AB", ReadFile(path)) << "the appender wrote after the holder";
        }
        EXPECT_FALSE(lease.Exclusive()) << "given up";
    }
}

}  // namespace
