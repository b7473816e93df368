#pragma once
// CCommonConfig: a key=value file loaded, edited and saved as a whole. Lines
// are kept exactly as read (line ends included), so saving unedited lines
// restores the file byte for byte. Not locked: one thread uses an object at a
// time (the configuration writers make their own; the singleton serves the
// system probe during start-up).

#include <string>
#include <string_view>
#include <vector>

// Result codes.
constexpr int CCONF_OK = 0;
constexpr int CCONF_ERR_ARGUMENT = 1;  // a required argument is null, the size is 0, or a value cannot be one line
constexpr int CCONF_ERR_OPEN = 3;      // the file could not be read or written
constexpr int CCONF_ERR_KEY_NOT_PRESENT = 4098;
constexpr int CCONF_ERR_EXCEPTION = 0xFFFFFFF;

class CCommonConfig {
public:
    static CCommonConfig* GetInstance();

    CCommonConfig() = default;
    ~CCommonConfig() = default;
    CCommonConfig(const CCommonConfig&) = delete;
    CCommonConfig& operator=(const CCommonConfig&) = delete;

    // Appends the file's lines to the loaded ones.
    int LoadConf(const char* szPath);
    int UnLoadConf();
    // Replaces the file with the loaded lines (temporary file, then rename()).
    int SaveConf(const char* szPath);
    // The key's value without its line end, cut to nSize - 1 characters.
    int GetValue(const char* szKey, char* szOut, unsigned int nSize);
    // The whole value, however long.
    int GetValue(const char* szKey, std::string& strOut);
    // Replaces the key's first line, or appends "key=value\n". A key that is
    // empty or holds '=', or a key or value holding CR, LF or NUL is refused (1).
    int SetValue(const char* szKey, const char* szValue);

    const std::vector<std::string>& Lines() const { return m_vecLines; }

private:
    // Index of the key's line, or -1.
    long FindKey(std::string_view strKey) const;

    std::vector<std::string> m_vecLines;
};
