#pragma once
// The scanner's view of the install configuration: where the product is
// installed (InstallPath), read once with the daemons' key=value reader.

#include <string>

namespace q8scan {

constexpr const char* DEFAULT_INSTALL_CONF = "/etc/q8md.install.conf";
constexpr size_t INSTALL_CONF_PATH_MAX = 2047;

class CConfig {
public:
    explicit CConfig(std::string strPath);
    const std::string& GetConfPath() const { return m_strPath; }
    // Empty when the file or the key is missing.
    const std::string& GetInstallPath() const { return m_strInstallPath; }
    // Why the install configuration names no install folder that can be used
    // ("InstallPath is not set", or "InstallPath" and what is wrong with it);
    // empty when it names one.
    std::string InstallPathProblem() const;

private:
    std::string m_strPath;
    std::string m_strInstallPath;
    bool m_bHasInstallPath = false;
};

}  // namespace q8scan
