#include "engine-frontend/support/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "common/fixed_name.h"
#include "engine-frontend/initlog_codec.h"
#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

constexpr size_t kLengthBytes = 4;

struct LevelEntry {
    std::atomic<FILE*> sink;
    FILE* defaultSink;
    const char* prefix;
};

// Filled on first use so that stdout is a valid stream when it is taken.
LevelEntry g_levels[kLogLevelCount];
std::once_flag g_levelsOnce;

void FillLevels() {
    static const char* const kPrefixes[kLogLevelCount] = {"  ", "INFO: ", "NOTICE: ", "WARNING: ", "ERROR: ", "",
                                                          ""};
    for (int i = 0; i < kLogLevelCount; ++i) {
        g_levels[i].prefix = kPrefixes[i];
        g_levels[i].defaultSink = i == 6 ? stdout : nullptr;
        g_levels[i].sink.store(g_levels[i].defaultSink);
    }
}

void EnsureLevels() { std::call_once(g_levelsOnce, FillLevels); }

std::atomic<int> g_mode{kInitLogModeScrambled};
std::atomic<int> g_heldFd{-1};

// Paths of the init log; a test may move them out of /tmp, and a test run
// names a folder of its own in Q8_TEST_INIT_LOG_DIR (an absolute path) so that
// the programs it starts leave the machine's shared log alone.
std::mutex g_pathMutex;
std::string g_paths[4];
std::once_flag g_pathsOnce;

void SetPathsLocked(const char* dir) {
    const char* testDir = std::getenv("Q8_TEST_INIT_LOG_DIR");
    if (dir == nullptr && testDir != nullptr && testDir[0] == '/') {
        dir = testDir;
    }
    if (dir == nullptr) {
        g_paths[0] = kInitLogScrambledPath;
        g_paths[1] = kInitLogScrambledBackup;
        g_paths[2] = kInitLogPlainPath;
        g_paths[3] = kInitLogPlainBackup;
        return;
    }
    const std::string base(dir);
    g_paths[0] = base + "/q8init2.log";
    g_paths[1] = base + "/q8init2.bak";
    g_paths[2] = base + "/q8init.log";
    g_paths[3] = base + "/q8init.bak";
}

void EnsurePathsLocked() {
    std::call_once(g_pathsOnce, [] { SetPathsLocked(nullptr); });
}

std::string CurrentPath(int backup) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    EnsurePathsLocked();
    const int base = g_mode.load() == kInitLogModePlain ? 2 : 0;
    return g_paths[base + (backup != 0 ? 1 : 0)];
}

// The log lies in a world-writable folder: never follow a link, never block
// on a FIFO, and write only to a regular file of our own.
int OpenLogSafe(const std::string& path, bool readToo, bool exclusive) {
    int flags = (readToo ? O_RDWR : O_WRONLY) | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    if (exclusive) {
        flags |= O_EXCL;
    }
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        (void)::close(fd);
        return -1;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);  // regular files ignore it; cleared for tidiness
    }
    return fd;
}

// Opens the log at path: the process's own file there, or else a new one,
// made first under a new name beside it and put at path in one rename or
// exchange (common/fixed_name.h), so what a user put there (a folder, a FIFO,
// a link, a file of their own), even again and again in a loop, costs root no
// line. What stood there is moved aside (an empty folder removed), and noted
// in notes, to be written to the log once it is open. A log another process
// of root's made there in between is put back and used. A process of another
// user may not move others' entries in /tmp, and only loses its lines.
int OpenOrTakeLog(const std::string& path, bool readToo, std::vector<std::string>& notes) {
    int fd = OpenLogSafe(path, readToo, false);
    if (fd >= 0 || ::geteuid() != 0) {
        return fd;
    }
    for (int i = 0; i < q8::kFixedNameAttempts; ++i) {
        const std::string fresh = q8::FreshNameBeside(path);
        fd = OpenLogSafe(fresh, readToo, true);
        if (fd < 0) {
            if (errno == EEXIST) {
                continue;  // a name drawn twice
            }
            return -1;
        }
        const q8::STakenName taken = q8::TakeFixedName(path, fresh, {S_IFREG, true});
        bool ownDisplaced = false;
        for (const q8::SFreedName& displaced : taken.vecDisplaced) {
            ownDisplaced = ownDisplaced || displaced.eResult == q8::EFreeName::kKept;
            std::string note = q8::DescribeFreedName(path, displaced);
            if (!note.empty()) {
                notes.push_back(std::move(note));
            }
        }
        if (taken.bTaken && !ownDisplaced) {
            return fd;
        }
        (void)::close(fd);
        if (ownDisplaced) {
            // Back to its name; ours goes below.
            (void)::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE);
        }
        (void)::unlink(fresh.c_str());  // ours, never used
        fd = OpenLogSafe(path, readToo, false);
        if (fd >= 0) {
            return fd;
        }
    }
    return -1;
}

// One write per record so that concurrent appenders never interleave inside it.
void WriteRecord(int fd, const char* line, size_t len, int mode) {
    if (mode == kInitLogModePlain) {
        (void)!::write(fd, line, len);  // logging never fails its caller
        return;
    }
    if (len > 1 && line[len - 1] == '\n') {
        --len;
    }
    auto* record = static_cast<uint8_t*>(std::malloc(kLengthBytes + len));
    if (record == nullptr) {
        return;  // the line is lost, as with an unopenable log
    }
    const uint32_t n = static_cast<uint32_t>(len);
    record[0] = static_cast<uint8_t>(n);
    record[1] = static_cast<uint8_t>(n >> 8);
    record[2] = static_cast<uint8_t>(n >> 16);
    record[3] = static_cast<uint8_t>(n >> 24);
    InitLog_Scramble(reinterpret_cast<const uint8_t*>(line), len, record + kLengthBytes);
    (void)!::write(fd, record, kLengthBytes + len);
    std::free(record);
}

void VPrint(uint32_t levelWord, const char* format, va_list args) {
    EnsureLevels();
    const int level = static_cast<int>(levelWord & 0xFFFF);
    if (level >= kLogLevelCount) {
        return;
    }
    const int mode = g_mode.load();
    int fd = -1;
    bool ownFd = false;
    if (level == kLogLevelInit && mode != kInitLogModeOff) {
        fd = g_heldFd.load();
        if (fd < 0) {
            fd = OpenLogSafe(CurrentPath(0), false, false);
            ownFd = fd >= 0;
        }
    }
    FILE* sink = g_levels[level].sink.load();
    if (fd < 0 && sink == nullptr) {
        return;
    }
    char line[kInitLogLineMax];
    int used = std::snprintf(line, sizeof line, "[%04x] %s", static_cast<unsigned>(::gettid()) & 0xFFFFu,
                             (levelWord & kLogNoPrefix) ? "" : g_levels[level].prefix);
    if (used < 0) {
        used = 0;
    }
    if (static_cast<size_t>(used) < sizeof line - 1) {
        (void)Fmt_VPrint(line + used, static_cast<int>(sizeof line) - used, format, args);
    }
    line[sizeof line - 1] = '\0';
    const size_t len = std::strlen(line);
    if (fd >= 0) {
        WriteRecord(fd, line, len, mode);
    }
    if (sink != nullptr) {
        (void)std::fwrite(line, 1, len, sink);
        (void)std::fflush(sink);
    }
    if (ownFd) {
        (void)::close(fd);
    }
}

}  // namespace

void Log_Print(uint32_t levelWord, const char* format, ...) {
    va_list args;
    va_start(args, format);
    VPrint(levelWord, format, args);
    va_end(args);
}

void Log_PrintNothing(uint32_t, const char*, ...) {}

void Log_SetSink(uint32_t levelWord, void* sink) {
    EnsureLevels();
    const int level = static_cast<int>(levelWord & 0xFFFF);
    if (level >= kLogLevelCount) {
        return;
    }
    if (levelWord & kLogRestoreDefault) {
        g_levels[level].sink.store(g_levels[level].defaultSink);
        if (level == kLogLevelInit) {
            g_mode.store(static_cast<int>(reinterpret_cast<intptr_t>(sink)));
        }
    } else {
        g_levels[level].sink.store(static_cast<FILE*>(sink));
    }
}

const char* Log_GetInitLogPath(int backup) {
    // Kept per thread: the texts are built from settings that a test may change.
    thread_local std::string path;
    path = CurrentPath(backup);
    return path.c_str();
}

int Log_GetInitLogMode() { return g_mode.load(); }

uint32_t Log_OpenInitLog() {
    if (g_heldFd.load() >= 0 || g_mode.load() == kInitLogModeOff) {
        return kOk;
    }
    const std::string path = CurrentPath(0);
    std::vector<std::string> notes;
    int fd = OpenOrTakeLog(path, true, notes);
    if (fd < 0) {
        return kErrInitLogOpen;
    }
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > kInitLogRotateBytes) {
        (void)::close(fd);
        // The log becomes the backup in one rename or exchange: an older
        // backup goes, whatever else stands at its name is moved aside.
        const std::string backup = CurrentPath(1);
        q8::STakenName rotated;
        if (::geteuid() == 0) {
            rotated = q8::TakeFixedName(backup, path, {S_IFREG, false});
        } else {
            rotated.bTaken = ::rename(path.c_str(), backup.c_str()) == 0;
        }
        for (const q8::SFreedName& displaced : rotated.vecDisplaced) {
            std::string note = q8::DescribeFreedName(backup, displaced);
            if (!note.empty()) {
                notes.push_back(std::move(note));
            }
        }
        if (!rotated.bTaken) {
            return kErrInitLogOpen;
        }
        fd = OpenOrTakeLog(path, true, notes);
        if (fd < 0) {
            return kErrInitLogOpen;
        }
    }
    g_heldFd.store(fd);
    for (const std::string& note : notes) {
        Log_Print(kLogLevelInit, "%s\n", note.c_str());
    }
    return kOk;
}

void Log_CloseInitLog(int remove) {
    const int fd = g_heldFd.exchange(-1);
    if (fd >= 0) {
        (void)::close(fd);
    }
    if (remove != 0) {
        (void)::unlink(CurrentPath(0).c_str());
    }
}

void Log_Warning(int line, int code) { Log_Print(kLogLevelInit, "WARNING: (%d:%d)\n", line, code); }

void Log_SetInitLogDir(const char* dir) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    EnsurePathsLocked();
    SetPathsLocked(dir);
}

}  // namespace oxa
