/*
 * Finds the product's install folder from the InstallPath of an install configuration and tells
 * which edition lives there by the folder's path prefix. CheckProduct only needs the folder to
 * exist. CheckInstalled also needs a known edition and an executable q8md.sh inside the folder.
 * Both print the same not-installed message and return RPT_ERR_NOT_INSTALLED.
 */
#include "report/launcher/product.h"

#include <limits.h>
#include <sys/stat.h>

#include "common/escape.h"
#include "report/launcher/conf_lines.h"
#include "report/launcher/launcher_codes.h"
#include "report/launcher/report_log.h"

namespace report {

namespace {

struct Edition {
    const char* szPrefix;
    const char* szText;
    const char* szService;
};

// Editions are matched by prefix in this order and the first match wins. Each one names the
// systemd service that its start and stop commands use.
constexpr Edition EDITIONS[] = {
    {"/opt/Talvenor/q8ondrel", "Q8 Ondrel", "q8ondrel"},
    {"/opt/Talvenor/q8meridel", "Q8 Meridel", "q8merid"},
};

// stat follows links, so a link to a folder counts as a folder.
bool IsFolder(const std::string& strPath) {
    struct stat st {};
    return stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsExecutableFile(const std::string& strPath) {
    struct stat st {};
    // Any one of the three execute bits is enough.
    return stat(strPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void PrintNotInstalled(const ProductInfo& info, int nCode) {
    Print(" %s is not installed. (0x%08x)\n", info.strText.c_str(), static_cast<unsigned>(nCode));
}

}  // namespace

bool RecognizeEdition(const std::string& strInstallDir, ProductInfo& info) {
    for (const Edition& e : EDITIONS) {
        if (strInstallDir.starts_with(e.szPrefix)) {
            info.strText = e.szText;
            info.strStartCommand = std::string("systemctl start ") + e.szService;
            info.strStopCommand = std::string("systemctl stop ") + e.szService;
            return true;
        }
    }
    return false;
}

int ReadInstallPath(const char* szInstallConf, std::string& strInstallDir) {
    CConfLines lines;
    if (lines.Load(szInstallConf) != RPT_OK) return RPT_ERR_LOAD;
    // One byte more than a path may hold, so that a longer value is seen
    // rather than silently cut to a different folder.
    char szDir[PATH_MAX + 1];
    if (lines.GetValue("InstallPath", szDir, sizeof(szDir)) != RPT_OK) return RPT_ERR_KEY_NOT_FOUND;
    const std::string strDir(szDir);
    // An empty value, or one of PATH_MAX characters or more, is treated as missing. A value cut to
    // fit the buffer is PATH_MAX characters long, so it is caught by this check.
    if (strDir.empty() || strDir.size() >= PATH_MAX) return RPT_ERR_KEY_NOT_FOUND;
    strInstallDir = strDir;
    return RPT_OK;
}

int CheckProduct(const char* szInstallConf, ProductInfo& info, std::string& strInstallDir) {
    int rc = ReadInstallPath(szInstallConf, strInstallDir);
    // A read failure and a missing folder both end, after the message, as RPT_ERR_NOT_INSTALLED.
    if (rc == RPT_OK && !IsFolder(strInstallDir)) rc = RPT_ERR_NOT_INSTALLED;
    if (rc != RPT_OK) {
        PrintNotInstalled(info, rc);
        return RPT_ERR_NOT_INSTALLED;
    }
    (void)RecognizeEdition(strInstallDir, info);  // neither edition is refused by CheckInstalled
    return RPT_OK;
}

int CheckInstalled(const char* szInstallConf, ProductInfo& info, std::string& strInstallDir) {
    // The checks stop at the first one that fails. If the edition is not recognized, the message
    // uses info's text as the caller left it.
    if (ReadInstallPath(szInstallConf, strInstallDir) != RPT_OK || !IsFolder(strInstallDir) ||
        !RecognizeEdition(strInstallDir, info) || !IsExecutableFile(strInstallDir + "/q8md.sh")) {
        PrintNotInstalled(info, RPT_ERR_NOT_INSTALLED);
        return RPT_ERR_NOT_INSTALLED;
    }
    return RPT_OK;
}

}  // namespace report
