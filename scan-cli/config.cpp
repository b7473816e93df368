#include "scan-cli/config.h"

#include "daemon/core/conf_file.h"

namespace q8scan {

CConfig::CConfig(std::string strPath) : m_strPath(std::move(strPath)) {
    (void)ConfReadKey(m_strPath.c_str(), "InstallPath", m_strInstallPath);  // a missing key leaves it empty
}

}  // namespace q8scan
