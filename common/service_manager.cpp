#include "common/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/unique_fd.h"

namespace q8 {

namespace {

// The search path posix_spawnp uses when PATH is unset.
constexpr const char* DEFAULT_SEARCH_PATH = "/bin:/usr/bin";

bool IsFolder(const std::string& strPath) {
    struct stat st {};
    return ::stat(strPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A listening socket takes the connection at once, or has a full queue
// (EAGAIN): either way a manager is there.
bool SocketAnswers(const std::string& strPath) {
    sockaddr_un addr {};
    if (strPath.size() >= sizeof(addr.sun_path)) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, strPath.c_str(), strPath.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return false;
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) return true;
    return errno == EAGAIN || errno == EINPROGRESS;
}

// Inside a chroot the init process's root is another folder than ours. When
// the init process's root cannot be looked at (not root) nothing is concluded.
bool InChroot(const SSystemdProbe& probe) {
    struct stat init {};
    struct stat own {};
    if (::stat(probe.strInitRoot.c_str(), &init) != 0 || ::stat(probe.strRoot.c_str(), &own) != 0) return false;
    return init.st_dev != own.st_dev || init.st_ino != own.st_ino;
}

}  // namespace

std::string FindOnPath(const std::string& strName, const std::string& strSearchPath) {
    if (strName.empty() || strName.find('/') != std::string::npos) return "";
    std::string strPath = strSearchPath;
    if (strPath.empty()) {
        const char* szEnv = std::getenv("PATH");
        strPath = szEnv != nullptr ? szEnv : DEFAULT_SEARCH_PATH;
    }
    size_t nStart = 0;
    while (nStart <= strPath.size()) {
        size_t nEnd = strPath.find(':', nStart);
        if (nEnd == std::string::npos) nEnd = strPath.size();
        // An empty entry is the current folder, as the shell takes it.
        std::string strDir = strPath.substr(nStart, nEnd - nStart);
        if (strDir.empty()) strDir = ".";
        const std::string strCandidate = strDir + "/" + strName;
        struct stat st {};
        if (::stat(strCandidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(strCandidate.c_str(), X_OK) == 0) {
            return strCandidate;
        }
        nStart = nEnd + 1;
    }
    return "";
}

bool SystemdRuns(const SSystemdProbe& probe) {
    return IsFolder(probe.strRuntimeDir + "/system") && !InChroot(probe) &&
           !FindOnPath("systemctl", probe.strSearchPath).empty() && SocketAnswers(probe.strRuntimeDir + "/private");
}

std::vector<std::string> ServiceCommand(const std::string& strVerb, const std::string& strUnit,
                                        const std::string& strInstallDir, bool bSystemd) {
    if (bSystemd) return {"systemctl", strVerb, strUnit};
    return {strInstallDir + "/q8md.sh", strVerb};
}

std::string CommandText(const std::vector<std::string>& argv) {
    std::string strText;
    for (const std::string& strWord : argv) {
        if (!strText.empty()) strText += ' ';
        strText += strWord;
    }
    return strText;
}

}  // namespace q8
