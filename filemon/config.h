#pragma once
// The monitor's reader of its few local files: key=value files such as
// "/etc/q8md.install.conf" and the daemon configuration, and files of a key,
// blanks and a number such as "/etc/login.defs".
//
// Not thread-safe: one file is loaded, read and unloaded at a time (start-up
// on the main thread, the user-id range on the decoy thread later).

#include <string>
#include <vector>

namespace fbmon {

constexpr int CONF_OK = 0;
constexpr int CONF_ERR_PARAM = 0x10000001;
constexpr int CONF_ERR_OPEN = 0x10000003;
constexpr int CONF_ERR_NO_KEY = 0x10001002;
constexpr int CONF_ERR_NO_KEY_TO_SET = 0x10001003;
constexpr int CONF_ERR_OTHER = -1;
// Files larger than this are refused: the monitor's files are a few lines.
constexpr size_t CONF_FILE_MAX = 4 * 1024 * 1024;

class CConfig {
public:
    static CConfig* GetInstance();

    // Appends the file's lines (each with its line end when it had one).
    int LoadConf(const char* szPath);
    int UnLoadConf();
    int SaveConf(const char* szPath);
    int GetValue(const char* szKey, char* szOut, size_t nSize);
    int SetValue(const char* szKey, const char* szValue);
    int GetValueIntByBlank(const char* szKey, int& nOut);

    const std::vector<std::string>& Lines() const { return m_lines; }

private:
    std::vector<std::string> m_lines;
};

}  // namespace fbmon
