#include "common/process.h"

#include "common/io.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <string>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace q8 {

namespace {

// argv as exec takes it (pointers into argv, which must outlive them); false
// with EINVAL when there is no program name.
bool ArgVector(const std::vector<std::string>& argv, std::vector<char*>& args) {
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return false;
    }
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    return true;
}

// nOutputFd: standard output and error; nInputFd: standard input; nFolderFd: the
// working folder (each -1: as the caller's); nHandFd: a descriptor handed over
// as nHandAs, and envp the environment (nullptr: the caller's).
pid_t Spawn(const std::vector<std::string>& argv, bool bSearchPath, int nOutputFd, int nInputFd, int nFolderFd,
            int nHandFd = -1, int nHandAs = -1, char* const* envp = nullptr) {
    std::vector<char*> args;
    if (!ArgVector(argv, args)) return -1;

    // The child starts with default signal handling whatever the caller changed.
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    (void)posix_spawnattr_setsigdefault(&attr, &all);
    (void)posix_spawnattr_setsigmask(&attr, &none);
    (void)posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* pActions = nullptr;
    if (nOutputFd >= 0 || nInputFd >= 0 || nFolderFd >= 0 || nHandFd >= 0) {
        int e = posix_spawn_file_actions_init(&actions);
        if (e == 0) pActions = &actions;
        if (e == 0 && nOutputFd >= 0) e = posix_spawn_file_actions_adddup2(&actions, nOutputFd, STDOUT_FILENO);
        if (e == 0 && nOutputFd >= 0) e = posix_spawn_file_actions_adddup2(&actions, nOutputFd, STDERR_FILENO);
        if (e == 0 && nInputFd >= 0) e = posix_spawn_file_actions_adddup2(&actions, nInputFd, STDIN_FILENO);
        // Into the folder by its descriptor: whatever its path leads to meanwhile.
        if (e == 0 && nFolderFd >= 0) e = posix_spawn_file_actions_addfchdir_np(&actions, nFolderFd);
        // dup2 onto another number clears close-on-exec on the copy alone.
        if (e == 0 && nHandFd >= 0) e = posix_spawn_file_actions_adddup2(&actions, nHandFd, nHandAs);
        if (e != 0) {
            if (pActions != nullptr) posix_spawn_file_actions_destroy(pActions);
            posix_spawnattr_destroy(&attr);
            errno = e;
            return -1;
        }
    }

    pid_t pid = -1;
    char* const* env = envp != nullptr ? envp : environ;
    int rc = bSearchPath ? posix_spawnp(&pid, args[0], pActions, &attr, args.data(), env)
                         : posix_spawn(&pid, args[0], pActions, &attr, args.data(), env);
    if (pActions != nullptr) posix_spawn_file_actions_destroy(pActions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return pid;
}

}  // namespace

pid_t SpawnProcess(const std::vector<std::string>& argv, bool bSearchPath, int nOutputFd) {
    return Spawn(argv, bSearchPath, nOutputFd, -1, -1);
}

pid_t SpawnProcessHanding(const std::vector<std::string>& argv, int nHandFd, int nHandAs, const std::string& strEnv) {
    if (nHandFd < 0 || nHandAs <= STDERR_FILENO) {
        errno = EINVAL;
        return -1;
    }
    // Handed under its own number: a copy under another, which the dup2 onto
    // that number then makes (the copy itself is closed at the exec).
    int nCopy = -1;
    if (nHandFd == nHandAs) {
        nCopy = ::fcntl(nHandFd, F_DUPFD_CLOEXEC, nHandAs + 1);
        if (nCopy < 0) return -1;
        nHandFd = nCopy;
    }
    std::vector<char*> env;
    const size_t nName = strEnv.find('=');
    for (char** p = environ; *p != nullptr; ++p) {
        // The caller's own value of the name is replaced.
        if (nName != std::string::npos && std::string_view(*p).substr(0, nName + 1) == strEnv.substr(0, nName + 1)) continue;
        env.push_back(*p);
    }
    env.push_back(const_cast<char*>(strEnv.c_str()));
    env.push_back(nullptr);
    const pid_t pid = Spawn(argv, false, -1, -1, -1, nHandFd, nHandAs, env.data());
    if (nCopy >= 0) {
        const int nErr = errno;
        (void)::close(nCopy);  // the child has its own
        errno = nErr;
    }
    return pid;
}

pid_t SpawnProcessIn(const std::vector<std::string>& argv, bool bSearchPath, int nInputFd, int nFolderFd) {
    std::vector<char*> args;
    if (!ArgVector(argv, args)) return -1;
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid != 0) return pid;  // the caller, or -1 with errno

    // The child: only calls safe after fork until exec. It is killed when the caller
    // ends, whatever ends it; a caller that ended before the request took hold has
    // already left this child to another parent, so it stops here.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    struct sigaction dflt {};
    dflt.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &dflt, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    if (nInputFd >= 0) {
        // dup2 onto itself keeps close-on-exec: cleared by hand then.
        if (nInputFd == STDIN_FILENO ? fcntl(STDIN_FILENO, F_SETFD, 0) != 0 : dup2(nInputFd, STDIN_FILENO) < 0) {
            _exit(127);
        }
    }
    // Into the folder by its descriptor: whatever its path leads to meanwhile.
    if (nFolderFd >= 0 && fchdir(nFolderFd) != 0) _exit(127);
    if (bSearchPath) {
        (void)execvp(args[0], args.data());
    } else {
        (void)execv(args[0], args.data());
    }
    _exit(127);
}

int WaitProcess(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

int RunProcess(const std::vector<std::string>& argv, bool bSearchPath) {
    pid_t pid = SpawnProcess(argv, bSearchPath);
    if (pid < 0) return 127;
    return WaitProcess(pid);
}

bool ParseStatusIds(std::string_view status, std::string_view key, std::vector<uint32_t>& vecOut, size_t nMin,
                    size_t nMax) {
    vecOut.clear();
    size_t pos = 0;
    while (pos < status.size()) {
        size_t end = status.find('\n', pos);
        if (end == std::string_view::npos) end = status.size();
        std::string_view line = status.substr(pos, end - pos);
        pos = end + 1;
        if (line.substr(0, key.size()) != key) continue;
        line.remove_prefix(key.size());
        // Numbers, each after blanks, and nothing after them but blanks.
        for (;;) {
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string_view::npos) break;
            if (start == 0 || vecOut.size() == nMax) return false;
            line.remove_prefix(start);
            const size_t len = std::min(line.find_first_not_of("0123456789"), line.size());
            if (len == 0 || len > 10) return false;
            uint64_t nValue = 0;
            for (char c : line.substr(0, len)) nValue = nValue * 10 + static_cast<uint64_t>(c - '0');
            if (nValue > UINT32_MAX - 1) return false;  // (uid_t)-1 is no user
            vecOut.push_back(static_cast<uint32_t>(nValue));
            line.remove_prefix(len);
        }
        return vecOut.size() >= nMin;
    }
    return false;
}

bool ParseProcStartTime(std::string_view stat, unsigned long long& nOut) {
    const size_t nClose = stat.rfind(')');
    if (nClose == std::string_view::npos) return false;
    std::string_view rest = stat.substr(nClose + 1);
    for (int nField = 3; nField <= 22; ++nField) {
        const size_t nStart = rest.find_first_not_of(' ');
        if (nStart == std::string_view::npos) return false;
        rest.remove_prefix(nStart);
        const size_t nEnd = std::min(rest.find(' '), rest.size());
        if (nField == 22) {
            const std::string_view value = rest.substr(0, nEnd);
            const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), nOut);
            return ec == std::errc() && ptr == value.data() + value.size() && !value.empty();
        }
        rest.remove_prefix(nEnd);
    }
    return false;
}

unsigned long long ProcessStartTime(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof(buf));
    } while (n < 0 && errno == EINTR);
    (void)::close(fd);  // read only
    unsigned long long nStart = 0;
    if (n <= 0 || !ParseProcStartTime(std::string_view(buf, static_cast<size_t>(n)), nStart)) return 0;
    return nStart;
}

bool AllUidsAre(pid_t pid, uid_t nUid) {
    // The "Uid:" line comes within the first kilobyte; the text is read
    // sequentially, which the kernel serves from one rendering of it.
    constexpr size_t kStatusMax = 4096;
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/status").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string strText(kStatusMax, '\0');
    const ssize_t n = ReadAll(fd, strText.data(), strText.size());
    (void)::close(fd);  // read only
    if (n <= 0) return false;
    strText.resize(static_cast<size_t>(n));
    uid_t uids[4];
    if (!ParseStatusUids(strText, uids)) return false;
    for (uid_t nValue : uids) {
        if (nValue != nUid) return false;
    }
    return true;
}

bool RunsProgramAs(pid_t pid, const std::string& strProgram, uid_t nUid) {
    const std::string strExe = "/proc/" + std::to_string(pid) + "/exe";
    struct stat stExe {}, stProgram {};
    bool bRuns = ::stat(strExe.c_str(), &stExe) == 0 && ::stat(strProgram.c_str(), &stProgram) == 0 &&
                 stExe.st_dev == stProgram.st_dev && stExe.st_ino == stProgram.st_ino;
    if (!bRuns) {
        std::string strLink(PATH_MAX, '\0');
        const ssize_t n = ::readlink(strExe.c_str(), strLink.data(), strLink.size());
        bRuns = n > 0 && std::string_view(strLink.data(), static_cast<size_t>(n)) == strProgram + " (deleted)";
    }
    // The program first: the uids read after it are those of the process it
    // names, or of none (it ended since).
    return bRuns && AllUidsAre(pid, nUid);
}

bool ParseStatusUids(std::string_view status, uid_t (&uids)[4]) {
    std::vector<uint32_t> vecIds;
    if (!ParseStatusIds(status, "Uid:", vecIds, 4, 4)) return false;
    for (size_t i = 0; i < 4; ++i) uids[i] = static_cast<uid_t>(vecIds[i]);
    return true;
}

int RaiseOpenFileLimit(unsigned long& nSoftOut) {
    struct rlimit lim {};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
    nSoftOut = static_cast<unsigned long>(lim.rlim_cur);
    if (lim.rlim_cur == lim.rlim_max) return 0;
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return errno;
    nSoftOut = static_cast<unsigned long>(lim.rlim_cur);
    return 0;
}

}  // namespace q8
