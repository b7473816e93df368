/*
 * Checks the stage mark through its three calls. Each write gives a new id that reads back, and a
 * drop leaves no mark. A reader refuses a link, a folder or a file of another owner.
 */
#include "platform/dovrin/stage_mark.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/dovrin/tests/dovrin_test_support.h"

namespace {

using dovrin_test::CTempDir;

TEST(StageMark, EachWriteIsANewIdThatReadsBackUntilDropped) {
    CTempDir work;
    EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
    const std::string first = dovrin::WriteStageMark(work.path());
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, dovrin::ReadStageMark(work.path()));
    const std::string second = dovrin::WriteStageMark(work.path());
    ASSERT_FALSE(second.empty());
    // Two writes in a row give two ids, and the second mark replaces the first.
    EXPECT_NE(first, second);
    EXPECT_EQ(second, dovrin::ReadStageMark(work.path()));
    struct stat st {};
    ASSERT_EQ(0, ::lstat((work / dovrin::kStageMarkName).c_str(), &st));
    // The mark keeps the 0600 mode of the temporary file it was renamed from.
    EXPECT_EQ(0600u, st.st_mode & 07777);
    dovrin::DropStageMark(work.path());
    EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
    dovrin::DropStageMark(work.path());  // none left: no harm
    EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
}

TEST(StageMark, OnlyARegularFileOfThisUserIsAMark) {
    CTempDir work;
    const std::string mark = work / dovrin::kStageMarkName;
    dovrin_test::WriteFile(work / "elsewhere", "0123abcd\n", 0600, ::geteuid());
    // A link is refused even when it points to a well-formed mark of this user.
    ASSERT_EQ(0, ::symlink((work / "elsewhere").c_str(), mark.c_str()));
    EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
    ASSERT_EQ(0, ::unlink(mark.c_str()));
    ASSERT_EQ(0, ::mkdir(mark.c_str(), 0700));
    EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
    ASSERT_EQ(0, ::rmdir(mark.c_str()));
    // Only root can give the file to another owner. Handing it back to root, the effective user
    // here, makes it a mark again.
    if (dovrin_test::Root()) {
        dovrin_test::WriteFile(mark, "0123abcd\n", 0600, dovrin_test::kNobody);
        EXPECT_EQ("", dovrin::ReadStageMark(work.path()));
        ASSERT_EQ(0, ::chown(mark.c_str(), 0, 0));
        EXPECT_EQ("0123abcd", dovrin::ReadStageMark(work.path()));
    }
}

}  // namespace
