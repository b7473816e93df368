/*
 * Writes ustar archives entry by entry into m_file, which is opened on first use at m_path, and
 * reads whole archives into memory to list or extract them. Each Add call writes a 512-byte header
 * built by WriteHeader, then the data, then zero padding from Pad up to the next block, and Close
 * appends two zero blocks. A file added from disk that fails partway through the copy is cut back
 * to the offset recorded before its header. WalkArchive checks each header's magic, octal fields
 * and checksum, then hands each entry to List or to Extract's filters, callback and overwrite
 * rules. Compression runs gzip through posix_spawnp on descriptors opened here and captures its
 * standard error.
 */
#include "report/base/tar.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <strings.h>

#include "common/unique_fd.h"
#include "report/base/memory.h"
#include "report/base/path.h"
#include "report/base/text.h"
#include "report/base/trace.h"

// Passed to posix_spawnp so that gzip runs with this process's environment.
extern char** environ;

namespace {

// The header and padding unit; every entry's data is rounded up to a whole number of these.
constexpr size_t kBlock = 512;
// Bytes copied per read while a file is added, using a stack buffer in AddFrom.
constexpr size_t kCopyPiece = 4096;
// AddFrom and AddBuffer refuse entries of 2^32 bytes or more.
constexpr uint64_t kFileLimit = 0x100000000ULL;
// Caps how much of gzip's standard error is kept; reading goes on past the cap so the child is not
// left blocked on a full pipe.
constexpr size_t kErrorTextLimit = 2000;

// Sums all 512 header bytes but counts the eight checksum bytes (148 to 155) as spaces, so the
// result is the same before and after that field is filled; an all-zero header sums to 8*32 = 256.
uint64_t ChecksumOf(const uint8_t* h) {
    uint64_t sum = 0;
    for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? 32 : h[i];
    return sum;
}

// An octal field: digits up to a NUL or blank; false when empty or not octal.
bool ReadOctal(const uint8_t* field, size_t width, uint64_t* out) {
    // Leading blanks are skipped, and after the digits only NUL or blank may follow, so
    // "0000644\0" yields 420, while "12a" or an all-NUL field fails.
    size_t i = 0;
    while (i < width && field[i] == ' ') ++i;
    uint64_t v = 0;
    size_t digits = 0;
    for (; i < width && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) v = v * 8 + (field[i] - '0');
    if (digits == 0) return false;
    for (; i < width; ++i) {
        if (field[i] != '\0' && field[i] != ' ') return false;
    }
    *out = v;
    return true;
}

// Entry names that could leave the destination folder are refused.
bool SafeEntryName(const char* name) {
    // An absolute name is refused outright; then each component between '/' or '\\' is checked, so
    // "a/../b" fails while "a/..b" and "..x" pass.
    if (name[0] == '/' || name[0] == '\\') return false;
    const char* p = name;
    while (*p != '\0') {
        size_t n = strcspn(p, "/\\");
        if (n == 2 && p[0] == '.' && p[1] == '.') return false;
        p += n;
        // Steps over a single separator, so a doubled separator gives an empty component, which is
        // accepted.
        if (*p != '\0') ++p;
    }
    return true;
}

// Runs gzip with our descriptors as its input and output; the text it printed on its
// standard error is returned in `errors`. The exit status, or 127 when it cannot start.
int RunGzip(const char* const* argv, int in, int out, CXelString8& errors) {
    int p[2];
    // The pipe carries gzip's standard error; O_CLOEXEC keeps it out of other children, while the
    // dup2 onto fd 2 in the child yields a copy without that flag.
    if (pipe2(p, O_CLOEXEC) != 0) {
        errors.Format("pipe: %s", strerror(errno));
        return 127;
    }
    q8::UniqueFd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed right after the spawn so that read sees end of file once
    // gzip exits; if it stayed open, the loop below would never end.
    writeEnd.reset();
    if (rc != 0) {
        errors.Format("%s: %s", argv[0], strerror(rc));
        return 127;
    }
    char buf[512];
    for (;;) {
        ssize_t n = read(readEnd.get(), buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Text past the limit is read and dropped; the check runs before each append, so up to one
        // buffer (512 bytes) beyond kErrorTextLimit may be kept.
        if (errors.GetLength() < static_cast<int64_t>(kErrorTextLimit)) errors.AppendBytes(buf, n);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A death by signal maps to 128 plus the signal number, e.g. 137 for signal 9; any other
    // status gives 128.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// gzip from `source` into a new `target`; on any failure the target is removed and
// `code` thrown with gzip's status and message.
void Gzip(const char* const* argv, const char* source, const char* target, int32_t code) {
    // A missing path throws `code` with EINVAL before anything is opened.
    if (source == nullptr || target == nullptr) XelThrow(code, EINVAL, nullptr);
    q8::UniqueFd in(open(source, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) XelThrowFormat(code, static_cast<uint32_t>(errno), "%s: %s", source, strerror(errno));
    // The target is created with mode 0600 and truncated; O_NOFOLLOW refuses a symbolic link at
    // either path.
    q8::UniqueFd out(open(target, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) XelThrowFormat(code, static_cast<uint32_t>(errno), "%s: %s", target, strerror(errno));
    CXelString8 errors;
    XelTrace("exec(%s %s)", argv[0], argv[1]);
    int status = RunGzip(argv, in.get(), out.get(), errors);
    XelTrace("exec:s=%#x", static_cast<unsigned>(status));
    // Success needs all three: exit status 0, nothing on standard error, and fsync of the output.
    // When only fsync fails, the throw carries status 0 and an empty message.
    if (status == 0 && errors.IsEmpty() && fsync(out.get()) == 0) return;
    out.reset();
    (void)unlink(target);  // no half-written output is left behind
    errors.TrimRight();
    XelThrow(code, static_cast<uint32_t>(status), errors.c_str());
}

// Rethrows a caught error's record wrapped under the operation's own code, so callers see e.g.
// XEL_E_TAR_ADD_FILE with the file error inside it.
void WrapAndThrow(CXelException& ex, int32_t code) { XelThrowWrapped(ex.m_pInfo, code, 0, nullptr); }

}  // namespace

// The archive file at m_path is created on the first write, so SetOutputPath has to be called
// before the first Add or Close.
void CXelTar::EnsureOpen() {
    if (!m_file.IsOpen()) m_file.Open(m_path.c_str(), XEL_FILE_CREATE);
}

// Callers have already refused names of kNameLimit characters or more, so the memcpy stays inside
// the 100-byte name field and a NUL follows the name. The mode is always 0644, and the type byte
// at 156 is NUL, which marks a plain file.
void CXelTar::WriteHeader(const char* name, uint64_t size, int64_t mtime) {
    uint8_t h[kBlock] = {};
    memcpy(h, name, strlen(name));
    snprintf(reinterpret_cast<char*>(h + 100), 8, "%07o", 0644);
    // Size and mtime are each eleven octal digits plus a NUL in twelve-byte fields.
    snprintf(reinterpret_cast<char*>(h + 124), 12, "%011llo", static_cast<unsigned long long>(size));
    snprintf(reinterpret_cast<char*>(h + 136), 12, "%011lo", static_cast<unsigned long>(mtime));
    h[156] = '\0';
    // Copies six bytes, "ustar" and its NUL at 262, which WalkArchive requires; bytes 263 and 264
    // hold the version.
    memcpy(h + 257, "ustar", 6);
    h[263] = ' ';
    h[264] = '\0';
    memcpy(h + 297, "users", 5);
    // The checksum is computed while its field is still zero, which ChecksumOf counts as spaces;
    // it is written as six digits and a NUL, and byte 155 is set to NUL as well.
    snprintf(reinterpret_cast<char*>(h + 148), 8, "%06o", static_cast<unsigned>(ChecksumOf(h)));
    h[155] = '\0';
    m_file.Write(h, kBlock);
}

// Fills to the next 512-byte boundary: 700 bytes leave a remainder of 188, so 324 zeros follow; a
// multiple of 512, including 0, adds nothing.
void CXelTar::Pad(uint64_t size) {
    static const uint8_t zeros[kBlock] = {};
    uint64_t rest = size % kBlock;
    if (rest != 0) m_file.Write(zeros, static_cast<int64_t>(kBlock - rest));
}

void CXelTar::AddFile(const char* source, const char* entryName) {
    if (source == nullptr || *source == '\0') XelThrow(XEL_E_TAR_ARG, 0, nullptr);
    // Without an entry name, the name that PathFindFileName takes from source is used.
    const char* name = (entryName == nullptr || *entryName == '\0') ? PathFindFileName(source) : entryName;
    // This check comes before the archive is opened, so a name that is too long writes nothing.
    if (strlen(name) >= kNameLimit) XelThrow(XEL_E_TAR_NAME, 0, nullptr);
    // Stays -1 until AddFrom records where the header starts, so failures before that point (open,
    // fstat, not a regular file) leave the archive untouched.
    int64_t entryStart = -1;
    try {
        EnsureOpen();
        // Only a regular file, and never through a link at its name: a pipe or device
        // planted where a file was listed would block the archive or feed it without
        // end (O_NONBLOCK keeps the open of a pipe from waiting for a writer).
        CXelFile in;
        const int fd = open(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
        in.Attach(fd);
        struct stat st {};
        if (fstat(fd, &st) != 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
        AddFrom(in, st, name, entryStart);
    } catch (CXelException& ex) {
        // A file that shrank or failed while it was copied would leave a header whose
        // size the data does not match: cut the archive back to before the entry.
        if (entryStart >= 0) DropPartialEntry(entryStart);
        WrapAndThrow(ex, XEL_E_TAR_ADD_FILE);
    }
}

void CXelTar::AddOpenFile(int fd, const char* entryName) {
    if (fd < 0 || entryName == nullptr || *entryName == '\0') XelThrow(XEL_E_TAR_ARG, 0, nullptr);
    if (strlen(entryName) >= kNameLimit) XelThrow(XEL_E_TAR_NAME, 0, nullptr);
    int64_t entryStart = -1;
    try {
        EnsureOpen();
        // A descriptor of its own for CXelFile to close; the caller's stays open.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
        CXelFile in;
        in.Attach(own);
        // Rewinds so that the whole file is copied, whatever the descriptor had already read.
        if (lseek(own, 0, SEEK_SET) != 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
        struct stat st {};
        if (fstat(own, &st) != 0) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), nullptr);
        AddFrom(in, st, entryName, entryStart);
    } catch (CXelException& ex) {
        if (entryStart >= 0) DropPartialEntry(entryStart);
        WrapAndThrow(ex, XEL_E_TAR_ADD_FILE);
    }
}

void CXelTar::AddFrom(CXelFile& in, const struct stat& st, const char* name, int64_t& entryStart) {
    // Anything but a regular file is refused before entryStart is set: a folder gets EISDIR, other
    // types get EINVAL.
    if (!S_ISREG(st.st_mode)) {
        XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(S_ISDIR(st.st_mode) ? EISDIR : EINVAL), nullptr);
    }
    // The current end of the archive, where this header will start; DropPartialEntry truncates
    // back to it on failure.
    entryStart = m_file.Seek(0, SEEK_CUR);
    // The length is taken from the open file, not from st.st_size.
    int64_t length = in.GetLength();
    if (static_cast<uint64_t>(length) >= kFileLimit) XelThrow(XEL_E_TAR_TOO_LARGE, 0, nullptr);
    int64_t mtime = st.st_mtim.tv_sec;
    WriteHeader(name, static_cast<uint64_t>(length), mtime);
    uint8_t buf[kCopyPiece];
    uint64_t left = static_cast<uint64_t>(length);
    while (left > 0) {
        // Copies in 4096-byte pieces: 10000 bytes go as 4096, 4096 and 1808, then Pad adds 240
        // zeros (10000 mod 512 = 272).
        int64_t want = left < kCopyPiece ? static_cast<int64_t>(left) : static_cast<int64_t>(kCopyPiece);
        if (!in.ReadExact(buf, want)) break;  // throws: no error record
        m_file.Write(buf, want);
        left -= static_cast<uint64_t>(want);
    }
    Pad(static_cast<uint64_t>(length));
}

// Seeks back to entryStart and truncates, leaving the archive as it was before the entry. A
// failure here is traced and freed, so the caller still throws the error that caused the cut.
void CXelTar::DropPartialEntry(int64_t entryStart) {
    try {
        m_file.Seek(entryStart, SEEK_SET);
        m_file.Truncate();
    } catch (CXelException& ex) {
        XelTraceError("tar:cut", ex.m_pInfo);
        XelErrorInfo::Free(ex.m_pInfo);
    }
}

void CXelTar::AddBuffer(const void* data, uint64_t length, const char* entryName) {
    if (data == nullptr || entryName == nullptr || *entryName == '\0') XelThrow(XEL_E_TAR_ARG, 0, nullptr);
    if (strlen(entryName) >= kNameLimit) XelThrow(XEL_E_TAR_NAME, 0, nullptr);
    // All three argument checks come before the archive is opened.
    if (length >= kFileLimit) XelThrow(XEL_E_TAR_TOO_LARGE, 0, nullptr);
    try {
        EnsureOpen();
        // A buffer has no file time, so the entry is stamped with the current time.
        WriteHeader(entryName, length, time(nullptr));
        m_file.Write(data, static_cast<int64_t>(length));
        Pad(length);
    } catch (CXelException& ex) {
        WrapAndThrow(ex, XEL_E_TAR_ADD_BUFFER);
    }
}

void CXelTar::AddText(const char* entryName, const char* text) {
    // A null text adds an empty entry: a header with size 0 and no data or padding.
    const char* t = text == nullptr ? "" : text;
    AddBuffer(t, strlen(t), entryName);
}

// Because EnsureOpen runs here too, an archive with no entries is still written, as just the
// 1024-byte end marker.
void CXelTar::Close() {
    try {
        EnsureOpen();
        // Two zero blocks mark the end; WalkArchive stops at the first of them.
        static const uint8_t zeros[2 * kBlock] = {};
        m_file.Write(zeros, sizeof(zeros));
        m_file.Close();
    } catch (CXelException& ex) {
        // The file is closed on failure as well, before the wrapped error is thrown.
        m_file.Close();
        WrapAndThrow(ex, XEL_E_TAR_CLOSE);
    }
}

void CXelTar::Compress(const char* target) {
    // Compresses the archive file at m_path into target at level 9; gzip reads the file from disk,
    // not through m_file.
    const char* argv[] = {"gzip", "-9", nullptr};
    Gzip(argv, m_path.c_str(), target, XEL_E_TAR_COMPRESS);
}

void CXelTar::GzipDecompress(const char* source, const char* target) {
    // -dc makes gzip decompress to its standard output, which RunGzip points at target.
    const char* argv[] = {"gzip", "-dc", nullptr};
    Gzip(argv, source, target, XEL_E_TAR_DECOMPRESS);
}

namespace {

// The whole archive as read into memory: a base pointer and a byte count.
struct Walk {
    const uint8_t* data;
    uint64_t size;
};

// Calls `visit(header, name, dataOffset, size)` for each entry; stops at the end block.
template <typename Visit>
void WalkArchive(const Walk& w, Visit visit) {
    uint64_t pos = 0;
    // A full header block must remain; trailing bytes shorter than 512 end the walk without error.
    while (w.size - pos >= kBlock) {
        const uint8_t* h = w.data + pos;
        // A zero first magic byte is taken as the end marker that Close writes.
        if (h[257] == '\0') return;
        uint64_t size = 0, mtime = 0, sum = 0;
        // The magic must be "ustar" in any case, followed by NUL. The header also needs a
        // non-empty name and valid octal checksum, size and mtime fields, with the checksum equal
        // to ChecksumOf, or XEL_E_TAR_BAD is thrown with detail 0.
        bool magic = strncasecmp(reinterpret_cast<const char*>(h + 257), "ustar", 5) == 0 && h[262] == '\0';
        if (!magic || h[0] == '\0' || !ReadOctal(h + 148, 8, &sum) || !ReadOctal(h + 124, 12, &size) ||
            !ReadOctal(h + 136, 12, &mtime) || sum != ChecksumOf(h)) {
            XelThrow(XEL_E_TAR_BAD, 0, nullptr);
        }
        // Rounds size up to whole blocks, e.g. 700 to 1024. padded < size catches wraparound for
        // sizes near 2^64, and the second test makes sure the data after the header lies inside
        // the buffer (detail 1).
        uint64_t padded = (size + kBlock - 1) / kBlock * kBlock;
        if (padded < size || padded > w.size - pos - kBlock) XelThrow(XEL_E_TAR_BAD, 1, nullptr);
        char name[CXelTar::kNameLimit + 1];
        // The name field may fill all 100 bytes with no NUL, so one is added after the copy.
        memcpy(name, h, CXelTar::kNameLimit);
        name[CXelTar::kNameLimit] = '\0';
        visit(h, name, pos + kBlock, size);
        // The next header follows the data and its padding.
        pos += kBlock + padded;
    }
}

void ReadArchive(const char* archive, CXelMemory& data) {
    CXelFile file;
    // Loads the whole archive file into data; Extract and List work only on that copy.
    file.ReadAll(data, archive, 0);
}

// A ComparePaths result of 0 matches, and only a result of 1 goes on; any other value is a miss.
// With direct, only one component may follow the folder and its separators: for folder "logs",
// "logs/a.txt" leaves "a.txt" and passes, while "logs/sub/a.txt" leaves "sub/a.txt" and fails.
bool InsideFolder(const char* entry, const char* folder, bool direct) {
    int c = ComparePaths(entry, folder);
    if (c == 0) return true;
    if (c != 1) return false;
    if (!direct) return true;
    // Directly inside: nothing but one component after the folder.
    size_t n = strlen(folder);
    const char* rest = entry + n;
    while (*rest == '/' || *rest == '\\') ++rest;
    return strpbrk(rest, "/\\") == nullptr;
}

}  // namespace

void CXelTar::Extract(const char* archive, const char* destination, const CXelString8Array* names,
                      const char* prefix, unsigned mode, XelTarCallback callback, void* value) {
    CXelMemory data;
    ReadArchive(archive, data);
    Walk w{data.GetData(), data.GetSize()};
    // The low four bits choose the rule for existing files. This is a local copy that the callback
    // can switch to overwrite-all or skip-all for the rest of the walk; 1 and values 4 to 15 fall
    // through to overwriting.
    unsigned existing = mode & 0xF;
    WalkArchive(w, [&](const uint8_t* h, const char* fullName, uint64_t offset, uint64_t size) {
        // Every entry's name is checked before any filter, so one unsafe name anywhere stops the
        // whole extract with XEL_E_TAR_BAD detail 2; files written before it stay on disk.
        if (!SafeEntryName(fullName)) XelThrowFormat(XEL_E_TAR_BAD, 2, "%s", fullName);
        if (h[156] != '\0' && h[156] != '0') return;  // links, folders, devices: only files are written
        const char* name = fullName;
        // With a prefix, only entries that ComparePaths ranks as 1 against it are kept. The prefix
        // and the separators after it are cut from the name used for matching and for the
        // destination path.
        if (prefix != nullptr && *prefix != '\0') {
            if (ComparePaths(fullName, prefix) != 1) return;
            name = fullName + strlen(prefix);
            while (*name == '/' || *name == '\\') ++name;
        }
        if (names != nullptr && names->GetCount() > 0) {
            bool taken = false;
            // Patterns are tried from the last to the first, and the loop ends at the first match;
            // wildcard mode ignores XEL_TAR_DIRECT.
            for (int32_t i = names->GetCount() - 1; i >= 0 && !taken; --i) {
                const char* n = (*names)[i].c_str();
                taken = (mode & XEL_TAR_WILDCARDS) != 0 ? WildcardMatch(name, n)
                                                        : InsideFolder(name, n, (mode & XEL_TAR_DIRECT) != 0);
            }
            if (!taken) return;
        }
        CXelString8 folderPart, filePart, target(destination);
        SplitPath(&folderPart, &filePart, name, false);
        // With XEL_TAR_FLAT every file goes straight into destination, so files with the same name
        // from different folders share one target and the existing-file rules decide between them.
        if ((mode & XEL_TAR_FLAT) == 0 && !folderPart.IsEmpty()) target.AppendPath(folderPart.c_str());
        CXelString8 folder(target);
        target.AppendPath(filePart.c_str());
        bool exists = FileExists(target.c_str());
        XelTarEntryInfo info{fullName, filePart.c_str(), folderPart.c_str(), target.c_str(), value};
        // Event 0 is raised for each selected entry; without a callback every selected entry is
        // written.
        int answer = callback != nullptr ? callback(0, &info, exists) : 1;
        if (answer < 0) XelThrow(XEL_E_TAR_REFUSED, 0, nullptr);
        if (answer == 0) return;
        // Folders are created only after the callback agreed to the entry.
        if (!MakeDirectories(folder.c_str())) XelThrow(XEL_E_TAR_FOLDER, static_cast<uint32_t>(errno), folder.c_str());
        if (exists) {
            if (existing == XEL_TAR_ASK) {
                // Without a callback an existing file is overwritten. An answer of 1 overwrites
                // just this file; 2 and 3 also change existing, so later files are not asked
                // about.
                int a = callback != nullptr ? callback(1, &info, true) : 1;
                if (a == 2) existing = XEL_TAR_OVERWRITE;
                if (a == 3) existing = XEL_TAR_SKIP;
                if (a < 1 || a > 3) XelThrow(XEL_E_TAR_REFUSED, 0, nullptr);
                if (a == 3) return;
            } else if (existing == XEL_TAR_SKIP) {
                return;
            } else if (existing == XEL_TAR_FAIL) {
                XelThrow(XEL_E_TAR_EXISTS, 0, target.c_str());
            }
        }
        // Never through a link that sits where the file should go.
        q8::UniqueFd out(open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) XelThrow(XEL_E_FILE_OPEN, static_cast<uint32_t>(errno), target.c_str());
        CXelFile file;
        file.Attach(out.release());
        // The data is written straight from the in-memory archive, at the offset WalkArchive
        // passed.
        file.Write(w.data + offset, static_cast<int64_t>(size));
    });
}

void CXelTar::List(const char* archive, CXelString8Array& names) {
    // Cleared first; if a bad header throws partway, names keeps the entries read before it.
    names.RemoveAll();
    CXelMemory data;
    ReadArchive(archive, data);
    Walk w{data.GetData(), data.GetSize()};
    // Every entry is listed, including folders and links, under its full stored name.
    WalkArchive(w, [&](const uint8_t*, const char* name, uint64_t, uint64_t) { names.Add(name); });
}
