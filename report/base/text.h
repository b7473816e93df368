#pragma once
// Plain functions over C texts used beside CXelString8: bounded copies, ASCII
// case-folded searches, the tool's own number parsers and scanf, UTF-8 to UTF-16,
// name tables, wildcards, versions and a single-key terminal read.
//
// Every function accepts null pointers. Functions that write into a buffer return the
// number of characters written, or -1 when there is no buffer or its size is 0.

#include <cstdarg>
#include <cstdint>

class CXelString8;

// Longest text the length functions will look at.
constexpr int64_t kXelTextLimit = 0x7fffffff;

int64_t StrLenMax(const char* text, int64_t limit);
int64_t WStrLenMax(const char16_t* text, int64_t limit);
int64_t StrNLen(const char* text, int64_t n);
int64_t WStrNLen(const char16_t* text, int64_t n);

int64_t StrCopy(char* dst, int64_t size, const char* src);
int64_t WStrCopy(char16_t* dst, int64_t size, const char16_t* src);
int64_t StrNCopy(char* dst, int64_t size, const char* src, int64_t n);
int64_t WStrNCopy(char16_t* dst, int64_t size, const char16_t* src, int64_t n);
// Appends behind the text already in dst; returns the length of the whole result.
int64_t StrCat(char* dst, int64_t size, const char* src);
int64_t WStrCat(char16_t* dst, int64_t size, const char16_t* src);

// vsnprintf that reports size - 1 on truncation or a formatter error.
int64_t XelFormat(char* dst, int64_t size, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
int64_t XelVFormat(char* dst, int64_t size, const char* fmt, va_list args);

const char* StrStartsWithNoCase(const char* text, const char* prefix);
const char* StrSkipPrefix(const char* text, const char* prefix);
const char16_t* WStrSkipPrefix(const char16_t* text, const char16_t* prefix);
bool StrEndsWith(const char* text, const char* suffix);
bool StrEndsWithNoCase(const char* text, const char* suffix);
int64_t StrFindNoCase(const char* text, const char* sub);
int64_t StrFindLastOf(const char* text, const char* set);
int64_t WStrFindLastOf(const char16_t* text, const char16_t* set);
bool StrEqualNoCaseN(const char* text, int64_t n, const char* other);

// Number parsers; `consumed` (optional) receives the characters used from the start of
// the text, leading blanks included. Overflow wraps.
int32_t ParseNumber(const char* text, int64_t* consumed = nullptr);
int64_t ParseNumber64(const char* text, int64_t* consumed = nullptr);
uint32_t ParseHex(const char* text, int64_t* consumed = nullptr);
uint64_t ParseHex64(const char* text, int64_t* consumed = nullptr);
// The same over a text of known length (no terminator needed).
int32_t ParseNumberN(const char* text, int64_t length, int64_t* consumed);
int64_t ParseNumber64N(const char* text, int64_t length, int64_t* consumed);
uint32_t ParseHexN(const char* text, int64_t length, int64_t* consumed);
uint64_t ParseHex64N(const char* text, int64_t length, int64_t* consumed);

// The tool's scanf: %c char*, %i int32_t*, %x uint32_t*, %w int16_t*, %l int64_t*,
// %lx uint64_t*, %% a literal '%'. Any other conversion ends the scan. Returns the
// number of fields stored, or -1 for a null text or format. length -1: up to the NUL.
int ScanFormat(const char* text, int64_t length, const char* format, ...);

int64_t Utf8ToUtf16(char16_t* dst, int64_t units, const char* src, int64_t bytes);

// A {name, value} table ends with a row whose name is null.
struct XelNameValue {
    const char* name;
    uint64_t value;
};

const char* LookupNameByValue(CXelString8& out, uint64_t value, const XelNameValue* table,
                              const char* fmt = nullptr);
uint64_t LookupValueByName(const char* name, const XelNameValue* table, uint64_t def);
const char* FormatFlagNames(CXelString8& out, uint64_t flags, const XelNameValue* table,
                            const char* separator = nullptr);

bool WildcardMatch(const char* name, const char* pattern);

void ParseVersion(const char* text, uint32_t parts[4]);
int CompareVersion(const char* a, const char* b);
int CompareVersionParts(const uint32_t parsed[4], uint32_t p1, uint32_t p2, uint32_t p3,
                        uint32_t p4);

// Reads one key from standard input without echo or line buffering; returns the
// character, or -1 when nothing could be read.
int ReadKey();
