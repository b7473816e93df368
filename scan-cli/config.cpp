/*
 * Reads InstallPath once, when built, and reports why it cannot serve as the install folder.
 */
#include "scan-cli/config.h"

#include "daemon/core/conf_file.h"

namespace q8scan {

CConfig::CConfig(std::string strPath) : m_strPath(std::move(strPath)) {
    m_bHasInstallPath = ConfReadKey(m_strPath.c_str(), "InstallPath", m_strInstallPath);  // a missing key leaves it empty
}

std::string CConfig::InstallPathProblem() const {
    if (!m_bHasInstallPath) return "InstallPath is not set";
    const std::string strProblem = ConfInstallPathProblem(m_strInstallPath);
    // Empty means usable; otherwise the key's name leads, so "opt/q8md is not an absolute path"
    // prints as "InstallPath opt/q8md is not an absolute path".
    return strProblem.empty() ? strProblem : "InstallPath " + strProblem;
}

}  // namespace q8scan
