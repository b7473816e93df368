#include "common/io.h"
#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace {

TEST(Io, WriteAllThenReadAllRoundTripsAndReportsShortStream) {
    int p[2];
    ASSERT_EQ(0, pipe2(p, O_CLOEXEC));
    q8::UniqueFd rd(p[0]), wr(p[1]);
    const std::string text = "#abcdefgh";
    ASSERT_EQ(0, q8::WriteAll(wr.get(), text.data(), text.size()));
    wr.reset();  // end of stream after the text
    char buf[32] = {};
    EXPECT_EQ(static_cast<ssize_t>(text.size()), q8::ReadAll(rd.get(), buf, 32));
    EXPECT_EQ(text, std::string(buf, text.size()));
    EXPECT_EQ(0, q8::ReadAll(rd.get(), buf, 4));
}

// At offsets, as the extent copies use them: the file's own offset is left
// alone, and a read past the end fails with EIO rather than returning short.
TEST(Io, PwriteAllThenPreadAllAtOffsets) {
    q8::UniqueFd fd(memfd_create("q8io", MFD_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    const std::string text = "0123456789";
    ASSERT_TRUE(q8::PwriteAll(fd.get(), text.data(), text.size(), 5));
    EXPECT_EQ(0, lseek(fd.get(), 0, SEEK_CUR));
    char buf[16] = {};
    ASSERT_TRUE(q8::PreadAll(fd.get(), buf, 4, 8));
    EXPECT_EQ("3456", std::string(buf, 4));
    errno = 0;
    EXPECT_FALSE(q8::PreadAll(fd.get(), buf, 4, 13));
    EXPECT_EQ(EIO, errno);
}

TEST(UniqueFd, MoveTransfersOwnershipAndResetCloses) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    q8::UniqueFd a(fd);
    q8::UniqueFd b(std::move(a));
    EXPECT_FALSE(a.valid());
    EXPECT_EQ(fd, b.get());
    b.reset();
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

}  // namespace
