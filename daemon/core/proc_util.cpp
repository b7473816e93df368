/*
 * Reads pid files of other programs, makes temporary file names and files, and starts children
 * without waiting for them. check_pid_file reads the number in a pid file and probes it with
 * signal 0. Both temporary-name functions find the six 'X' through TemplateXPos, so they agree on
 * where the run lies. Names are drawn from g_tempValue, which all threads share. make_temp_file
 * writes the 'X' back before each try, because fill_temp_template accepts only a template whose
 * 'X' are still in place.
 */
#include "daemon/core/proc_util.h"

#include "common/process.h"
#include "common/unique_fd.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

// 62 characters: each 'X' takes one base-62 digit of the counter value.
constexpr char TEMP_CHARS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint64_t TEMP_CHAR_COUNT = sizeof TEMP_CHARS - 1;
constexpr size_t TEMP_X_COUNT = 6;

// Atomic, so that concurrent callers each get their own value from fetch_add.
std::atomic<uint64_t> g_tempValue{0};

// Position of the six 'X', or -1.
ssize_t TemplateXPos(const char* szTemplate, int nSuffixLen) {
    if (szTemplate == nullptr || nSuffixLen < 0) {
        return -1;
    }
    const size_t len = std::strlen(szTemplate);
    if (len < static_cast<size_t>(nSuffixLen) + TEMP_X_COUNT) {
        return -1;
    }
    // Example: "tmpXXXXXX.log" with nSuffixLen 4 has len 13, so pos = 13 - 4 - 6 = 3.
    const size_t pos = len - static_cast<size_t>(nSuffixLen) - TEMP_X_COUNT;
    if (std::string_view(szTemplate + pos, TEMP_X_COUNT) != "XXXXXX") {
        return -1;
    }
    return static_cast<ssize_t>(pos);
}

}  // namespace

int check_pid_file(const char* szName, int* pnPid, const char* szDir) {
    const std::string path = std::string(szDir != nullptr ? szDir : PID_FILE_DIR) +
                             (szName != nullptr ? szName : "") + ".pid";
    // O_NONBLOCK keeps the open from blocking when a FIFO sits at the path.
    q8::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        // Only a missing file means no process; any other open error counts as running.
        return errno == ENOENT ? 0 : 1;
    }
    char szBuf[16] = {};
    ssize_t n;
    do {
        // At most PID_TEXT_MAX (12) bytes go into the zeroed 16-byte buffer, so the text stays
        // terminated for strtol.
        n = ::read(fd.get(), szBuf, PID_TEXT_MAX);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return 0;
    }
    // Read as atoi would, without its overflow: only 1..INT_MAX names a process;
    // 0 and negative numbers (process groups, every process) name none.
    errno = 0;
    const long nValue = std::strtol(szBuf, nullptr, 10);
    // long may be wider than int. "99999999999" fits a 64-bit long but is above INT32_MAX, so it
    // becomes 0.
    const int nPid = (errno == ERANGE || nValue > INT32_MAX || nValue < INT32_MIN)
                         ? 0 : static_cast<int>(nValue);
    if (pnPid != nullptr) {
        *pnPid = nPid;
    }
    // The caller's own pid means the file is its own, not another running process.
    if (nPid <= 0 || nPid == ::getpid()) {
        return 0;
    }
    if (::kill(nPid, 0) == 0) {
        return 1;
    }
    // Any error but ESRCH, such as EPERM for another user's process, counts as running.
    return errno == ESRCH ? 0 : 1;
}

int fill_temp_template(char* szTemplate, int nSuffixLen) {
    const ssize_t pos = TemplateXPos(szTemplate, nSuffixLen);
    if (pos < 0) {
        return 1;
    }
    // Mixing time and pid gives different processes different steps; each call adds the step to
    // the shared counter.
    const uint64_t step = static_cast<uint64_t>(std::time(nullptr)) ^
                          static_cast<uint64_t>(::getpid());
    uint64_t value = g_tempValue.fetch_add(step) + step;
    for (size_t i = 0; i < TEMP_X_COUNT; ++i) {
        // Digits go least significant first. Example: value 125 gives 125 % 62 = 3 ('d'), then 2
        // ('c'), then 0 ('a') four times, so "dcaaaa".
        szTemplate[pos + static_cast<ssize_t>(i)] = TEMP_CHARS[value % TEMP_CHAR_COUNT];
        value /= TEMP_CHAR_COUNT;
    }
    return 0;
}

int make_temp_file(char* szTemplate, int nSuffixLen) {
    const ssize_t pos = TemplateXPos(szTemplate, nSuffixLen);
    if (pos < 0) {
        errno = EINVAL;
        return -1;
    }
    for (int nTry = 0; nTry < TEMP_NAME_TRIES; ++nTry) {
        std::memset(szTemplate + pos, 'X', TEMP_X_COUNT);
        (void)fill_temp_template(szTemplate, nSuffixLen);  // the template was checked above
        // O_EXCL fails when the name exists, and O_NOFOLLOW refuses a link as the last component.
        const int fd = ::open(szTemplate, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // Any error other than EEXIST ends the tries, with open's errno.
        if (fd >= 0 || errno != EEXIST) {
            return fd;
        }
    }
    errno = EEXIST;
    return -1;
}

int spawn_shell(const std::vector<std::string>& argv) {
    const pid_t pid = q8::SpawnProcess(argv);
    if (pid < 0) {
        return errno;
    }
    try {
        // The detached thread waits for this pid, so the child is reaped without a SIGCHLD
        // handler.
        std::thread([pid] { (void)q8::WaitProcess(pid); }).detach();  // status unused
    } catch (const std::system_error&) {
        // No thread for the reaper: the child stays a zombie until the daemon
        // ends, which is still better than ignoring SIGCHLD for every child.
    }
    return 0;
}
