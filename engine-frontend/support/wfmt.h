#pragma once
// A bounded printf-style formatter for wide text, independent of the C
// library's wide printf, with two address conversions of its own.

#include <cstdarg>
#include <cstdint>
#include <cwchar>

namespace oxa {

enum : uint32_t {
    kWFmtZeroPad = 1,
    kWFmtSign = 2,
    kWFmtPlus = 4,
    kWFmtSpace = 8,
    kWFmtLeft = 16,
    kWFmtSpecial = 32,
    kWFmtUpper = 64,
};

// Returns the units the whole output needs (without terminator); at most
// size-1 are stored, always terminated when size > 0.
int WFmt_Print(wchar_t* buffer, int size, const wchar_t* format, ...);
int WFmt_VPrint(wchar_t* buffer, int size, const wchar_t* format, va_list args);
wchar_t* WFmt_Number(wchar_t* cursor, wchar_t* end, uint64_t value, int base, int width, int precision, uint32_t flags);
wchar_t* WFmt_HexPairs(wchar_t* cursor, wchar_t* end, const uint32_t* values, int width, uint32_t flags);
wchar_t* WFmt_Dotted(wchar_t* cursor, wchar_t* end, const uint32_t* values, int width, uint32_t flags);
int WFmt_ParseInt(const wchar_t** cursor);
uint32_t WStr_LengthBounded(const wchar_t* text, uint32_t limit);

}  // namespace oxa
