/*
 * Supplies the library's text, memory, conversion, path, mutex and small storage helpers. Most are
 * thin wrappers over the C library that take int sizes and clamp negative counts to zero. The rest
 * add case-blind and whitespace-loose searches and a UTF-8 codec that also accepts 5- and 6-byte
 * forms. There are also allocating conversions between locale multibyte text, wide text and UTF-8,
 * all built on one measure-then-fill helper. Buffers from the allocating helpers are released with
 * Mem_Free.
 */
#include "engine-frontend/support/text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>

#include "engine-frontend/support/checksum.h"
#include "engine-frontend/support/codes.h"

namespace oxa {

namespace {

// Wide units are folded the same ASCII-only way as bytes.
inline wchar_t WFold(wchar_t c) { return (c >= L'A' && c <= L'Z') ? c + 0x20 : c; }

// Negative int counts become 0, so they never reach the C library as huge size_t values.
inline size_t Unsigned(int n) { return n > 0 ? static_cast<size_t>(n) : 0; }

}  // namespace

// A negative size gives null. A zero size still allocates one byte, so a successful call never
// returns null.
void* Mem_Alloc(int size) { return size < 0 ? nullptr : std::malloc(size == 0 ? 1 : static_cast<size_t>(size)); }
void Mem_Free(void* p) { std::free(p); }

char* Str_Copy(char* dst, const char* src) { return std::strcpy(dst, src); }
char* Str_CopyN(char* dst, const char* src, int n) { return std::strncpy(dst, src, Unsigned(n)); }
char* Str_Append(char* dst, const char* src) { return std::strcat(dst, src); }
char* Str_AppendN(char* dst, const char* src, int n) { return std::strncat(dst, src, Unsigned(n)); }
int Str_Compare(const char* a, const char* b) { return std::strcmp(a, b); }
int Str_CompareN(const char* a, const char* b, int n) { return std::strncmp(a, b, Unsigned(n)); }
char* Str_FindChar(const char* s, int ch) { return const_cast<char*>(std::strchr(s, ch)); }
char* Str_FindLastChar(const char* s, int ch) { return const_cast<char*>(std::strrchr(s, ch)); }
int Str_Length(const char* s) { return static_cast<int>(std::strlen(s)); }
int Str_LengthN(const char* s, int n) { return static_cast<int>(strnlen(s, Unsigned(n))); }
int Str_Span(const char* s, const char* accept) { return static_cast<int>(std::strspn(s, accept)); }
int Str_SpanNot(const char* s, const char* reject) { return static_cast<int>(std::strcspn(s, reject)); }
char* Str_FindAny(const char* s, const char* set) { return const_cast<char*>(std::strpbrk(s, set)); }
char* Str_Separate(char** cursor, const char* delimiters) { return strsep(cursor, delimiters); }
char* Str_Find(const char* haystack, const char* needle) { return const_cast<char*>(std::strstr(haystack, needle)); }
unsigned long Str_ToUnsigned(const char* s, char** end, int base) { return std::strtoul(s, end, base); }
void* Mem_Set(void* dst, int value, int size) { return std::memset(dst, value, Unsigned(size)); }
// Copy, move and compare skip the C call when size is zero or below; the compare then reports
// equal.
void* Mem_Copy(void* dst, const void* src, int size) { return size > 0 ? std::memcpy(dst, src, Unsigned(size)) : dst; }
void* Mem_Move(void* dst, const void* src, int size) { return size > 0 ? std::memmove(dst, src, Unsigned(size)) : dst; }
int Mem_Compare(const void* a, const void* b, int size) { return size > 0 ? std::memcmp(a, b, Unsigned(size)) : 0; }
void* Mem_FindByte(const void* data, int value, int size) { return const_cast<void*>(std::memchr(data, value, Unsigned(size))); }
wchar_t* WStr_Copy(wchar_t* dst, const wchar_t* src) { return std::wcscpy(dst, src); }
wchar_t* WStr_CopyN(wchar_t* dst, const wchar_t* src, int n) { return std::wcsncpy(dst, src, Unsigned(n)); }
wchar_t* WStr_Append(wchar_t* dst, const wchar_t* src) { return std::wcscat(dst, src); }
wchar_t* WStr_AppendN(wchar_t* dst, const wchar_t* src, int n) { return std::wcsncat(dst, src, Unsigned(n)); }
int WStr_Compare(const wchar_t* a, const wchar_t* b) { return std::wcscmp(a, b); }
int WStr_CompareN(const wchar_t* a, const wchar_t* b, int n) { return std::wcsncmp(a, b, Unsigned(n)); }
wchar_t* WStr_FindChar(const wchar_t* s, wchar_t ch) { return const_cast<wchar_t*>(std::wcschr(s, ch)); }
wchar_t* WStr_FindLastChar(const wchar_t* s, wchar_t ch) { return const_cast<wchar_t*>(std::wcsrchr(s, ch)); }
int WStr_Length(const wchar_t* s) { return static_cast<int>(std::wcslen(s)); }
int WStr_LengthN(const wchar_t* s, int n) { return static_cast<int>(wcsnlen(s, Unsigned(n))); }
int WStr_Span(const wchar_t* s, const wchar_t* accept) { return static_cast<int>(std::wcsspn(s, accept)); }
wchar_t* WStr_FindAny(const wchar_t* s, const wchar_t* set) { return const_cast<wchar_t*>(std::wcspbrk(s, set)); }
wchar_t* WStr_Find(const wchar_t* haystack, const wchar_t* needle) { return const_cast<wchar_t*>(std::wcsstr(haystack, needle)); }
unsigned long WStr_ToUnsigned(const wchar_t* s, wchar_t** end, int base) { return std::wcstoul(s, end, base); }

int Fmt_VPrint(char* buffer, int size, const char* format, va_list args) {
    return std::vsnprintf(buffer, Unsigned(size), format, args);
}

int Fmt_Print(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = Fmt_VPrint(buffer, size, format, args);
    va_end(args);
    return n;
}

int Mem_FreeIfSet(void* p) {
    if (p != nullptr) {
        Mem_Free(p);
    }
    return 0;
}

// Bytes that are already equal skip folding. The result is the difference of the folded bytes at
// the first mismatch, and the scan ends at a shared NUL or after n bytes.
int Str_CompareNoCaseN(const char* a, const char* b, int n) {
    for (int i = 0; i < n; ++i) {
        const int ca = static_cast<unsigned char>(a[i]);
        const int cb = static_cast<unsigned char>(b[i]);
        if (ca != cb) {
            const int fa = Char_Fold(ca);
            const int fb = Char_Fold(cb);
            if (fa != fb) {
                return fa - fb;
            }
        }
        // Folding never maps a non-NUL byte to NUL, so here ca == 0 implies cb == 0.
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

// With the largest int as n, only a NUL ends the comparison.
int Str_CompareNoCase(const char* a, const char* b) { return Str_CompareNoCaseN(a, b, 0x7FFFFFFF); }

// Returns the full source length, not the copied count. Example: src "abcdef" with size 4 writes
// "abc" and returns 6, so any result of size or more means the copy was cut short. A size of 0 or
// below writes nothing.
int Str_CopyBounded(char* dst, const char* src, int size) {
    const int len = Str_Length(src);
    if (size > 0) {
        const int n = len < size ? len : size - 1;
        std::memcpy(dst, src, static_cast<size_t>(n));
        dst[n] = '\0';
    }
    return len;
}

// Stops after n units or at the first NUL, whichever comes first.
char* Str_FindCharN(const char* text, int n, int ch) {
    for (int i = 0; i < n && text[i] != '\0'; ++i) {
        if (text[i] == static_cast<char>(ch)) {
            return const_cast<char*>(text + i);
        }
    }
    return nullptr;
}

// An empty needle matches at text itself. Otherwise every start with at least nlen bytes left is
// tried.
char* Str_FindNoCase(const char* text, const char* needle) {
    const int nlen = Str_Length(needle);
    if (nlen == 0) {
        return const_cast<char*>(text);
    }
    for (int remaining = Str_Length(text); remaining >= nlen; --remaining, ++text) {
        if (Str_CompareNoCaseN(text, needle, nlen) == 0) {
            return const_cast<char*>(text);
        }
    }
    return nullptr;
}

namespace {

// data is scanned by length, so NUL bytes inside it are compared like any other byte; only the
// needle must be NUL-terminated.
const char* FindInN(const char* data, int dataLen, const char* needle, bool noCase) {
    const int nlen = Str_Length(needle);
    if (nlen == 0) {
        return data;
    }
    for (int i = 0; dataLen - i >= nlen; ++i) {
        int k = 0;
        while (k < nlen && (noCase ? Char_Fold(static_cast<unsigned char>(data[i + k])) ==
                                         Char_Fold(static_cast<unsigned char>(needle[k]))
                                   : data[i + k] == needle[k])) {
            ++k;
        }
        if (k == nlen) {
            return data + i;
        }
    }
    return nullptr;
}

}  // namespace

const char* Str_FindInN(const char* data, int dataLen, const char* needle) { return FindInN(data, dataLen, needle, false); }
const char* Str_FindInNNoCase(const char* data, int dataLen, const char* needle) { return FindInN(data, dataLen, needle, true); }

// A needle of zero or negative length matches at data.
const void* Mem_Find(const void* data, int dataLen, const void* needle, int needleLen) {
    if (needleLen <= 0) {
        return data;
    }
    if (dataLen < needleLen) {
        return nullptr;
    }
    return memmem(data, static_cast<size_t>(dataLen), needle, static_cast<size_t>(needleLen));
}

// Returns 0 when the whole pattern matches a prefix of text, 1 otherwise. A pattern space needs
// exactly one space or tab. A pattern newline skips NUL, tab and space, then needs one '\n' or
// '\r'. Any other pattern byte first skips NUL, tab, CR, LF and space in text, then compares
// folded. Example: pattern "ab" matches "a \tb" because the space and tab are skipped before b.
int Str_MatchLoose(const char* text, int textLen, const char* pattern) {
    int ti = 0;
    int pi = 0;
    while (pattern[pi] != '\0' && ti < textLen) {
        const int p = static_cast<unsigned char>(pattern[pi]);
        const int t = static_cast<unsigned char>(text[ti]);
        if (p == ' ') {
            if (t != ' ' && t != '\t') {
                return 1;
            }
            ++ti;
            ++pi;
        } else if (p == '\n') {
            if (t == 0 || t == '\t' || t == ' ') {
                ++ti;
            } else if (t == '\n' || t == '\r') {
                ++ti;
                ++pi;
            } else {
                return 1;
            }
        } else if (t == 0 || t == '\t' || t == '\n' || t == '\r' || t == ' ') {
            ++ti;
        } else if (Char_Fold(t) == Char_Fold(p)) {
            ++ti;
            ++pi;
        } else {
            return 1;
        }
    }
    // Running out of text before the pattern ends counts as a mismatch.
    return pattern[pi] == '\0' ? 0 : 1;
}

// The first text byte is a quick prefilter. It must fold to the pattern's first byte, be a tab for
// a leading space, or be CR for a leading newline. A start is only tried while at least the
// pattern's length of text remains.
const char* Str_FindLoose(const char* text, int textLen, const char* pattern) {
    const int plen = Str_Length(pattern);
    const int first = static_cast<unsigned char>(pattern[0]);
    for (int i = 0; textLen - i >= plen; ++i) {
        const int t = static_cast<unsigned char>(text[i]);
        const bool candidate = Char_Fold(first) == Char_Fold(t) || (first == ' ' && t == '\t') ||
                               (first == '\n' && t == '\r');
        if (candidate && Str_MatchLoose(text + i, textLen - i, pattern) == 0) {
            return text + i;
        }
    }
    return nullptr;
}

// Returns only -1, 0 or 1, not a difference of the folded units.
int WStr_CompareNoCaseN(const wchar_t* a, const wchar_t* b, int n) {
    for (int i = 0; i < n; ++i) {
        const wchar_t ca = a[i];
        const wchar_t cb = b[i];
        if (ca != cb) {
            const wchar_t fa = WFold(ca);
            const wchar_t fb = WFold(cb);
            if (fa != fb) {
                return fa < fb ? -1 : 1;
            }
        }
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

int WStr_CompareNoCase(const wchar_t* a, const wchar_t* b) { return WStr_CompareNoCaseN(a, b, 0x7FFFFFFF); }

wchar_t* WStr_FindNoCase(const wchar_t* text, const wchar_t* needle) {
    const int nlen = WStr_Length(needle);
    if (nlen == 0) {
        return const_cast<wchar_t*>(text);
    }
    for (int remaining = WStr_Length(text); remaining >= nlen; --remaining, ++text) {
        if (WStr_CompareNoCaseN(text, needle, nlen) == 0) {
            return const_cast<wchar_t*>(text);
        }
    }
    return nullptr;
}

int WStr_CopyBounded(wchar_t* dst, const wchar_t* src, int size) {
    const int len = WStr_Length(src);
    if (size > 0) {
        const int n = len < size ? len : size - 1;
        std::wmemcpy(dst, src, static_cast<size_t>(n));
        dst[n] = L'\0';
    }
    return len;
}

wchar_t* WStr_FindCharN(const wchar_t* text, int n, wchar_t ch) {
    for (int i = 0; i < n && text[i] != L'\0'; ++i) {
        if (text[i] == ch) {
            return const_cast<wchar_t*>(text + i);
        }
    }
    return nullptr;
}

// The digits are produced as bytes and widened one at a time; buffer must hold them plus the
// terminator.
wchar_t* WStr_FromUnsigned(uint64_t value, wchar_t* buffer, int base) {
    char digits[72];
    Text_FromUnsigned(value, digits, base);
    int i = 0;
    for (; digits[i] != '\0'; ++i) {
        buffer[i] = static_cast<wchar_t>(digits[i]);
    }
    buffer[i] = L'\0';
    return buffer;
}

int WStr_SpanNot(const wchar_t* text, const wchar_t* set) { return static_cast<int>(std::wcscspn(text, set)); }

// Works like strsep on wide text. "a,b" with "," returns "a" and leaves the cursor at "b". The
// next call returns "b" and sets the cursor to null, and a call with a null cursor returns null.
wchar_t* WStr_Separate(wchar_t** cursor, const wchar_t* delimiters) {
    wchar_t* start = *cursor;
    if (start == nullptr) {
        return nullptr;
    }
    wchar_t* hit = std::wcspbrk(start, delimiters);
    if (hit == nullptr) {
        *cursor = nullptr;
    } else {
        *hit = L'\0';
        *cursor = hit + 1;
    }
    return start;
}

// Returns the converted count without the terminator, or -1 on an invalid sequence. With a null
// dst the C library ignores max and only counts.
int Locale_ToWide(wchar_t* dst, const char* src, int max) {
    const size_t n = std::mbstowcs(dst, src, Unsigned(max));
    if (n == static_cast<size_t>(-1)) {
        return -1;
    }
    const int count = static_cast<int>(n);
    if (dst != nullptr) {
        if (count < max) {
            dst[count] = L'\0';
        } else if (max > 0) {
            dst[max - 1] = L'\0';
        }
    }
    return count;
}

// A terminator is written only when room remains after the converted bytes.
int Wide_ToLocale(char* dst, const wchar_t* src, int max) {
    const size_t n = std::wcstombs(dst, src, Unsigned(max));
    if (n == static_cast<size_t>(-1)) {
        return -1;
    }
    const int count = static_cast<int>(n);
    if (dst != nullptr && count < max) {
        dst[count] = '\0';
    }
    return count;
}

// Returns the sequence length, -1 for a bad lead or continuation byte, or -10 when fewer bytes are
// available than the lead needs. C0 and C1 are refused as leads, and minSecond rejects the
// remaining overlong forms. Example: E2 82 AC builds 2, then 0x82, then 0x20AC, and returns 3.
int Utf8_DecodeChar(uint32_t* out, const unsigned char* bytes, int avail) {
    const unsigned lead = bytes[0];
    int len;
    uint32_t value;
    unsigned minSecond = 0x80;
    if (lead < 0x80) {
        *out = lead;
        return 1;
    } else if (lead < 0xC2) {
        return -1;
    } else if (lead < 0xE0) {
        len = 2;
        value = lead & 0x1F;
    } else if (lead < 0xF0) {
        len = 3;
        value = lead & 0x0F;
        minSecond = lead == 0xE0 ? 0xA0 : 0x80;
    } else if (lead < 0xF8) {
        len = 4;
        value = lead & 0x07;
        minSecond = lead == 0xF0 ? 0x90 : 0x80;
    } else if (lead < 0xFC) {
        len = 5;
        value = lead & 0x03;
        minSecond = lead == 0xF8 ? 0x88 : 0x80;
    } else if (lead < 0xFE) {
        len = 6;
        value = lead & 0x01;
        minSecond = lead == 0xFC ? 0x84 : 0x80;
    } else {
        return -1;
    }
    if (avail < len) {
        return -10;
    }
    for (int i = 1; i < len; ++i) {
        const unsigned b = bytes[i];
        if (b < 0x80 || b > 0xBF || (i == 1 && b < minSecond)) {
            return -1;
        }
        value = (value << 6) | (b & 0x3F);
    }
    *out = value;
    return len;
}

// Returns the byte count, -3 for a value with the top bit set, or -2 when room is short.
// Continuation bytes are filled from the back, six bits each, and the remaining high bits go into
// the lead. Example: 0x20AC gives AC, then 82, then lead E0 | 2 = E2.
int Utf8_EncodeChar(unsigned char* out, uint32_t cp, int room) {
    if (cp & 0x80000000u) {
        return -3;
    }
    int len;
    unsigned char lead;
    if (cp < 0x80) {
        len = 1;
        lead = 0x00;
    } else if (cp < 0x800) {
        len = 2;
        lead = 0xC0;
    } else if (cp <= 0xFFFF) {
        len = 3;
        lead = 0xE0;
    } else if (cp <= 0x1FFFFF) {
        len = 4;
        lead = 0xF0;
    } else if (cp <= 0x3FFFFFF) {
        len = 5;
        lead = 0xF8;
    } else {
        len = 6;
        lead = 0xFC;
    }
    if (room < len) {
        return -2;
    }
    for (int i = len - 1; i > 0; --i) {
        out[i] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<unsigned char>(lead | cp);
    return len;
}

// Counts decoded characters; with a null dst the whole string is counted and capacity is ignored.
// Values above 0x10FFFF become '?', and any bad or cut-off sequence fails the whole call with -1.
// With a dst, output stops at capacity and gets a terminator only if a unit is left.
int Utf8_ToWide(wchar_t* dst, const char* utf8, int capacity) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(utf8);
    const int len = Str_Length(utf8);
    int pos = 0;
    int count = 0;
    while (pos < len) {
        if (dst != nullptr && count >= capacity) {
            break;
        }
        uint32_t cp = 0;
        const int n = Utf8_DecodeChar(&cp, bytes + pos, len - pos);
        if (n < 0) {
            return -1;
        }
        pos += n;
        if (cp > 0x10FFFF) {
            cp = '?';
        }
        if (dst != nullptr) {
            dst[count] = static_cast<wchar_t>(cp);
        }
        ++count;
    }
    if (dst != nullptr && count < capacity) {
        dst[count] = L'\0';
    }
    return count;
}

// Returns the bytes written without the terminator; with a null dst it only measures. A sequence
// that would not fit whole is left out and conversion stops there, so the output never ends in a
// partial character.
int Wide_ToUtf8(char* dst, const wchar_t* wide, int size) {
    int written = 0;
    for (int i = 0; wide[i] != L'\0'; ++i) {
        uint32_t cp = static_cast<uint32_t>(wide[i]);
        // A high surrogate followed by a low one is joined. Example: D83D DE00 gives ((0x3D << 10)
        // | 0x200) + 0x10000 = 0x1F600. An unpaired surrogate is encoded as it stands.
        if (cp >= 0xD800 && cp <= 0xDBFF && wide[i + 1] != L'\0') {
            const uint32_t low = static_cast<uint32_t>(wide[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                cp = (((cp & 0x3FF) << 10) | (low & 0x3FF)) + 0x10000;
                ++i;
            }
        }
        unsigned char seq[6];
        int n = Utf8_EncodeChar(seq, cp, 6);
        // Only values with the top bit set fail to encode; each becomes a single '?'.
        if (n < 0) {
            seq[0] = '?';
            n = 1;
        }
        if (dst != nullptr) {
            if (size < written + n) {
                break;
            }
            std::memcpy(dst + written, seq, static_cast<size_t>(n));
        }
        written += n;
    }
    if (dst != nullptr && written < size) {
        dst[written] = '\0';
    }
    return written;
}

namespace {

// Measures with a null buffer, allocates need + 1 units and converts again into that buffer. The
// explicit terminator covers converters that stop without writing one.
template <typename Out, typename In, typename Convert>
uint32_t ConvertAlloc(const In* src, Out** out, Convert convert) {
    if (src == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    const int need = convert(static_cast<Out*>(nullptr), src, 0);
    if (need < 0) {
        return kErrConversion;
    }
    // Keeps (need + 1) * sizeof(Out) within int. With 4-byte units, need may be at most 536870910.
    if (need >= 0x7FFFFFFF / static_cast<int>(sizeof(Out))) {
        return kErrNoMemory;
    }
    auto* buf = static_cast<Out*>(Mem_Alloc((need + 1) * static_cast<int>(sizeof(Out))));
    if (buf == nullptr) {
        return kErrNoMemory;
    }
    if (convert(buf, src, need + 1) < 0) {
        Mem_Free(buf);
        return kErrConversion;
    }
    buf[need] = 0;
    *out = buf;
    return kOk;
}

}  // namespace

uint32_t Wide_ToLocaleAlloc(const wchar_t* src, char** out) { return ConvertAlloc(src, out, Wide_ToLocale); }
uint32_t Locale_ToWideAlloc(const char* src, wchar_t** out) { return ConvertAlloc(src, out, Locale_ToWide); }
uint32_t Wide_ToUtf8Alloc(const wchar_t* src, char** out) { return ConvertAlloc(src, out, Wide_ToUtf8); }
uint32_t Utf8_ToWideAlloc(const char* src, wchar_t** out) { return ConvertAlloc(src, out, Utf8_ToWide); }

// Converts through wide text; the intermediate buffer is freed whether or not the second step
// succeeds.
uint32_t Locale_ToUtf8Alloc(const char* src, char** out) {
    wchar_t* wide = nullptr;
    uint32_t rc = Locale_ToWideAlloc(src, &wide);
    if (rc != kOk) {
        return rc;
    }
    rc = Wide_ToUtf8Alloc(wide, out);
    Mem_Free(wide);
    return rc;
}

uint32_t Utf8_ToLocaleAlloc(const char* src, char** out) {
    wchar_t* wide = nullptr;
    uint32_t rc = Utf8_ToWideAlloc(src, &wide);
    if (rc != kOk) {
        return rc;
    }
    rc = Wide_ToLocaleAlloc(wide, out);
    Mem_Free(wide);
    return rc;
}

char* Str_Duplicate(const char* text) {
    if (text == nullptr) {
        return nullptr;
    }
    const int len = Str_Length(text);
    auto* copy = static_cast<char*>(Mem_Alloc(len + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, static_cast<size_t>(len) + 1);
    }
    return copy;
}

// Null input and any conversion failure both give null.
wchar_t* Locale_ToWideDup(const char* text) {
    wchar_t* out = nullptr;
    if (text == nullptr || Locale_ToWideAlloc(text, &out) != kOk) {
        return nullptr;
    }
    return out;
}

uint32_t WStr_DuplicateRoomy(const wchar_t* wide, wchar_t** out) {
    // Room for 4096 more units to be appended by the caller.
    constexpr int kExtraUnits = 4097;
    if (wide == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    const int len = WStr_Length(wide);
    // Keeps (len + 4097) * sizeof(wchar_t) within int. Because len is always below units, the
    // bounded copy takes the whole string.
    if (len > 0x7FFFFFFF / static_cast<int>(sizeof(wchar_t)) - kExtraUnits) {
        return kErrNoMemory;
    }
    const int units = len + kExtraUnits;
    auto* buf = static_cast<wchar_t*>(Mem_Alloc(units * static_cast<int>(sizeof(wchar_t))));
    if (buf == nullptr) {
        return kErrNoMemory;
    }
    WStr_CopyBounded(buf, wide, units);
    *out = buf;
    return kOk;
}

char* Str_SkipBlanks(const char* text) {
    while (Char_IsBlank(static_cast<unsigned char>(*text))) {
        ++text;
    }
    return const_cast<char*>(text);
}

// Returns the new length. A NUL is always written at text[length], so length must lie within the
// buffer.
int Str_TrimRight(char* text, int length) {
    while (length > 0 && Char_IsBlank(static_cast<unsigned char>(text[length - 1]))) {
        --length;
    }
    text[length] = '\0';
    return length;
}

int Str_TrimRight(char* text) { return Str_TrimRight(text, Str_Length(text)); }

// Keeps everything up to and including the last '/' and returns the new length. Example:
// "a/b/c.scd" becomes "a/b/" and gives 4. Without a slash the path is untouched and 0 is returned.
int Path_CutToDir(char* path) {
    char* slash = Str_FindLastChar(path, '/');
    if (slash == nullptr) {
        return 0;
    }
    slash[1] = '\0';
    return static_cast<int>(slash - path) + 1;
}

int WPath_CutToDir(wchar_t* path) {
    wchar_t* slash = WStr_FindLastChar(path, L'/');
    if (slash == nullptr) {
        return 0;
    }
    slash[1] = L'\0';
    return static_cast<int>(slash - path) + 1;
}

namespace {

// Always leaves dst terminated within size, shortening dir and then name as needed. A '/' is added
// only after a non-empty dir that lacks one, and only while room remains; an empty dir gives the
// name alone. Example: size 16 with "conf" and "x.scd" gives "conf/x.scd".
template <typename Ch, typename Len, typename CopyN>
uint32_t JoinPath(Ch* dst, int size, const Ch* dir, const Ch* name, Len len, CopyN copyN) {
    if (dst == nullptr || dir == nullptr || name == nullptr || size < 1) {
        return kErrInvalidArg;
    }
    dst[0] = 0;
    copyN(dst, dir, size);
    // strncpy writes no terminator when the source fills size units, so the last unit is set to
    // NUL after each copy.
    dst[size - 1] = 0;
    int used = len(dst);
    if (used > 0 && dst[used - 1] != static_cast<Ch>('/') && used < size - 1) {
        dst[used++] = static_cast<Ch>('/');
        dst[used] = 0;
    }
    copyN(dst + used, name, size - used);
    dst[size - 1] = 0;
    return kOk;
}

}  // namespace

uint32_t Path_Join(char* dst, int size, const char* dir, const char* name) {
    return JoinPath(dst, size, dir, name, Str_Length, Str_CopyN);
}

uint32_t WPath_Join(wchar_t* dst, int size, const wchar_t* dir, const wchar_t* name) {
    return JoinPath(dst, size, dir, name, WStr_Length, WStr_CopyN);
}

uint32_t Mutex_Create(Mutex** out) {
    auto* m = static_cast<Mutex*>(Mem_Alloc(sizeof(Mutex)));
    if (m == nullptr) {
        *out = nullptr;
        return kErrNoMemory;
    }
    (void)pthread_mutex_init(m, nullptr);  // default attributes cannot fail on Linux
    *out = m;
    return kOk;
}

uint32_t Mutex_Destroy(Mutex* m) {
    if (m != nullptr) {
        (void)pthread_mutex_destroy(m);
        Mem_Free(m);
    }
    return kOk;
}

// Lock and unlock on a null mutex do nothing and still report success, so callers whose mutex is
// not yet installed run without locking.
uint32_t Mutex_Lock(Mutex* m) {
    if (m != nullptr) {
        (void)pthread_mutex_lock(m);
    }
    return kOk;
}

uint32_t Mutex_Unlock(Mutex* m) {
    if (m != nullptr) {
        (void)pthread_mutex_unlock(m);
    }
    return kOk;
}

// memcpy writes the value in host byte order and allows an unaligned dst.
uint32_t Int32_Store(void* dst, uint32_t value) {
    if (dst == nullptr) {
        return kErrInvalidArg;
    }
    std::memcpy(dst, &value, sizeof value);
    return kOk;
}

uint32_t Int16_Store(void* dst, uint16_t value) {
    if (dst == nullptr) {
        return kErrInvalidArg;
    }
    std::memcpy(dst, &value, sizeof value);
    return kOk;
}

// A null value is refused as well as a null out.
uint32_t Ptr_Store(void* value, void** out) {
    if (value == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    *out = value;
    return kOk;
}

// Walks a null-terminated array and returns the first record with the id, or null when none
// matches.
STOptionRecord* OptionRecord_Find(STOptionRecord* const* records, uint32_t id) {
    if (records == nullptr) {
        return nullptr;
    }
    for (; *records != nullptr; ++records) {
        if ((*records)->id == id) {
            return *records;
        }
    }
    return nullptr;
}

uint32_t Util_Zero() { return 0; }
uint32_t Util_NotSupported() { return kErrNotSupported; }

uint32_t Util_GetFixedValue(uint32_t* out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    *out = 128;
    return kOk;
}

}  // namespace oxa
