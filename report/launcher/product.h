#pragma once
// Which edition is installed, where, and how its service is started and stopped.

#include <string>

namespace report {

struct ProductInfo {
    std::string strText;         // "Q8 Meridel", "Q8 Ondrel"; empty until an edition is recognised
    std::string strStartCommand;  // fixed texts: the service name is never taken from a file
    std::string strStopCommand;
};

// The edition of an install folder, by its prefix. False (info untouched) for
// a folder of neither edition.
bool RecognizeEdition(const std::string& strInstallDir, ProductInfo& info);

// InstallPath of the install configuration: 0; 0x1007 when the file cannot be
// loaded; 0x1002 when the key is missing, empty or too long for a path.
int ReadInstallPath(const char* szInstallConf, std::string& strInstallDir);

// Reads the install folder and, when it is a folder, recognises the edition
// (a folder of neither edition leaves info as it was and still gives 0).
// Otherwise prints " %s is not installed. (0x%08x)" with the cause and gives 0x1001.
int CheckProduct(const char* szInstallConf, ProductInfo& info, std::string& strInstallDir);

// Reads the install folder again and requires a folder of a known edition with
// an executable install script ("q8md.sh" in it); otherwise prints
// " %s is not installed. (0x00001001)" and gives 0x1001.
int CheckInstalled(const char* szInstallConf, ProductInfo& info, std::string& strInstallDir);

}  // namespace report
