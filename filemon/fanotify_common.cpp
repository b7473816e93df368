/*
 * Reads the /proc links that name an event's file and a process's program into caller buffers, and
 * drains one record from a signalfd. Each helper returns 0 or -1, with most failures logged under
 * the caller's tag.
 */
#include "filemon/fanotify_common.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "filemon/logger.h"

namespace fbmon {

int FanPathOfDescriptor(const char* szTag, int nFd, char* szOut, size_t nSize) {
    if (nFd < 0) {
        FB_LOG(3, "[%s] fd in not valid (%d)", szTag, nFd);
        return -1;
    }
    if (szOut == nullptr) {
        FB_LOG(3, "[%s] buffer is not valid", szTag);
        return -1;
    }
    // The buffer is zeroed before the size check, so even a refused call leaves an empty string.
    // readlink writes no terminator and is asked for at most nSize - 1 bytes, so the last byte
    // stays 0. For example, nSize 256 gives at most 255 path bytes, and byte 255 stays 0.
    std::memset(szOut, 0, nSize);
    if (nSize <= 23) {
        FB_LOG(3, "[%s]  the size of buffer (%lu) you requested is not enough. size (%lu) is needed", szTag,
               static_cast<unsigned long>(nSize), 23ul);
        return -1;
    }
    char szLink[64];
    std::snprintf(szLink, sizeof szLink, "/proc/self/fd/%d", nFd);
    // A longer link target is cut to nSize - 1 bytes and the call still returns 0.
    if (readlink(szLink, szOut, nSize - 1) < 0) {
        FB_LOG(3, "[%s]  readlink for '%d' pid failed (%d)", szTag, nFd, errno);
        return -1;
    }
    return 0;
}

int FanProgramOfProcess(const char* szTag, pid_t nPid, char* szOut, size_t nSize, bool bLogFailure) {
    if (szOut == nullptr) {
        FB_LOG(3, "[%s] buffer is not valid", szTag);
        return -1;
    }
    // The buffer is zeroed first for the same reason as above, keeping the result terminated.
    std::memset(szOut, 0, nSize);
    if (nSize <= 20) {
        FB_LOG(3, "[%s]  the size of buffer (%lu) you requested is not enough. size (%lu) is needed", szTag,
               static_cast<unsigned long>(nSize), 20ul);
        return -1;
    }
    char szLink[64];
    std::snprintf(szLink, sizeof szLink, "/proc/%d/exe", static_cast<int>(nPid));
    if (readlink(szLink, szOut, nSize - 1) < 0) {
        if (bLogFailure) FB_LOG(3, "[%s] readlink for '%d' pid failed (%d)", szTag, static_cast<int>(nPid), errno);
        return -1;
    }
    return 0;
}

int FanReadSignal(const char* szTag, const pollfd& entry, int nSigFd) {
    // An entry that is not readable returns -1 without reading or logging anything.
    if (!(entry.revents & POLLIN)) return -1;
    signalfd_siginfo info {};
    const ssize_t n = read(nSigFd, &info, sizeof info);
    // Only a whole signalfd_siginfo record counts as a signal read.
    if (n != static_cast<ssize_t>(sizeof info)) {
        FB_LOG(3, "[%s] Couldn't read signal, wrong size read (%d)", szTag, errno);
        return -1;
    }
    // SIGINT and SIGTERM are read without logging, any other signal number is logged, and all of
    // them return 0.
    if (info.ssi_signo != SIGINT && info.ssi_signo != SIGTERM)
        FB_LOG(5, "[%s] received signal : %d", szTag, static_cast<int>(info.ssi_signo));
    return 0;
}

}  // namespace fbmon
