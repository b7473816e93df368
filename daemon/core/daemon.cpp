#include "daemon/core/daemon.h"

#include "common/unique_fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// Files the daemon creates without naming a mode are closed to others; the
// socket file sets its own mode.
constexpr mode_t DAEMON_UMASK = 027;
constexpr mode_t PID_FILE_MODE = 0644;
constexpr mode_t STDERR_FILE_MODE = 0600;

}  // namespace

CDaemon::CDaemon(const char* szPidFile) {
    // Locked first: a second daemon must neither fork nor touch the file.
    const int nLock = m_pidLock.Lock(szPidFile != nullptr ? szPidFile : PID_FILE, PID_FILE_MODE);
    if (nLock == PID_LOCK_HELD) {
        m_bOtherRunning = true;
        return;
    }
    m_bForked = Daemonize();  // returns only in the process that goes on as the daemon; the lock came along
    m_bDaemon = true;
    if (nLock == PID_LOCK_OK) {
        const std::string strPid = std::to_string(::getpid());
        m_bPidFile = m_pidLock.Write(strPid) == 0;
    }
}

CDaemon::~CDaemon() {
    if (m_pidLock.IsLocked()) {
        m_pidLock.Remove();  // also a file whose write failed once it was opened: it is this daemon's
    }
}

std::string CDaemon::LockFolder() const {
    if (!m_pidLock.IsLocked()) return "";
    const std::string& strLock = m_pidLock.LockPath();
    const size_t nSlash = strLock.rfind('/');
    return nSlash == std::string::npos ? "" : strLock.substr(0, nSlash);
}

void CDaemon::PrintOtherRunning(const char* szProgram) const {
    if (RunningPid() > 0) {
        std::fprintf(stderr, "%s is already running (pid %d)\n", szProgram, static_cast<int>(RunningPid()));
    } else {
        // Locked, but its pid not yet written (it is being started).
        std::fprintf(stderr, "%s is already running (%s is locked)\n", szProgram, m_pidLock.LockPath().c_str());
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
