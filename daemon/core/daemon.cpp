#include "daemon/core/daemon.h"

#include "common/io.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {

// Files the daemon creates without naming a mode are closed to others; the
// socket file sets its own mode.
constexpr mode_t DAEMON_UMASK = 027;
constexpr mode_t PID_FILE_MODE = 0644;
constexpr mode_t STDERR_FILE_MODE = 0600;

}  // namespace

CDaemon::CDaemon(const char* szPidFile) : m_pidFile(szPidFile != nullptr ? szPidFile : PID_FILE) {
    m_bForked = Daemonize();  // returns only in the process that goes on as the daemon
    m_bDaemon = true;
    m_bPidFile = CreatePidFile(m_pidFile.c_str()) == 0;
}

CDaemon::~CDaemon() {
    if (m_bPidFile) {
        DeletePidFile(m_pidFile.c_str());
    }
}

bool CDaemon::Daemonize() {
    if (::getppid() == 1) {
        return false;  // started by init or the service manager: stays as it is
    }
    // Output buffered before the fork would otherwise be written twice.
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::exit(1);
    }
    if (pid > 0) {
        _exit(0);  // the parent's objects belong to the child now; run no destructors
    }
    ::umask(DAEMON_UMASK);
    if (::setsid() < 0 || ::chdir("/") != 0) {
        std::exit(1);
    }
    return true;
}

int CDaemon::CreatePidFile(const char* szPath) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    q8::UniqueFd fd(::open(szPath, kFlags | O_EXCL | O_TRUNC, PID_FILE_MODE));
    if (!fd) {
        if (errno != EEXIST) {
            return -1;
        }
        // A pid file left by a killed run is overwritten; anything but a regular
        // file (a directory, a link) is not ours to replace.
        struct stat st {};
        if (::lstat(szPath, &st) != 0 || !S_ISREG(st.st_mode)) {
            return -1;
        }
        fd.reset(::open(szPath, kFlags | O_TRUNC, PID_FILE_MODE));
        if (!fd) {
            return -1;
        }
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    // The creation mode passed through the umask; the pid file stays readable to all.
    if (::fchmod(fd.get(), PID_FILE_MODE) != 0) {
        return -1;
    }
    char szPid[16];
    const int nLen = std::snprintf(szPid, sizeof szPid, "%d", static_cast<int>(::getpid()));
    if (q8::WriteAll(fd.get(), szPid, static_cast<size_t>(nLen)) != 0) {
        return -1;
    }
    return ::close(fd.release()) == 0 ? 0 : -1;
}

int CDaemon::DetachStdio() {
    q8::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null) {
        return -1;
    }
    q8::UniqueFd err;
    const char* szErrFile = std::getenv(STDERR_FILE_ENV);
    if (szErrFile != nullptr && szErrFile[0] != '\0') {
        err.reset(::open(szErrFile, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, STDERR_FILE_MODE));
    }
    (void)std::fflush(nullptr);  // what was written so far still reaches the old streams
    int rc = 0;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        const int src = fd == STDERR_FILENO && err ? err.get() : null.get();
        if (::dup2(src, fd) < 0) {  // dup2 clears close-on-exec on the copy
            rc = -1;
        }
    }
    return rc;
}

void CDaemon::DeletePidFile(const char* szPath) {
    (void)::unlink(szPath);  // nothing to do about a pid file that is already gone
}
