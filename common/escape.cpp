#include "common/escape.h"

#include <cstdint>

namespace q8 {

namespace {

// Length of the valid UTF-8 sequence starting at s[i] (2 to 4), or 0 when the
// byte there does not start one. Overlong forms, surrogates and code points
// above U+10FFFF are not valid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    const auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
    const uint8_t c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

void AppendHex(std::string& out, uint8_t c) {
    static constexpr char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0F];
}

// True for the UTF-8 sequence of n bytes at s[i] when it is a bidirectional
// control: shown as it is, it would reorder the text around it, so that a
// name reads on screen as another one.
bool IsBidiControl(std::string_view s, size_t i, size_t n) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
    if (n == 2) return b(0) == 0xD8 && b(1) == 0x9C;  // U+061C
    if (n != 3 || b(0) != 0xE2) return false;
    if (b(1) == 0x80) return b(2) == 0x8E || b(2) == 0x8F || (b(2) >= 0xAA && b(2) <= 0xAE);  // U+200E-F, U+202A-E
    return b(1) == 0x81 && b(2) >= 0xA6 && b(2) <= 0xA9;  // U+2066-U+2069
}

// Appends the escaped form of s; true when anything was escaped.
bool Escape(std::string_view s, std::string& out) {
    bool bChanged = false;
    size_t i = 0;
    while (i < s.size()) {
        const uint8_t c = static_cast<uint8_t>(s[i]);
        if (c == '\\') {
            out += "\\\\";
            ++i;
            bChanged = true;
            continue;
        }
        if (c >= 0x20 && c < 0x7F) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x80) {
            const size_t n = Utf8SequenceLength(s, i);
            // U+0080-U+009F (C2 80 - C2 9F) are control characters as well.
            const bool bC1 = n == 2 && c == 0xC2 && static_cast<uint8_t>(s[i + 1]) < 0xA0;
            if (n != 0 && !bC1 && !IsBidiControl(s, i, n)) {
                out.append(s.substr(i, n));
                i += n;
                continue;
            }
            if (n != 0) {
                for (size_t k = 0; k < n; ++k) AppendHex(out, static_cast<uint8_t>(s[i + k]));
                i += n;
                bChanged = true;
                continue;
            }
        }
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: AppendHex(out, c); break;
        }
        bChanged = true;
        ++i;
    }
    return bChanged;
}

}  // namespace

std::string EscapeName(std::string_view strName) {
    std::string out;
    out.reserve(strName.size());
    (void)Escape(strName, out);
    return out;
}

void EscapeNameInPlace(std::string& strText) {
    std::string out;
    out.reserve(strText.size() + 8);
    if (Escape(strText, out)) strText.swap(out);
}

}  // namespace q8
