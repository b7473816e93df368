#include "daemon/core/string_util.h"

#include <cstring>

void SplitString(std::vector<std::string>& vecOut, std::string_view strText, std::string_view strDelims) {
    size_t pos = 0;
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
    const size_t n = strnlen(szSrc, nSize - 1);
    std::memcpy(szDst, szSrc, n);
    szDst[n] = '\0';
    return n;
}
