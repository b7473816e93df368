#include "daemon/core/string_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(StringUtil, SplitStringDropsEmptyRuns) {
    struct Case {
        const char* text;
        const char* delims;
        Pieces want;
    } cases[] = {
        {"a||b|", "|", {"a", "b"}},
        {"", "|", {}},
        {"|||", "|", {}},
        {"|a", "|", {"a"}},
        {"a b,c", " ,", {"a", "b", "c"}},
        {"abc", "|", {"abc"}},
    };
    for (const auto& c : cases) {
        Pieces out;
        SplitString(out, c.text, c.delims);
        EXPECT_EQ(c.want, out) << "text=[" << c.text << "]";
    }
}

TEST(StringUtil, SplitAppendsWithoutClearing) {
    Pieces out{"x"};
    SplitString(out, "a|b", "|");
    SplitStringByChar(out, "c", '|');
    EXPECT_EQ((Pieces{"x", "a", "b", "c"}), out);
}

TEST(StringUtil, SplitStringByCharKeepsEmptyPieces) {
    struct Case {
        const char* text;
        Pieces want;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,", {"a", ""}},
        {",a", {"", "a"}},
        {"a,,b", {"a", "", "b"}},
        {",", {"", ""}},
    };
    for (const auto& c : cases) {
        Pieces out;
        SplitStringByChar(out, c.text, ',');
        EXPECT_EQ(c.want, out) << "text=[" << c.text << "]";
    }
}

TEST(StringUtil, JoinStringSeparatesItemsOnly) {
    struct Case {
        Pieces items;
        std::string want;
    } cases[] = {
        {{}, "pre"},
        {{"a"}, "prea"},
        {{"a", "b"}, "prea||b"},
        {{"", ""}, "pre||"},
    };
    for (const auto& c : cases) {
        std::string out = "pre";
        JoinString(out, c.items, "||");
        EXPECT_EQ(c.want, out);
    }
}

TEST(StringUtil, StrCopyBoundedCutsAndTerminates) {
    char buf[5];
    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(4u, StrCopyBounded("0123456789", buf, sizeof(buf)));
    EXPECT_STREQ("0123", buf);
    EXPECT_EQ(2u, StrCopyBounded("ab", buf, sizeof(buf)));
    EXPECT_STREQ("ab", buf);
    EXPECT_EQ(0u, StrCopyBounded("ab", buf, 1));
    EXPECT_STREQ("", buf);

    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(0u, StrCopyBounded(nullptr, buf, sizeof(buf)));
    EXPECT_EQ(0u, StrCopyBounded("ab", buf, 0));
    EXPECT_EQ('z', buf[0]);
    EXPECT_EQ(0u, StrCopyBounded("ab", nullptr, 4));
}

}  // namespace
