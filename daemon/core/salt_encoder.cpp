/*
 * Builds a Base64 alphabet whose blocks are reversed according to the parameter, plus a table from
 * each byte to its position in that alphabet, then encodes and decodes with the usual Base64 bit
 * grouping. The constructor fills both tables. Encode reads only the alphabet and Decode only the
 * index, so text decodes correctly only with the parameter that encoded it.
 */
#include "daemon/core/salt_encoder.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace {

constexpr std::string_view BASE_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(BASE_ALPHABET.size() == 64);

}  // namespace

CSaltEncoder::CSaltEncoder(int n) : m_strAlphabet(BASE_ALPHABET) {
    // Example: n = 23 gives width 24, so the blocks 0–23 and 24–47 and the short tail 48–63 are
    // each reversed. n = 63 gives 64, the same as n <= 0, and n = 64 gives 1, which leaves the
    // alphabet unchanged.
    const size_t width = n <= 0 ? 64 : static_cast<size_t>(n % 64) + 1;
    for (size_t start = 0; start < m_strAlphabet.size(); start += width) {
        const size_t end = std::min(start + width, m_strAlphabet.size());
        std::reverse(m_strAlphabet.begin() + static_cast<std::ptrdiff_t>(start),
                     m_strAlphabet.begin() + static_cast<std::ptrdiff_t>(end));
    }
    // Every byte starts at -1, so any character outside the alphabet, PAD included, reads as
    // negative in Decode.
    std::memset(m_arrIndex, -1, sizeof(m_arrIndex));
    for (size_t i = 0; i < m_strAlphabet.size(); ++i) {
        m_arrIndex[static_cast<unsigned char>(m_strAlphabet[i])] = static_cast<signed char>(i);
    }
}

bool CSaltEncoder::Encode(std::string_view strIn, std::string& strOut) const noexcept {
    strOut.clear();
    try {
        // Four characters per started three-byte group; for example, 5 bytes reserve 8.
        strOut.reserve((strIn.size() + 2) / 3 * 4);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(strIn.data());
    const size_t len = strIn.size();
    const std::string& a = m_strAlphabet;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        const unsigned b0 = p[i], b1 = p[i + 1], b2 = p[i + 2];
        strOut.push_back(a[b0 >> 2]);
        strOut.push_back(a[((b0 & 3) << 4) | (b1 >> 4)]);
        strOut.push_back(a[((b1 & 15) << 2) | (b2 >> 6)]);
        strOut.push_back(a[b2 & 63]);
    }
    // A leftover of one byte yields 12 bits, two characters and two pads; a leftover of two bytes
    // yields three characters and one pad.
    if (len - i == 1) {
        const unsigned b0 = p[i];
        strOut.push_back(a[b0 >> 2]);
        strOut.push_back(a[(b0 & 3) << 4]);
        strOut.push_back(PAD);
        strOut.push_back(PAD);
    } else if (len - i == 2) {
        const unsigned b0 = p[i], b1 = p[i + 1];
        strOut.push_back(a[b0 >> 2]);
        strOut.push_back(a[((b0 & 3) << 4) | (b1 >> 4)]);
        strOut.push_back(a[(b1 & 15) << 2]);
        strOut.push_back(PAD);
    }
    return true;
}

bool CSaltEncoder::Decode(std::string_view strIn, std::string& strOut) const noexcept {
    strOut.clear();
    if (strIn.size() % 4 != 0) {
        return false;
    }
    try {
        strOut.reserve(strIn.size() / 4 * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    for (size_t i = 0; i < strIn.size(); i += 4) {
        const bool last = i + 4 == strIn.size();
        int v[4];
        int pads = 0;
        for (int j = 0; j < 4; ++j) {
            const char c = strIn[i + static_cast<size_t>(j)];
            if (c == PAD) {
                // Padding only at the end of the last group, and at most two.
                if (!last || j < 2) {
                    return false;
                }
                ++pads;
                v[j] = 0;
                continue;
            }
            // A character after a pad is refused, so "AB=C" fails.
            if (pads != 0) {
                return false;
            }
            v[j] = m_arrIndex[static_cast<unsigned char>(c)];
            if (v[j] < 0) {
                return false;
            }
        }
        strOut.push_back(static_cast<char>((v[0] << 2) | (v[1] >> 4)));
        // Each pad drops one output byte: one pad gives two bytes, two pads give one.
        if (pads < 2) {
            strOut.push_back(static_cast<char>(((v[1] & 15) << 4) | (v[2] >> 2)));
        }
        if (pads < 1) {
            strOut.push_back(static_cast<char>(((v[2] & 3) << 6) | v[3]));
        }
    }
    return true;
}
