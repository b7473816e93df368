/*
 * Splitting, joining, bounded copying and marked truncation of strings. Every routine appends to
 * or writes into output the caller owns and keeps no state.
 */
#include "daemon/core/string_util.h"

#include <cstring>

void SplitString(std::vector<std::string>& vecOut, std::string_view strText, std::string_view strDelims) {
    size_t pos = 0;
    // pos always ends on a delimiter or at the end, so the next search skips any run of
    // delimiters. For example, "a,,b" split on "," gives "a" and "b".
    while (pos < strText.size()) {
        const size_t start = strText.find_first_not_of(strDelims, pos);
        if (start == std::string_view::npos) {
            break;
        }
        size_t end = strText.find_first_of(strDelims, start);
        if (end == std::string_view::npos) {
            end = strText.size();
        }
        vecOut.emplace_back(strText.substr(start, end - start));
        pos = end;
    }
}

void SplitStringByChar(std::vector<std::string>& vecOut, std::string_view strText, char cSep) {
    size_t start = 0;
    for (;;) {
        // After a trailing separator, start equals the size, find returns npos and substr yields
        // the empty last piece. For example, "a," gives "a" and "".
        const size_t end = strText.find(cSep, start);
        if (end == std::string_view::npos) {
            vecOut.emplace_back(strText.substr(start));
            return;
        }
        vecOut.emplace_back(strText.substr(start, end - start));
        start = end + 1;
    }
}

void JoinString(std::string& strOut, const std::vector<std::string>& vecItems, std::string_view strSep) {
    for (size_t i = 0; i < vecItems.size(); ++i) {
        if (i != 0) {
            strOut.append(strSep);
        }
        strOut.append(vecItems[i]);
    }
}

size_t StrCopyBounded(const char* szSrc, char* szDst, size_t nSize) {
    if (szSrc == nullptr || szDst == nullptr || nSize == 0) {
        return 0;
    }
    // strnlen stops at nSize - 1, so szSrc need not be terminated within that range. With nSize 1
    // nothing is copied and only the terminator is written.
    const size_t n = strnlen(szSrc, nSize - 1);
    std::memcpy(szDst, szSrc, n);
    szDst[n] = '\0';
    return n;
}

std::string CutTextWithMark(std::string_view strText, size_t nMaxBytes) {
    if (strText.size() <= nMaxBytes) return std::string(strText);
    // A limit at or below the mark's length gives only part of the mark; for example, 2 gives
    // "..".
    if (nMaxBytes <= CUT_MARK.size()) return std::string(CUT_MARK.substr(0, nMaxBytes));
    size_t nKeep = nMaxBytes - CUT_MARK.size();
    // Back over continuation bytes (10xxxxxx) to the start of the character
    // the cut would split; a UTF-8 character has at most three of them, so a
    // text in another encoding loses at most three more bytes.
    for (int nBack = 0; nBack < 3 && nKeep > 0; ++nBack) {
        // strText[nKeep] is the first byte that would be dropped; it is in range because size >
        // nMaxBytes > nKeep. Take "ab€xyz" (8 bytes) with a limit of 6: nKeep is 3, which is a
        // continuation byte, so it steps back to 2 and the result is "ab...".
        if ((static_cast<unsigned char>(strText[nKeep]) & 0xC0) != 0x80) break;
        --nKeep;
    }
    std::string strOut(strText.substr(0, nKeep));
    strOut.append(CUT_MARK);
    return strOut;
}
