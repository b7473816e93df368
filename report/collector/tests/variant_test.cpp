/*
 * Checks the variant against the bytes it stores: a string array packs a 4-byte little-endian
 * count, then one 4-byte offset per element counted from the first text, then the NUL-ended texts.
 * Buffers taken from GetData and from the public m_data and m_nSize go straight to the free
 * functions GetArrayString, GetArrayCount, GetPackedElement and the Find functions. That way the
 * member methods and those functions are checked on the same layout. The tests also cover buffer
 * growth, Set's checks, element counts, copies and error texts.
 */
#include "report/collector/variant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/tests/test_util.h"

namespace {

// An empty vector stands for a null data pointer, which GetData gives for a null variant.
std::vector<uint8_t> Bytes(const _XelVariant& v) {
    uint32_t size = 0;
    const void* data = v.GetData(&size, nullptr);
    const auto* p = static_cast<const uint8_t*>(data);
    return p == nullptr ? std::vector<uint8_t>() : std::vector<uint8_t>(p, p + size);
}

TEST(Variant, AddStringPacksCountOffsetsAndTexts) {
    _CXelVariant v;
    // AddString returns where the text starts in the whole buffer. "a" starts at 8, behind the
    // count and one offset. After the second add the table is 12 bytes, so "a\0" moves to 12 and
    // "bc" sits at 14, while the stored offsets stay 0 and 2.
    EXPECT_EQ(v.AddString("a"), 8u);
    EXPECT_EQ(v.AddString("bc"), 14u);
    EXPECT_EQ(v.GetType(), XEL_VT_STRING_ARRAY);
    const std::vector<uint8_t> expected = {2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 'b', 'c', 0};
    EXPECT_EQ(Bytes(v), expected);
    EXPECT_EQ(v.GetElementCount(), 2);
    uint32_t length = 0;
    EXPECT_STREQ(v.GetStringElement(1, &length), "bc");
    EXPECT_EQ(length, 2u);

    const char* text = nullptr;
    EXPECT_EQ(GetArrayString(v.m_data.p, v.m_nSize, 2, &text, &length), XEL_E_VAR_INDEX);
    int32_t index = 7;
    // "BC" finds "bc", so the match ignores case.
    EXPECT_EQ(FindPackedString(v.m_data.p, v.m_nSize, "BC", -1, &index), 0);
    EXPECT_EQ(index, 1);
    // A prefix is no match; a miss still returns 0 and sets the index to -1.
    EXPECT_EQ(FindPackedString(v.m_data.p, v.m_nSize, "b", -1, &index), 0);
    EXPECT_EQ(index, -1);
    // Length 2 covers "a" and its NUL, the two bytes that element 0 spans.
    EXPECT_EQ(FindPackedElement(v.m_data.p, v.m_nSize, "a", 2, &index), 0);
    EXPECT_EQ(index, 0);
}

TEST(Variant, PackedBufferChecks) {
    // An element without its NUL: count 1, offset 0, bytes "ab".
    const uint8_t noNul[] = {1, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'};
    // The preset values show that a refused element resets both outputs, to "" and 0.
    const char* text = "x";
    uint32_t length = 9;
    EXPECT_EQ(GetArrayString(noNul, sizeof(noNul), 0, &text, &length), XEL_E_VAR_PACKED);
    EXPECT_STREQ(text, "");
    EXPECT_EQ(length, 0u);

    struct Case {
        std::vector<uint8_t> buffer;
        int32_t rc;
        int32_t count;
    } cases[] = {
        {{}, XEL_E_VAR_PACKED, 0},
        {{0, 0, 0, 0}, XEL_E_VAR_PACKED, 0},                       // count 0
        {{2, 0, 0, 0, 0, 0, 0, 0}, XEL_E_VAR_PACKED, 0},           // offsets cut off
        {{1, 0, 0, 0, 0, 0, 0, 0}, 0, 1},                          // one empty element
        {{2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'}, 0, 2},
    };
    // count starts at -5 to show that it is always written, as 0 on refusal; a lone offset with no
    // text bytes is accepted as one empty element.
    for (const auto& c : cases) {
        int32_t count = -5;
        EXPECT_EQ(GetArrayCount(c.buffer.data(), static_cast<uint32_t>(c.buffer.size()), &count), c.rc);
        EXPECT_EQ(count, c.count);
    }
    // An offset behind the buffer's end and an element that ends before it starts.
    const uint8_t past[] = {2, 0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 'x'};
    const void* data = nullptr;
    EXPECT_EQ(GetPackedElement(past, sizeof(past), 0, &data, &length), XEL_E_VAR_PACKED);
    const uint8_t backwards[] = {2, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 'x'};
    // An element runs from its offset to the next offset, and the last one runs to the buffer's
    // end: element 0 would run from 1 back to 0, while element 1 gets the one byte 'x'.
    EXPECT_EQ(GetPackedElement(backwards, sizeof(backwards), 0, &data, &length), XEL_E_VAR_PACKED);
    EXPECT_EQ(GetPackedElement(backwards, sizeof(backwards), 1, &data, &length), 0);
    EXPECT_EQ(length, 1u);
}

TEST(Variant, BufferCapacityStepsAndReuse) {
    struct Case {
        uint32_t size;
        uint32_t capacity;
    } cases[] = {{1, 128}, {124, 128}, {125, 256}, {252, 256}, {253, 384}};
    // The size counts the text's NUL. Capacity grows by 128, and each step is taken 4 bytes early:
    // 124 bytes fit 128, 125 need 256, 252 fit 256 and 253 need 384.
    for (const auto& c : cases) {
        _CXelVariant v;
        std::string text(c.size - 1, 'x');
        v.SetString(text.c_str());
        EXPECT_EQ(v.m_nSize, c.size);
        EXPECT_EQ(v.GetCapacity(), c.capacity) << c.size;
    }

    _CXelVariant v;
    v.SetString("hello");
    const uint8_t* buffer = v.m_data.p;
    v.SetNull();
    EXPECT_EQ(v.GetType(), XEL_VT_NULL);
    EXPECT_EQ(v.m_data.p, buffer);  // kept for reuse
    EXPECT_EQ(v.GetData(nullptr, nullptr), nullptr);
    v.SetString("world");
    EXPECT_EQ(v.m_data.p, buffer);
    EXPECT_STREQ(v.GetText(), "world");

    // A scalar frees the buffer and lives inline.
    _CXelVariant s;
    s.Set(XEL_VT_STRING, "ab", 3);
    const int32_t value = -7;
    s.Set(XEL_VT_INT32, &value, 4);
    EXPECT_FALSE(s.OwnsBuffer());
    EXPECT_EQ(s.m_data.i32, -7);
    // For a scalar the data pointer is the variant's own m_data.
    EXPECT_EQ(s.GetData(nullptr, nullptr), &s.m_data);
}

TEST(Variant, SetResultCodes) {
    // data starts with 1, so 8 bytes read as a string array of count 1 at offset 0, while 4 bytes
    // hold only the count. Fixed-size types need their exact size, arrays need whole elements and
    // strings need at least one byte. Extra type bits such as 0x600 are kept as given.
    const uint8_t data[16] = {1};
    struct Case {
        uint32_t type;
        const void* data;
        uint32_t size;
        int32_t rc;
    } cases[] = {
        {XEL_VT_STRING_ARRAY, data, 4, XEL_E_VAR_SIZE},
        {XEL_VT_STRING_ARRAY, data, 8, 0},
        {XEL_VT_BOOL, data, 2, XEL_E_VAR_ARG},
        {XEL_VT_BOOL, nullptr, 1, XEL_E_VAR_ARG},
        {XEL_VT_BOOL, data, 1, 0},
        {XEL_VT_INT32, data, 8, XEL_E_VAR_ARG},
        {XEL_VT_UINT64, data, 4, XEL_E_VAR_ARG},
        {XEL_VT_DATETIME, data, 8, 0},
        {3, data, 4, XEL_E_VAR_TYPE},
        {13, data, 4, XEL_E_VAR_TYPE},
        {141, data, 8, XEL_E_VAR_TYPE},
        {XEL_VT_STRING, data, 0, XEL_E_VAR_SIZE},
        {XEL_VT_NULL, nullptr, 0, 0},
        {XEL_VT_STRING, data, 0xFFFFFF7D, XEL_E_VAR_SIZE},
        {XEL_VT_INT32_ARRAY, data, 6, XEL_E_VAR_SIZE},
        {XEL_VT_INT64_ARRAY, data, 12, XEL_E_VAR_SIZE},
        {XEL_VT_DATE_ARRAY, data, 16, 0},
        {XEL_VT_BOOL_ARRAY, data, 3, 0},
        {XEL_VT_STRING | 0x600, data, 3, 0},
    };
    for (const auto& c : cases) {
        _CXelVariant v;
        // The base Set returns its code, while the derived Set throws it, as the end of this test
        // shows.
        EXPECT_EQ(v._XelVariant::Set(c.type, c.data, c.size), c.rc) << c.type << "/" << c.size;
        if (c.rc == 0) {
            EXPECT_EQ(v.m_nType, c.type);
        } else {
            EXPECT_EQ(v.GetType(), XEL_VT_EMPTY);  // a refused value leaves the variant alone
        }
    }
    // The throwing form raises the same code.
    _CXelVariant v;
    EXPECT_EQ(xeltest::Thrown([&] { v.Set(XEL_VT_STRING_ARRAY, data, 4); }), "Err=83");
    // An empty variant has no element 0, which gives a code other than the size error.
    EXPECT_EQ(xeltest::Thrown([&] { v.GetStringElement(0); }), "Err=84");
    EXPECT_EQ(v._XelVariant::SetErrorText(nullptr), XEL_E_VAR_ARG);
}

TEST(Variant, ElementCountsByType) {
    _CXelVariant v;
    int32_t count = -1;
    // Empty and error-text variants count zero elements, but a scalar is refused.
    EXPECT_EQ(v._XelVariant::GetElementCount(&count), 0);
    EXPECT_EQ(count, 0);
    v.SetErrorText("bad");
    EXPECT_EQ(v._XelVariant::GetElementCount(&count), 0);
    const int64_t big = 5;
    v.Set(XEL_VT_INT64, &big, 8);
    EXPECT_EQ(v._XelVariant::GetElementCount(&count), XEL_E_VAR_TYPE);

    _CXelVariant ints;
    EXPECT_EQ(ints.AddInt32Element(XEL_VT_INT32, 1), 0);  // a scalar type is taken as its array
    EXPECT_EQ(ints.AddInt32Element(XEL_VT_INT32_ARRAY, 2), 1);
    EXPECT_EQ(ints.GetType(), XEL_VT_INT32_ARRAY);
    EXPECT_EQ(ints.GetElementCount(), 2);
    // Another array type starts a new, empty array.
    EXPECT_EQ(ints.AddInt32Element(XEL_VT_UINT32_ARRAY, 3), 0);
    EXPECT_EQ(ints.GetElementCount(), 1);

    _CXelVariant longs;
    longs.AddInt64Element(XEL_VT_DATETIME_ARRAY, 10);
    longs.AddInt64Element(XEL_VT_DATETIME_ARRAY, 20);
    EXPECT_EQ(longs.GetElementCount(), 2);
    EXPECT_EQ(longs.m_nSize, 16u);

    _CXelVariant bools;
    bools.Set(XEL_VT_BOOL_ARRAY, "\1\0\1", 3);
    // Bool array elements take one byte each.
    EXPECT_EQ(bools.GetElementCount(), 3);

    _CXelVariant bins;
    bins.AddElement(XEL_VT_BINARY, "\0\1", 2);
    bins.AddElement(XEL_VT_BINARY_ARRAY, nullptr, 0);
    EXPECT_EQ(bins.GetElementCount(), 2);
    uint32_t length = 9;
    // An empty element gives no pointer and a length of 0.
    EXPECT_EQ(bins.GetBinaryElement(1, &length), nullptr);
    EXPECT_EQ(length, 0u);
    const void* first = bins.GetBinaryElement(0, &length);
    ASSERT_EQ(length, 2u);
    EXPECT_EQ(memcmp(first, "\0\1", 2), 0);
}

TEST(Variant, CopyEqualsAndErrors) {
    _CXelVariant a;
    a.AddString("x");
    a.AddString("yz");
    _CXelVariant b(a);
    EXPECT_TRUE(_XelVariant::Equals(&a, &b));
    // The copy has a buffer of its own with the same bytes.
    EXPECT_NE(a.m_data.p, b.m_data.p);
    b.AddString("w");
    EXPECT_FALSE(_XelVariant::Equals(&a, &b));
    EXPECT_TRUE(_XelVariant::Equals(nullptr, nullptr));
    EXPECT_FALSE(_XelVariant::Equals(&a, nullptr));
    EXPECT_EQ(a._XelVariant::Copy(a), 0);

    const uint32_t one = 1;
    _CXelVariant u, i;
    u.Set(XEL_VT_UINT32, &one, 4);
    i.Set(XEL_VT_INT32, &one, 4);
    EXPECT_FALSE(_XelVariant::Equals(&u, &i));  // the type words differ

    _CXelVariant e;
    // The code and the detail print in hex: 0x63 as 63 and 28 as 0x1c. The size 16 counts the NUL
    // that the length 15 leaves out.
    e.SetError(0x63, 28, "abc");
    bool isError = false;
    uint32_t size = 0;
    EXPECT_STREQ(static_cast<const char*>(e.GetData(&size, &isError)), "Err=63.0x1c,abc");
    EXPECT_TRUE(isError);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(e.GetTextLength(), 15u);

    XelSystemTime record{};
    // Tick 0 falls in the year 1601, and negative ticks are refused.
    EXPECT_EQ(TicksToCalendarRecord(-1, &record), XEL_E_VAR_TIME);
    EXPECT_EQ(TicksToCalendarRecord(0, &record), 0);
    EXPECT_EQ(record.wYear, 1601);
}

}  // namespace
