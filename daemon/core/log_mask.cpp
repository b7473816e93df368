/*
 * Masks secrets before they reach a log line: the whole value of a secret configuration key, the
 * user-info part of a URL (all before the last '@' of its authority), and tells which packet types
 * carry a secret field. Matching works by substrings and fixed type numbers, without parsing URLs
 * fully.
 */
#include "daemon/core/log_mask.h"

#include <algorithm>
#include <cctype>

namespace {

// 130/131: update proxy set (the server text may hold credentials);
// 203: site_auth_key reply; 204/205: site_auth_key set.
// 106 carries an update address that may hold credentials, 201 the site key.
constexpr int32_t SECRET_PACKET_TYPES[] = {130, 203, 204, 106, 201};

// The authority ends at a path, query or fragment sign, a backslash or whitespace; ':' does not
// end it, so a port stays inside.
bool IsAuthorityEnd(char c) {
    return c == '/' || c == '\\' || c == '?' || c == '#' || std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string Lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

const char* LogMaskSecret(const char* szValue) {
    return (szValue == nullptr || szValue[0] == '\0') ? "" : LOG_SECRET_MASK;
}

std::string LogMaskUrl(std::string_view strUrl) {
    size_t start = 0;
    const size_t scheme = strUrl.find("://");
    if (scheme != std::string_view::npos) {
        start = scheme + 3;
    }
    size_t end = start;
    while (end < strUrl.size() && !IsAuthorityEnd(strUrl[end])) {
        ++end;
    }
    const size_t at = strUrl.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos) {
        return std::string(strUrl);
    }
    std::string out(strUrl.substr(0, start));
    out += LOG_SECRET_MASK;
    out += strUrl.substr(start + at);
    return out;
}

void LogMaskUrlsInText(std::string& strText) {
    size_t pos = 0;
    while ((pos = strText.find("://", pos)) != std::string::npos) {
        const size_t start = pos + 3;
        size_t end = start;
        while (end < strText.size() && !IsAuthorityEnd(strText[end])) {
            ++end;
        }
        const size_t at = std::string_view(strText).substr(start, end - start).rfind('@');
        if (at != std::string_view::npos) {
            strText.replace(start, at, LOG_SECRET_MASK);
            end = start + std::char_traits<char>::length(LOG_SECRET_MASK) + (end - start - at);
        }
        pos = end;
    }
}

// Secret words are checked first, so "ProxyPassword" is masked whole rather than as a URL; the key
// is lowercased, so case does not matter. An empty secret value stays empty.
std::string LogMaskConfValue(std::string_view strKey, std::string_view strValue) {
    const std::string key = Lower(strKey);
    if (key.find("pass") != std::string::npos || key.find("pw") != std::string::npos ||
        key.find("auth_key") != std::string::npos || key.find("secret") != std::string::npos) {
        return strValue.empty() ? std::string() : std::string(LOG_SECRET_MASK);
    }
    if (key.find("proxy") != std::string::npos || key.find("url") != std::string::npos) {
        return LogMaskUrl(strValue);
    }
    return std::string(strValue);
}

// E.g. 131 matches 130 + 1 and 205 matches 204 + 1.
bool LogPacketHasSecret(int32_t nType) {
    for (int32_t t : SECRET_PACKET_TYPES) {
        // A request type and its reply (request + 1) carry the same field.
        if (nType == t || nType == t + 1) {
            return true;
        }
    }
    return false;
}
