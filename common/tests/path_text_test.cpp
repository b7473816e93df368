/*
 * Feeds a table of paths to q8::NormalFolderPath: absolute paths come back with doubled slashes,
 * "." parts and a trailing slash dropped and all other bytes kept as given, while empty, relative,
 * ".."-holding or NUL-holding input is refused.
 */
#include "common/path_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PathText, FolderPathsTakeOneSpelling) {
    struct Case {
        std::string in;
        bool ok;
        std::string out;
    } cases[] = {
        {"/home/alice", true, "/home/alice"},
        {"/home/alice/", true, "/home/alice"},
        {"/home//alice", true, "/home/alice"},
        {"//home/./alice/.", true, "/home/alice"},
        {"/", true, "/"},
        {"//", true, "/"},
        {"/./", true, "/"},
        {"/home/al ice/x\xff", true, "/home/al ice/x\xff"},
        {"/home/..alice/...", true, "/home/..alice/..."},
        {"", false, ""},
        {"home/alice", false, ""},
        {"./home", false, ""},
        {"/home/../etc", false, ""},
        {"/home/alice/..", false, ""},
        {std::string("/home/\0x", 8), false, ""},
    };
    for (const Case& c : cases) {
        // A refused path must leave this seed in place, which shows the output is not written on
        // failure.
        std::string out = "untouched";
        EXPECT_EQ(c.ok, q8::NormalFolderPath(c.in, out)) << c.in;
        EXPECT_EQ(c.ok ? c.out : std::string("untouched"), out) << c.in;
    }
}

}  // namespace
