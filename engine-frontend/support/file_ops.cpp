/*
 * Routes every file operation through a table of function pointers: g_current starts at the
 * built-in POSIX table and switches to the adapter table once Fs_SetExternalIO accepts an external
 * table, and each Fs_* wrapper dispatches through whichever table is current at the call. Built-in
 * handles are tagged heap blocks holding a descriptor and the open flags. Each adapter fetches the
 * calling thread's scope context, calls the matching external function and translates its numeric
 * result through Fs_MapExternalResult. Fs_GetCurrentDir and Fs_ChangeDir use the system calls
 * directly, whichever table is current.
 */
#include "engine-frontend/support/file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine-frontend/support/codes.h"
#include "engine-frontend/support/scope.h"
#include "engine-frontend/support/text.h"

namespace oxa {

namespace {

struct BuiltinHandle {
    uint32_t tag;
    int fd;
    uint32_t flags;
};

BuiltinHandle* AsHandle(FileHandle h) {
    auto* bh = static_cast<BuiltinHandle*>(h);
    // The tag check turns a null handle, or a block that B_Open did not fill, into kErrBadObject;
    // B_Close clears the tag before freeing.
    return (bh != nullptr && bh->tag == kFileTag) ? bh : nullptr;
}

uint32_t B_GetType(const char* path, uint64_t* type);

uint32_t B_Open(const char* path, uint32_t flags, FileHandle* out) {
    if (path == nullptr || out == nullptr) {
        return kErrInvalidArg;
    }
    // The handle block is freed on every failure path below.
    auto* h = static_cast<BuiltinHandle*>(Mem_Alloc(sizeof(BuiltinHandle)));
    if (h == nullptr) {
        return kErrNoMemory;
    }
    if ((flags & kOpenCreate) == 0) {
        uint64_t type = 0;
        // Without the create flag the path must already name a regular file; the type is asked
        // through the current table.
        const uint32_t rc = Fs_GetType(path, &type);
        if (rc != kOk || type != kPathRegular) {
            Mem_Free(h);
            return rc != kOk ? rc : kErrNotRegular;
        }
    }
    int oflags = O_CLOEXEC;
    if (flags & kOpenCreate) {
        // Creating always opens read-write; with kOpenExclusive an existing file makes the open
        // fail, otherwise it is truncated.
        oflags |= O_RDWR | O_CREAT | ((flags & kOpenExclusive) ? O_EXCL : O_TRUNC);
    } else if ((flags & kOpenReadWrite) || ((flags & kOpenRead) && (flags & kOpenWrite))) {
        oflags |= O_RDWR;
    } else if (flags & kOpenWrite) {
        oflags |= O_WRONLY;
    } else {
        oflags |= O_RDONLY;
    }
    if (flags & kOpenAppend) {
        oflags |= O_APPEND;
    }
    // The type asked above may have changed by now: a FIFO swapped in would
    // block the open, so open without blocking and check the descriptor itself.
    const int fd = ::open(path, oflags | O_NONBLOCK, 0600);
    if (fd < 0) {
        const int err = errno;
        Mem_Free(h);
        // ENOENT maps to kErrNotFound and EEXIST to kErrExists; every other open error reports
        // kErrNotRegular.
        return err == ENOENT ? kErrNotFound : err == EEXIST ? kErrExists : kErrNotRegular;
    }
    struct stat st {};
    // The type is checked again on the descriptor itself, which is what will actually be read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)::close(fd);
        Mem_Free(h);
        return kErrNotRegular;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) {
        (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    }
    if (flags & kOpenReadLock) {
        (void)::flock(fd, LOCK_SH | LOCK_NB);  // advisory; its outcome does not matter
    }
    h->tag = kFileTag;
    h->fd = fd;
    h->flags = flags;
    *out = h;
    return kOk;
}

uint32_t B_Close(FileHandle hv) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    if (h->flags & kOpenReadLock) {
        (void)::flock(h->fd, LOCK_UN);
    }
    // A failing close still frees the handle, so the handle must not be used again whatever is
    // returned.
    const int rc = ::close(h->fd);
    h->tag = 0;
    Mem_Free(h);
    return rc == 0 ? kOk : kErrClose;
}

uint32_t B_Read(FileHandle hv, void* buffer, uint32_t size, uint32_t* count) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    ssize_t n;
    do {
        n = ::read(h->fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        return kErrRead;
    }
    if (count != nullptr) {
        *count = static_cast<uint32_t>(n);
    }
    return kOk;
}

uint32_t B_Write(FileHandle hv, const void* data, int length, uint32_t* count) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    if (length < 0) {
        return kErrInvalidArg;
    }
    const auto* p = static_cast<const uint8_t*>(data);
    size_t done = 0;
    // Partial writes are continued until all length bytes are written; a length of 0 writes
    // nothing and reports a count of 0.
    while (done < static_cast<size_t>(length)) {
        const ssize_t n = ::write(h->fd, p + done, static_cast<size_t>(length) - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return kErrWrite;
        }
        done += static_cast<size_t>(n);
    }
    if (count != nullptr) {
        *count = static_cast<uint32_t>(done);
    }
    return kOk;
}

uint32_t B_Seek(FileHandle hv, int64_t offset, uint32_t origin, uint64_t* newPosition) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    // An origin that is neither start nor end counts as the current position.
    const int whence = origin == kSeekStart ? SEEK_SET : origin == kSeekEnd ? SEEK_END : SEEK_CUR;
    const off_t pos = ::lseek(h->fd, offset, whence);
    if (pos < 0) {
        // EINVAL, for instance a resulting position below zero, maps to kErrSeekArg; other lseek
        // errors map to kErrSeek.
        return errno == EINVAL ? kErrSeekArg : kErrSeek;
    }
    if (newPosition != nullptr) {
        *newPosition = static_cast<uint64_t>(pos);
    }
    return kOk;
}

uint32_t B_Tell(FileHandle hv, uint64_t* position) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    const off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
    // A null position pointer also reports kErrTell.
    if (pos < 0 || position == nullptr) {
        return kErrTell;
    }
    *position = static_cast<uint64_t>(pos);
    return kOk;
}

uint32_t B_Size(FileHandle hv, uint64_t* size) {
    if (AsHandle(hv) == nullptr) {
        return kErrBadObject;
    }
    if (size == nullptr) {
        return kErrSize;
    }
    uint64_t here = 0;
    // The size is found by seeking to the end and then back to the saved position, through the
    // built-in functions directly rather than the current table.
    uint32_t rc = B_Tell(hv, &here);
    if (rc != kOk) {
        return rc;
    }
    uint64_t end = 0;
    if (B_Seek(hv, 0, kSeekEnd, &end) != kOk) {
        return kErrSize;
    }
    rc = B_Seek(hv, static_cast<int64_t>(here), kSeekStart, nullptr);
    if (rc != kOk) {
        return rc;
    }
    *size = end;
    return kOk;
}

uint32_t B_Truncate(FileHandle hv, int64_t length) {
    BuiltinHandle* h = AsHandle(hv);
    if (h == nullptr) {
        return kErrBadObject;
    }
    if (length < 0) {
        return kErrInvalidArg;
    }
    // ftruncate may also extend the file, filling it with zeros.
    return ::ftruncate(h->fd, length) == 0 ? kOk : kErrTruncate;
}

uint32_t B_Remove(const char* path) { return (path != nullptr && std::remove(path) == 0) ? kOk : kErrRemove; }

uint32_t B_Rename(const char* from, const char* to) {
    return (from != nullptr && to != nullptr && std::rename(from, to) == 0) ? kOk : kErrRename;
}

uint32_t B_SetAttributes(const char* path, uint32_t bits) {
    struct stat st {};
    if (path == nullptr) {
        return kErrSetAttr;
    }
    if (::stat(path, &st) != 0) {
        return errno == ENOENT ? kErrNotFound : kErrSetAttr;
    }
    // Masking with 07777 keeps the permission, set-id and sticky bits and drops the file-type bits
    // that chmod does not take.
    mode_t mode = st.st_mode & 07777;
    // Bits are only ever added; this function clears no permission. kAttrOwnerReadWrite adds both
    // owner bits.
    if (bits & kAttrOwnerReadWrite) {
        mode |= S_IRUSR | S_IWUSR;
    }
    if (bits & kAttrOwnerWrite) {
        mode |= S_IWUSR;
    }
    if (bits & kAttrOwnerRead) {
        mode |= S_IRUSR;
    }
    return ::chmod(path, mode) == 0 ? kOk : kErrSetAttr;
}

uint32_t B_NewStatus(void** out) {
    if (out == nullptr) {
        return kErrInvalidArg;
    }
    // The status buffer is a zeroed struct stat, filled by B_Status, read back by
    // B_SetModeFromStatus and freed by B_FreeStatus, which lets a caller save permissions and
    // restore them later.
    void* buf = std::calloc(1, sizeof(struct stat));
    if (buf == nullptr) {
        return kErrNoMemory;
    }
    *out = buf;
    return kOk;
}

uint32_t B_Status(const char* path, void* buffer) {
    if (path == nullptr || buffer == nullptr) {
        return kErrStatus;
    }
    return ::stat(path, static_cast<struct stat*>(buffer)) == 0 ? kOk : kErrStatus;
}

uint32_t B_FreeStatus(void* buffer) {
    std::free(buffer);
    return kOk;
}

uint32_t B_SetModeFromStatus(const char* path, void* buffer) {
    if (path == nullptr || buffer == nullptr) {
        return kErrSetAttr;
    }
    return ::chmod(path, static_cast<struct stat*>(buffer)->st_mode & 07777) == 0 ? kOk : kErrSetAttr;
}

uint32_t B_GetType(const char* path, uint64_t* type) {
    struct stat st {};
    if (path == nullptr || type == nullptr) {
        return kErrPathType;
    }
    if (::stat(path, &st) != 0) {
        return errno == ENOENT ? kErrNotFound : kErrPathType;
    }
    *type = S_ISDIR(st.st_mode) ? kPathDirectory : S_ISREG(st.st_mode) ? kPathRegular : kPathOther;
    return kOk;
}

uint32_t B_GetTimes(const char* path, FileTimes* out) {
    struct stat st {};
    if (path == nullptr || out == nullptr || ::stat(path, &st) != 0) {
        return kErrGetTimes;
    }
    // Only whole seconds are copied.
    out->changeTime = st.st_ctime;
    out->accessTime = st.st_atime;
    out->modifyTime = st.st_mtime;
    return kOk;
}

uint32_t B_SetTimes(const char* path, const FileTimes* times) {
    if (path == nullptr || times == nullptr) {
        return kErrSetTimes;
    }
    // Sub-second parts are zeroed, and the change time cannot be set this way.
    struct timeval tv[2] = {};
    tv[0].tv_sec = times->accessTime;
    tv[1].tv_sec = times->modifyTime;
    return ::utimes(path, tv) == 0 ? kOk : kErrSetTimes;
}

// Entries are positional, so their order must follow the member order of FileOps.
const FileOps kBuiltin = {
    kFileOpsBuiltin, B_Open,   B_Close,          B_Read,      B_Write,  B_Seek,
    B_Tell,          B_Size,   B_Truncate,       B_Remove,    B_Rename, B_SetAttributes,
    B_NewStatus,     B_Status, B_FreeStatus,     B_SetModeFromStatus, B_GetType, B_GetTimes,
    B_SetTimes,
};

// The external table is set once during module start, before files are used.
std::atomic<const ExternalFileOps*> g_external{nullptr};
// Until Fs_SetExternalIO succeeds, every Fs_* call goes to the built-in table.
std::atomic<const FileOps*> g_current{&kBuiltin};

// Every adapter operation fetches the context of the calling thread's scope,
// calls the external function and maps its result.
#define OXA_ADAPT_(op, params, ...)                                      \
    uint32_t A_##op params {                                             \
        void* ctx = nullptr;                                             \
        const uint32_t rc = VntScope_GetContext(2, 9, &ctx);             \
        if (rc != kOk) {                                                 \
            return rc;                                                   \
        }                                                                \
        return Fs_MapExternalResult(g_external.load()->op(ctx, __VA_ARGS__)); \
    }

// When the scope lookup fails, its code is returned and the external function is not called.
OXA_ADAPT_(open, (const char* path, uint32_t flags, FileHandle* out), path, flags, out)
OXA_ADAPT_(close, (FileHandle h), h)
OXA_ADAPT_(read, (FileHandle h, void* buffer, uint32_t size, uint32_t* count), h, buffer, size, count)
OXA_ADAPT_(write, (FileHandle h, const void* data, int length, uint32_t* count), h, data, length, count)
OXA_ADAPT_(seek, (FileHandle h, int64_t offset, uint32_t origin, uint64_t* pos), h, offset, origin, pos)
OXA_ADAPT_(tell, (FileHandle h, uint64_t* position), h, position)
OXA_ADAPT_(size, (FileHandle h, uint64_t* size), h, size)
OXA_ADAPT_(truncate, (FileHandle h, int64_t length), h, length)
OXA_ADAPT_(remove, (const char* path), path)
OXA_ADAPT_(rename, (const char* from, const char* to), from, to)
OXA_ADAPT_(setAttributes, (const char* path, uint32_t bits), path, bits)
OXA_ADAPT_(newStatus, (void** out), out)
OXA_ADAPT_(status, (const char* path, void* buffer), path, buffer)
OXA_ADAPT_(freeStatus, (void* buffer), buffer)
OXA_ADAPT_(setModeFromStatus, (const char* path, void* buffer), path, buffer)
OXA_ADAPT_(getType, (const char* path, uint64_t* type), path, type)
OXA_ADAPT_(getTimes, (const char* path, FileTimes* out), path, out)
OXA_ADAPT_(setTimes, (const char* path, const FileTimes* times), path, times)
#undef OXA_ADAPT_

const FileOps kAdapter = {
    kFileOpsAdapter, A_open,   A_close,      A_read,   A_write,  A_seek,
    A_tell,          A_size,   A_truncate,   A_remove, A_rename, A_setAttributes,
    A_newStatus,     A_status, A_freeStatus, A_setModeFromStatus, A_getType, A_getTimes,
    A_setTimes,
};

}  // namespace

uint32_t Fs_MapExternalResult(uint32_t external) {
    static const uint32_t kMap[] = {
        kOk,        kErrInvalidArg, kErrBadObject, kErrSeekArg, kErrNoMemory, kOk,        kErrExternal6,
        kErrNotRegular, kErrRead,   kErrWrite,     kErrSeek,    kErrTell,     kErrSize,   kErrTruncate,
        kErrRemove, kErrRename,     kErrSetAttr,   kErrStatus,  kErrExternal18, kErrPathType, kErrGetTimes,
        kErrSetTimes,
    };
    // The external code indexes the table, so 8 becomes kErrRead; any code past the end of the
    // table maps to kOk.
    return external < sizeof kMap / sizeof kMap[0] ? kMap[external] : kOk;
}

const FileOps* Fs_CurrentTable() { return g_current.load(); }

// Only a table whose kind is kFileOpsExternal is accepted.
uint32_t Fs_SetExternalIO(const ExternalFileOps* external) {
    if (external == nullptr || external->kind != kFileOpsExternal) {
        return kErrInvalidArg;
    }
    // The external table is stored before g_current switches, so an adapter that sees the new
    // table also finds it set.
    g_external.store(external);
    g_current.store(&kAdapter);
    return kOk;
}

// Each wrapper loads the current table once per call and passes its arguments through unchanged.
uint32_t Fs_Open(const char* path, uint32_t flags, FileHandle* out) { return g_current.load()->open(path, flags, out); }
uint32_t Fs_Close(FileHandle h) { return g_current.load()->close(h); }
uint32_t Fs_Read(FileHandle h, void* buffer, uint32_t size, uint32_t* count) { return g_current.load()->read(h, buffer, size, count); }
uint32_t Fs_Write(FileHandle h, const void* data, int length, uint32_t* count) { return g_current.load()->write(h, data, length, count); }
uint32_t Fs_Seek(FileHandle h, int64_t offset, uint32_t origin, uint64_t* newPosition) { return g_current.load()->seek(h, offset, origin, newPosition); }
uint32_t Fs_Tell(FileHandle h, uint64_t* position) { return g_current.load()->tell(h, position); }
uint32_t Fs_Size(FileHandle h, uint64_t* size) { return g_current.load()->size(h, size); }
uint32_t Fs_Truncate(FileHandle h, int64_t length) { return g_current.load()->truncate(h, length); }
uint32_t Fs_Remove(const char* path) { return g_current.load()->remove(path); }
uint32_t Fs_Rename(const char* from, const char* to) { return g_current.load()->rename(from, to); }
uint32_t Fs_SetAttributes(const char* path, uint32_t bits) { return g_current.load()->setAttributes(path, bits); }
uint32_t Fs_NewStatus(void** out) { return g_current.load()->newStatus(out); }
uint32_t Fs_Status(const char* path, void* buffer) { return g_current.load()->status(path, buffer); }
uint32_t Fs_FreeStatus(void* buffer) { return g_current.load()->freeStatus(buffer); }
uint32_t Fs_SetModeFromStatus(const char* path, void* buffer) { return g_current.load()->setModeFromStatus(path, buffer); }
uint32_t Fs_GetType(const char* path, uint64_t* type) { return g_current.load()->getType(path, type); }
uint32_t Fs_GetTimes(const char* path, FileTimes* out) { return g_current.load()->getTimes(path, out); }
uint32_t Fs_SetTimes(const char* path, const FileTimes* times) { return g_current.load()->setTimes(path, times); }

// On success *needed is the length including the NUL. When the caller's buffer is too small, or of
// size 0, temporary buffers of 4096 to 40960 bytes are tried only to learn the needed size, and
// kErrBufferTooSmall is returned: a 5000-character directory fails at 4096, fits at 8192 and gives
// *needed 5001.
uint32_t Fs_GetCurrentDir(char* buffer, uint32_t size, uint32_t* needed) {
    // Temporary buffers tried when the caller's is too small: 0, 4096, ... 40960 bytes.
    constexpr uint32_t kStep = 4096;
    constexpr uint32_t kLargest = 40960;
    if (buffer == nullptr || needed == nullptr) {
        return kErrInvalidArg;
    }
    // The whole caller's buffer is zeroed first, so every failure leaves it holding an empty
    // string when size is above zero.
    std::memset(buffer, 0, size);
    if (size > 0 && ::getcwd(buffer, size) != nullptr) {
        *needed = static_cast<uint32_t>(std::strlen(buffer)) + 1;
        return kOk;
    }
    // Only ERANGE, meaning the buffer is too small, moves on to the larger trial buffers; any
    // other getcwd error ends the call.
    if (size > 0 && errno != ERANGE) {
        return kErrGetCwd;
    }
    for (uint32_t tryLen = 0; tryLen <= kLargest; tryLen += kStep) {
        if (tryLen == 0) {
            continue;  // a zero-byte buffer can hold no directory
        }
        char* tmp = static_cast<char*>(std::malloc(tryLen));
        if (tmp == nullptr) {
            return kErrNoMemory;
        }
        if (::getcwd(tmp, tryLen) != nullptr) {
            *needed = static_cast<uint32_t>(std::strlen(tmp)) + 1;
            std::free(tmp);
            return kErrBufferTooSmall;
        }
        const int err = errno;
        std::free(tmp);
        if (err != ERANGE) {
            return kErrGetCwd;
        }
    }
    return kErrGetCwd;
}

// chdir changes the working directory of the whole process, not only of the calling thread.
uint32_t Fs_ChangeDir(const char* path) { return (path != nullptr && ::chdir(path) == 0) ? kOk : kErrChdir; }

}  // namespace oxa
