/*
 * Runs an external tool directly with posix_spawn, without a shell. The program is looked up in a
 * fixed search path and started with /dev/null as input, the C locale and its own process group.
 * Its output is either read through a pipe into a capped buffer or written to a given descriptor.
 * One deadline from the settings covers both reading and waiting; when it passes, the whole group
 * is killed and reaped. RunTool and RunToolToFile both end in RunToolInto, and HEAD and TAIL are
 * applied to the captured text in-process.
 */
#include "report/base/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "report/base/error.h"
#include "report/base/run_command.h"
#include "report/base/string8.h"
#include "report/base/trace.h"

extern char** environ;

namespace {

// A tool's output beyond this is dropped (the tool is still read to its end).
constexpr int64_t kDefaultCaptureLimit = 16 * 1024 * 1024;

int64_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The executable path of name: name itself when it holds '/', else the first folder
// of the search path that holds an executable file of that name.
bool ResolveTool(const char* name, const char* searchPath, std::string& path) {
    if (strchr(name, '/') != nullptr) {
        path = name;
        return access(name, X_OK) == 0;
    }
    std::string folders = searchPath == nullptr ? "" : searchPath;
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        // Empty entries, as in "a::b" or a leading ':', are skipped rather than taken as the
        // current folder. Looping while start <= size lets the folder after the last ':' be tried.
        if (end > start) {
            path = folders.substr(start, end - start) + "/" + name;
            if (access(path.c_str(), X_OK) == 0) return true;
        }
        start = end + 1;
    }
    return false;
}

// The environment of the tool: ours with the C locale, so that parsed outputs do not
// change with the administrator's language.
std::vector<char*> ToolEnvironment(std::vector<std::string>& storage) {
    // LC_ALL overrides LANG and the other LC_ variables, so dropping the inherited LC_ALL and
    // LANGUAGE and adding one LC_ALL=C fixes the locale.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (strncmp(*e, "LC_ALL=", 7) != 0 && strncmp(*e, "LANGUAGE=", 9) != 0) storage.emplace_back(*e);
    }
    storage.emplace_back("LC_ALL=C");
    std::vector<char*> env;
    // Pointers are taken only after storage stops growing, since a reallocation could move the
    // strings' characters; storage must outlive the returned vector.
    for (auto& s : storage) env.push_back(s.data());
    env.push_back(nullptr);
    return env;
}

void Select(CXelString8& output, uint32_t mode) {
    const char* text = output.c_str();
    const int64_t length = output.GetLength();
    if (mode == XEL_RUN_HEAD) {
        const char* nl = static_cast<const char*>(memchr(text, '\n', static_cast<size_t>(length)));
        if (nl != nullptr) output = output.Left(nl - text);
    } else if (mode == XEL_RUN_TAIL) {
        int64_t end = length;
        while (end > 0 && text[end - 1] == '\n') --end;
        int64_t begin = end;
        while (begin > 0 && text[begin - 1] != '\n') --begin;
        output = output.Mid(begin, end - begin);
    }
}

}  // namespace

const XelToolSettings& XelDefaultToolSettings() {
    // The search path is fixed rather than taken from PATH; 60000 is the timeout in milliseconds
    // that sets the deadline below.
    static const XelToolSettings settings = {"/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", 60000};
    return settings;
}

namespace {

// outFd >= 0: the tool's standard output (and standard error with XEL_RUN_STDERR_TO_OUT)
// goes to that descriptor and nothing is captured; otherwise it is captured into output.
uint32_t RunToolInto(const char* const* argv, int outFd, CXelString8* output, uint32_t options,
                     const XelToolSettings& settings, XelErrorInfo* error) {
    if (output != nullptr) output->Empty();
    if (error != nullptr) error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(-1), nullptr);
    if (argv == nullptr || argv[0] == nullptr) {
        if (error != nullptr) error->Set(XEL_RUN_E_START, EINVAL, nullptr);
        return EINVAL;
    }
    std::string path;
    if (!ResolveTool(argv[0], settings.searchPath, path)) {
        XelTrace("tool(%s):missing", argv[0]);
        if (error != nullptr) error->Set(XEL_RUN_E_START, ENOENT, argv[0]);
        return ENOENT;
    }
    XelTrace("tool(%s)", path.c_str());

    q8::UniqueFd readEnd;
    q8::UniqueFd writeEnd;
    if (outFd < 0) {
        int ends[2];
        // O_CLOEXEC keeps both pipe ends out of the child; the dup2 onto descriptor 1 makes a copy
        // without the flag, and only that copy reaches the tool.
        if (pipe2(ends, O_CLOEXEC) != 0) {
            const int err = errno;
            if (error != nullptr) error->Set(XEL_RUN_E_START, static_cast<uint32_t>(err), argv[0]);
            return static_cast<uint32_t>(err);
        }
        readEnd.reset(ends[0]);
        writeEnd.reset(ends[1]);
    }
    const int toolOut = outFd < 0 ? writeEnd.get() : outFd;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A tool that reads its standard input sees end of input instead of waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, toolOut, 1);
    if ((options & XEL_RUN_STDERR_TO_OUT) != 0) {
        posix_spawn_file_actions_adddup2(&actions, toolOut, 2);
    } else {
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // Its own process group, so that a timeout also kills what the tool started.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The empty mask and default handlers for SIGPIPE, SIGINT and SIGTERM stop the tool from
    // inheriting our blocked or ignored signals. Group 0 makes the child's pid its group id, which
    // kill(-pid) relies on.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attr, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    std::vector<std::string> envStorage;
    std::vector<char*> env = ToolEnvironment(envStorage);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, const_cast<char* const*>(argv), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent's write end must be closed before reading; while this process holds it, read
    // would never see end of file.
    writeEnd.reset();
    if (rc != 0) {
        XelTrace("tool.startErr(%d)", rc);
        if (error != nullptr) error->Set(XEL_RUN_E_START, static_cast<uint32_t>(rc), argv[0]);
        return static_cast<uint32_t>(rc);
    }

    // The read loop and the wait loop test this one deadline, so the timeout bounds the whole run,
    // not each phase.
    const int64_t deadline = NowMs() + (settings.timeoutMs > 0 ? settings.timeoutMs : 0);
    const int64_t limit = (options & XEL_RUN_LIMIT_MASK) != 0 ? (options & XEL_RUN_LIMIT_MASK) : kDefaultCaptureLimit;
    CXelString8 captured;
    int64_t total = 0;
    bool timedOut = false;
    char piece[4096];
    // With an output descriptor there is no read end, and this loop is skipped.
    while (readEnd) {
        const int64_t left = deadline - NowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p = {readEnd.get(), POLLIN, 0};
        // poll waits at most one second at a time; a poll timeout or EINTR loops back to the
        // deadline check.
        const int ready = poll(&p, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(readEnd.get(), piece, sizeof(piece));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the limit is read and dropped so the tool never blocks on a full pipe: with
        // limit 100 and 90 bytes kept, a 4096-byte piece adds 10.
        if (total < limit) captured.AppendBytes(piece, n < limit - total ? n : limit - total);
        total += n;
    }
    // The output is closed; wait for the exit within what is left of the limit.
    int status = 0;
    pid_t waited = 0;
    while (!timedOut) {
        waited = waitpid(pid, &status, WNOHANG);
        // waitpid returns 0 while the child runs, so the loop polls every 5 ms. A reaped pid or an
        // error other than EINTR ends it.
        if (waited != 0 && !(waited < 0 && errno == EINTR)) break;
        if (NowMs() >= deadline) {
            timedOut = true;
            break;
        }
        usleep(5000);
    }
    if (timedOut) {
        (void)kill(-pid, SIGKILL);  // the group may be gone already; the child is reaped below
        (void)kill(pid, SIGKILL);
        // The blocking wait reaps the killed child, retrying on EINTR.
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        XelTrace("tool(%s):timeout(%d)", argv[0], settings.timeoutMs);
        if (error != nullptr) {
            char text[256];
            snprintf(text, sizeof(text), "%s: killed after %d ms", argv[0], settings.timeoutMs);
            error->Set(XEL_RUN_E_TIMEOUT, static_cast<uint32_t>(settings.timeoutMs), text);
        }
        // ETIME is returned only on timeout; the error info carries the timeout in milliseconds.
        return ETIME;
    }
    XelTrace("tool:s=%#x", static_cast<unsigned>(status));

    if (output != nullptr) {
        output->Swap(captured);
        const uint32_t mode = options & XEL_RUN_MODE_MASK;
        // Selection runs after capture, so the limit counts the tool's whole output, not the
        // selected line.
        if (mode == XEL_RUN_HEAD || mode == XEL_RUN_TAIL) Select(*output, mode);
        if ((options & XEL_RUN_RAW) == 0) output->TrimRightChar('\n');
    }
    if (error != nullptr) {
        if (waited < 0) {
            error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(errno), argv[0]);
        } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
            error->Set(0, 0, nullptr);
        } else if (WIFEXITED(status)) {
            error->Set(XEL_RUN_E_EXIT, static_cast<uint32_t>(WEXITSTATUS(status)), argv[0]);
        } else if (WIFSIGNALED(status)) {
            error->Set(XEL_RUN_E_SIGNAL, static_cast<uint32_t>(WTERMSIG(status)), argv[0]);
        } else {
            error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(status), argv[0]);
        }
    }
    // Once the tool has run, 0 is returned whatever its exit status; that status is only in the
    // error info.
    return 0;
}

}  // namespace

uint32_t RunTool(const char* const* argv, CXelString8* output, uint32_t options, const XelToolSettings& settings,
                 XelErrorInfo* error) {
    return RunToolInto(argv, -1, output, options, settings, error);
}

uint32_t RunToolToFile(const char* const* argv, const char* outputPath, uint32_t options,
                       const XelToolSettings& settings, XelErrorInfo* error) {
    if (error != nullptr) error->Set(XEL_RUN_E_OTHER, static_cast<uint32_t>(-1), nullptr);
    if (outputPath == nullptr || *outputPath == '\0') {
        if (error != nullptr) error->Set(XEL_RUN_E_START, EINVAL, nullptr);
        return EINVAL;
    }
    // A link planted at the name is not followed; the file is the caller's, so 0600.
    q8::UniqueFd out(open(outputPath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        const int err = errno;
        if (error != nullptr) error->Set(XEL_RUN_E_START, static_cast<uint32_t>(err), outputPath);
        return static_cast<uint32_t>(err);
    }
    // The child writes through its own duplicate; this descriptor stays open until the tool has
    // exited and is closed when out leaves scope.
    return RunToolInto(argv, out.get(), nullptr, options, settings, error);
}
