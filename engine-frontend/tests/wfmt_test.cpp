/*
 * Tests the wide-character formatter and its helpers by printing into fixed buffers and comparing
 * the text. The Fmt helper prints into a 128-wide-character buffer and checks that the returned
 * count equals the length actually written. The integer, text, pointer and address cases use that
 * helper. The bounded-output case calls the formatter directly, so it can check truncation, a size
 * query and the parsing and length helpers.
 */
#include "engine-frontend/support/wfmt.h"

#include <gtest/gtest.h>

#include <string>

namespace oxa {
namespace {

template <typename... Args>
std::wstring Fmt(const wchar_t* format, Args... args) {
    wchar_t buf[128];
    // Every expected string here fits in 128 characters, so the returned full length and the
    // written length agree.
    const int n = WFmt_Print(buf, 128, format, args...);
    EXPECT_EQ(n, static_cast<int>(std::wstring(buf).size()));
    return buf;
}

TEST(WideFormatTest, Integers) {
    EXPECT_EQ(Fmt(L"%5d", -42), L"  -42");
    EXPECT_EQ(Fmt(L"%-5d|", -42), L"-42  |");
    EXPECT_EQ(Fmt(L"%05d", -42), L"-0042");
    EXPECT_EQ(Fmt(L"%#x", 255), L"0xff");
    EXPECT_EQ(Fmt(L"%#X", 255), L"0xFF");
    EXPECT_EQ(Fmt(L"%#o", 8), L"010");
    EXPECT_EQ(Fmt(L"%.3d", 7), L"007");
    EXPECT_EQ(Fmt(L"%8.3d", 7), L"     007");
    EXPECT_EQ(Fmt(L"%+d % d %+ d", 5, 5, 5), L"+5  5 +5");
    // -1 read as unsigned 32 bits is 4294967295.
    EXPECT_EQ(Fmt(L"%u", -1), L"4294967295");
    EXPECT_EQ(Fmt(L"%ld", int64_t{-5000000000}), L"-5000000000");
    // The h modifier keeps the low 16 bits, which here are 0x8000: -32768 as signed and 32768 as
    // unsigned.
    EXPECT_EQ(Fmt(L"%hd %hu", 0x18000, 0x18000), L"-32768 32768");
    // A width taken from the arguments; the negative -3 still gives a left-aligned width of 3.
    EXPECT_EQ(Fmt(L"%*d|%-*d", 4, 1, -3, 2), L"   1|2  ");
    // A negative precision from the arguments is ignored.
    EXPECT_EQ(Fmt(L"%.*d", -2, 5), L"5");
    EXPECT_EQ(Fmt(L"%d", 0), L"0");
}

TEST(WideFormatTest, TextsPointersAndCounts) {
    EXPECT_EQ(Fmt(L"%s", static_cast<const wchar_t*>(nullptr)), L"<NULL>");
    EXPECT_EQ(Fmt(L"%.2s", L"abc"), L"ab");
    EXPECT_EQ(Fmt(L"[%4s][%-4s]", L"ab", L"ab"), L"[  ab][ab  ]");
    EXPECT_EQ(Fmt(L"%3c|%-3c|", L'x', L'y'), L"  x|y  |");
    EXPECT_EQ(Fmt(L"%p", reinterpret_cast<void*>(0x1234)), L"0x0000000000001234");
    int count = 0;
    EXPECT_EQ(Fmt(L"abc%n", &count), L"abc");
    EXPECT_EQ(count, 3);
    // The unsupported %f is copied as it stands, but its double is still taken, so %d gets 9.
    EXPECT_EQ(Fmt(L"%f %d", 1.5, 9), L"%f 9") << "a floating argument is consumed";
    EXPECT_EQ(Fmt(L"100%% %q"), L"100% %q");
    EXPECT_EQ(Fmt(L"end%"), L"end%");
}

TEST(WideFormatTest, Addresses) {
    const uint32_t mac[6] = {0, 17, 34, 51, 68, 255};
    const uint32_t ip[4] = {192, 168, 0, 1};
    EXPECT_EQ(Fmt(L"%lA", mac), L"00:11:22:33:44:FF");
    EXPECT_EQ(Fmt(L"%la", mac), L"00:11:22:33:44:ff");
    EXPECT_EQ(Fmt(L"%A", ip), L"192.168.0.1");
    EXPECT_EQ(Fmt(L"[%13A][%-13A]", ip, ip), L"[  192.168.0.1][192.168.0.1  ]");
}

TEST(WideFormatTest, BoundedOutput) {
    wchar_t buf[8];
    // The full length, 20, is returned; only 7 spaces and the terminator fit in the buffer.
    EXPECT_EQ(WFmt_Print(buf, 8, L"%20d", 1), 20);
    EXPECT_EQ(std::wstring(buf), std::wstring(7, L' '));
    EXPECT_EQ(WFmt_Print(nullptr, 0, L"%s", L"hello"), 5) << "a size query";
    wchar_t one[1] = {L'x'};
    // With room for one character, only the terminator is written.
    EXPECT_EQ(WFmt_Print(one, 1, L"abc"), 3);
    EXPECT_EQ(one[0], L'\0');
    const wchar_t* cursor = L"123x";
    EXPECT_EQ(WFmt_ParseInt(&cursor), 123);
    EXPECT_EQ(*cursor, L'x');
    EXPECT_EQ(WStr_LengthBounded(L"abcdef", 3), 3u);
    EXPECT_EQ(WStr_LengthBounded(L"ab", 0xFFFFFFFF), 2u);
    wchar_t out[4];
    EXPECT_EQ(WFmt_Number(out, out + 3, 5, 37, -1, -1, 0), nullptr);
}

}  // namespace
}  // namespace oxa
