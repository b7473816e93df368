#pragma once
// A scratch install tree for fuzz targets that run the daemons' code: a daemon
// configuration and an install configuration naming <scratch>/install, and the
// configuration singleton made from them, so that the database, logs and
// quarantine of everything the target runs stay in the scratch folder.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/fuzz/scratch.h"
#include "daemon/core/config.h"

namespace q8fuzz {

inline CConfig* MakeScratchInstall() {
    const std::string dir = ScratchDir();
    const std::string install = dir + "/install";
    for (const char* sub : {"", "/db", "/conf", "/log"}) {
        if (::mkdir((install + sub).c_str(), 0700) != 0) ::abort();
    }
    const std::string conf = install + "/conf/q8mdd.conf";
    const std::string installConf = dir + "/q8md.install.conf";
    std::ofstream(conf) << "InstallPath=" << install
                        << "\nInstallDate=20261213000000\nProductName=Q8_MERIDEL\nVersion=1.0.0\nBuild=1\n"
                           "ServerName=localhost\nServerIP=127.0.0.1\nUpdateOS=linux\nDistribID=0\nKolUse=No\n"
                           "LogLevel=5\nLogSize=10\nUpdateAccess=0\nUpdateNation=0\nUpdateProxyON=No\n"
                           "UpdateProxyServer=\nUpdateProxyPort=0\nSelfUpdateSkipON=No\nEULA=Yes\n";
    std::ofstream(installConf) << "InstallPath=" << install << "\n";
    CConfig* pConfig = CConfig::GetInstance(conf.c_str(), installConf.c_str());
    if (pConfig == nullptr || install != pConfig->GetInstallPath()) ::abort();
    return pConfig;
}

}  // namespace q8fuzz
