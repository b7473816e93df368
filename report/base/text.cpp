/*
 * String helpers for char and char16_t text: bounded length, and copy and append that always
 * terminate. They also cover prefix, suffix and substring search, some of it ignoring ASCII case,
 * and number parsers that share one unsigned core, with a small scanf-like reader built on them.
 * The rest are UTF-8 to UTF-16 conversion, name/value table lookups, wildcard matching, version
 * comparison and a one-key terminal read. Templates in the anonymous namespace do the work, and
 * the exported functions fix the character type or defaults. Buffer sizes are int64 character
 * counts including the terminator; copy, append, format and convert return -1 for a null or
 * non-positive destination.
 */
#include "report/base/text.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include "report/base/string8.h"

namespace {

// Folds ASCII letters only; every other byte, UTF-8 bytes included, is compared exactly.
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

template <typename Ch>
int64_t LenMax(const Ch* text, int64_t limit) {
    // The limit is capped at kXelTextLimit. A null text, a non-positive limit, or no terminator
    // within the limit all give 0, the same result as an empty text.
    if (text == nullptr || limit <= 0) {
        return 0;
    }
    if (limit > kXelTextLimit) {
        limit = kXelTextLimit;
    }
    for (int64_t i = 0; i < limit; ++i) {
        if (text[i] == 0) {
            return i;
        }
    }
    return 0;
}

template <typename Ch>
int64_t NLen(const Ch* text, int64_t n) {
    if (text == nullptr) {
        return 0;
    }
    int64_t i = 0;
    while (i < n && text[i] != 0) {
        ++i;
    }
    return i;
}

template <typename Ch>
int64_t NCopy(Ch* dst, int64_t size, const Ch* src, int64_t n) {
    if (dst == nullptr || size <= 0) {
        return -1;
    }
    int64_t i = 0;
    if (src != nullptr) {
        while (i < n && i < size - 1 && src[i] != 0) {
            dst[i] = src[i];
            ++i;
        }
    }
    dst[i] = 0;
    return i;
}

template <typename Ch>
int64_t Cat(Ch* dst, int64_t size, const Ch* src) {
    if (dst == nullptr || size <= 0) {
        return -1;
    }
    // used is dst's current length. If dst has no terminator in its first size - 1 characters,
    // used is size - 1 and the copy only terminates dst at its last slot.
    int64_t used = NLen(dst, size - 1);
    // With size 8, dst "abc" and src "defghij", used is 3 and the copy gets room 5, so it takes
    // "defg"; dst becomes "abcdefg" and the result is 7.
    return used + NCopy(dst + used, size - used, src, INT64_MAX);
}

template <typename Ch>
const Ch* SkipPrefix(const Ch* text, const Ch* prefix) {
    if (text == nullptr || prefix == nullptr) {
        return nullptr;
    }
    while (*prefix != 0) {
        if (*text != *prefix) {
            return nullptr;
        }
        ++text;
        ++prefix;
    }
    return text;
}

template <typename Ch>
int64_t FindLastOf(const Ch* text, const Ch* set) {
    if (text == nullptr || set == nullptr) {
        return -1;
    }
    int64_t found = -1;
    for (int64_t i = 0; text[i] != 0; ++i) {
        for (const Ch* s = set; *s != 0; ++s) {
            if (*s == text[i]) {
                found = i;
                break;
            }
        }
    }
    return found;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Shared core of the parsers. Arithmetic is unsigned so that overflow wraps without
// undefined behaviour; the caller narrows the result.
uint64_t ParseCore(const char* text, int64_t length, int64_t* consumed, bool decimal,
                   int maxHex, int maxDec) {
    int64_t pos = 0;
    uint64_t value = 0;
    if (text == nullptr) {
        if (consumed != nullptr) *consumed = 0;
        return 0;
    }
    // Reads go only through at, which returns '\0' from length on, so with an explicit length the
    // text needs no terminator.
    auto at = [&](int64_t i) -> char { return i < length ? text[i] : '\0'; };
    // Skipped blanks count in consumed even when no digits follow them.
    while (at(pos) == ' ' || at(pos) == '\t') {
        ++pos;
    }
    // A 0x prefix counts only with a hex digit after it. "0xg" in decimal mode reads 0 and stops
    // at the x, with consumed 1.
    if (at(pos) == '0' && (at(pos + 1) == 'x' || at(pos + 1) == 'X') && HexValue(at(pos + 2)) >= 0) {
        pos += 2;
        // At most maxHex digits are read, and any further digits stay unconsumed: nine hex digits
        // with maxHex 8 yield the first eight.
        for (int digits = 0; digits < maxHex && HexValue(at(pos)) >= 0; ++digits) {
            value = (value << 4) | static_cast<uint64_t>(HexValue(at(pos++)));
        }
    } else if (!decimal) {
        for (int digits = 0; digits < maxHex && HexValue(at(pos)) >= 0; ++digits) {
            value = (value << 4) | static_cast<uint64_t>(HexValue(at(pos++)));
        }
    } else {
        bool negative = false;
        // Takes at most one sign.
        if (at(pos) == '-' || at(pos) == '+') {
            negative = at(pos) == '-';
            ++pos;
        }
        int digits = 0;
        // A comma is skipped only after a digit and before another digit, and it does not count
        // toward maxDec, so "1,234" gives 1234 with consumed 5.
        while (digits < maxDec) {
            char c = at(pos);
            if (c >= '0' && c <= '9') {
                value = value * 10 + static_cast<uint64_t>(c - '0');
                ++digits;
            } else if (c == ',' && digits > 0 && at(pos + 1) >= '0' && at(pos + 1) <= '9') {
                // thousands separators inside the number are skipped
            } else {
                break;
            }
            ++pos;
        }
        if (negative) {
            // Negation is taken modulo 2^64, so "-5" becomes 2^64 - 5, which narrows back to -5.
            value = 0 - value;
        }
    }
    if (consumed != nullptr) {
        *consumed = pos;
    }
    return value;
}

int64_t LengthOf(const char* text) { return text == nullptr ? 0 : static_cast<int64_t>(strlen(text)); }

// Compares ignoring ASCII case: '?' matches one character and '*' any run, empty included. At a
// star, repeated stars collapse and a trailing star matches the rest. Otherwise each later
// position whose character fits the next pattern character is tried recursively.
bool MatchFrom(const char* name, const char* pattern) {
    while (*pattern != 0) {
        if (*pattern == '*') {
            while (*pattern == '*') {
                ++pattern;
            }
            if (*pattern == 0) {
                return true;
            }
            for (const char* n = name; *n != 0; ++n) {
                if ((*pattern == '?' || Fold(*n) == Fold(*pattern)) && MatchFrom(n + 1, pattern + 1)) {
                    return true;
                }
            }
            return false;
        }
        if (*name == 0) {
            return false;
        }
        if (*pattern != '?' && Fold(*name) != Fold(*pattern)) {
            return false;
        }
        ++name;
        ++pattern;
    }
    // The pattern is used up, so this is a match only if the name ended too.
    return *name == 0;
}

}  // namespace

int64_t StrLenMax(const char* text, int64_t limit) { return LenMax(text, limit); }
int64_t WStrLenMax(const char16_t* text, int64_t limit) { return LenMax(text, limit); }
int64_t StrNLen(const char* text, int64_t n) { return NLen(text, n); }
int64_t WStrNLen(const char16_t* text, int64_t n) { return NLen(text, n); }
int64_t StrCopy(char* dst, int64_t size, const char* src) { return NCopy(dst, size, src, INT64_MAX); }
int64_t WStrCopy(char16_t* dst, int64_t size, const char16_t* src) {
    return NCopy(dst, size, src, INT64_MAX);
}
int64_t StrNCopy(char* dst, int64_t size, const char* src, int64_t n) { return NCopy(dst, size, src, n); }
int64_t WStrNCopy(char16_t* dst, int64_t size, const char16_t* src, int64_t n) {
    return NCopy(dst, size, src, n);
}
int64_t StrCat(char* dst, int64_t size, const char* src) { return Cat(dst, size, src); }
int64_t WStrCat(char16_t* dst, int64_t size, const char16_t* src) { return Cat(dst, size, src); }

int64_t XelVFormat(char* dst, int64_t size, const char* fmt, va_list args) {
    if (dst == nullptr || size <= 0) {
        return -1;
    }
    if (fmt == nullptr) {
        dst[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length it wanted, so a value of size or more means the text was cut.
    int n = vsnprintf(dst, static_cast<size_t>(size), fmt, args);
    // On truncation or an output error the result is size - 1 with a terminator at the end, so a
    // count of size - 1 may mean a cut text.
    if (n < 0 || n >= size) {
        dst[size - 1] = '\0';
        return size - 1;
    }
    return n;
}

int64_t XelFormat(char* dst, int64_t size, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    int64_t n = XelVFormat(dst, size, fmt, args);
    va_end(args);
    return n;
}

// Returns the position in text after the prefix, ignoring ASCII case. A shorter text fails because
// its terminator differs from the prefix character.
const char* StrStartsWithNoCase(const char* text, const char* prefix) {
    if (text == nullptr || prefix == nullptr) {
        return nullptr;
    }
    while (*prefix != 0) {
        if (Fold(*text) != Fold(*prefix)) {
            return nullptr;
        }
        ++text;
        ++prefix;
    }
    return text;
}

const char* StrSkipPrefix(const char* text, const char* prefix) { return SkipPrefix(text, prefix); }
const char16_t* WStrSkipPrefix(const char16_t* text, const char16_t* prefix) {
    return SkipPrefix(text, prefix);
}

bool StrEndsWith(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return false;
    size_t t = strlen(text), s = strlen(suffix);
    // s <= t keeps text + t - s inside the text before comparing the tail.
    return s <= t && strcmp(text + t - s, suffix) == 0;
}

bool StrEndsWithNoCase(const char* text, const char* suffix) {
    if (text == nullptr || suffix == nullptr) return false;
    size_t t = strlen(text), s = strlen(suffix);
    return s <= t && strcasecmp(text + t - s, suffix) == 0;
}

int64_t StrFindNoCase(const char* text, const char* sub) {
    if (text == nullptr || sub == nullptr) {
        return -1;
    }
    // Every offset is tried, the terminator's included, so an empty sub is found at 0 and the scan
    // never reads past the end.
    for (int64_t i = 0;; ++i) {
        if (StrStartsWithNoCase(text + i, sub) != nullptr) {
            return i;
        }
        if (text[i] == 0) {
            return -1;
        }
    }
}

int64_t StrFindLastOf(const char* text, const char* set) { return FindLastOf(text, set); }
int64_t WStrFindLastOf(const char16_t* text, const char16_t* set) { return FindLastOf(text, set); }

// True when the first n characters of text, or fewer if it ends sooner, equal all of other
// ignoring case. "HelloWorld", 5 and "hello" match, while "Hello", 5 and "hell" do not.
bool StrEqualNoCaseN(const char* text, int64_t n, const char* other) {
    if (text == nullptr || other == nullptr) {
        return false;
    }
    int64_t len = NLen(text, n);
    for (int64_t i = 0; i < len; ++i) {
        if (other[i] == 0 || Fold(text[i]) != Fold(other[i])) {
            return false;
        }
    }
    return other[len] == 0;
}

int32_t ParseNumberN(const char* text, int64_t length, int64_t* consumed) {
    // Reads up to 8 hex or 10 decimal digits, and the low 32 bits are read as signed, so both
    // "4294967295" and "0xFFFFFFFF" give -1.
    return static_cast<int32_t>(static_cast<uint32_t>(ParseCore(text, length, consumed, true, 8, 10)));
}
int64_t ParseNumber64N(const char* text, int64_t length, int64_t* consumed) {
    // Reads up to 16 hex or 20 decimal digits, keeping all 64 bits.
    return static_cast<int64_t>(ParseCore(text, length, consumed, true, 16, 20));
}
uint32_t ParseHexN(const char* text, int64_t length, int64_t* consumed) {
    // Hex only, so there is no sign or comma handling; the 0x prefix is optional.
    return static_cast<uint32_t>(ParseCore(text, length, consumed, false, 8, 0));
}
uint64_t ParseHex64N(const char* text, int64_t length, int64_t* consumed) {
    return ParseCore(text, length, consumed, false, 16, 0);
}
// These forms take the length from the terminator; a null text reads as empty.
int32_t ParseNumber(const char* text, int64_t* consumed) { return ParseNumberN(text, LengthOf(text), consumed); }
int64_t ParseNumber64(const char* text, int64_t* consumed) {
    return ParseNumber64N(text, LengthOf(text), consumed);
}
uint32_t ParseHex(const char* text, int64_t* consumed) { return ParseHexN(text, LengthOf(text), consumed); }
uint64_t ParseHex64(const char* text, int64_t* consumed) { return ParseHex64N(text, LengthOf(text), consumed); }

// Literal format characters must match exactly, %% matches %, and %c takes any character. %i, %x,
// %w, %lx and %l store int32, uint32, int16 (parsed as int32 and truncated), uint64 and int64.
// Scanning stops at the first mismatch, an unknown directive, or the end of the text, and format
// left over after the text ends is not checked. The result is the number of stored fields.
// "12-0x1f" with "%i-%x" stores 12 and 31 and returns 2.
int ScanFormat(const char* text, int64_t length, const char* format, ...) {
    if (text == nullptr || format == nullptr) {
        return -1;
    }
    // A negative length means the text is read up to its terminator.
    if (length < 0) {
        length = LengthOf(text);
    }
    va_list args;
    va_start(args, format);
    int fields = 0;
    int64_t pos = 0;
    const char* f = format;
    while (*f != 0 && pos < length) {
        if (*f != '%') {
            if (*f != text[pos]) break;
            ++f;
            ++pos;
            continue;
        }
        ++f;
        if (*f == '%') {
            if (text[pos] != '%') break;
            ++f;
            ++pos;
            continue;
        }
        if (*f == 'c') {
            *va_arg(args, char*) = text[pos++];
            ++fields;
            ++f;
            continue;
        }
        int64_t used = 0;
        const char* rest = text + pos;
        int64_t left = length - pos;
        if (*f == 'i') {
            int32_t v = ParseNumberN(rest, left, &used);
            // A numeric field that consumes nothing ends the scan without storing.
            if (used == 0) break;
            *va_arg(args, int32_t*) = v;
            ++f;
        } else if (*f == 'x') {
            uint32_t v = ParseHexN(rest, left, &used);
            if (used == 0) break;
            *va_arg(args, uint32_t*) = v;
            ++f;
        } else if (*f == 'w') {
            int32_t v = ParseNumberN(rest, left, &used);
            if (used == 0) break;
            *va_arg(args, int16_t*) = static_cast<int16_t>(v);
            ++f;
        } else if (*f == 'l' && f[1] == 'x') {
            uint64_t v = ParseHex64N(rest, left, &used);
            if (used == 0) break;
            *va_arg(args, uint64_t*) = v;
            f += 2;
        } else if (*f == 'l') {
            int64_t v = ParseNumber64N(rest, left, &used);
            if (used == 0) break;
            *va_arg(args, int64_t*) = v;
            ++f;
        } else {
            break;
        }
        pos += used;
        ++fields;
    }
    va_end(args);
    return fields;
}

// units is the capacity in char16_t including the terminator, and bytes of -1 means the source is
// terminated. The output is always terminated, and the result counts the units written without it.
// Conversion stops at a zero byte, at the end of the input, or when the buffer is full.
int64_t Utf8ToUtf16(char16_t* dst, int64_t units, const char* src, int64_t bytes) {
    if (dst == nullptr || units <= 0 || units > kXelTextLimit) {
        return -1;
    }
    // Terminating first leaves dst empty even when the byte count is refused just below.
    dst[0] = 0;
    // Byte counts of 2^31 or more are refused.
    if (bytes >= (int64_t{1} << 31) && bytes != -1) {
        return -1;
    }
    if (src == nullptr) {
        return 0;
    }
    const auto* s = reinterpret_cast<const unsigned char*>(src);
    int64_t n = bytes == -1 ? static_cast<int64_t>(strlen(src)) : bytes;
    auto cont = [&](int64_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
    int64_t in = 0;
    int64_t out = 0;
    while (in < n && s[in] != 0 && out < units - 1) {
        unsigned c = s[in];
        if (c < 0x80) {
            dst[out++] = static_cast<char16_t>(c);
            in += 1;
        } else if (c >= 0xC0 && c <= 0xDF && cont(in + 1)) {
            dst[out++] = static_cast<char16_t>(((c & 0x1F) << 6) | (s[in + 1] & 0x3F));
            in += 2;
        } else if (c >= 0xE0 && c <= 0xEF && cont(in + 1) && cont(in + 2)) {
            // ED followed by A0 to BF would encode a UTF-16 surrogate. Only the lead is replaced
            // with U+FFFD, so each following continuation byte becomes U+FFFD too, and ED A0 80
            // gives three of them.
            if (c == 0xED && s[in + 1] >= 0xA0) {
                dst[out++] = 0xFFFD;
                in += 1;
            } else {
                dst[out++] = static_cast<char16_t>(((c & 0x0F) << 12) | ((s[in + 1] & 0x3F) << 6) |
                                                   (s[in + 2] & 0x3F));
                in += 3;
            }
        } else if (c >= 0xF0 && c <= 0xF7 && cont(in + 1) && cont(in + 2) && cont(in + 3)) {
            // A four-byte sequence needs two units; when only one slot is left, conversion stops
            // rather than write half a pair.
            if (out + 2 > units - 1) {
                break;
            }
            uint32_t code = ((c & 0x07) << 18) | ((s[in + 1] & 0x3Fu) << 12) | ((s[in + 2] & 0x3Fu) << 6) |
                            (s[in + 3] & 0x3Fu);
            // F0 9F 98 80 decodes to 0x1F600 and minus 0x10000 gives 0xF600. The high unit is
            // 0xD800 + 0x3D = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
            code -= 0x10000;
            dst[out++] = static_cast<char16_t>(0xD800 + ((code >> 10) & 0x3FF));
            dst[out++] = static_cast<char16_t>(0xDC00 + (code & 0x3FF));
            in += 4;
        } else {
            // A stray continuation byte, a bad lead, or a sequence cut short gives one U+FFFD per
            // byte.
            dst[out++] = 0xFFFD;
            in += 1;
        }
    }
    dst[out] = 0;
    return out;
}

const char* LookupNameByValue(CXelString8& out, uint64_t value, const XelNameValue* table, const char* fmt) {
    // A table ends at a row whose name is null, and a null table counts as empty; the first row
    // with the value wins.
    for (const XelNameValue* row = table; row != nullptr && row->name != nullptr; ++row) {
        if (row->value == value) {
            out.Assign(row->name);
            return out.c_str();
        }
    }
    // With no match the value is formatted instead, by default as "[%lu]", so 42 becomes "[42]".
    out.Format(fmt != nullptr ? fmt : "[%lu]", static_cast<unsigned long>(value));
    return out.c_str();
}

uint64_t LookupValueByName(const char* name, const XelNameValue* table, uint64_t def) {
    if (name == nullptr) {
        return def;
    }
    for (const XelNameValue* row = table; row != nullptr && row->name != nullptr; ++row) {
        // Names are compared ignoring case; a null name or no match returns def.
        if (strcasecmp(row->name, name) == 0) {
            return row->value;
        }
    }
    return def;
}

const char* FormatFlagNames(CXelString8& out, uint64_t flags, const XelNameValue* table, const char* separator) {
    out.Empty();
    const char* sep = separator != nullptr ? separator : ",";
    for (const XelNameValue* row = table; row != nullptr && row->name != nullptr; ++row) {
        // Each row whose nonzero value lies wholly in the remaining flags is named and its bits
        // are cleared, so row order decides the text. With {RW = 0x3, R = 0x1, X = 0x4}, 0x7 gives
        // "RW,X" and 0x9 gives "R,0x8".
        if (row->value != 0 && (flags & row->value) == row->value) {
            flags &= ~row->value;
            // Rows with an empty name clear their bits without adding text.
            if (row->name[0] != 0) {
                out.AppendWithSeparator(row->name, sep);
            }
        }
    }
    // Bits no row named are appended in hex.
    if (flags != 0) {
        out.AppendFormatWithSeparator(sep, "0x%lx", static_cast<unsigned long>(flags));
    }
    return out.c_str();
}

bool WildcardMatch(const char* name, const char* pattern) {
    if (name == nullptr || pattern == nullptr) {
        return false;
    }
    return MatchFrom(name, pattern);
}

// Zeroes all four parts, then reads up to four runs of digits separated by any non-digits,
// ignoring runs past the fourth. "1.2" gives {1,2,0,0}. "v1.2" gives {0,1,2,0}, because the first
// part is read at the very start of the text.
void ParseVersion(const char* text, uint32_t parts[4]) {
    for (int i = 0; i < 4; ++i) {
        parts[i] = 0;
    }
    if (text == nullptr) {
        return;
    }
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            while (*p != 0 && (*p < '0' || *p > '9')) ++p;
            if (*p == 0) return;
        }
        uint32_t v = 0;
        while (*p >= '0' && *p <= '9') {
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            ++p;
        }
        parts[i] = v;
        if (*p == 0) return;
    }
}

int CompareVersionParts(const uint32_t parsed[4], uint32_t p1, uint32_t p2, uint32_t p3, uint32_t p4) {
    const uint32_t other[4] = {p1, p2, p3, p4};
    for (int i = 0; i < 4; ++i) {
        if (parsed[i] != other[i]) {
            // Parts are compared in order, and the first difference decides -1 or 1.
            return parsed[i] < other[i] ? -1 : 1;
        }
    }
    return 0;
}

int CompareVersion(const char* a, const char* b) {
    uint32_t pa[4];
    uint32_t pb[4];
    ParseVersion(a, pa);
    ParseVersion(b, pb);
    return CompareVersionParts(pa, pb[0], pb[1], pb[2], pb[3]);
}

int ReadKey() {
    termios saved{};
    // Only a terminal is switched to raw input; otherwise one byte is read from the stream as it
    // is.
    bool isTerminal = tcgetattr(STDIN_FILENO, &saved) == 0;
    if (isTerminal) {
        termios raw = saved;
        // Turning off canonical mode and echo makes a key press return at once without being
        // shown; VMIN 1 with VTIME 0 blocks until exactly one byte arrives.
        raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);  // without raw mode the read still works, line-wise
    }
    unsigned char c = 0;
    ssize_t n;
    do {
        // A read interrupted by a signal is retried.
        n = read(STDIN_FILENO, &c, 1);
    } while (n < 0 && errno == EINTR);
    if (isTerminal) {
        (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);  // best effort: nothing else can restore it
    }
    // Returns the byte as 0 to 255, or -1 at end of input or on a read error.
    return n == 1 ? c : -1;
}
