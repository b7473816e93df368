/*
 * Wraps descriptors, directory streams and memory maps in the tool's failure rules. CXelFile holds
 * one descriptor and routes each failure through Fail. Fail either fills the record given at
 * construction and returns false, or throws. The read and write loops retry interrupted calls.
 * CXelFileFind splits a folder/wildcard pattern, walks the folder's entries and keeps the stat
 * details of the current match. CXelFileMapping's implementation owns a throwing CXelFile and the
 * mapped range; Map needs a clean object, and Unmap both releases the map and closes or detaches
 * the descriptor.
 */
#include "report/base/file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "report/base/memory.h"
#include "report/base/text.h"
#include "report/base/time_value.h"

namespace {
// Read step and buffer growth used when ReadAll does not ask for the file length.
constexpr int64_t kUnknownChunk = 1024;
// Ceiling on the buffer size ReadAll may request, slack included.
constexpr uint64_t kReadAllBound = 0xFFFFFFFF;
// Sub-code recorded when the file ends before ReadExact has its full count.
constexpr uint32_t kShortRead = 11;
}  // namespace

// ---- CXelFile ----

CXelFile::~CXelFile() { Close(); }

bool CXelFile::Fail(int32_t code, int sub) {
    if (m_pError == nullptr) {
        XelThrow(code, static_cast<uint32_t>(sub), nullptr);
    }
    m_pError->Set(code, static_cast<uint32_t>(sub), nullptr);
    return false;
}

// Any open descriptor is closed first. Only the low four bits of mode choose the access, and an
// unknown value fails as EINVAL.
bool CXelFile::Open(const char* path, unsigned mode) {
    Close();
    int flags;
    switch (mode & 0xF) {
        case XEL_FILE_READ: flags = O_RDONLY; break;
        case XEL_FILE_READWRITE: flags = O_RDWR | O_CREAT; break;
        case XEL_FILE_CREATE: flags = O_RDWR | O_CREAT | O_TRUNC; break;
        default: return Fail(XEL_E_FILE_OPEN, EINVAL);
    }
    if (path == nullptr) {
        return Fail(XEL_E_FILE_OPEN, EINVAL);
    }
    int fd = open(path, flags | O_CLOEXEC, 0600);  // what it is given may be root's alone
    if (fd < 0) {
        return Fail(XEL_E_FILE_OPEN, errno);
    }
    m_fd = fd;
    return true;
}

void CXelFile::Close() {
    if (m_fd >= 0) {
        (void)close(m_fd);  // nothing was written through a buffer that could be lost here
        m_fd = -1;
    }
}

void CXelFile::Attach(int fd) {
    Close();
    m_fd = fd;
}

int CXelFile::Detach() {
    int fd = m_fd;
    m_fd = -1;
    return fd;
}

int64_t CXelFile::GetLength() {
    // Measures by seeking to the end and back, so the read position is unchanged on success. In
    // throwing mode Fail throws and -1 is never returned.
    off_t here = lseek(m_fd, 0, SEEK_CUR);
    off_t end = here < 0 ? -1 : lseek(m_fd, 0, SEEK_END);
    if (here < 0 || end < 0 || lseek(m_fd, here, SEEK_SET) < 0) {
        Fail(XEL_E_FILE_LENGTH, errno);
        return -1;
    }
    return end;
}

int64_t CXelFile::Read(void* buffer, int64_t n) {
    ssize_t got;
    do {
        // A negative count reads nothing; a call interrupted by a signal is repeated.
        got = read(m_fd, buffer, static_cast<size_t>(n < 0 ? 0 : n));
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        Fail(XEL_E_FILE_READ, errno);
        return -1;
    }
    return got;
}

bool CXelFile::ReadExact(void* buffer, int64_t n) {
    int64_t done = 0;
    while (done < n) {
        int64_t got = Read(static_cast<uint8_t*>(buffer) + done, n - done);
        if (got < 0) {
            return false;
        }
        // End of file before n bytes is a failure, not a partial success.
        if (got == 0) {
            return Fail(XEL_E_FILE_READ, kShortRead);
        }
        done += got;
    }
    return true;
}

// Opens the path itself, replacing any open descriptor, and leaves it closed on every return.
bool CXelFile::ReadAll(CXelMemory& memory, const char* path, unsigned flags) {
    if (!Open(path, XEL_FILE_READ)) {
        return false;
    }
    const bool text = (flags & 0xF) == XEL_READ_TEXT;
    const bool unknown = (flags & XEL_READ_UNKNOWN_LENGTH) != 0;
    // With a known length, one buffer of that size (plus one in text mode) is read once, and a
    // short read still returns true. With an unknown length, the buffer grows by 1024 bytes per
    // pass until a read returns less than that.
    int64_t chunk = kUnknownChunk;
    if (!unknown) {
        chunk = GetLength();
        if (chunk < 0) {
            Close();
            return false;
        }
        if (chunk > kReadAllLimit) {
            Close();
            return Fail(XEL_E_FILE_TOO_LARGE, 0);
        }
    }
    uint64_t pos = 0;
    for (;;) {
        // Stops before the requested size, plus 1025 bytes of slack, passes the bound.
        if (pos + static_cast<uint64_t>(chunk) + 1025 > kReadAllBound) {
            Close();
            return Fail(XEL_E_FILE_TOO_LARGE, 0);
        }
        uint8_t* data = memory.SetSize(pos + static_cast<uint64_t>(chunk) + (text ? 1 : 0), false);
        if (data == nullptr) {
            Close();
            return Fail(XEL_E_NOMEM, 0);
        }
        int64_t got;
        do {
            got = read(m_fd, data + pos, static_cast<size_t>(chunk));
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            int err = errno;
            Close();
            return Fail(XEL_E_FILE_READ, err);
        }
        pos += static_cast<uint64_t>(got);
        // Text mode keeps a 0 after the data and counts it in the used size. Example: a 10-byte
        // file read as text uses 11 bytes.
        if (text) {
            data[pos] = 0;
        }
        memory.SetUsedSize(pos + (text ? 1 : 0));
        if (!unknown || got < chunk) {
            Close();
            return true;
        }
    }
}

bool CXelFile::Write(const void* bytes, int64_t n) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (n > 0) {
        // Partial writes advance the pointer and loop; an interrupted call is retried.
        ssize_t done = write(m_fd, p, static_cast<size_t>(n));
        if (done < 0) {
            if (errno == EINTR) continue;
            return Fail(XEL_E_FILE_WRITE, errno);
        }
        // A write of zero bytes would loop forever, so it fails as EIO.
        if (done == 0) {
            return Fail(XEL_E_FILE_WRITE, EIO);
        }
        p += done;
        n -= done;
    }
    return true;
}

bool CXelFile::WriteText(const char* text, int64_t length) {
    // A null text writes nothing and succeeds; a negative length means up to the terminator.
    if (text == nullptr) {
        return true;
    }
    return Write(text, length < 0 ? static_cast<int64_t>(strlen(text)) : length);
}

int64_t CXelFile::Seek(int64_t offset, int origin) {
    // origin goes to lseek unchanged, so it takes SEEK_SET, SEEK_CUR or SEEK_END.
    off_t pos = lseek(m_fd, offset, origin);
    if (pos < 0) {
        Fail(XEL_E_FILE_SEEK, errno);
        return -1;
    }
    return pos;
}

bool CXelFile::Truncate() {
    off_t here = lseek(m_fd, 0, SEEK_CUR);
    // Cuts the file off at the current position.
    if (here < 0 || ftruncate(m_fd, here) != 0) {
        return Fail(XEL_E_FILE_TRUNCATE, errno);
    }
    return true;
}

// ---- CXelFileFind ----

CXelFileFind::~CXelFileFind() { Close(); }

void CXelFileFind::Close() {
    if (m_dir != nullptr) {
        (void)closedir(m_dir);  // a read-only stream: nothing to lose
        m_dir = nullptr;
    }
    m_entry = nullptr;
}

int CXelFileFind::FindFirst(const char* pattern) {
    Close();
    if (pattern == nullptr) {
        return EINVAL;
    }
    int64_t sep = StrFindLastOf(pattern, "/\\");
    if (sep < 0) {
        m_folder.Empty();
        m_wildcard.Assign(pattern);
    } else {
        m_folder.AssignBytes(pattern, sep);
        m_wildcard.Assign(pattern + sep + 1);
    }
    if (m_folder.IsEmpty()) {
        return ENOENT;
    }
    int fd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    // On success the stream owns fd and closedir closes it. On failure fd is closed here, after
    // errno is saved.
    m_dir = fdopendir(fd);
    if (m_dir == nullptr) {
        int err = errno;
        (void)close(fd);
        return err;
    }
    return FindNext();
}

int CXelFileFind::FindNext() {
    if (m_dir == nullptr) {
        return EBADF;
    }
    for (;;) {
        // errno is cleared so that a null from readdir can tell the end of the folder (ENOENT
        // returned) from a read error.
        errno = 0;
        m_entry = readdir(m_dir);
        if (m_entry == nullptr) {
            return errno != 0 ? errno : ENOENT;
        }
        if (WildcardMatch(m_entry->d_name, m_wildcard.c_str())) {
            break;
        }
    }
    // AT_SYMLINK_NOFOLLOW describes a link itself rather than its target.
    if (fstatat(dirfd(m_dir), m_entry->d_name, &m_stat, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno;
    }
    return 0;
}

// The name points into the stream's entry and is valid only until the next FindNext or Close.
const char* CXelFileFind::GetName() const { return m_entry == nullptr ? nullptr : m_entry->d_name; }

// Only the whole seconds of the modification time are used.
int64_t CXelFileFind::GetModifyTime() const { return UnixTimeToXelTime(m_stat.st_mtim.tv_sec); }

bool CXelFileFind::IsDots() const {
    const char* n = GetName();
    return n != nullptr && (strcmp(n, ".") == 0 || strcmp(n, "..") == 0);
}

CXelString8 CXelFileFind::GetFilePath() const {
    CXelString8 path;
    path.AssignPath(m_folder.c_str(), GetName());
    return path;
}

// ---- CXelFileMapping ----

class CXelFileMappingImpl : public CXelObject {
public:
    explicit CXelFileMappingImpl(bool allowEmpty) : m_bAllowEmpty(allowEmpty) {}
    ~CXelFileMappingImpl() override { Unmap(); }

    // Resets every field so Map can run again; a descriptor from the caller is detached, not
    // closed.
    void Unmap() {
        if (m_pAddress != nullptr) {
            (void)munmap(m_pAddress, static_cast<size_t>(m_nMapped));  // only fails for a bad range
            m_pAddress = nullptr;
        }
        m_nMapped = 0;
        m_nLength = 0;
        if (m_bOwnsFd) {
            m_file.Close();
        } else {
            (void)m_file.Detach();  // the caller's descriptor
        }
        m_bOwnsFd = false;
    }

    CXelFile m_file;  // no error record: its failures throw
    bool m_bOwnsFd = false;
    bool m_bAllowEmpty;
    int64_t m_nMapped = 0;
    void* m_pAddress = nullptr;
    int64_t m_nLength = 0;
};

CXelFileMapping::CXelFileMapping(bool allowEmpty) : m_pImpl(new CXelFileMappingImpl(allowEmpty)) {}

CXelFileMapping::~CXelFileMapping() { delete m_pImpl; }

void* CXelFileMapping::Map(const char* path, int fd, unsigned mode) {
    CXelFileMappingImpl& m = *m_pImpl;
    // Needs a path or a descriptor, and nothing already open or mapped.
    if (fd < 0 && (path == nullptr || *path == '\0')) {
        XelThrow(XEL_E_MAP_NO_PATH, 0, nullptr);
    }
    if (m.m_file.IsOpen() || m.m_pAddress != nullptr) {
        XelThrow(XEL_E_MAP_OPEN, 0, nullptr);
    }
    try {
        if (fd < 0) {
            m.m_file.Open(path, mode);
            m.m_bOwnsFd = true;
        } else {
            m.m_file.Attach(fd);
            m.m_bOwnsFd = false;
        }
        m.m_nLength = m.m_file.GetLength();
    } catch (CXelException& ex) {
        // After cleanup, a failed open is retagged XEL_E_MAP_OPEN_FAILED on the same record and
        // rethrown. Any other failure is chained under XEL_E_MAP_OTHER, which frees the original
        // record.
        m.Unmap();
        if (ex.m_pInfo->m_nCode == XEL_E_FILE_OPEN) {
            ex.m_pInfo->SetCode(XEL_E_MAP_OPEN_FAILED);
            throw;
        }
        XelThrowWrapped(ex.m_pInfo, XEL_E_MAP_OTHER, 0, nullptr);
    }
    // An allowed empty file returns null with the file still open, so a later Map throws
    // XEL_E_MAP_OPEN until Unmap is called.
    if (m.m_nLength == 0) {
        if (m.m_bAllowEmpty) {
            return nullptr;
        }
        m.Unmap();
        XelThrow(XEL_E_MAP_EMPTY, 0, nullptr);
    }
    // Read mode maps read-only and other modes map read-write; MAP_SHARED carries writes through
    // to the file.
    int prot = (mode & 0xF) == XEL_FILE_READ ? PROT_READ : PROT_READ | PROT_WRITE;
    void* p = mmap(nullptr, static_cast<size_t>(m.m_nLength), prot, MAP_SHARED, m.m_file.GetDescriptor(), 0);
    if (p == MAP_FAILED) {
        // errno is saved because the close inside Unmap can change it.
        int err = errno;
        m.Unmap();
        XelThrow(XEL_E_MAP_FAILED, static_cast<uint32_t>(err), nullptr);
    }
    m.m_pAddress = p;
    m.m_nMapped = m.m_nLength;
    return p;
}

void CXelFileMapping::Unmap() { m_pImpl->Unmap(); }
void* CXelFileMapping::GetData() const { return m_pImpl->m_pAddress; }
int64_t CXelFileMapping::GetSize() const { return m_pImpl->m_nLength; }
CXelFile& CXelFileMapping::GetFile() { return m_pImpl->m_file; }
