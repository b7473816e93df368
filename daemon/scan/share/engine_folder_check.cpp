#include "daemon/scan/share/engine_folder_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "common/escape.h"
#include "common/unique_fd.h"

namespace {

// A listing never grows without bound, whatever the folder holds.
constexpr size_t MAX_REPORTED = 32;

}  // namespace

std::vector<std::string> RefusedEngineFiles(const std::string& strEngineDir) {
    std::vector<std::string> vecNames;
    q8::UniqueFd fdDir(::open(strEngineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdDir) return {};
    DIR* pDir = ::fdopendir(fdDir.get());
    if (pDir == nullptr) return {};
    (void)fdDir.release();  // owned by the DIR now
    while (const dirent* pEnt = ::readdir(pDir)) {
        struct stat st {};
        if (pEnt->d_name[0] == '.' && (pEnt->d_name[1] == '\0' || (pEnt->d_name[1] == '.' && pEnt->d_name[2] == '\0')))
            continue;
        if (::fstatat(::dirfd(pDir), pEnt->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) continue;
        vecNames.emplace_back(pEnt->d_name);
        if (vecNames.size() == MAX_REPORTED) break;
    }
    (void)::closedir(pDir);
    std::sort(vecNames.begin(), vecNames.end());

    std::vector<std::string> vecReasons;
    for (const std::string& strName : vecNames) {
        const std::string strPath = strEngineDir + "/" + strName;
        struct stat st {};
        if (::stat(strPath.c_str(), &st) != 0) continue;
        char szLine[128];
        std::snprintf(szLine, sizeof(szLine), " is writable by group or others (mode %04o): the engine refuses it (chmod go-w)",
                      static_cast<unsigned>(st.st_mode & 07777));
        vecReasons.push_back("Engine file " + q8::EscapeName(strPath) + szLine);
    }
    return vecReasons;
}
