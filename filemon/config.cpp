/*
 * Holds one configuration file as a list of its raw lines in the CConfig singleton, and answers
 * lookups from that list. LoadConf appends the file's lines to what is already held, so UnLoadConf
 * must come between two files. GetValue and SetValue match "key=value" lines. GetValueIntByBlank
 * reads lines of a word, blanks and a number. SaveConf writes the held lines back exactly as they
 * are stored.
 */
#include "filemon/config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <algorithm>

#include "common/io.h"
#include "common/unique_fd.h"
#include "filemon/logger.h"

namespace fbmon {
namespace {

// '#', a blank, a line end or nothing at the start: the line is passed over.
// A line that begins with a tab is looked at.
bool Counts(std::string_view line) {
    return !line.empty() && line[0] != '#' && line[0] != ' ' && line[0] != '\n' && line[0] != '\r';
}

std::string_view WithoutLineEnd(std::string_view s) {
    // Only '\n' is removed; a '\r' before it stays in the value.
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    return s;
}

// The line's key=value split; false for a line without '=' or with nothing after it.
bool SplitKeyValue(std::string_view line, std::string_view& key, std::string_view& value) {
    const size_t eq = line.find('=');
    // A "key=" line with an empty value fails here, so GetValue cannot find it and SetValue cannot
    // set it.
    if (eq == std::string_view::npos || eq + 1 >= line.size()) return false;
    // Nothing is trimmed: in "key = v" the key is "key " and the value is " v".
    key = line.substr(0, eq);
    value = line.substr(eq + 1);
    return true;
}

}  // namespace

CConfig* CConfig::GetInstance() {
    // A function-local static, built on first use and shared by every caller.
    static CConfig config;
    return &config;
}

int CConfig::LoadConf(const char* szPath) {
    if (szPath == nullptr) return CONF_ERR_PARAM;
    try {
        // Whole lines are kept, however long; a FIFO cannot block the open.
        q8::UniqueFd fd(open(szPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat st {};
        if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
            static_cast<uint64_t>(st.st_size) > CONF_FILE_MAX) {
            // The reported error is errno when the open failed, EFBIG for a regular file that is
            // too large, and EINVAL for a file that is not regular.
            const int nErr = !fd ? errno : (S_ISREG(st.st_mode) ? EFBIG : EINVAL);
            FB_LOG(3, "[CConfig::LoadConf] open fail : %s (err:%d)", szPath, nErr);
            FB_LOG(3, "[CConfig::LoadConf]  Exception : 0x%08x", CONF_ERR_OPEN);
            return CONF_ERR_OPEN;
        }
        // Sized from fstat. If the file shrank meanwhile, ReadAll returns fewer bytes and the
        // resize below trims the string; bytes added after fstat are not read.
        std::string data(static_cast<size_t>(st.st_size), '\0');
        const ssize_t n = q8::ReadAll(fd.get(), data.data(), data.size());
        if (n < 0) {
            FB_LOG(3, "[CConfig::LoadConf] open fail : %s (err:%d)", szPath, errno);
            FB_LOG(3, "[CConfig::LoadConf]  Exception : 0x%08x", CONF_ERR_OPEN);
            return CONF_ERR_OPEN;
        }
        data.resize(static_cast<size_t>(n));
        size_t start = 0;
        // Each piece keeps its '\n': "a=1\nb=2" gives "a=1\n" and "b=2".
        while (start < data.size()) {
            const size_t end = data.find('\n', start);
            const size_t stop = end == std::string::npos ? data.size() : end + 1;
            m_lines.emplace_back(data, start, stop - start);
            start = stop;
        }
        return CONF_OK;
    } catch (...) {
        FB_LOG(3, "[CConfig::LoadConf] Unknown exception");
        return CONF_ERR_OTHER;
    }
}

int CConfig::UnLoadConf() {
    m_lines.clear();
    return CONF_OK;
}

int CConfig::SaveConf(const char* szPath) {
    if (szPath == nullptr) return CONF_ERR_PARAM;
    try {
        // O_TRUNC empties the file before anything is written, so a failed write leaves only the
        // lines written up to it. O_NOFOLLOW refuses a symbolic link as the last path part.
        q8::UniqueFd fd(open(szPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
        if (!fd) {
            FB_LOG(3, "[CConfig::SaveConf] open fail : %s (err:%d)", szPath, errno);
            FB_LOG(3, "[CConfig::SaveConf]  Exception : 0x%08x", CONF_ERR_OPEN);
            return CONF_ERR_OPEN;
        }
        for (const std::string& line : m_lines) {
            if (q8::WriteAll(fd.get(), line.data(), line.size()) != 0) {
                FB_LOG(3, "[CConfig::SaveConf] write fail : %s (err:%d)", szPath, errno);
                return CONF_ERR_OTHER;
            }
        }
        return CONF_OK;
    } catch (...) {
        FB_LOG(3, "[CConfig::SaveConf] Unknown exception");
        return CONF_ERR_OTHER;
    }
}

int CConfig::GetValue(const char* szKey, char* szOut, size_t nSize) {
    if (szKey == nullptr || szOut == nullptr || nSize == 0) return CONF_ERR_PARAM;
    for (const std::string& line : m_lines) {
        std::string_view key, value;
        // The first matching line wins; later lines with the same key are never read.
        if (!Counts(line) || !SplitKeyValue(line, key, value) || key != szKey) continue;
        value = WithoutLineEnd(value);
        // A value too long for the buffer is cut without any error: with nSize 4, "hello" becomes
        // "hel".
        const size_t n = std::min(value.size(), nSize - 1);
        std::memcpy(szOut, value.data(), n);
        szOut[n] = '\0';
        return CONF_OK;
    }
    return CONF_ERR_NO_KEY;
}

int CConfig::SetValue(const char* szKey, const char* szValue) {
    if (szKey == nullptr || szValue == nullptr) return CONF_ERR_PARAM;
    try {
        for (std::string& line : m_lines) {
            std::string_view key, value;
            if (!Counts(line) || !SplitKeyValue(line, key, value) || key != szKey) continue;
            // The whole line is rebuilt with a '\n', even for a last line that had none. Only the
            // first matching line changes.
            line = std::string(szKey) + "=" + szValue + "\n";
            return CONF_OK;
        }
        return CONF_ERR_NO_KEY_TO_SET;
    } catch (...) {
        FB_LOG(3, "[CConfig::SetValue] Unknown exception");
        return CONF_ERR_OTHER;
    }
}

int CConfig::GetValueIntByBlank(const char* szKey, int& nOut) {
    if (szKey == nullptr) {
        FB_LOG(3, "[CConfig::GetValueIntByBlank] invalid param");
        return CONF_ERR_PARAM;
    }
    const std::string_view wanted(szKey);
    for (const std::string& entry : m_lines) {
        if (!Counts(entry)) continue;
        const std::string_view line(entry);
        // Any counted line without a blank or tab ends the search with CONF_ERR_OTHER, even when
        // the key's line comes later.
        const size_t blank = line.find_first_of(" \t");
        if (blank == std::string_view::npos) {
            FB_LOG(3, "[CConfig::GetValueIntByBlank] the pos of first letter after blank is overrun : %p > %p+%d",
                   static_cast<const void*>(line.data() + line.size()), static_cast<const void*>(line.data()),
                   static_cast<int>(line.size()));
            return CONF_ERR_OTHER;
        }
        // A first word that begins with the key matches (UID_MAX_ALT for UID_MAX).
        const std::string_view word = line.substr(0, blank);
        if (word.empty() || word.substr(0, wanted.size()) != wanted) continue;
        size_t at = blank;
        while (at < line.size() && !std::isalnum(static_cast<unsigned char>(line[at]))) ++at;
        if (at >= line.size()) {
            FB_LOG(3, "[CConfig::GetValueIntByBlank] the pos of first letter after alnum is overrun : %p > %p+%d",
                   static_cast<const void*>(line.data() + at), static_cast<const void*>(line.data()),
                   static_cast<int>(line.size()));
            return CONF_ERR_OTHER;
        }
        // A value that starts with a letter skips the line, and the search goes on.
        if (!std::isdigit(static_cast<unsigned char>(line[at]))) continue;
        const std::string rest(WithoutLineEnd(line.substr(at)));
        // atoi's reading, without its undefined overflow: out-of-range numbers saturate.
        const long lValue = std::strtol(rest.c_str(), nullptr, 10);
        nOut = static_cast<int>(std::clamp<long>(lValue, INT_MIN, INT_MAX));
        FB_LOG(8, "[CConfig::GetValueIntByBlank] %s : %s (%d)", szKey, rest.c_str(), nOut);
        return CONF_OK;
    }
    // A missing key gives CONF_ERR_OTHER here, not CONF_ERR_NO_KEY.
    return CONF_ERR_OTHER;
}

}  // namespace fbmon
