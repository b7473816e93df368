#include "daemon/core/common_config.h"

#include <cerrno>
#include <mutex>

#include "daemon/core/conf_file.h"
#include "daemon/core/log.h"
#include "daemon/core/string_util.h"

namespace {

constexpr unsigned CONF_NEW_FILE_MODE = 0640;

}  // namespace

CCommonConfig* CCommonConfig::GetInstance() {
    static std::once_flag once;
    static CCommonConfig* pInstance = nullptr;
    std::call_once(once, [] { pInstance = new CCommonConfig(); });
    return pInstance;
}

long CCommonConfig::FindKey(std::string_view strKey) const {
    for (size_t i = 0; i < m_vecLines.size(); ++i) {
        std::string_view key, raw;
        // A line that ends right after its '=' with no line end holds no value.
        if (ConfSplitLine(m_vecLines[i], key, raw) && !raw.empty() && key == strKey) {
            return static_cast<long>(i);
        }
    }
    return -1;
}

int CCommonConfig::LoadConf(const char* szPath) {
    try {
        if (szPath == nullptr) {
            return CCONF_ERR_ARGUMENT;
        }
        std::string data;
        const int err = ConfReadFile(szPath, data);
        if (err != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::LoadConf] open fail : %s (err:%d)", szPath, err);
            Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::LoadConf]  Exception : 0x%08x", CCONF_ERR_OPEN);
            return CCONF_ERR_OPEN;
        }
        // Lines are appended only once all of them were read: a failure keeps the old lines.
        std::vector<std::string> lines = ConfSplitLines(data);
        m_vecLines.insert(m_vecLines.end(), std::make_move_iterator(lines.begin()),
                          std::make_move_iterator(lines.end()));
        return CCONF_OK;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::LoadConf] Unknown exception");
        return CCONF_ERR_EXCEPTION;
    }
}

int CCommonConfig::UnLoadConf() {
    m_vecLines.clear();
    return CCONF_OK;
}

int CCommonConfig::SaveConf(const char* szPath) {
    try {
        if (szPath == nullptr) {
            return CCONF_ERR_ARGUMENT;
        }
        std::string data;
        for (const std::string& line : m_vecLines) {
            data += line;
        }
        const int err = ConfWriteFileAtomic(szPath, data, CONF_NEW_FILE_MODE);
        if (err != 0) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::SaveConf] open fail : %s (err:%d)", szPath, err);
            Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::SaveConf]  Exception : 0x%08x", CCONF_ERR_OPEN);
            return CCONF_ERR_OPEN;
        }
        return CCONF_OK;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::SaveConf] Unknown exception");
        return CCONF_ERR_EXCEPTION;
    }
}

int CCommonConfig::GetValue(const char* szKey, char* szOut, unsigned int nSize) {
    if (szKey == nullptr || szOut == nullptr || nSize == 0) {
        return CCONF_ERR_ARGUMENT;
    }
    std::string value;
    const int rc = GetValue(szKey, value);
    if (rc != CCONF_OK) {
        return rc;
    }
    (void)StrCopyBounded(value.c_str(), szOut, nSize);
    return CCONF_OK;
}

int CCommonConfig::GetValue(const char* szKey, std::string& strOut) {
    try {
        if (szKey == nullptr) {
            return CCONF_ERR_ARGUMENT;
        }
        const long idx = FindKey(szKey);
        if (idx < 0) {
            return CCONF_ERR_KEY_NOT_PRESENT;
        }
        std::string_view key, raw;
        (void)ConfSplitLine(m_vecLines[static_cast<size_t>(idx)], key, raw);  // FindKey matched it
        strOut.assign(ConfStripLineEnd(raw));
        return CCONF_OK;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::GetValue] Unknown exception");
        return CCONF_ERR_EXCEPTION;
    }
}

int CCommonConfig::SetValue(const char* szKey, const char* szValue) {
    try {
        if (szKey == nullptr || szValue == nullptr) {
            return CCONF_ERR_ARGUMENT;
        }
        const std::string_view key(szKey);
        // A line break in a value would add a line (a request could smuggle keys in).
        if (key.empty() || key.find('=') != std::string_view::npos || !ConfValueIsSafe(key) ||
            !ConfValueIsSafe(szValue)) {
            Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::SetValue] refused a key or value that is not one line : %s",
                         szKey);
            return CCONF_ERR_ARGUMENT;
        }
        std::string line = std::string(key) + "=" + szValue + "\n";
        const long idx = FindKey(key);
        if (idx >= 0) {
            m_vecLines[static_cast<size_t>(idx)] = std::move(line);
            return CCONF_OK;
        }
        // A last line "key=" without its line end holds no value for FindKey, yet
        // it is this key's line: replaced, not given a line end and left in front
        // of the new line, where every reader would take it first.
        std::string_view lastKey, lastRaw;
        if (!m_vecLines.empty() && ConfSplitLine(m_vecLines.back(), lastKey, lastRaw) && lastRaw.empty() &&
            lastKey == key) {
            m_vecLines.back() = std::move(line);
            return CCONF_OK;
        }
        // Appended whole, however long; a last line without its line end gets one first.
        if (!m_vecLines.empty() && !m_vecLines.back().empty() && m_vecLines.back().back() != '\n') {
            m_vecLines.back() += '\n';
        }
        m_vecLines.push_back(std::move(line));
        return CCONF_OK;
    } catch (...) {
        Q8_LOG_EVENT(LOGLV_ERROR, "[CCommonConfig::SetValue] Unknown exception");
        return CCONF_ERR_EXCEPTION;
    }
}
