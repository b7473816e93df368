#include "common/io.h"
#include "common/unique_fd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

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
