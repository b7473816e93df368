/*
 * Path helpers built on POSIX calls. They check existence and size, split names and extensions,
 * join paths into caller buffers, resolve relative paths and parse a command line's program path.
 * They also create folder chains, delete folder trees, compare paths, read file headers and create
 * unique temporary files. Most split and compare helpers accept both '/' and '\\', while
 * SplitRealPath and GetFullPathName split on '/' only. Deletion walks open directory descriptors,
 * traces each failure, keeps going, and returns the first errno it met.
 */
#include "report/base/path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/unique_fd.h"
#include "report/base/file.h"
#include "report/base/string8.h"
#include "report/base/text.h"
#include "report/base/time_value.h"
#include "report/base/trace.h"

namespace {

bool IsSeparator(char c) { return c == '/' || c == '\\'; }
char Fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

constexpr int kTempTries = 64;
constexpr size_t kCwdRoom = 4096;
constexpr int64_t kShortestDeletablePath = 4;

}  // namespace

bool FileExists(const char* path) {
    struct stat st {};
    // stat follows symlinks, so a dangling link counts as missing.
    return path != nullptr && stat(path, &st) == 0;
}

int GetFileSize(const char* path, int64_t* size) {
    if (size == nullptr || path == nullptr) {
        return EINVAL;
    }
    struct stat st {};
    if (stat(path, &st) != 0) {
        return errno;
    }
    *size = st.st_size;
    return 0;
}

bool IsAbsolutePath(const char* path) { return path != nullptr && path[0] == '/'; }

const char* PathFindFileName(const char* path) {
    if (path == nullptr) return nullptr;
    int64_t sep = StrFindLastOf(path, "/\\");
    // Example: "a/b.c" yields "b.c"; with no separator the whole path is returned.
    return sep < 0 ? path : path + sep + 1;
}

const char* PathFindExtension(const char* path) {
    const char* name = PathFindFileName(path);
    if (name == nullptr) return nullptr;
    const char* dot = strrchr(name, '.');
    // Only a dot in the file name counts, and the result includes the dot. With no dot the result
    // points at the terminating NUL, so "d.x/file" yields "".
    return dot != nullptr ? dot : name + strlen(name);
}

void GetFileTitle(CXelString8& out, const char* path) {
    const char* name = PathFindFileName(path);
    if (name == nullptr) {
        out.Empty();
        return;
    }
    // Example: "a/b.tar.gz" yields "b.tar".
    out.AssignBytes(name, PathFindExtension(path) - name);
}

void SplitPath(CXelString8* folder, CXelString8* name, const char* path, bool keepSeparator) {
    int64_t sep = StrFindLastOf(path, "/\\");
    if (folder != nullptr) {
        if (sep < 0) {
            folder->Empty();
        } else {
            // Example: "x/y" gives folder "x", or "x/" with keepSeparator, and name "y". With no
            // separator sep is -1, so the name is the whole path.
            folder->AssignBytes(path, keepSeparator ? sep + 1 : sep);
        }
    }
    if (name != nullptr) {
        name->Assign(path == nullptr ? nullptr : path + sep + 1);
    }
}

void SplitRealPath(CXelString8* folder, CXelString8* name, const char* path) {
    const char* slash = path == nullptr ? nullptr : strrchr(path, '/');
    if (folder != nullptr) {
        if (slash == nullptr) {
            folder->Empty();
        } else {
            // A slash at the start keeps "/" as the folder, so "/a" gives "/" and "a".
            folder->AssignBytes(path, slash == path ? 1 : slash - path);
        }
    }
    if (name != nullptr) name->Assign(slash == nullptr ? path : slash + 1);
}

int64_t PathCombine(char* buffer, int64_t size, const char* folder, const char* name) {
    int64_t n = StrCopy(buffer, size, folder);
    if (n < 0) return -1;
    while (name != nullptr && IsSeparator(*name)) ++name;
    if (n > 0 && !IsSeparator(buffer[n - 1]) && n < size - 1) {
        buffer[n++] = '/';
        buffer[n] = '\0';
    }
    return StrCat(buffer, size, name);
}

int64_t MakeFileNameWithSuffix(char* buffer, int64_t size, const char* path, const char* suffix) {
    if (path == nullptr) return StrCopy(buffer, size, suffix);
    const char* ext = PathFindExtension(path);
    // The suffix goes in before the extension: "r/x.txt" with "_1" gives "r/x_1.txt".
    int64_t n = StrNCopy(buffer, size, path, ext - path);
    if (n < 0) return -1;
    StrCat(buffer, size, suffix);
    return StrCat(buffer, size, ext);
}

bool GetProgramFolder(CXelString8& out) {
    char exe[PATH_MAX];
    // readlink does not terminate the text, so only n bytes are taken.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (n <= 0) {
        out.Empty();
        return false;
    }
    out.AssignBytes(exe, n);
    out.RemoveFileName();
    return true;
}

void GetFullPathName(CXelString8& out, const char* path, const char* baseFolder) {
    // An absolute path is returned as given, without resolving "." or "..".
    if (IsAbsolutePath(path)) {
        out.Assign(path);
        return;
    }
    CXelString8 result;
    if (baseFolder != nullptr && *baseFolder != '\0') {
        result.Assign(baseFolder);
    } else {
        char cwd[kCwdRoom];
        if (getcwd(cwd, sizeof(cwd)) != nullptr) {
            result.Assign(cwd);
        } else {
            GetProgramFolder(result);
        }
    }
    // Components are applied one at a time: empty ones and "." are skipped, and ".." drops the
    // last component. Example: base "/home/u" with "../x/./y" gives "/home/x/y". The result is
    // built in a local and swapped in at the end, so path stays readable even when it is out's own
    // text.
    result.TrimRightChars("/\\");
    const char* p = path == nullptr ? "" : path;
    CXelString8 component;
    while (p != nullptr && *p != '\0') {
        p = component.TakeUntil(p, '/');
        if (component.IsEmpty() || component == ".") continue;
        if (component == "..") {
            result.RemoveFileName();
        } else {
            result.AppendChar('/');
            result.Append(component);
        }
    }
    if (result.IsEmpty()) {
        result.Assign("/");
    }
    out.Swap(result);
}

const char* ParseCommandPath(CXelString8& out, const char* line) {
    if (line == nullptr) {
        out.Empty();
        return nullptr;
    }
    const char* end;
    const char* next;
    if (*line == '"') {
        const char* start = line + 1;
        end = strchr(start, '"');
        if (end == nullptr) end = start + strlen(start);
        out.AssignBytes(start, end - start);
        next = *end == '"' ? end + 1 : end;
    } else {
        end = line + strcspn(line, " \t");
        out.AssignBytes(line, end - line);
        next = end;
    }
    // ".exe" is added only when no '.' appears anywhere in the path, folders included.
    if (!out.IsEmpty() && out.Find('.') < 0) {
        out.Append(".exe");
    }
    // Returns null when the line ends right after the path. Otherwise it returns the text after
    // the blanks, which is "" when only blanks follow.
    if (*next == '\0') {
        return nullptr;
    }
    while (*next == ' ' || *next == '\t') ++next;
    return next;
}

bool MakeDirectories(const char* path) {
    if (path == nullptr || *path == '\0') return false;
    CXelString8 partial;
    const char* p = path;
    while (*p != '\0') {
        // Searching from p+1 keeps a leading '/' from making an empty prefix, so "/a/b" creates
        // "/a" and then "/a/b". The 0777 mode is reduced by the umask.
        const char* sep = strchr(p + 1, '/');
        const char* end = sep == nullptr ? p + strlen(p) : sep;
        partial.AssignBytes(path, end - path);
        if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST) {
            return false;
        }
        p = end;
    }
    struct stat st {};
    // EEXIST is accepted for every prefix, so the final stat checks that the full path really is a
    // directory.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// Removes everything below the open folder; the first errno met, the walk going on.
// `path` names the folder for the trace texts.
int DeleteBelow(int dirFd, const CXelString8& path, const CXelTraceObject& trace) {
    int first = 0;
    // On success the stream owns dirFd and closedir closes it. On failure the descriptor is closed
    // here, so callers never close it.
    DIR* dir = fdopendir(dirFd);
    if (dir == nullptr) {
        int err = errno;
        (void)close(dirFd);
        return err;
    }
    for (;;) {
        // errno is cleared first so that a null from readdir can tell the end of the folder from
        // an error.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (e == nullptr) {
            if (errno != 0) {
                trace.TraceFormat("ff err=%u %s/*", static_cast<unsigned>(errno), path.c_str());
                if (first == 0) first = errno;
            }
            break;
        }
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        CXelString8 full;
        full.AssignPath(path.c_str(), e->d_name);
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a symlink counts as a file, so the link is unlinked and its
        // target is left alone.
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            trace.TraceFormat("f err=%u %s", static_cast<unsigned>(errno), full.c_str());
            if (first == 0) first = errno;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened without following links, so a swapped-in symlink is never walked.
            int sub = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The subfolder's removal is tried even when emptying it failed. Each level of depth
            // keeps one more descriptor open.
            int err = sub < 0 ? errno : DeleteBelow(sub, full, trace);
            if (first == 0 && err != 0) first = err;
            if (unlinkat(dirfd(dir), e->d_name, AT_REMOVEDIR) != 0) {
                trace.TraceFormat("d err=%u %s", static_cast<unsigned>(errno), full.c_str());
                if (first == 0) first = errno;
            }
        } else if (unlinkat(dirfd(dir), e->d_name, 0) != 0) {
            trace.TraceFormat("f err=%u %s", static_cast<unsigned>(errno), full.c_str());
            if (first == 0) first = errno;
        }
    }
    (void)closedir(dir);  // read-only stream
    return first;
}

}  // namespace

int DeleteFolderTree(const char* path) {
    CXelTraceObject trace("af:ddf");
    // A null path, or one shorter than four characters such as "/", is refused.
    if (path == nullptr || StrNLen(path, kShortestDeletablePath) < kShortestDeletablePath) {
        trace.Trace("ip");
        return EINVAL;
    }
    CXelString8 folder(path);
    // With O_NOFOLLOW a symlink at path fails to open instead of having its target emptied. A
    // missing folder is not recorded here, but the rmdir below then fails and records ENOENT.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int first = 0;
    if (fd >= 0) {
        first = DeleteBelow(fd, folder, trace);
    } else if (errno != ENOENT) {
        first = errno;
        trace.TraceFormat("ff err=%u %s/*", static_cast<unsigned>(errno), path);
    }
    if (rmdir(path) != 0) {
        trace.TraceFormat("d err=%u %s", static_cast<unsigned>(errno), path);
        if (first == 0) first = errno;
    }
    return first;
}

int DeleteFolderContents(int dirFd, const char* shownPath) {
    CXelTraceObject trace("af:ddc");
    // DeleteBelow closes the descriptor it is given, so it gets a copy and the caller's descriptor
    // stays open. The folder itself is kept.
    const int fd = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return errno;
    // The copy shares the read position: start from the first entry.
    (void)lseek(fd, 0, SEEK_SET);
    return DeleteBelow(fd, CXelString8(shownPath != nullptr ? shownPath : ""), trace);
}

int ComparePaths(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    const char* pa = a;
    const char* pb = b;
    for (;;) {
        // A component boundary is the start of a path or a run of separators. The result is 0 for
        // equal paths, magnitude 1 when one path ends at a boundary where the other goes on, and
        // magnitude 2 otherwise; a negative sign means a sorts first. Examples: "a/b" vs "A\\b"
        // gives 0, "a/b" vs "a" gives 1, and "ab" vs "a" gives 2. Leading separators are skipped,
        // so "/a" equals "a".
        bool sepA = pa == a;
        bool sepB = pb == b;
        while (IsSeparator(*pa)) { ++pa; sepA = true; }
        while (IsSeparator(*pb)) { ++pb; sepB = true; }
        if (*pa == '\0' && *pb == '\0') return 0;
        if (*pb == '\0') return sepA ? 1 : 2;
        if (*pa == '\0') return sepB ? -1 : -2;
        char ca = Fold(*pa);
        char cb = Fold(*pb);
        if (ca != cb) return static_cast<unsigned char>(ca) < static_cast<unsigned char>(cb) ? -2 : 2;
        ++pa;
        ++pb;
    }
}

int GetFileKind(const char* path, int* kind) {
    int k = XEL_KIND_OTHER;
    char head[8] = {};
    if (path != nullptr) {
        // O_NONBLOCK keeps the open of a FIFO from blocking. A file that cannot be opened or read
        // stays XEL_KIND_OTHER.
        q8::UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        ssize_t n = fd ? read(fd.get(), head, sizeof(head)) : -1;
        if (n >= 6 && memcmp(head, "XEL.MF", 6) == 0) {
            k = XEL_KIND_XEL_MF;
        } else if (n >= 6 && memcmp(head, "XEL.EF", 6) == 0) {
            k = XEL_KIND_XEL_EF;
        } else if (n >= 4 && memcmp(head, "MSCF", 4) == 0) {
            k = XEL_KIND_CAB;
        }
    }
    if (kind != nullptr) *kind = k;
    // The kind comes back only through *kind; the return value is always 0.
    return 0;
}

bool MakeTempFileName(CXelString8& out, const char* prefix, const char* folder, bool directory) {
    uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
    // The seed packs the low 23 bits of the time value divided by 1000000, then the low 5 bits of
    // the thread id, then the process id from bit 28 up. This gives different threads and
    // processes different starting names.
    uint64_t v = ((static_cast<uint64_t>(GetCurrentXelTime()) / 1000000) & 0x7FFFFF) | ((tid & 31) << 23) |
                 (static_cast<uint64_t>(getpid()) << 28);
    const char* dir = (folder != nullptr && *folder != '\0') ? folder : "/tmp";
    CXelString8 name;
    for (int attempt = 0; attempt < kTempTries; ++attempt) {
        // Each attempt tries the next value, for up to 64 names.
        name.FormatRadix(v + static_cast<uint64_t>(attempt), 8, 36);
        CXelString8 file(prefix == nullptr ? "" : prefix);
        file.Append(name);
        file.Append(".tmp");
        out.AssignPath(dir, file.c_str());
        if (directory) {
            if (mkdir(out.c_str(), 0700) == 0) return true;
        } else {
            // With O_EXCL the create fails on an existing name instead of reusing that file.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0) {
                (void)close(fd);  // an empty file: nothing to flush
                return true;
            }
        }
        // Any error other than EEXIST ends the search at once. After 64 collisions the result is
        // false and out holds the last name tried.
        if (errno != EEXIST) return false;
    }
    return false;
}
