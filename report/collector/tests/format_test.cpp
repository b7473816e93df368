/*
 * Exercises FormatValue, which renders a raw value buffer into a _CXelVariant, usually as text,
 * guided by a definition and by format flags. The Format helper wraps a buffer in a minimal
 * definition that has no flags of its own and expects a string result; FormatNumber passes a
 * number's own bytes and size. The tests cover integers in size, hex, stopwatch and decimal
 * styles, booleans, binary and string values, missing values, arrays and times.
 */
#include "report/collector/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "report/base/string8.h"
#include "report/base/time_value.h"
#include "report/collector/variant.h"

namespace {

std::string Format(uint32_t type, const void* data, uint64_t length, uint32_t flags) {
    // The definition carries zero flags, so only the flags passed in shape the result.
    const XelDefinition def = {type, "v", 0, 0, 0, 0};
    _CXelVariant out;
    FormatValue(data, length, def, out, flags);
    // A non-fatal check, so the text is still returned and compared when the type is wrong.
    EXPECT_EQ(out.GetType(), XEL_VT_STRING);
    return out.GetText();
}

template <typename T>
std::string FormatNumber(uint32_t type, T value, uint32_t flags) {
    // The length is sizeof(T), so each case has to pick a T whose width matches what its type code
    // expects.
    return Format(type, &value, sizeof(value), flags);
}

TEST(FormatValue, Integers) {
    // As the loop and the expected texts show, types 7 and 8 are read as 32-bit values and 9 and
    // 10 as 64-bit values, with 7 and 9 printed as signed. For example, 1536 is 1.5 times 1024,
    // giving "1.50KB"; 1000 is below 1024 and stays in bytes; 3725 seconds is 1 h 2 min 5 s; and
    // 90000 seconds shows as 25 hours, not wrapped into days.
    struct Case {
        uint32_t type;
        uint64_t value;
        uint32_t flags;
        const char* text;
    } cases[] = {
        {8, 1536, XEL_FMT_BYTES, "1.50KB"},
        {8, 1536, XEL_FMT_BYTES_WITH_RAW, "1.50KB (1,536)"},
        {8, 1000, XEL_FMT_BYTES, "1,000bytes"},
        {8, 512, XEL_FMT_BYTES | XEL_FMT_BYTES_KB, "0KB"},
        {8, 1536, XEL_FMT_BYTES | XEL_FMT_DECIMALS_1, "1.5KB"},
        {8, 1048575, XEL_FMT_BYTES | XEL_FMT_ROUND_OFF, "1MB"},
        {7, 0xFFFFFFFF, XEL_FMT_HEX, "0xffffffff"},
        {7, 255, XEL_FMT_HEX | XEL_FMT_NO_0X | XEL_FMT_HEX_WORD, "00ff"},
        {7, 255, XEL_FMT_HEX | XEL_FMT_HEX_BYTE, "0xff"},
        {7, 255, XEL_FMT_HEX | XEL_FMT_NO_LEADING_ZERO, "0xff"},
        {7, 255, XEL_FMT_HEX | 0x4000, "0x000000ff"},  // an unknown width is the default
        {7, 255, XEL_FMT_DECIMAL_WITH_HEX, "255 (0x000000ff)"},
        {8, 3725, XEL_FMT_STOPWATCH, "1:02:05"},
        {8, 90000, XEL_FMT_STOPWATCH, "25:00:00"},
        {10, 90061, XEL_FMT_STOPWATCH, "25:01:01"},
        {7, 1234567, XEL_FMT_LOW_MASK & 0x1, "1,234,567"},
        {7, 0xFFFFFFFF, 1, "-1"},
        {7, static_cast<uint32_t>(-1234), 1, "-1,234"},
        {8, 1234567, XEL_FMT_NO_THOUSANDS, "1234567"},
        {9, 0xFFFFFFFFFFFFFFFFull, XEL_FMT_HEX, "0xffffffffffffffff"},
        {10, 0xFFFFFFFFFFFFFFFFull, 1, "18,446,744,073,709,551,615"},
        {9, 0xFFFFFFFFFFFFFFFFull, 1, "-1"},
        {10, 255, XEL_FMT_HEX | XEL_FMT_NO_0X | XEL_FMT_HEX_WORD, "00ff"},
        {9, 4096, XEL_FMT_DECIMAL_WITH_HEX, "4,096 (0x0000000000001000)"},
        {7, 5, XEL_FMT_STOPWATCH, "5"},  // stopwatch and sizes are for unsigned values only
    };
    for (const auto& c : cases) {
        // Types 9 and 10 get an 8-byte value; every other case is cut to 32 bits, which turns
        // -1234 into its 32-bit form.
        std::string got = (c.type == 9 || c.type == 10) ? FormatNumber<uint64_t>(c.type, c.value, c.flags)
                                                        : FormatNumber<uint32_t>(c.type, static_cast<uint32_t>(c.value), c.flags);
        EXPECT_EQ(got, c.text) << c.type << " " << c.value << " flags " << std::hex << c.flags;
    }
}

TEST(FormatValue, BooleansBinaryAndStrings) {
    struct Case {
        uint8_t value;
        uint32_t flags;
        const char* text;
    } bools[] = {
        {1, 1, "True"}, {0, 1, "False"}, {1, XEL_FMT_YES_NO, "Yes"}, {0, XEL_FMT_YES_NO, "No"},
        {1, XEL_FMT_OX, "O"}, {0, XEL_FMT_OX, "X"}, {1, XEL_FMT_O, "O"}, {0, XEL_FMT_O, ""},
    };
    // Booleans are one byte long; a flags value of 1 gives the default "True"/"False" words.
    for (const auto& c : bools) EXPECT_EQ(Format(6, &c.value, 1, c.flags), c.text);

    const uint8_t bytes[] = {0x01, 0x02, 0xFF};
    // Each byte becomes two lowercase hex digits, joined by the chosen separator; with a flags
    // value of 1 no separator is used.
    EXPECT_EQ(Format(5, bytes, 3, XEL_FMT_SEP_DASH), "01-02-ff");
    EXPECT_EQ(Format(5, bytes, 3, XEL_FMT_SEP_COMMA), "01,02,ff");
    EXPECT_EQ(Format(5, bytes, 3, XEL_FMT_SEP_SPACE), "01 02 ff");
    EXPECT_EQ(Format(5, bytes, 3, 1), "0102ff");

    // The length 4 includes the terminator. The inner quote is kept as it is, with no escaping.
    EXPECT_EQ(Format(4, "a\"b", 4, XEL_FMT_QUOTES), "\"a\"b\"");
    // The text stops at the first NUL even though the given length is 6.
    EXPECT_EQ(Format(4, "abc\0zz", 6, 1), "abc");
    EXPECT_EQ(Format(XelStringType(XEL_KIND_PATH), "/x", 3, 1), "/x");
}

TEST(FormatValue, MissingValuesAndArrays) {
    // This definition carries XEL_FMT_HEX, which is used by the third call below.
    const XelDefinition def = {8, "v", 0, XEL_FMT_HEX, 0, 0};
    _CXelVariant out;
    // With no data, XEL_FMT_MISSING_NULL gives a null variant; without that flag the result is an
    // empty string.
    FormatValue(nullptr, 0, def, out, XEL_FMT_MISSING_NULL);
    EXPECT_EQ(out.GetType(), XEL_VT_NULL);
    FormatValue(nullptr, 0, def, out, 0);
    EXPECT_EQ(out.GetType(), XEL_VT_STRING);
    EXPECT_STREQ(out.GetText(), "");
    // The definition's flags apply when the given ones have no low bits.
    const uint32_t v = 255;
    FormatValue(&v, 4, def, out, XEL_FMT_MISSING_NULL);
    EXPECT_STREQ(out.GetText(), "0x000000ff");

    const uint32_t pair[] = {1, 2};
    // Type 136 is read here as an array of 4-byte elements, so 8 bytes give the two elements 1 and
    // 2.
    EXPECT_EQ(Format(136, pair, 8, XEL_FMT_ARRAY_COMMA), "1, 2");
    EXPECT_EQ(Format(136, pair, 8, XEL_FMT_MULTI_LINE), "1\n2");
    EXPECT_EQ(Format(136, pair, 8, XEL_FMT_BRACES), "{1 2}");
    EXPECT_EQ(Format(136, pair, 3, 1), "");  // shorter than one element
    const uint8_t flags[] = {1, 0};
    EXPECT_EQ(Format(134, flags, 2, XEL_FMT_YES_NO | XEL_FMT_ARRAY_COMMA), "Yes, No");

    _CXelVariant strings;
    strings.AddString("one");
    strings.AddString("");
    strings.AddString("three");
    const XelDefinition arr = {132, "a", 0, 0, 0, 0};
    // Of the three strings, DROP_EMPTY removes the empty one, leaving two elements with "three" at
    // index 1; without it all three remain.
    FormatValue(strings.m_data.p, strings.m_nSize, arr, out, XEL_FMT_TO_ARRAY | XEL_FMT_DROP_EMPTY | 1);
    ASSERT_EQ(out.GetType(), XEL_VT_STRING_ARRAY);
    EXPECT_EQ(out.GetElementCount(), 2);
    EXPECT_STREQ(out.GetStringElement(1), "three");
    FormatValue(strings.m_data.p, strings.m_nSize, arr, out, XEL_FMT_TO_ARRAY | 1);
    EXPECT_EQ(out.GetElementCount(), 3);
    // Joined as text instead, the empty element stays and shows as ", ,".
    FormatValue(strings.m_data.p, strings.m_nSize, arr, out, XEL_FMT_ARRAY_COMMA);
    EXPECT_STREQ(out.GetText(), "one, , three");

    _CXelVariant binaries;
    binaries.AddElement(XEL_VT_BINARY_ARRAY, "\x00\x0a", 2);
    binaries.AddElement(XEL_VT_BINARY_ARRAY, "\xff", 1);
    const XelDefinition binArr = {133, "b", 0, 0, 0, 0};
    // Each binary element becomes its own hex string, so the bytes 00 0a of element 0 become
    // "000a".
    FormatValue(binaries.m_data.p, binaries.m_nSize, binArr, out, 0x80000100);
    EXPECT_EQ(out.GetElementCount(), 2);
    EXPECT_STREQ(out.GetStringElement(0), "000a");
}

TEST(FormatValue, Times) {
    XelSystemTime record = {2023, 5, 0, 6, 7, 8, 9, 0};
    // The expected texts show that this record converts to 2023-05-06 07:08:09 in UTC.
    const int64_t ticks = SystemTimeToXelTime(record, false);
    EXPECT_EQ(Format(12, &ticks, 8, XEL_FMT_RFC3339), "2023-05-06T07:08:09Z");
    const XelDefinition def = {12, "t", 0, 0, 0, 0};
    _CXelVariant out;
    // JSON_DATE wraps the RFC 3339 text in a {"$date": ...} object and marks the result's string
    // kind as JSON.
    FormatValue(&ticks, 8, def, out, XEL_FMT_JSON_DATE);
    EXPECT_STREQ(out.GetText(), "{\"$date\":\"2023-05-06T07:08:09Z\"}");
    EXPECT_EQ(XelStringKind(out.m_nType), XEL_KIND_JSON);
    // A date (type 11) is shown as a date alone unless "datetime" is asked for.
    EXPECT_EQ(Format(11, &ticks, 8, XEL_FMT_RFC3339), "2023-05-06");
    // No time gives the empty text.
    const int64_t none = 0;
    // Zero ticks counts as no time.
    EXPECT_EQ(Format(12, &none, 8, XEL_FMT_RFC3339), "");
}

}  // namespace
