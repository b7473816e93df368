/*
 * Tests the string helpers: splitting on a set of delimiters or on one character, joining with a
 * separator, bounded copying into C buffers, and cutting text to a byte width with a trailing
 * mark. Table-driven cases pin the edge behaviour. A sweep over every width then checks that a cut
 * never splits a UTF-8 character, using WholeUtf8 to judge.
 */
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
        // Every byte of delims is a separator, and runs of separators, whether leading, inner or
        // trailing, give no empty pieces.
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
        // Unlike SplitString, each comma ends a piece, so n commas give n + 1 pieces: "," gives
        // two empty ones and "" gives one.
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
        // JoinString appends to out, which already holds "pre". The separator goes only between
        // items, so two empty items still add one "||".
        JoinString(out, c.items, "||");
        EXPECT_EQ(c.want, out);
    }
}

TEST(StringUtil, StrCopyBoundedCutsAndTerminates) {
    char buf[5];
    std::memset(buf, 'z', sizeof(buf));
    // The buffer holds 5 bytes, so at most 4 characters are copied before the terminator; the
    // return value is the count copied.
    EXPECT_EQ(4u, StrCopyBounded("0123456789", buf, sizeof(buf)));
    EXPECT_STREQ("0123", buf);
    EXPECT_EQ(2u, StrCopyBounded("ab", buf, sizeof(buf)));
    EXPECT_STREQ("ab", buf);
    // A size of 1 leaves room for the terminator alone.
    EXPECT_EQ(0u, StrCopyBounded("ab", buf, 1));
    EXPECT_STREQ("", buf);

    std::memset(buf, 'z', sizeof(buf));
    EXPECT_EQ(0u, StrCopyBounded(nullptr, buf, sizeof(buf)));
    // A null source, a zero size and a null destination each return 0; buf[0] still being 'z'
    // shows the first two write nothing.
    EXPECT_EQ(0u, StrCopyBounded("ab", buf, 0));
    EXPECT_EQ('z', buf[0]);
    EXPECT_EQ(0u, StrCopyBounded("ab", nullptr, 4));
}

// Whole UTF-8 characters only: every lead byte has all its continuation bytes.
bool WholeUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // n is the sequence length given by the lead byte's high bits: 0xxxxxxx gives 1, 110xxxxx
        // gives 2, 1110xxxx gives 3 and 11110xxx gives 4. A continuation byte or any other lead
        // gives 0. For 0xE2, 0xE2 >> 4 is 0xE, so n is 3.
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += n;
    }
    return true;
}

TEST(StringUtil, CutTextWithMarkKeepsWholeCharactersAndTheWidth) {
    struct Case {
        std::string text;
        size_t nMax;
        std::string want;
    };
    const Case cases[] = {
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abc..."},
        {"ab\xC3\xA9" "cde", 6, "ab..."},                // a two-byte character across the cut
        {"a\xE2\x82\xAC" "bcd", 6, "a..."},             // a three-byte one
        {"a\xF0\x9F\x98\x80" "bc", 6, "a..."},         // a four-byte one
        {"ab\xE2\x82\xAC" "cdef", 8, "ab\xE2\x82\xAC" "..."},  // the cut after a whole character
        {"abcdef", 3, "..."},
        {"abcdef", 2, ".."},
        {"abcdef", 0, ""},
        // Not UTF-8: at most three bytes more are given up.
        {std::string(8, '\x80'), 7, "\x80..."},
    };
    // The mark is three bytes. At width 6, "abcdefg" keeps 6 - 3 = 3 bytes, "abc". In
    // "ab\xC3\xA9cde" those 3 bytes would end inside the two-byte character, so the cut backs off
    // to "ab". Widths below the mark's length get a shortened mark.
    for (const Case& c : cases) EXPECT_EQ(c.want, CutTextWithMark(c.text, c.nMax)) << c.text << " " << c.nMax;

    // Every width of a mixed text: never wider than asked, whole characters,
    // the kept part a beginning of the text, the mark exactly when cut.
    const std::string mixed = "/d\xC3\xA9j\xC3\xA0/\xE2\x82\xAC\xE2\x82\xAC/\xF0\x9F\x98\x80x/\xED\x95\x9C\xEA\xB8\x80.txt";
    ASSERT_TRUE(WholeUtf8(mixed));
    for (size_t nMax = CUT_MARK.size(); nMax <= mixed.size() + 1; ++nMax) {
        const std::string out = CutTextWithMark(mixed, nMax);
        EXPECT_LE(out.size(), nMax) << nMax;
        EXPECT_TRUE(WholeUtf8(out)) << nMax;
        if (nMax >= mixed.size()) {
            EXPECT_EQ(mixed, out);
            continue;
        }
        ASSERT_GE(out.size(), CUT_MARK.size());
        EXPECT_EQ(CUT_MARK, std::string_view(out).substr(out.size() - CUT_MARK.size())) << nMax;
        const std::string kept = out.substr(0, out.size() - CUT_MARK.size());
        EXPECT_EQ(0u, mixed.compare(0, kept.size(), kept)) << nMax;
        // A UTF-8 character is at most four bytes, so backing off from inside one loses at most
        // three bytes of the room left after the mark.
        EXPECT_GE(kept.size() + 3, nMax - CUT_MARK.size()) << "gave up more than one character at " << nMax;
    }
}

}  // namespace
