/*
 * Turns file names that are not UTF-8 into UTF-8 by decoding them from a legacy double-byte code
 * page. CCharsetConverter::ToUtf8 first runs IsUtf8Text. Text that passes is copied as is, and
 * other text goes to the decoder the singleton chose from its country code when it was created.
 * Both decoders walk the text one or two bytes at a time and look pairs up in the charset_tables
 * arrays. They emit UTF-8 through AppendUtf8, using U+FFFD where a pair maps to no character.
 */
#include "daemon/core/charset.h"

#include "daemon/core/charset_tables.h"

#include <cstdint>
#include <cstring>
#include <new>

namespace {

using namespace charset_tables;

constexpr uint16_t kReplacement = 0xFFFD;

// Only 16-bit code units reach this, so one to three bytes cover every case: 0xFFFD gives EF BF
// BD.
void AppendUtf8(std::string* out, uint16_t unit) {
    if (unit < 0x80) {
        out->push_back(static_cast<char>(unit));
    } else if (unit < 0x800) {
        out->push_back(static_cast<char>(0xC0 | (unit >> 6)));
        out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    } else {
        out->push_back(static_cast<char>(0xE0 | (unit >> 12)));
        out->push_back(static_cast<char>(0x80 | ((unit >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (unit & 0x3F)));
    }
}

// Picks one of three tables by the range the first byte falls in and indexes it as row times row
// width plus the second byte's offset; a pair outside all three ranges, or a table cell of 0,
// gives U+FFFD.
uint16_t KsCell(unsigned a, unsigned b) {
    uint16_t unit = 0;
    if (a >= kKsSyllableFirst && a <= kKsSyllableLast && b >= 0xA1 && b <= 0xFE) {
        unit = kKsSyllables[(a - kKsSyllableFirst) * kKsSyllableRow + (b - 0xA1)];
    } else if (a >= kKsSymbolFirst && a <= kKsSymbolLast && b >= 0xA0) {
        unit = kKsSymbols[(a - kKsSymbolFirst) * kKsWideRow + (b - 0xA0)];
    } else if (a >= kKsHanjaFirst && a <= kKsHanjaLast && b >= 0xA0) {
        unit = kKsHanja[(a - kKsHanjaFirst) * kKsWideRow + (b - 0xA0)];
    }
    return unit != 0 ? unit : kReplacement;
}

}  // namespace

bool IsUtf8Text(std::string_view text) {
    // Counts the continuation bytes still owed; a byte 0x80-0xBF while none is owed, or a byte
    // 0xFE or 0xFF, fails the test.
    int expected = 0;
    for (unsigned char c : text) {
        if (expected > 0) {
            if (c < 0x80 || c > 0xBF) {
                return false;
            }
            --expected;
        } else if (c < 0x80) {
            continue;
        } else if (c >= 0xC0 && c <= 0xDF) {
            expected = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            expected = 2;
        } else if (c >= 0xF0 && c <= 0xF7) {
            expected = 3;
        } else if (c >= 0xF8 && c <= 0xFB) {
            expected = 4;
        } else if (c >= 0xFC && c <= 0xFD) {
            expected = 5;
        } else {
            return false;
        }
    }
    // Also reached with expected above 0, which is why a sequence cut off by the end passes.
    return true;
}

bool Decoder::Decode(std::string_view, std::string*) const {
    return false;
}

bool EucKrDecoder::Decode(std::string_view text, std::string* out) const {
    std::string utf8;
    utf8.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size();) {
        const unsigned a = static_cast<unsigned char>(text[i]);
        const unsigned b = (i + 1 < text.size()) ? static_cast<unsigned char>(text[i + 1]) : 0;
        // A byte is taken alone when it or its follower is below 0x80, including a high byte at
        // the very end (b is then 0); it keeps its value as a code point, so 0xB0 becomes U+00B0.
        if (a < 0x80 || b < 0x80) {
            AppendUtf8(&utf8, static_cast<uint16_t>(a));
            ++i;
        } else {
            AppendUtf8(&utf8, KsCell(a, b));
            i += 2;
        }
    }
    *out = std::move(utf8);
    return true;
}

bool GBKDecoder::Decode(std::string_view text, std::string* out) const {
    std::string utf8;
    utf8.reserve(text.size() * 3);
    for (size_t i = 0; i < text.size();) {
        const unsigned a = static_cast<unsigned char>(text[i]);
        const unsigned b = (i + 1 < text.size()) ? static_cast<unsigned char>(text[i + 1]) : 0;
        if (a < 0x80) {
            AppendUtf8(&utf8, static_cast<uint16_t>(a));
            ++i;
        } else if (a >= kGbkLeadFirst && b >= kGbkTrailFirst) {
            const uint16_t unit =
                a <= kGbkLeadLast ? kGbk[(a - kGbkLeadFirst) * kGbkRow + (b - kGbkTrailFirst)] : 0;
            AppendUtf8(&utf8, unit != 0 ? unit : kReplacement);
            i += 2;
        } else {
            // No pair: the byte alone is undecodable, and the byte after it (an
            // ASCII character such as '/') is kept.
            AppendUtf8(&utf8, kReplacement);
            ++i;
        }
    }
    // Only an empty input gives empty output; Decode then reports failure and leaves out
    // untouched.
    if (utf8.empty()) {
        return false;
    }
    *out = std::move(utf8);
    return true;
}

CCharsetConverter* CCharsetConverter::GetInstance(unsigned nCountry) {
    // A function-local static is initialised once, even under concurrent first calls, and is never
    // deleted; the first caller's nCountry decides the decoder for the whole process.
    static CCharsetConverter* const s_pInstance = new CCharsetConverter(nCountry);
    return s_pInstance;
}

CCharsetConverter::CCharsetConverter(unsigned nCountry) : m_nCountry(nCountry) {
    if (nCountry == COUNTRY_CHINA) {
        m_pDecoder = std::make_unique<GBKDecoder>();
    } else {
        m_pDecoder = std::make_unique<EucKrDecoder>();
    }
}

int CCharsetConverter::ToUtf8(const char* szText, std::string& out) const {
    // A null szText is treated as empty text, which passes the UTF-8 test and returns -1 with out
    // empty.
    const std::string_view text = szText != nullptr ? std::string_view(szText) : std::string_view();
    try {
        if (IsUtf8Text(text)) {
            out.assign(text);
            // -1 tells the caller the text was already UTF-8; the 0 below covers both decoded and
            // empty results, allocation failure included.
            return -1;
        }
        std::string decoded;
        if (m_pDecoder && m_pDecoder->Decode(text, &decoded)) {
            out = std::move(decoded);
        } else {
            out.clear();
        }
    } catch (const std::bad_alloc&) {
        out.clear();  // as a decoder that could not allocate: an empty text
    }
    return 0;
}
