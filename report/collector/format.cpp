/*
 * FormatValue turns a raw value and its definition into a variant. It first works out the flags
 * with EffectiveFormatFlags. A scalar is turned into text by FormatScalar. For an array, each
 * element is formatted and the texts are either joined into one string or added one by one to a
 * string array. FormatScalar chooses the text form from the low byte of the type: string, hex
 * dump, boolean, integer or time. Integers go through FormatInteger, which picks a hex, decimal,
 * stopwatch or byte-size form from the flag nibble. Time formatting can set typeBits, and these
 * are ORed into the variant's type word once it is set. A value shorter than its type needs gives
 * the empty text.
 */
#include "report/collector/format.h"

#include <cstring>

#include "report/base/string8.h"
#include "report/base/time_value.h"
#include "report/collector/variant.h"

namespace {

// memcpy reads the value without any alignment requirement, because array elements start at any
// byte offset in the buffer.
template <typename T>
T Load(const void* p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

// "%s (%s)" of two texts.
void Pair(CXelString8& out, const CXelString8& first, const CXelString8& second) {
    out.Format("%s (%s)", first.c_str(), second.c_str());
}

// A 32-bit value arrives zero-extended in value and is cast back before printing. Hex and
// decimal-with-hex serve both signed and unsigned types.
void FormatInteger(CXelString8& out, uint64_t value, uint32_t type, uint32_t flags) {
    const uint32_t n = flags & XEL_FMT_NIBBLE;
    const bool wide = type == XEL_VT_INT64 || type == XEL_VT_UINT64;
    const bool isUnsigned = type == XEL_VT_UINT32 || type == XEL_VT_UINT64;
    auto decimal = [&](CXelString8& s) {
        if (wide) {
            FormatDecimal64(s, value, flags, isUnsigned);
        } else {
            FormatDecimal32(s, static_cast<uint32_t>(value), flags, isUnsigned);
        }
    };
    auto hex = [&](CXelString8& s) {
        if (wide) {
            FormatHex64(s, value, flags);
        } else {
            FormatHex32(s, static_cast<uint32_t>(value), flags);
        }
    };
    if (n == XEL_FMT_HEX) {
        hex(out);
        return;
    }
    if (n == XEL_FMT_DECIMAL_WITH_HEX) {
        CXelString8 d, h;
        decimal(d);
        hex(h);
        Pair(out, d, h);
        return;
    }
    // Only unsigned types reach the stopwatch and byte-size forms; a signed value with those
    // nibbles falls through to plain decimal.
    if (isUnsigned) {
        // Seconds are shown as hours:minutes:seconds, e.g. 3725 gives 3725/3600 = 1, 3725/60%60 =
        // 2 and 3725%60 = 5, so "1:02:05".
        if (n == XEL_FMT_STOPWATCH) {
            if (wide) {
                out.Format("%lu:%02lu:%02lu", static_cast<unsigned long>(value / 3600),
                           static_cast<unsigned long>(value / 60 % 60), static_cast<unsigned long>(value % 60));
            } else {
                const auto v = static_cast<uint32_t>(value);
                out.Format("%u:%02u:%02u", v / 3600, v / 60 % 60, v % 60);
            }
            return;
        }
        if (n == XEL_FMT_BYTES) {
            FormatBytes(out, value, flags);
            return;
        }
        if (n == XEL_FMT_BYTES_WITH_RAW) {
            CXelString8 size, d;
            FormatBytes(size, value, flags);
            decimal(d);
            Pair(out, size, d);
            return;
        }
    }
    decimal(out);
}

}  // namespace

// For example, caller flags with only XEL_FMT_MISSING_NULL set have empty low bits, so the
// definition's formatFlags supply them and the caller's high bit is kept.
uint32_t EffectiveFormatFlags(const XelDefinition& def, uint32_t flags) {
    if ((flags & XEL_FMT_LOW_MASK) != 0) return flags;
    return def.formatFlags | (flags & ~XEL_FMT_LOW_MASK);
}

// A signed value reinterprets the bits, so 0xFFFFFFFF prints as "-1". Separators are inserted
// unless XEL_FMT_NO_THOUSANDS is set.
void FormatDecimal32(CXelString8& out, uint32_t value, uint32_t flags, bool isUnsigned) {
    if (isUnsigned) {
        out.Format("%u", value);
    } else {
        out.Format("%d", static_cast<int32_t>(value));
    }
    if ((flags & XEL_FMT_NO_THOUSANDS) == 0) out.InsertThousandsSeparators(0);
}

void FormatDecimal64(CXelString8& out, uint64_t value, uint32_t flags, bool isUnsigned) {
    if (isUnsigned) {
        out.Format("%lu", static_cast<unsigned long>(value));
    } else {
        out.Format("%ld", static_cast<long>(value));
    }
    if ((flags & XEL_FMT_NO_THOUSANDS) == 0) out.InsertThousandsSeparators(0);
}

// The width is a minimum: 255 gives "0x000000ff" by default and "0xff" with XEL_FMT_HEX_BYTE, but
// 0x1234 with XEL_FMT_HEX_BYTE still prints all four digits.
void FormatHex32(CXelString8& out, uint32_t value, uint32_t flags) {
    const bool prefix = (flags & XEL_FMT_NO_0X) == 0;
    switch (flags & XEL_FMT_HEX_WIDTH) {
        case XEL_FMT_HEX_WORD: out.Format(prefix ? "0x%04x" : "%04x", value); break;
        case XEL_FMT_HEX_BYTE: out.Format(prefix ? "0x%02x" : "%02x", value); break;
        case XEL_FMT_NO_LEADING_ZERO: out.Format(prefix ? "0x%x" : "%x", value); break;
        default: out.Format(prefix ? "0x%08x" : "%08x", value); break;
    }
}

void FormatHex64(CXelString8& out, uint64_t value, uint32_t flags) {
    const bool prefix = (flags & XEL_FMT_NO_0X) == 0;
    const auto v = static_cast<unsigned long>(value);
    switch (flags & XEL_FMT_HEX_WIDTH) {
        case XEL_FMT_HEX_WORD: out.Format(prefix ? "0x%04lx" : "%04lx", v); break;
        case XEL_FMT_HEX_BYTE: out.Format(prefix ? "0x%02lx" : "%02lx", v); break;
        case XEL_FMT_NO_LEADING_ZERO: out.Format(prefix ? "0x%lx" : "%lx", v); break;
        default: out.Format(prefix ? "0x%016lx" : "%016lx", v); break;
    }
}

// DECIMALS_1 takes precedence over DECIMALS_2, and ROUND_OFF over ROUND_UP. With no decimals bit
// and no KB bit, -1 is passed on to FormatSize unchanged.
void FormatBytes(CXelString8& out, uint64_t value, uint32_t flags) {
    int decimals = -1;
    if ((flags & XEL_FMT_DECIMALS_1) != 0) {
        decimals = 1;
    } else if ((flags & XEL_FMT_DECIMALS_2) != 0) {
        decimals = 2;
    } else if ((flags & XEL_FMT_BYTES_KB) != 0) {
        decimals = 0;
    }
    unsigned mode = (flags & XEL_FMT_BYTES_KB) != 0 ? 1 : 0;
    if ((flags & XEL_FMT_NO_THOUSANDS) != 0) mode |= 0x40;
    if ((flags & XEL_FMT_ROUND_OFF) != 0) {
        mode |= 0x10;
    } else if ((flags & XEL_FMT_ROUND_UP) != 0) {
        mode |= 0x20;
    }
    // Sizes above the signed range have no size text (FormatSize empties the string).
    out.FormatSize(static_cast<int64_t>(value), decimals, mode);
}

// typeBits may be null. For a DATE value, the UTC flag takes precedence over DATETIME. A non-DATE
// type adds an offset only when XEL_FMT_DATE is set.
void FormatTime(CXelString8& out, int64_t ticks, uint32_t type, uint32_t flags, uint32_t* typeBits) {
    const uint32_t n = flags & XEL_FMT_NIBBLE;
    unsigned style = XEL_TIME_STYLE_LOCALE;
    if (n == XEL_FMT_RFC3339) {
        style = XEL_TIME_STYLE_ISO;
    } else if (n == XEL_FMT_JSON_DATE) {
        style = XEL_TIME_STYLE_ISO | XEL_TIME_JSON_DATE;
        if (typeBits != nullptr) *typeBits |= XEL_KIND_JSON << 8;
    }
    unsigned timeFlags = style;
    if (type == XEL_VT_DATE) {
        if ((flags & XEL_FMT_DATE_UTC) != 0) {
            timeFlags = style + 0x900;
        } else if ((flags & XEL_FMT_DATETIME) != 0) {
            timeFlags = style + 0x200;
        } else {
            timeFlags = style + 0x1200;
        }
    } else if ((flags & XEL_FMT_DATE) != 0) {
        timeFlags = style + 0x1400;
    }
    (void)FormatXelTime(out, ticks, timeFlags);  // a time that cannot be shown gives the empty text
}

void FormatScalar(CXelString8& out, const void* data, uint64_t length, uint32_t type, uint32_t flags,
                  uint32_t* typeBits) {
    // Emptying first means every early return below leaves the empty text.
    out.Empty();
    // Only the low byte selects the case; FormatValue passes element types masked further.
    type &= 0xFF;
    switch (type) {
        case XEL_VT_ERROR:
        case XEL_VT_STRING: {
            const char* text = static_cast<const char*>(data);
            const void* nul = text == nullptr ? nullptr : memchr(text, 0, length);
            // The text ends at the first NUL within length, or uses all of length when there is
            // none; for example "ab\0cd" with length 5 gives 2 bytes. A null pointer gives 0.
            const uint64_t n = nul == nullptr ? (text == nullptr ? 0 : length) : static_cast<uint64_t>(static_cast<const char*>(nul) - text);
            // Quotes apply to strings only; an error text is never quoted.
            if (type == XEL_VT_STRING && (flags & XEL_FMT_QUOTES) != 0) {
                out.AppendChar('"');
                out.AppendBytes(text, static_cast<int64_t>(n));
                out.AppendChar('"');
            } else {
                out.AssignBytes(text, static_cast<int64_t>(n));
            }
            return;
        }
        case XEL_VT_BINARY: {
            const char* separator = nullptr;
            switch (flags & XEL_FMT_BYTE_SEP) {
                case XEL_FMT_SEP_DASH: separator = "-"; break;
                case XEL_FMT_SEP_COMMA: separator = ","; break;
                case XEL_FMT_SEP_SPACE: separator = " "; break;
                default: break;
            }
            out.FormatHex(data, static_cast<int64_t>(length), separator);
            return;
        }
        case XEL_VT_BOOL: {
            if (length < 1) return;
            // Only the first byte is read, and any nonzero byte counts as true.
            const bool on = Load<uint8_t>(data) != 0;
            switch (flags & XEL_FMT_NIBBLE) {
                case XEL_FMT_YES_NO: out = on ? "Yes" : "No"; break;
                case XEL_FMT_OX: out = on ? "O" : "X"; break;
                case XEL_FMT_O: out = on ? "O" : ""; break;
                default: out = on ? "True" : "False"; break;
            }
            return;
        }
        case XEL_VT_INT32:
        case XEL_VT_UINT32:
            if (length < 4) return;
            FormatInteger(out, Load<uint32_t>(data), type, flags);
            return;
        case XEL_VT_INT64:
        case XEL_VT_UINT64:
            if (length < 8) return;
            FormatInteger(out, Load<uint64_t>(data), type, flags);
            return;
        case XEL_VT_DATE:
        case XEL_VT_DATETIME:
            if (length < 8) return;
            FormatTime(out, Load<int64_t>(data), type, flags, typeBits);
            return;
        default:
            return;
    }
}

// When data is null, the result is either null or "" depending on XEL_FMT_MISSING_NULL. A failing
// variant setter is raised through XelThrowIfError.
void FormatValue(const void* data, uint64_t length, const XelDefinition& def, _XelVariant& out, uint32_t flags) {
    flags = EffectiveFormatFlags(def, flags);
    if (data == nullptr) {
        XelThrowIfError((flags & XEL_FMT_MISSING_NULL) != 0 ? out.SetNull() : out.SetString(""));
        return;
    }
    uint32_t typeBits = 0;
    CXelString8 text;
    if ((def.type & XEL_VT_ARRAY) == 0) {
        FormatScalar(text, data, length, def.type & 0xFFFF, flags, &typeBits);
        XelThrowIfError(out.SetString(text));
        // The bits are ORed in after SetString, because SetString sets the type word.
        out.m_nType |= typeBits;
        return;
    }
    const uint32_t array = def.type & 0xFF;
    const uint32_t scalar = def.type & 0x7F;
    const bool toArray = (flags & XEL_FMT_TO_ARRAY) != 0;
    const bool dropEmpty = (flags & XEL_FMT_DROP_EMPTY) != 0;
    const char* separator = " ";
    if ((flags & XEL_FMT_ARRAY_SEP) == XEL_FMT_ARRAY_COMMA) separator = ", ";
    if ((flags & XEL_FMT_ARRAY_SEP) == XEL_FMT_MULTI_LINE) separator = "\n";
    // The variant starts as null and grows through AddString. If nothing is added it stays null,
    // and the last line then leaves its type alone.
    if (toArray) XelThrowIfError(out.SetNull());
    CXelString8 joined;
    bool firstElement = true;
    auto add = [&](const CXelString8& element) {
        if (toArray) {
            // Dropping empty elements applies only to the array result; a joined text keeps them,
            // so two empty elements with the comma separator give ", ".
            if (dropEmpty && element.IsEmpty()) return;
            XelThrowIfError(out.AddString(element));
            return;
        }
        if (!firstElement) joined.Append(separator);
        joined.Append(element);
        firstElement = false;
    };
    // If the count cannot be read, there are no elements. If reading an element fails, the walk
    // stops but keeps the texts formatted so far.
    if (array == XEL_VT_STRING_ARRAY || array == XEL_VT_BINARY_ARRAY) {
        int32_t count = 0;
        if (GetArrayCount(data, static_cast<uint32_t>(length), &count) == 0) {
            for (int32_t i = 0; i < count; ++i) {
                const void* element = nullptr;
                uint32_t n = 0;
                if (GetPackedElement(data, static_cast<uint32_t>(length), i, &element, &n) != 0) break;
                FormatScalar(text, element, n, scalar, flags, &typeBits);
                add(text);
            }
        }
    } else {
        // Elements are 1 byte for bool, 4 bytes up to UINT32_ARRAY and 8 bytes otherwise. A
        // trailing piece shorter than one element is ignored: with length 10 and size 4, elements
        // start at offsets 0 and 4, and bytes 8 and 9 are dropped.
        const uint64_t size = array == XEL_VT_BOOL_ARRAY ? 1 : (array <= XEL_VT_UINT32_ARRAY ? 4 : 8);
        for (uint64_t i = 0; i + size <= length; i += size) {
            FormatScalar(text, static_cast<const uint8_t*>(data) + i, size, scalar, flags, &typeBits);
            add(text);
        }
    }
    if (!toArray) {
        // For example, elements "1" and "2" with the default space separator give "{1 2}".
        if ((flags & XEL_FMT_BRACES) != 0) joined = "{" + joined + "}";
        XelThrowIfError(out.SetString(joined));
    }
    if (out.GetType() != XEL_VT_NULL) out.m_nType |= typeBits;
}
