#include "platform/dovrin/service_check.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>

#include "common/io.h"
#include "common/process.h"
#include "common/unique_fd.h"
#include "daemon/core/packet.h"

namespace dovrin {

namespace {

constexpr size_t kVersionBytes = 16;
// A /proc/<pid>/stat or status text is read this far (their first lines).
constexpr size_t kProcTextMax = 4096;
// Threads looked at of a process whose first thread is gone.
constexpr size_t kTasksMax = 4096;

std::string ReadProcText(const std::string& strPath) {
    q8::UniqueFd fd(::open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return "";
    std::string text(kProcTextMax, '\0');
    const ssize_t n = q8::ReadAll(fd.get(), text.data(), text.size());
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return text;
}

// The entries of a folder of the process folder that are numbers (pids,
// thread ids), at most nMax.
std::vector<std::string> NumberNames(const std::string& strFolder, size_t nMax) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(strFolder.c_str());
    if (dir == nullptr) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string strName = entry->d_name;
        if (strName.empty() || strName.size() > 9 ||
            !std::all_of(strName.begin(), strName.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            continue;
        }
        names.push_back(strName);
        if (names.size() >= nMax) break;
    }
    (void)::closedir(dir);  // a listing only read
    return names;
}

// This process and those it runs under, by the parent pids /proc gives.
std::set<pid_t> Ancestors() {
    std::set<pid_t> mine;
    for (pid_t pid = ::getpid(); pid > 0 && mine.insert(pid).second;) {
        const std::string text = ReadProcText("/proc/" + std::to_string(pid) + "/stat");
        // The fields after the program's name, which may hold blanks and ')'.
        const size_t nEnd = text.rfind(')');
        if (nEnd == std::string::npos) break;
        char cState = 0;
        long nParent = 0;
        if (std::sscanf(text.c_str() + nEnd + 1, " %c %ld", &cState, &nParent) != 2) break;
        pid = static_cast<pid_t>(nParent);
    }
    return mine;
}

// Whether every uid of the process at strProc (real, effective, saved, file
// system) is this process's effective uid.
bool RunsAsMyUser(const std::string& strProc) {
    uid_t uids[4] = {};
    if (!q8::ParseStatusUids(ReadProcText(strProc + "/status"), uids)) return false;
    return std::all_of(std::begin(uids), std::end(uids), [](uid_t u) { return u == ::geteuid(); });
}

std::string LinkText(const std::string& strLink) {
    char szLink[PATH_MAX + 1];
    const ssize_t n = ::readlink(strLink.c_str(), szLink, PATH_MAX);
    return n > 0 ? std::string(szLink, static_cast<size_t>(n)) : std::string();
}

// A daemon program of the tree: its path and, when it can be reached, its
// file as it is now.
struct SProgram {
    std::string strName;
    std::string strPath;
    bool bFound = false;
    dev_t nDev = 0;
    ino_t nIno = 0;
};

// Whether the process or thread folder strVia runs that program.
bool RunsProgram(const std::string& strVia, const SProgram& program) {
    struct stat st {};
    if (program.bFound && ::stat((strVia + "/exe").c_str(), &st) == 0 && st.st_dev == program.nDev &&
        st.st_ino == program.nIno) {
        return true;
    }
    // The file was replaced at its name since it was started (an update):
    // the kernel names the running file by its old name so.
    return LinkText(strVia + "/exe") == program.strPath + " (deleted)";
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

std::vector<std::string> RunningDaemons(const std::string& strInstall, const std::string& strProcRoot) {
    std::vector<SProgram> programs;
    for (const char* szName : kEngineDaemons) {
        SProgram program;
        program.strName = szName;
        program.strPath = strInstall + "/bin/" + szName;
        struct stat st {};
        if (::stat(program.strPath.c_str(), &st) == 0) {
            program.bFound = true;
            program.nDev = st.st_dev;
            program.nIno = st.st_ino;
        }
        programs.push_back(std::move(program));
    }
    const std::set<pid_t> mine = Ancestors();
    std::set<std::string> running;
    for (const std::string& strPid : NumberNames(strProcRoot, SIZE_MAX)) {
        if (mine.count(static_cast<pid_t>(std::stol(strPid))) != 0) continue;
        const std::string strProc = strProcRoot + "/" + strPid;
        if (!RunsAsMyUser(strProc)) continue;
        // Where the program shows: the process, or while its first thread is
        // gone (a zombie leader), its other threads.
        std::vector<std::string> views = {strProc};
        struct stat st {};
        if (::stat((strProc + "/exe").c_str(), &st) != 0 && LinkText(strProc + "/exe").empty()) {
            views.clear();
            for (const std::string& strTid : NumberNames(strProc + "/task", kTasksMax)) {
                views.push_back(strProc + "/task/" + strTid);
            }
        }
        for (const SProgram& program : programs) {
            const auto runs = [&](const std::string& strVia) { return RunsProgram(strVia, program); };
            if (std::any_of(views.begin(), views.end(), runs)) running.insert(program.strName);
        }
    }
    std::vector<std::string> names;
    for (const SProgram& program : programs) {
        if (running.count(program.strName) != 0) names.push_back(program.strName);
    }
    return names;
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
    const long nMs = std::max<long>(1, static_cast<long>(timeout.count()));
    const timeval tv{nMs / 1000, (nMs % 1000) * 1000};
    // The send time-out bounds the connect as well: a daemon that takes no
    // connection (stopped or hung, its queue full of askers that gave up)
    // is no answer, never an endless wait.
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));  // without it a read only waits longer
    (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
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
