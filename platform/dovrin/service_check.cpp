#include "platform/dovrin/service_check.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/packet.h"

namespace dovrin {

namespace {

constexpr size_t kPidTextMax = 32;
constexpr size_t kVersionBytes = 16;

// The pid a pid file names, 0 when it names none above 1.
pid_t PidOf(const std::string& strPidFile) {
    std::ifstream in(strPidFile);
    std::string strText(kPidTextMax, '\0');
    in.read(strText.data(), static_cast<std::streamsize>(strText.size()));
    strText.resize(static_cast<size_t>(in.gcount()));
    long long nPid = 0;
    for (char c : strText) {
        if (c < '0' || c > '9') break;
        nPid = nPid * 10 + (c - '0');
        if (nPid > INT_MAX) return 0;
    }
    return nPid > 1 ? static_cast<pid_t>(nPid) : 0;
}

std::string ExeOf(pid_t pid) {
    char szLink[PATH_MAX + 1];
    const ssize_t n = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), szLink, PATH_MAX);
    return n > 0 ? std::string(szLink, static_cast<size_t>(n)) : std::string();
}

std::string ErrnoText(const std::string& strWhat) { return strWhat + ": " + std::strerror(errno); }

// One request without a body and its whole reply body; false with why.
bool Ask(int fd, int nType, std::string& strBody, std::string& strWhy) {
    unsigned char head[PACKET_HEADER_SIZE] = {static_cast<unsigned char>(PACKET_START)};
    const int32_t nSize = 0;
    std::memcpy(head + 1, &nType, sizeof(int32_t));
    std::memcpy(head + 5, &nSize, sizeof(int32_t));
    if (q8::WriteAll(fd, head, sizeof(head)) != 0) {
        strWhy = ErrnoText("request " + std::to_string(nType));
        return false;
    }
    if (q8::ReadAll(fd, head, sizeof(head)) != static_cast<ssize_t>(sizeof(head))) {
        strWhy = "no reply to request " + std::to_string(nType);
        return false;
    }
    int32_t nReplyType = 0, nReplySize = 0;
    std::memcpy(&nReplyType, head + 1, sizeof(int32_t));
    std::memcpy(&nReplySize, head + 5, sizeof(int32_t));
    if (head[0] != static_cast<unsigned char>(PACKET_START) || nReplyType != nType + 1 || nReplySize < 0 ||
        nReplySize > PACKET_MAX_BODY) {
        strWhy = "a reply to request " + std::to_string(nType) + " out of form";
        return false;
    }
    strBody.assign(static_cast<size_t>(nReplySize), '\0');
    if (nReplySize > 0 && q8::ReadAll(fd, strBody.data(), strBody.size()) != nReplySize) {
        strWhy = "a reply to request " + std::to_string(nType) + " cut short";
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> RunningDaemons(const std::string& strInstall, const std::string& strRunDir, pid_t nExcept) {
    std::vector<std::string> running;
    for (const char* szName : kEngineDaemons) {
        const pid_t pid = PidOf(strRunDir + "/" + szName + ".pid");
        if (pid == 0 || pid == nExcept) continue;
        const std::string strExe = ExeOf(pid);
        const std::string strProgram = strInstall + "/bin/" + szName;
        if (!strExe.empty() && (strExe == strProgram || strExe == strProgram + " (deleted)")) running.push_back(szName);
    }
    return running;
}

SDaemonEngine AskDaemonEngine(const std::string& strSocket, std::chrono::milliseconds timeout) {
    SDaemonEngine answer;
    sockaddr_un addr{};
    if (strSocket.size() >= sizeof(addr.sun_path)) {
        answer.strWhy = strSocket + ": a path too long for a socket";
        return answer;
    }
    q8::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        answer.strWhy = ErrnoText("socket");
        return answer;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, strSocket.data(), strSocket.size());
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        answer.strWhy = ErrnoText(strSocket);
        return answer;
    }
    // Whoever holds the name is asked nothing unless it is root: a user's
    // server there would answer what the copy step wants to hear.
    ucred cred{};
    socklen_t nCred = sizeof(cred);
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &nCred) != 0 || cred.uid != 0) {
        answer.eState = EDaemonEngine::kNotRoot;
        answer.strWhy = strSocket + " is held by uid " + std::to_string(cred.uid) + " (pid " +
                        std::to_string(cred.pid) + "), not root";
        return answer;
    }
    const long nMs = std::max<long>(1, static_cast<long>(timeout.count()));
    const timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));  // without it a read only waits longer
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    std::string strBody;
    if (!Ask(fd.get(), kRequestScanAvailable, strBody, answer.strWhy)) return answer;
    // No body: the daemon could not read its flag, which is no answer.
    if (strBody.empty()) {
        answer.strWhy = "the daemon could not say whether its engine is loaded";
        return answer;
    }
    if (strBody[0] != 1) {
        answer.eState = EDaemonEngine::kNotLoaded;
        return answer;
    }
    // The flag may still be the one of the daemon that ran before; the
    // version is written afresh by each daemon's scan thread once it has
    // loaded its engine (and is empty until then).
    if (!Ask(fd.get(), kRequestEngineVersion, strBody, answer.strWhy)) return answer;
    const size_t nLen = std::min(strBody.size(), kVersionBytes);
    answer.strVersion.assign(strBody.data(), strnlen(strBody.data(), nLen));
    answer.eState = answer.strVersion.empty() ? EDaemonEngine::kNotLoaded : EDaemonEngine::kLoaded;
    return answer;
}

}  // namespace dovrin
