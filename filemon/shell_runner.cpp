/*
 * Runs one command line through /bin/sh -c in a forked child and waits for it, as system() does.
 * For the whole run the caller blocks SIGCHLD and ignores SIGINT and SIGQUIT. All three are then
 * put back as they were, with errno kept from the fork or the wait.
 */
#include "filemon/shell_runner.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace fbmon {

int ExecuteShell(const char* szCommand) {
    if (szCommand == nullptr) return -1;
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &block, &oldMask);
    struct sigaction ignore {}, oldInt {}, oldQuit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGINT, &ignore, &oldInt);
    (void)sigaction(SIGQUIT, &ignore, &oldQuit);

    int nStatus = -1;
    const pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        struct sigaction deflt {};
        deflt.sa_handler = SIG_DFL;
        sigemptyset(&deflt.sa_mask);
        // The child takes back the default action unless the caller had already ignored the
        // signal; an ignored signal stays ignored in the shell.
        if (oldInt.sa_handler != SIG_IGN) (void)sigaction(SIGINT, &deflt, nullptr);
        if (oldQuit.sa_handler != SIG_IGN) (void)sigaction(SIGQUIT, &deflt, nullptr);
        (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        execl("/bin/sh", "sh", "-c", szCommand, static_cast<char*>(nullptr));
        // Reached only when execl fails; 127 is the exit code the shell-runner header gives for a
        // shell that cannot start.
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, &nStatus, 0) < 0) {
            if (errno != EINTR) {
                nStatus = -1;
                break;
            }
        }
    }
    const int nSavedErrno = errno;
    (void)sigaction(SIGINT, &oldInt, nullptr);
    (void)sigaction(SIGQUIT, &oldQuit, nullptr);
    (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    errno = nSavedErrno;
    return nStatus;
}

int ExecuteCommand(const char* szCommand) {
    if (szCommand != nullptr) return ExecuteShell(szCommand);
    // With no command, a probe shell runs "exit 0": wait status 0 gives 1, and 127 or -1 gives 0.
    return ExecuteShell("exit 0") == 0 ? 1 : 0;
}

}  // namespace fbmon
