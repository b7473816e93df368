/*
 * Tests the error records. Their text form is Err=, then a hex code, then an optional sub-code
 * after '.' and text after ','. Wrapping puts the newest code and text in front and the older
 * record's bare form after a '|'. The tests also cover parsing that text back, heap ownership of
 * records, and throwing and catching records as CXelException.
 */
#include "report/base/error.h"

#include <gtest/gtest.h>

#include <string>

#include "report/base/string8.h"

namespace {

std::string Text(int32_t code, uint32_t sub, const char* text) {
    char buf[kXelErrorTextSize];
    FormatErrorText(buf, sizeof(buf), code, sub, text);
    return buf;
}

TEST(Error, TextForm) {
    // Sub-codes print in hex after a '.', except values from 0xFFFF0000 up, which print as small
    // negative decimals (-3, -65536); 0xFFFEFFFF stays hex. A zero sub and an empty or null text
    // add nothing, and text starting with '|' is joined without a comma.
    struct Case {
        int32_t code;
        uint32_t sub;
        const char* text;
        const char* out;
    } cases[] = {
        {0x63, 28, "abc", "Err=63.0x1c,abc"},
        {0xc2, 0, "", "Err=c2"},
        {0x1a, static_cast<uint32_t>(-3), "x", "Err=1a.-3,x"},
        {0x1a, static_cast<uint32_t>(-65536), nullptr, "Err=1a.-65536"},
        {0x1a, 0xFFFEFFFF, nullptr, "Err=1a.0xfffeffff"},
        {2, 0, "|63,in", "Err=2|63,in"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Text(c.code, c.sub, c.text), c.out);
    }
    // A 6-byte buffer keeps the first five characters and the terminator.
    char small[6];
    FormatErrorText(small, sizeof(small), 0x63, 28, "abc");
    EXPECT_STREQ(small, "Err=6");
    // The bare form drops the Err= prefix, and this form is how older records appear inside a
    // chain.
    char bare[32];
    FormatErrorBare(bare, sizeof(bare), 0x63, 5, "inner");
    EXPECT_STREQ(bare, "63.0x5,inner");
    CXelString8 s;
    FormatErrorToString(s, 0x60, 22, nullptr);
    EXPECT_STREQ(s.c_str(), "Err=60.0x16");
}

TEST(Error, WrapBuildsTheChainNewestFirst) {
    XelErrorInfo e;
    e.Set(0x63, 5, "inner");
    e.Wrap(2, 0, "outer");
    EXPECT_EQ(e.m_nCode, 2);
    EXPECT_STREQ(e.m_szText, "outer|63.0x5,inner");
    // GetChainCode returns the code that follows the given one in the chain; for the innermost
    // code, with nothing after it, the record's own code comes back.
    EXPECT_EQ(e.GetChainCode(2), 0x63);
    EXPECT_EQ(e.GetChainCode(0x63), 2);  // nothing behind the innermost: own code

    XelErrorInfo f;
    f.Set(0x63, 5, "inner");
    // Wrapping with empty text leaves the new part as just the code, so the next wrap shows it as
    // a bare 7 between two bars.
    f.Wrap(7, 0, "");
    EXPECT_STREQ(f.m_szText, "|63.0x5,inner");
    f.Wrap(9, 1, "top");
    EXPECT_STREQ(f.m_szText, "top|7|63.0x5,inner");
    EXPECT_EQ(f.GetChainCode(9), 7);
    EXPECT_EQ(f.GetChainCode(7), 0x63);
    char buf[kXelErrorTextSize];
    f.Format(buf, sizeof(buf));
    EXPECT_STREQ(buf, "Err=9.0x1,top|7|63.0x5,inner");

    XelErrorInfo empty;
    empty.Wrap(4, 0, "first");  // nothing to keep
    EXPECT_STREQ(empty.m_szText, "first");
}

TEST(Error, LongChainsAreCutAtTheEnd) {
    XelErrorInfo e;
    std::string big(3000, 'x');
    e.Set(1, 0, big.c_str());
    EXPECT_EQ(strlen(e.m_szText), kXelErrorTextSize - 1);
    // Wrap keeps the new code and text whole in front and cuts the older chain at its end, so the
    // length stays at the cap.
    e.Wrap(2, 0, "new");
    EXPECT_EQ(strlen(e.m_szText), kXelErrorTextSize - 1);
    EXPECT_EQ(std::string(e.m_szText, 6), "new|1,");
}

TEST(Error, ParseErrorText) {
    // Text that does not start with a hex code, or whose sub-code is not a number, gives 11 with
    // sub 0 and a null rest.
    struct Case {
        const char* text;
        int32_t code;
        uint32_t sub;
        const char* rest;
    } cases[] = {
        {"Err=63.0x1c,abc", 0x63, 28, "abc"},
        {"1a.-3,x", 0x1a, static_cast<uint32_t>(-3), "x"},
        {"Err=c2", 0xc2, 0, ""},
        {"Err=2|63,in", 2, 0, "|63,in"},
        {"nothing", 11, 0, nullptr},
        {"Err=5.z", 11, 0, nullptr},
    };
    for (const Case& c : cases) {
        uint32_t sub = 99;
        const char* rest = "unset";
        EXPECT_EQ(ParseErrorText(c.text, &sub, &rest), c.code) << c.text;
        EXPECT_EQ(sub, c.sub) << c.text;
        if (c.rest == nullptr) {
            EXPECT_EQ(rest, nullptr);
        } else {
            EXPECT_STREQ(rest, c.rest);
        }
    }
    EXPECT_EQ(ParseErrorText("Err=63", nullptr, nullptr), 0x63);
    XelErrorInfo e;
    e.SetFromText("Err=63.0x1c,abc", false);
    EXPECT_EQ(e.m_nCode, 0x63);
    EXPECT_EQ(e.m_nSubCode, 28u);
    EXPECT_STREQ(e.m_szText, "abc");
    // With true, the parsed record wraps the current one instead of replacing it.
    e.SetFromText("Err=2,top", true);
    EXPECT_STREQ(e.m_szText, "top|63.0x1c,abc");
}

// Free releases only heap records that no one else holds. The stack record and the shared
// out-of-memory record survive it, and a record with an extra reference stays until Release drops
// it.
TEST(Error, FreeOnlyReleasesUnheldHeapRecords) {
    XelErrorInfo onStack;
    onStack.Set(5, 0, "x");
    XelErrorInfo::Free(&onStack);  // heap flag 0: nothing happens
    EXPECT_EQ(onStack.m_nCode, 5);
    XelErrorInfo::Free(XelOutOfMemoryRecord());
    EXPECT_EQ(XelOutOfMemoryRecord()->m_nCode, 3);
    XelErrorInfo* held = XelErrorInfo::Create();
    held->AddRef();
    XelErrorInfo::Free(held);  // still held: stays (ASan would flag a use after free below)
    held->Set(6, 0, nullptr);
    held->Release(false);
    EXPECT_EQ(XelErrorInfo::FreeAndGetCode(held), 6);
    XelErrorInfo::Free(nullptr);
}

TEST(Error, ThrowingAndCatching) {
    try {
        // The formatted record comes from the heap, so each catch block hands m_pInfo to Free.
        XelThrowFormat(0x20, 4, "n=%d", 12);
        FAIL();
    } catch (CXelException& ex) {
        EXPECT_EQ(ex.m_pInfo->m_nCode, 0x20);
        EXPECT_EQ(ex.m_pInfo->m_bHeap, 1);
        EXPECT_STREQ(ex.m_pInfo->m_szText, "n=12");
        XelErrorInfo::Free(ex.m_pInfo);
    }
    try {
        XelThrowOutOfMemory();
    } catch (CXelException& ex) {
        EXPECT_EQ(ex.m_pInfo, XelOutOfMemoryRecord());
        XelErrorInfo::Free(ex.m_pInfo);
    }
    XelErrorInfo* inner = XelErrorInfo::Create();
    inner->Set(0x60, 2, "open");
    try {
        XelThrowWrapped(inner, 0x2c5, 0, "map");
    } catch (CXelException& ex) {
        EXPECT_EQ(ex.m_pInfo->m_nCode, 0x2c5);
        EXPECT_STREQ(ex.m_pInfo->m_szText, "map|60.0x2,open");
        XelErrorInfo::Free(ex.m_pInfo);
    }
    XelErrorInfo owned;
    owned.Set(9, 1, "kept");
    try {
        // Throwing a record that lives on the stack throws a heap copy and leaves the original
        // with its owner.
        owned.Throw();
    } catch (CXelException& ex) {
        EXPECT_NE(ex.m_pInfo, &owned);
        EXPECT_STREQ(ex.m_pInfo->m_szText, "kept");
        XelErrorInfo::Free(ex.m_pInfo);
    }
}

TEST(Error, SetOrThrow) {
    XelErrorInfo e;
    // Given a record to fill, SetOrThrow stores the code in it and returns false; given null, it
    // throws instead.
    EXPECT_FALSE(SetOrThrow(&e, 0xc1, 0));
    EXPECT_EQ(e.m_nCode, 0xc1);
    try {
        SetOrThrow(nullptr, 0xc2, 7);
        FAIL();
    } catch (CXelException& ex) {
        EXPECT_EQ(ex.m_pInfo->m_nCode, 0xc2);
        EXPECT_EQ(ex.m_pInfo->m_nSubCode, 7u);
        XelErrorInfo::Free(ex.m_pInfo);
    }
    XelErrorInfo other;
    other.Set(1, 2, "o");
    e.Clear();
    e.CopyAndWrap(&other, 3, 0, "w");
    EXPECT_STREQ(e.m_szText, "w|1.0x2,o");
    XelErrorInfo none;
    e.CopyFrom(&none);  // no error there: unchanged
    EXPECT_EQ(e.m_nCode, 3);
}

}  // namespace
