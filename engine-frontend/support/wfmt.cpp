/*
 * Formats wide text printf-style into a bounded buffer. WFmt_VPrint walks the format and reads
 * flags, width, precision and one qualifier for each conversion. It then sends integers to
 * WFmt_Number, address arrays to WFmt_HexPairs or WFmt_Dotted, and characters and strings to
 * Justified. Every writer takes a cursor and returns the advanced cursor, and all of them share
 * one end pointer. Because Put advances even past end, the final cursor minus origin is the length
 * the full output needs, and the terminator is written only once, at the end of WFmt_VPrint.
 */
#include "engine-frontend/support/wfmt.h"

namespace oxa {

namespace {

// Indexed by remainder, so both tables cover bases up to 36; kWFmtUpper picks the second.
const wchar_t kLowerDigits[] = L"0123456789abcdefghijklmnopqrstuvwxyz";
const wchar_t kUpperDigits[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Every unit advances the cursor; it is stored only while before the end.
inline wchar_t* Put(wchar_t* cursor, wchar_t* end, wchar_t unit) {
    if (cursor < end) {
        *cursor = unit;
    }
    return cursor + 1;
}

inline bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Pads a piece of `len` units to the width, on the left unless LEFT.
template <typename Body>
wchar_t* Justified(wchar_t* cursor, wchar_t* end, int len, int width, uint32_t flags, Body body) {
    // When width is -1 or no more than len, both loops pad nothing; len 3 with width 5 gives two
    // spaces, then the body.
    if ((flags & kWFmtLeft) == 0) {
        for (int i = len; i < width; ++i) {
            cursor = Put(cursor, end, L' ');
        }
    }
    cursor = body(cursor);
    if (flags & kWFmtLeft) {
        for (int i = len; i < width; ++i) {
            cursor = Put(cursor, end, L' ');
        }
    }
    return cursor;
}

// Counts decimal digits, with 0 counting as one, so 12345 gives 5; WFmt_Dotted uses it to know the
// width before printing.
int DecimalLength(uint32_t v) {
    int n = 1;
    while (v >= 10) {
        v /= 10;
        ++n;
    }
    return n;
}

}  // namespace

uint32_t WStr_LengthBounded(const wchar_t* text, uint32_t limit) {
    uint32_t n = 0;
    while (n < limit && text[n] != L'\0') {
        ++n;
    }
    return n;
}

// Consumes every digit, but stops accumulating once v reaches 100000000, so the result stays at
// most 999999999 and never overflows int; "12x" yields 12 and leaves the cursor on 'x'.
int WFmt_ParseInt(const wchar_t** cursor) {
    int v = 0;
    while (IsDigit(**cursor)) {
        if (v < 100000000) {
            v = v * 10 + static_cast<int>(**cursor - L'0');
        }
        ++*cursor;
    }
    return v;
}

// Example: -42 in base 10, width 6, flags Sign|ZeroPad gives sign '-' and width 5; after the two
// digits, width is 3, so the output is "-00042".
wchar_t* WFmt_Number(wchar_t* cursor, wchar_t* end, uint64_t value, int base, int width, int precision,
                     uint32_t flags) {
    if (base < 2 || base > 36) {
        return nullptr;
    }
    const wchar_t* digits = (flags & kWFmtUpper) ? kUpperDigits : kLowerDigits;
    // Left justification cancels zero padding, so any padding goes after the digits as spaces.
    if (flags & kWFmtLeft) {
        flags &= ~kWFmtZeroPad;
    }
    const wchar_t pad = (flags & kWFmtZeroPad) ? L'0' : L' ';
    wchar_t sign = 0;
    if (flags & kWFmtSign) {
        if (static_cast<int64_t>(value) < 0) {
            sign = L'-';
            value = 0 - value;
        } else if (flags & kWFmtPlus) {
            sign = L'+';
        } else if (flags & kWFmtSpace) {
            sign = L' ';
        }
    } else if (flags & kWFmtPlus) {
        sign = L'+';
    } else if (flags & kWFmtSpace) {
        sign = L' ';
    }
    if (sign != 0) {
        --width;
    }
    // Reserves room for the '#' prefix: two units for "0x", one for octal's leading '0'.
    if (flags & kWFmtSpecial) {
        width -= base == 16 ? 2 : base == 8 ? 1 : 0;
    }
    // 64 binary digits is the longest result; digits are stored least significant first and
    // emitted in reverse below.
    wchar_t tmp[66];
    int n = 0;
    do {
        tmp[n++] = digits[value % static_cast<uint64_t>(base)];
        value /= static_cast<uint64_t>(base);
    } while (value != 0);
    // Raising precision to the digit count makes the width subtraction cover at least the digits
    // themselves.
    if (precision < n) {
        precision = n;
    }
    width -= precision;
    // Leading spaces go before the sign and prefix; zero padding comes after them, so the zeros
    // sit between sign and digits.
    if ((flags & (kWFmtZeroPad | kWFmtLeft)) == 0) {
        for (; width > 0; --width) {
            cursor = Put(cursor, end, L' ');
        }
    }
    if (sign != 0) {
        cursor = Put(cursor, end, sign);
    }
    if (flags & kWFmtSpecial) {
        if (base == 8) {
            cursor = Put(cursor, end, L'0');
        } else if (base == 16) {
            cursor = Put(cursor, end, L'0');
            cursor = Put(cursor, end, L'x');
        }
    }
    if ((flags & kWFmtLeft) == 0) {
        for (; width > 0; --width) {
            cursor = Put(cursor, end, pad);
        }
    }
    for (; precision > n; --precision) {
        cursor = Put(cursor, end, L'0');
    }
    while (n > 0) {
        cursor = Put(cursor, end, tmp[--n]);
    }
    // Only a left-justified field still has width left here; a right-justified one used it up
    // above.
    for (; width > 0; --width) {
        cursor = Put(cursor, end, L' ');
    }
    return cursor;
}

// Prints six values as colon-separated hex pairs, 17 units in all, using only the low 8 bits of
// each value, for example "1a:2b:...".
wchar_t* WFmt_HexPairs(wchar_t* cursor, wchar_t* end, const uint32_t* values, int width, uint32_t flags) {
    const wchar_t* digits = (flags & kWFmtUpper) ? kUpperDigits : kLowerDigits;
    constexpr int kPairs = 6;
    return Justified(cursor, end, kPairs * 3 - 1, width, flags, [&](wchar_t* c) {
        for (int i = 0; i < kPairs; ++i) {
            if (i > 0) {
                c = Put(c, end, L':');
            }
            c = Put(c, end, digits[(values[i] >> 4) & 0xF]);
            c = Put(c, end, digits[values[i] & 0xF]);
        }
        return c;
    });
}

wchar_t* WFmt_Dotted(wchar_t* cursor, wchar_t* end, const uint32_t* values, int width, uint32_t flags) {
    constexpr int kParts = 4;
    int len = kParts - 1;
    for (int i = 0; i < kParts; ++i) {
        len += DecimalLength(values[i]);
    }
    return Justified(cursor, end, len, width, flags, [&](wchar_t* c) {
        for (int i = 0; i < kParts; ++i) {
            if (i > 0) {
                c = Put(c, end, L'.');
            }
            c = WFmt_Number(c, end, values[i], 10, -1, -1, 0);
        }
        return c;
    });
}

int WFmt_VPrint(wchar_t* buffer, int size, const wchar_t* format, va_list args) {
    // Without room, nothing is stored but the count still runs; the cursor
    // then starts at a local unit that is never written.
    wchar_t none[1];
    const bool room = buffer != nullptr && size > 0;
    wchar_t* origin = room ? buffer : none;
    wchar_t* cursor = origin;
    // The last slot is kept for the terminator; with size 1, end equals buffer and only the
    // terminator is stored.
    wchar_t* end = room ? buffer + size - 1 : none;
    const wchar_t* f = format;
    for (; *f != L'\0'; ++f) {
        if (*f != L'%') {
            cursor = Put(cursor, end, *f);
            continue;
        }
        uint32_t flags = 0;
        // The pre-increment steps past the '%' and then past each flag; the loop leaves f on the
        // first non-flag unit.
        for (bool more = true; more;) {
            switch (*++f) {
                case L'-': flags |= kWFmtLeft; break;
                case L'+': flags |= kWFmtPlus; break;
                case L' ': flags |= kWFmtSpace; break;
                case L'#': flags |= kWFmtSpecial; break;
                case L'0': flags |= kWFmtZeroPad; break;
                default: more = false; break;
            }
        }
        int width = -1;
        if (IsDigit(*f)) {
            width = WFmt_ParseInt(&f);
        } else if (*f == L'*') {
            ++f;
            // A negative '*' width means left justification of its absolute value.
            width = va_arg(args, int);
            if (width < 0) {
                flags |= kWFmtLeft;
                width = -width;
            }
        }
        int precision = -1;
        if (*f == L'.') {
            ++f;
            if (IsDigit(*f)) {
                precision = WFmt_ParseInt(&f);
            } else if (*f == L'*') {
                ++f;
                precision = va_arg(args, int);
            } else {
                precision = 0;
            }
            // A negative '*' precision becomes 0, so any '.' yields a precision of at least 0.
            if (precision < 0) {
                precision = 0;
            }
        }
        wchar_t qualifier = 0;
        // Only one qualifier unit is consumed.
        if (*f == L'h' || *f == L'l' || *f == L'L') {
            qualifier = *f++;
        }
        int base = 10;
        switch (*f) {
            case L'c': {
                const wchar_t unit = static_cast<wchar_t>(va_arg(args, int));
                cursor = Justified(cursor, end, 1, width, flags, [&](wchar_t* c) { return Put(c, end, unit); });
                continue;
            }
            case L's': {
                const wchar_t* s = va_arg(args, const wchar_t*);
                if (s == nullptr) {
                    s = L"<NULL>";
                }
                // Without a precision, the bound is 0xFFFFFFFF, so only the terminator stops the
                // scan.
                const int len = static_cast<int>(WStr_LengthBounded(s, precision < 0 ? 0xFFFFFFFFu : static_cast<uint32_t>(precision)));
                cursor = Justified(cursor, end, len, width, flags, [&](wchar_t* c) {
                    for (int i = 0; i < len; ++i) {
                        c = Put(c, end, s[i]);
                    }
                    return c;
                });
                continue;
            }
            case L'p': {
                // The default is "0x" plus 16 zero-padded hex digits, 18 units.
                if (width == -1) {
                    width = 18;
                    flags |= kWFmtZeroPad;
                }
                cursor = WFmt_Number(cursor, end, reinterpret_cast<uintptr_t>(va_arg(args, void*)), 16, width, precision,
                                     flags | kWFmtSpecial);
                continue;
            }
            case L'n': {
                // Counts every unit produced so far, including units that did not fit in the
                // buffer.
                const int64_t produced = cursor - origin;
                if (qualifier == L'l') {
                    *va_arg(args, int64_t*) = produced;
                } else {
                    *va_arg(args, int32_t*) = static_cast<int32_t>(produced);
                }
                continue;
            }
            case L'A':
            case L'a': {
                // Reads a pointer to a uint32_t array; 'l' selects the six-pair hex form,
                // otherwise the four-part dotted form is used, and 'A' only changes the hex
                // letters.
                const auto* values = va_arg(args, const uint32_t*);
                const uint32_t f2 = *f == L'A' ? flags | kWFmtUpper : flags;
                cursor = qualifier == L'l' ? WFmt_HexPairs(cursor, end, values, width, f2)
                                           : WFmt_Dotted(cursor, end, values, width, f2);
                continue;
            }
            case L'e':
            case L'E':
            case L'f':
            case L'g':
            case L'G':
                (void)va_arg(args, double);  // not formatted, but consumed
                // Flags, width and precision are dropped, so "%.2f" prints "%f".
                cursor = Put(cursor, end, L'%');
                cursor = Put(cursor, end, *f);
                continue;
            case L'%':
                cursor = Put(cursor, end, L'%');
                continue;
            case L'o': base = 8; break;
            case L'X': flags |= kWFmtUpper; base = 16; break;
            case L'x': base = 16; break;
            case L'd':
            case L'i': flags |= kWFmtSign; break;
            case L'u': break;
            case L'\0':
                // A format ending right after '%' prints '%' and ends.
                cursor = Put(cursor, end, L'%');
                // Steps back so that the loop's increment lands on the terminator and ends the
                // loop instead of reading past it.
                --f;
                continue;
            default:
                // An unknown conversion is echoed as '%' and its letter.
                cursor = Put(cursor, end, L'%');
                cursor = Put(cursor, end, *f);
                continue;
        }
        // 'l' reads 64 bits; 'h' cuts to 16 bits and then sign- or zero-extends, so %hd of 70000
        // prints 4464; anything else reads 32 bits.
        uint64_t value;
        const bool isSigned = (flags & kWFmtSign) != 0;
        if (qualifier == L'l') {
            value = va_arg(args, uint64_t);
        } else if (qualifier == L'h') {
            const int v = va_arg(args, int);
            value = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(v)))
                             : static_cast<uint64_t>(static_cast<uint16_t>(v));
        } else {
            const int v = va_arg(args, int);
            value = isSigned ? static_cast<uint64_t>(static_cast<int64_t>(v)) : static_cast<uint64_t>(static_cast<uint32_t>(v));
        }
        cursor = WFmt_Number(cursor, end, value, base, width, precision, flags);
    }
    if (room) {
        *(cursor < end ? cursor : end) = L'\0';
    }
    // Returns the full needed length; with size 4, "hello" stores "hel" and returns 5.
    return static_cast<int>(cursor - origin);
}

int WFmt_Print(wchar_t* buffer, int size, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = WFmt_VPrint(buffer, size, format, args);
    va_end(args);
    return n;
}

}  // namespace oxa
