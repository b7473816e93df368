#include "platform/oxa_mmgr/scan_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/unique_fd.h"
#include "platform/oxa_mmgr/callback_records.h"
#include "platform/oxa_mmgr/clean_journal.h"
#include "platform/oxa_mmgr/external_io.h"
#include "platform/oxa_mmgr/object_scan.h"
#include "platform/oxa_mmgr/read_ahead.h"
#include "platform/oxa_mmgr/read_guard.h"

namespace oxa_mm {
namespace {

class CLock {
public:
    explicit CLock(pthread_mutex_t& m) : m_m(m) { (void)pthread_mutex_lock(&m_m); }  // a default mutex cannot fail here
    ~CLock() { (void)pthread_mutex_unlock(&m_m); }
    CLock(const CLock&) = delete;
    CLock& operator=(const CLock&) = delete;

private:
    pthread_mutex_t& m_m;
};

enum class EFlow { kContinue, kStop };

std::string JoinPath(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

const char* BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return path.c_str();
    return path.c_str() + slash + 1;
}

void SleepMs(uint32_t ms) {
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Spends ms of this thread's processor time, so tests of a CPU limit have
// work to limit however the thread is scheduled.
void BurnMs(uint32_t ms) {
    struct timespec start {};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start) != 0) return;
    const int64_t limitNs = static_cast<int64_t>(ms) * 1000000;
    volatile uint64_t sink = 0;
    for (;;) {
        for (int i = 0; i < 10000; ++i) sink = sink + static_cast<uint64_t>(i);
        struct timespec now {};
        if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0) return;
        const int64_t spentNs = (now.tv_sec - start.tv_sec) * 1000000000LL + (now.tv_nsec - start.tv_nsec);
        if (spentNs >= limitNs) return;
    }
}

// Directory entries sorted by name bytes (std::string compares as unsigned
// bytes), read straight from the opened directory (no directory stream, no
// second descriptor), with the type the listing gives for each.
bool ListDirectory(int dirfd, std::vector<SDirEntry>& entries) {
    entries.clear();
    alignas(struct dirent64) char buffer[32 * 1024];
    bool ok = true;
    for (;;) {
        ssize_t n = getdents64(dirfd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer + at);
            at += e->d_reclen;
            if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
            entries.push_back(SDirEntry{e->d_name, e->d_type});
        }
    }
    std::sort(entries.begin(), entries.end(), [](const SDirEntry& a, const SDirEntry& b) { return a.name < b.name; });
    return ok;
}

constexpr int kTopFileOpenFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A top-level file as opened: its descriptor and status, or why it is not.
struct SOpenedFile {
    q8::UniqueFd fd;
    struct stat st {};
    int error = 0;  // the open failed with this errno, or ENOTSUP: not a regular file
};

// Opens a regular file of a directory with one open and one fstat.
void OpenTopFile(int dirfd, const std::string& name, bool follow, SOpenedFile& out) {
    out.fd.reset(openat(dirfd, name.c_str(), kTopFileOpenFlags | (follow ? 0 : O_NOFOLLOW)));
    if (!out.fd) {
        out.error = errno != 0 ? errno : EIO;
        return;
    }
    if (fstat(out.fd.get(), &out.st) != 0) {
        out.error = errno != 0 ? errno : EIO;
        out.fd.reset();
    } else if (!S_ISREG(out.st.st_mode)) {
        out.error = ENOTSUP;
        out.fd.reset();
    }
}

// The room a file takes on disk: a length past it is holes (or not data).
uint64_t Allocated(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512u; }

// A file that gives bytes past the length it claims (those of /proc and the
// like claim 0): what it holds is made as it is read, not a file's data.
bool LengthIsNotData(int fd, const struct stat& st) {
    if (st.st_size != 0) return false;
    unsigned char byte = 0;
    ssize_t r;
    do {
        r = pread(fd, &byte, 1, 0);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

// The top-level file being scanned, for cleaning it or rewriting it.
struct STopFile {
    int dirfd = AT_FDCWD;
    std::string name;  // relative to dirfd
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t size = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool external = false;
    std::vector<std::pair<uint64_t, uint64_t>> removed;  // member ranges taken out (offsets as first read)
    // The descriptor the file was read through, while the walk holds it: a
    // rewrite in place closes it first, since the file may not be open
    // elsewhere, not even here, while it is rewritten. Nothing reads through it
    // once the file's events are delivered.
    q8::UniqueFd* readFd = nullptr;
};

// The event names the top-level file when the engine opened it itself (no
// file has inode 0).
void SetTopFile(SCbData& data, const STopFile& top) {
    if (top.external || top.ino == 0) return;
    data.hasTopFile = true;
    data.topFile.dev = static_cast<uint64_t>(top.dev);
    data.topFile.ino = static_cast<uint64_t>(top.ino);
}

// After a clean that deletes the top-level file: whether the file scanned is
// gone from its name. With remove (deletion notified) the engine takes it away
// itself first. The name is looked up in its folder, held open for both steps,
// and only the scanned file counts: a file that a path leads to since the scan
// (through a folder swapped for a link, say) is neither taken for it nor removed.
bool TopFileGone(const STopFile& top, bool remove) {
    if (top.external || top.ino == 0) {
        struct stat st {};
        return fstatat(top.dirfd, top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0;
    }
    q8::UniqueFd held;
    int dirfd = top.dirfd;
    std::string name = top.name;
    if (dirfd == AT_FDCWD) {
        // A root file named by its path: its folder is opened once, here.
        const size_t slash = name.rfind('/');
        if (slash != std::string::npos) {
            held.reset(open(slash == 0 ? "/" : name.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // A folder that cannot be opened (moved away meanwhile, say): the
            // client's word that it removed the file stands; the engine itself
            // removed nothing.
            if (!held) return !remove;
            dirfd = held.get();
            name = name.substr(slash + 1);
        }
    }
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    const bool same = st.st_dev == top.dev && st.st_ino == top.ino;
    if (!remove) return !same;  // the client removed it; another file may have its name since
    return same && unlinkat(dirfd, name.c_str(), 0) == 0;
}

// One scan: the walk, and the work of the read-ahead helpers (each helper runs
// entries with a scan run of its own, which delivers no event).
class CScanRun : public CReadAheadWorker {
public:
    CScanRun(CEngine& engine, SScanOptions options)
        : m_engine(engine),
          m_options(std::move(options)),
          m_db(*engine.Env().db),
          m_scanner(m_db, m_options, engine.Env().objectTrace, engine.Env().objectTraceContext) {
        if (OptionLimit(m_options.maxFileScanMs) != UINT64_MAX) m_bounds.maxMs = m_options.maxFileScanMs;
        if (OptionLimit(m_options.maxFileScanMBytes) != UINT64_MAX)
            m_bounds.maxBytes = static_cast<uint64_t>(m_options.maxFileScanMBytes) << 20;
    }
    ~CScanRun() override;

    TResult Run(CTraverse& traverse);
    // A regular file of a directory (by its listing): opened and scanned,
    // its events left to the walk. Anything unexpected is left to the walk.
    void Work(int dirfd, const std::string& dirPath, const SDirEntry& entry, SReadAheadResult& out,
              const std::atomic<bool>& cancel) override;

private:
    EFlow ScanRoot(STraverseRoot& root, TResult& result);
    EFlow WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun);
    EFlow Entry(int dirfd, const std::string& dirPath, const SDirEntry& entry, const SCursor* resume, size_t level,
                bool resumeInto, SReadAheadResult* ahead);
    // An entry whose type the listing did not give (or that changed since), by its lstat.
    EFlow EntryByStatus(int dirfd, const std::string& name, const std::string& path, const SCursor* resume,
                        size_t level, bool resumeInto);
    EFlow Directory(int dirfd, const std::string& name, const std::string& path, const SCursor* resume, size_t level,
                    bool resumeInto, bool* changed);
    // A top-level file: opened here (file null: roots), or opened already
    // (file), or read and matched already by a helper (ahead).
    EFlow TopFile(int dirfd, const std::string& name, const std::string& path, bool follow, TResult* rootError,
                  SOpenedFile* file, SReadAheadResult* ahead);
    CReadAhead* ReadAhead();
    // Reads and matches a top-level file, the client asked while it is read,
    // then delivers its results.
    EFlow Object(CByteSource& source, const std::string& path, STopFile& top, const std::string& topPath);
    // Reads and matches a top-level file through a guard with the scan's
    // bounds (poll: the client is asked while it reads); the guard's end says
    // whether it was read to its end.
    void ScanObject(CByteSource& source, const std::string& path, bool external, bool poll, SObjectScan& out,
                    EReadEnd& end);
    static uint32_t PollRead(void* context, uint64_t bytes, uint64_t elapsedMs);
    // An archive's events: its own result, its members', and why it was not
    // read whole. self: the archive as a member of the top-level file's
    // archive, for taking it out in place (null for the top-level file);
    // membersInTop: its members are those of the top-level file's archive.
    EFlow Archive(SArchiveNode& node, STopFile& top, const std::string& topPath, const SArchiveNode* self,
                  bool membersInTop);
    // The result of an object matched as plain bytes (topPath: the object's
    // own path when omitted); notScanned: why not all of it was read (0: it was).
    EFlow PlainResult(const std::string& path, STopFile& top, const SSignature* sig, uint32_t notScanned,
                      const std::string& topPath);
    EFlow PlainResult(const std::string& path, STopFile& top, const SSignature* sig, uint32_t notScanned) {
        return PlainResult(path, top, sig, notScanned, path);
    }
    EFlow Result(const std::string& path, const std::string& topPath, const SSignature* sig, uint32_t code,
                 uint32_t format, STopFile& top, const SArchiveNode* member);
    EFlow Clean(const std::string& path, const std::string& topPath, const SSignature& sig, STopFile& top,
                const SArchiveNode* member);
    bool RemoveMember(STopFile& top, const SArchiveNode& member);

    TResult Deliver(uint32_t id, SCbHandle& handle, SCbData& data);
    TResult PathEvent(uint32_t id, const std::string& path, const std::string& topPath, uint32_t flag);
    // An object that is not scanned: its result event with the reason, for a
    // directory or an entry the walk does not enter.
    EFlow NotScanned(const std::string& path, uint32_t code) {
        STopFile none;
        return Result(path, path, nullptr, code, kFormatPlain, none, nullptr);
    }
    EFlow Stop(uint8_t stage) {
        m_stopCursor.names = m_stack;
        m_stopCursor.stage = stage;
        return EFlow::kStop;
    }
    CEngine& m_engine;
    SScanOptions m_options;
    const CSignatureDb& m_db;
    CObjectScanner m_scanner;  // reads each top-level file into its tree
    std::vector<std::string> m_stack;  // names from the root down to the entry in progress
    SCursor m_stopCursor;
    // Set while a helper's work runs: the walk no longer wants the result.
    const std::atomic<bool>* m_cancel = nullptr;
    // Helpers reading the files of the directories the walk is in ahead of it;
    // made at the first directory with enough files, when the engine has any.
    std::unique_ptr<CReadAhead> m_readAhead;
    bool m_readAheadTried = false;
    SReadBounds m_bounds;
    // The top-level file the walk reads, for the read-progress event.
    const std::string* m_readingPath = nullptr;
    uint64_t m_readingSize = 0;
};

CScanRun::~CScanRun() = default;

CReadAhead* CScanRun::ReadAhead() {
    if (!m_readAheadTried) {
        m_readAheadTried = true;
        const SEngineEnv& env = m_engine.Env();
        const SExternalIo* io = env.externalIo ? env.externalIo->load() : nullptr;
        // Test delays model the time of each file on the walk: no helpers then.
        // Nor with the external file table, which is the client's and may not
        // be called from other threads, nor under the trace hook.
        const unsigned threads = ResolveReadAheadThreads(env.readAheadThreads);
        if (threads > 0 && env.scanDelayMs == 0 && env.scanBurnMs == 0 && !(m_options.useEio && io) &&
            env.objectTrace == nullptr) {
            m_readAhead = std::make_unique<CReadAhead>(threads, kReadAheadWindow, [this] {
                return std::unique_ptr<CReadAheadWorker>(std::make_unique<CScanRun>(m_engine, m_options));
            });
            if (m_readAhead->Threads() == 0) m_readAhead.reset();
        }
    }
    return m_readAhead.get();
}

TResult CScanRun::Deliver(uint32_t id, SCbHandle& handle, SCbData& data) {
    TResult answer = 0;
    for (const auto& [key, fn] : m_engine.Callbacks()) {
        // The user data is looked up per event: a client may change it between scans
        // or from inside a callback.
        TResult a = fn(id, &handle, &data, m_engine.UserDataFor(key));
        if (a == ERR_OXA_CB_STOP) return a;
        if (answer == 0) answer = a;
    }
    return answer;
}

TResult CScanRun::PathEvent(uint32_t id, const std::string& path, const std::string& topPath, uint32_t flag) {
    SCbHandle handle;
    SCbData data;
    data.path.flag = flag;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = topPath.c_str();
    return Deliver(id, handle, data);
}

TResult CScanRun::Run(CTraverse& traverse) {
    TResult first = 0;
    for (STraverseRoot& root : traverse.Roots()) {
        if (root.status == ERootStatus::kDone) continue;
        TResult result = 0;
        m_stack.clear();
        if (ScanRoot(root, result) == EFlow::kStop) {
            root.status = ERootStatus::kInProgress;
            root.cursor = m_stopCursor;
            return ERR_OXA_USER_CANCELED;
        }
        root.status = ERootStatus::kDone;
        root.cursor = SCursor();
        if (first == 0) first = result;
    }
    return first;
}

EFlow CScanRun::ScanRoot(STraverseRoot& root, TResult& result) {
    const SCursor* resume = root.status == ERootStatus::kInProgress ? &root.cursor : nullptr;
    if (resume && resume->names.empty()) {
        if (resume->stage == 1) return EFlow::kContinue;  // the root itself was complete
        resume = nullptr;                                  // the root starts again
    }
    root.status = ERootStatus::kInProgress;
    const std::string& path = root.path;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
        result = errno == ENOENT || errno == ENOTDIR ? ERR_OXA_TARGET_NOT_EXIST : ERR_OXA_CANNOT_READ_TARGET;
        return EFlow::kContinue;
    }
    bool link = S_ISLNK(st.st_mode);
    if (link && stat(path.c_str(), &st) != 0) {
        result = ERR_OXA_TARGET_NOT_EXIST;
        return EFlow::kContinue;
    }
    if (S_ISDIR(st.st_mode)) {
        // A root named by the caller is followed when it is a link; links inside
        // the tree never are. The linked folder is walked as "<root>/", a name
        // that leads to the folder itself, so clients that look at the path
        // (and pass over links) see the folder.
        std::string walked = link && path.back() != '/' ? path + "/" : path;
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | (link ? 0 : O_NOFOLLOW) | O_CLOEXEC));
        if (!fd) {
            result = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
        return WalkDirectory(std::move(fd), walked, resume, 0, resume != nullptr);
    }
    if (S_ISREG(st.st_mode)) return TopFile(AT_FDCWD, path, path, link, &result, nullptr, nullptr);
    return EFlow::kContinue;  // FIFOs, sockets and devices are passed over
}

EFlow CScanRun::WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun) {
    if (!begun) {
        TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    }
    std::vector<SDirEntry> entries;
    // A directory that cannot be opened or read to its end is reported after
    // what could be read of it.
    bool listed = fd && ListDirectory(fd.get(), entries);

    const std::string* target = nullptr;
    bool last = false;
    if (resume && level < resume->names.size()) {
        target = &resume->names[level];
        last = level + 1 == resume->names.size();
    }
    // Entries before the resume point are passed over; helpers start behind them.
    size_t first = 0;
    if (target) {
        first = static_cast<size_t>(
            std::lower_bound(entries.begin(), entries.end(), *target,
                             [](const SDirEntry& e, const std::string& n) { return e.name < n; }) -
            entries.begin());
    }
    // Helpers only where there are enough files to share.
    const size_t files = static_cast<size_t>(std::count_if(entries.begin() + static_cast<std::ptrdiff_t>(first),
                                                           entries.end(),
                                                           [](const SDirEntry& e) { return e.type == DT_REG; }));
    CReadAhead* ahead = files >= kMinReadAheadFiles ? ReadAhead() : nullptr;
    CReadAhead::SBatch* batch = ahead ? ahead->Begin(fd.get(), path, entries, first) : nullptr;
    EFlow flow = EFlow::kContinue;
    for (size_t i = first; i < entries.size() && flow == EFlow::kContinue; ++i) {
        const SDirEntry& entry = entries[i];
        if (target) {
            if (entry.name == *target) {
                target = nullptr;
                if (last && resume->stage == 1) continue;  // that entry was complete
                if (!last) {
                    // Walked into again from its cursor: its own entries are read ahead there.
                    flow = Entry(fd.get(), path, entry, resume, level + 1, true, nullptr);
                    continue;
                }
            } else {
                target = nullptr;  // the entry went away; go on after it
            }
        }
        SReadAheadResult* result = batch ? &ahead->Take(batch, i, *this) : nullptr;
        flow = Entry(fd.get(), path, entry, nullptr, 0, false, result);
    }
    if (batch) ahead->End(batch);
    if (flow == EFlow::kStop) return flow;
    if (!listed && NotScanned(path, ERR_OXA_CANNOT_READ_TARGET) == EFlow::kStop) return EFlow::kStop;
    TResult a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::Entry(int dirfd, const std::string& dirPath, const SDirEntry& entry, const SCursor* resume,
                      size_t level, bool resumeInto, SReadAheadResult* ahead) {
    const std::string& name = entry.name;
    std::string path = JoinPath(dirPath, name);
    const SExternalIo* io = m_engine.Env().externalIo ? m_engine.Env().externalIo->load() : nullptr;
    // Objects read through the client's file table are not opened here.
    const bool external = m_options.useEio && io;
    using EKind = SReadAheadResult::EKind;
    if (ahead && (ahead->kind == EKind::kMatched || ahead->kind == EKind::kArchive)) {
        // Opened, read and matched already.
        m_stack.push_back(name);
        EFlow flow = path.size() > kMaxPathLength ? NotScanned(path, kNotScannedLimit)
                                                  : TopFile(dirfd, name, path, false, nullptr, nullptr, ahead);
        m_stack.pop_back();
        return flow;
    }
    if (entry.type == DT_REG && !external) {
        // A regular file by its listing: opened straight away, so that one open
        // and one fstat tell all that a status before would.
        if (!m_options.WantsFile(name)) return EFlow::kContinue;
        SOpenedFile file;
        if (ahead && ahead->kind == EKind::kOpenFailed) {
            file.error = ahead->error;
        } else if (ahead && ahead->kind == EKind::kOpened) {
            file.fd = std::move(ahead->fd);  // opened by a helper, left to the walk to read
            file.st = ahead->file;
        } else if (path.size() <= kMaxPathLength) {
            OpenTopFile(dirfd, name, false, file);
        }
        if (file.error == ENOENT) return EFlow::kContinue;  // removed since the directory was read
        // Replaced by something else since the directory was read: looked at again.
        if (file.error == ENOTSUP || file.error == ELOOP)
            return EntryByStatus(dirfd, name, path, resume, level, resumeInto);
        m_stack.push_back(name);
        EFlow flow = path.size() > kMaxPathLength ? NotScanned(path, kNotScannedLimit)
                                                  : TopFile(dirfd, name, path, false, nullptr, &file, nullptr);
        m_stack.pop_back();
        return flow;
    }
    if (entry.type == DT_DIR) {
        bool changed = false;
        EFlow flow = Directory(dirfd, name, path, resume, level, resumeInto, &changed);
        if (changed) return EntryByStatus(dirfd, name, path, resume, level, resumeInto);
        return flow;
    }
    if (entry.type == DT_LNK || entry.type == DT_UNKNOWN || entry.type == DT_REG)
        return EntryByStatus(dirfd, name, path, resume, level, resumeInto);
    return EFlow::kContinue;  // FIFOs, sockets, devices
}

EFlow CScanRun::EntryByStatus(int dirfd, const std::string& name, const std::string& path, const SCursor* resume,
                              size_t level, bool resumeInto) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return EFlow::kContinue;  // removed since the directory was read
        m_stack.push_back(name);
        EFlow f = NotScanned(path, ERR_OXA_CANNOT_READ_TARGET);
        m_stack.pop_back();
        return f;
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return EFlow::kContinue;  // FIFOs, sockets, devices
    if (S_ISREG(st.st_mode) && !m_options.WantsFile(name)) return EFlow::kContinue;
    if (S_ISDIR(st.st_mode)) return Directory(dirfd, name, path, resume, level, resumeInto, nullptr);
    m_stack.push_back(name);
    EFlow flow = EFlow::kContinue;
    if (path.size() > kMaxPathLength && !S_ISLNK(st.st_mode)) {
        // Past the length of a path that clients can open: reported, not entered.
        flow = NotScanned(path, kNotScannedLimit);
    } else if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (fstatat(dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) {
            // Reported so the client sees it, never followed: the link may lead out
            // of the tree or into a loop.
            TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory);
            if (a == ERR_OXA_CB_STOP) {
                flow = Stop(0);
            } else if (a != ERR_OXA_CB_SKIP) {
                a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
                if (a == ERR_OXA_CB_STOP) flow = Stop(1);
            }
        }
    } else {
        flow = TopFile(dirfd, name, path, false, nullptr, nullptr, nullptr);
    }
    m_stack.pop_back();
    return flow;
}

EFlow CScanRun::Directory(int dirfd, const std::string& name, const std::string& path, const SCursor* resume,
                          size_t level, bool resumeInto, bool* changed) {
    m_stack.push_back(name);
    EFlow flow = EFlow::kContinue;
    if (path.size() > kMaxPathLength) {
        // Past the length of a path that clients can open: reported, not entered.
        flow = NotScanned(path, kNotScannedLimit);
    } else if (m_stack.size() > kMaxCursorDepth || m_stack.size() > OptionLimit(m_options.maxDirectoryDepth)) {
        flow = NotScanned(path, kNotScannedLimit);
    } else {
        q8::UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        const int error = fd ? 0 : errno;
        if (changed && (error == ENOENT || error == ENOTDIR || error == ELOOP)) {
            // Gone or no longer a directory since the directory was read: the
            // caller looks at it again.
            *changed = true;
        } else {
            flow = WalkDirectory(std::move(fd), path, resumeInto ? resume : nullptr, level, resumeInto);
        }
    }
    m_stack.pop_back();
    return flow;
}

EFlow CScanRun::TopFile(int dirfd, const std::string& name, const std::string& path, bool follow, TResult* rootError,
                        SOpenedFile* file, SReadAheadResult* ahead) {
    const SExternalIo* io = m_engine.Env().externalIo ? m_engine.Env().externalIo->load() : nullptr;
    const bool external = m_options.useEio && io && !ahead && !file;
    // One open and one fstat serve the whole scan of the file (none when a
    // helper has read it already).
    SOpenedFile opened;
    if (!external && !ahead && !file) {
        OpenTopFile(dirfd, name, follow, opened);
        if (!opened.fd && rootError) {
            // A root that cannot be read is the scan's error, not an event.
            *rootError = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
        file = &opened;
    }
    TResult a = PathEvent(kCbBeginEntry, path, path, kPathFlagFile);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    if (m_engine.Env().scanDelayMs) SleepMs(m_engine.Env().scanDelayMs);
    if (m_engine.Env().scanBurnMs) BurnMs(m_engine.Env().scanBurnMs);

    STopFile top;
    top.dirfd = dirfd;
    top.name = name;
    EFlow flow = EFlow::kContinue;
    if (ahead) {
        top.dev = ahead->file.st_dev;
        top.ino = ahead->file.st_ino;
        top.size = static_cast<uint64_t>(ahead->file.st_size);
        top.mtime = ahead->file.st_mtim;
        top.ctime = ahead->file.st_ctim;
        if (ahead->kind == SReadAheadResult::EKind::kArchive)
            flow = Archive(static_cast<SObjectScan*>(ahead->scanned.get())->node, top, path, nullptr, true);
        else
            flow = PlainResult(path, top, ahead->signature,
                               !ahead->readError ? 0 : ahead->limitHit ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET);
    } else if (external) {
        top.external = true;
        void* handle = nullptr;
        uint64_t size = 0;
        if (ExternalOk(io->open(m_options.eioContext, path.c_str(), kExternalOpenRead, &handle)) && handle) {
            if (ExternalOk(io->size(m_options.eioContext, handle, &size))) {
                CEioSource source(*io, m_options.eioContext, handle, size);
                flow = Object(source, path, top, path);
            } else {
                flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
            }
            (void)io->close(m_options.eioContext, handle);  // nothing was written through it
        } else {
            flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
        }
    } else if (file->fd) {
        top.dev = file->st.st_dev;
        top.ino = file->st.st_ino;
        top.size = static_cast<uint64_t>(file->st.st_size);
        top.mtime = file->st.st_mtim;
        top.ctime = file->st.st_ctim;
        top.readFd = &file->fd;
        if (LengthIsNotData(file->fd.get(), file->st)) {
            flow = Result(path, path, nullptr, kNotScannedLimit, kFormatPlain, top, nullptr);
        } else {
            CFdSource source(file->fd.get(), top.size, Allocated(file->st));
            flow = Object(source, path, top, path);
        }
    } else {
        flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
    }
    if (flow == EFlow::kStop) return flow;
    a = PathEvent(kCbEndEntry, path, path, kPathFlagFile);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::Object(CByteSource& source, const std::string& path, STopFile& top, const std::string& topPath) {
    SObjectScan scan;
    EReadEnd end = EReadEnd::kNone;
    m_readingPath = &path;
    m_readingSize = source.Size();
    ScanObject(source, path, top.external, true, scan, end);
    m_readingPath = nullptr;
    // A stop while the file was read: nothing of it is reported, and a resumed
    // traverse reads it again.
    if (end == EReadEnd::kStopped) return Stop(0);
    if (scan.archive) return Archive(scan.node, top, topPath, nullptr, true);
    const bool limited = end == EReadEnd::kLimit || end == EReadEnd::kSkipped || source.LimitHit();
    return PlainResult(path, top, scan.signature,
                       !scan.readError ? 0 : limited ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET, topPath);
}

void CScanRun::ScanObject(CByteSource& source, const std::string& path, bool external, bool poll, SObjectScan& out,
                          EReadEnd& end) {
    CReadGuard guard(m_bounds, m_cancel, poll ? &CScanRun::PollRead : nullptr, this);
    CGuardedSource guarded(source, guard);
    m_scanner.Scan(guarded, path, external, m_cancel, out);
    end = guard.End();
}

uint32_t CScanRun::PollRead(void* context, uint64_t bytes, uint64_t elapsedMs) {
    auto* self = static_cast<CScanRun*>(context);
    if (self->m_readingPath == nullptr) return 0;
    const std::string& path = *self->m_readingPath;
    SCbHandle handle;
    SCbData data;
    data.path.flag = kPathFlagFile;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = path.c_str();
    data.hasProgress = true;
    data.progress.bytes = bytes;
    data.progress.elapsedMs = elapsedMs;
    data.progress.size = self->m_readingSize;
    const TResult a = self->Deliver(kCbReadProgress, handle, data);
    return a == ERR_OXA_CB_STOP || a == ERR_OXA_CB_SKIP ? a : 0;
}

void CScanRun::Work(int dirfd, const std::string& dirPath, const SDirEntry& entry, SReadAheadResult& out,
                    const std::atomic<bool>& cancel) {
    if (entry.type != DT_REG || !m_options.WantsFile(entry.name)) return;
    SOpenedFile file;
    OpenTopFile(dirfd, entry.name, false, file);
    if (file.error == ENOTSUP) return;  // no longer a regular file: the walk looks again
    if (!file.fd) {
        out.kind = SReadAheadResult::EKind::kOpenFailed;
        out.error = file.error;
        return;
    }
    const auto size = static_cast<uint64_t>(file.st.st_size);
    if (size == 0 || size > kMaxReadAheadFileBytes) {
        // Read by the walk, where the client is asked while it reads (and a
        // length of 0 may not be the file's data).
        out.kind = SReadAheadResult::EKind::kOpened;
        out.file = file.st;
        out.fd = std::move(file.fd);
        return;
    }
    CFdSource source(file.fd.get(), size, Allocated(file.st));
    auto scan = std::make_shared<SObjectScan>();
    EReadEnd end = EReadEnd::kNone;
    m_cancel = &cancel;
    ScanObject(source, JoinPath(dirPath, entry.name), false, false, *scan, end);
    m_cancel = nullptr;
    if (cancel.load()) return;  // given up part way: nothing of it is used
    out.file = file.st;
    if (scan->archive) {
        out.kind = SReadAheadResult::EKind::kArchive;
        out.scanned = std::move(scan);
    } else {
        out.kind = SReadAheadResult::EKind::kMatched;
        out.signature = scan->signature;
        out.readError = scan->readError;
        out.limitHit = end == EReadEnd::kLimit || source.LimitHit();
    }
}

EFlow CScanRun::PlainResult(const std::string& path, STopFile& top, const SSignature* sig, uint32_t notScanned,
                            const std::string& topPath) {
    if (sig) return Result(path, topPath, sig, OXA_RESULT_DETECTED, kFormatPlain, top, nullptr);
    if (notScanned != 0) return Result(path, topPath, nullptr, notScanned, kFormatPlain, top, nullptr);
    if (m_options.receiveAll) return Result(path, topPath, nullptr, 0, kFormatPlain, top, nullptr);
    return EFlow::kContinue;
}

EFlow CScanRun::Archive(SArchiveNode& node, STopFile& top, const std::string& topPath, const SArchiveNode* self,
                       bool membersInTop) {
    // The archive itself first: as holding a detection (kind byte 0x62); as
    // detected itself when its own bytes matched and no member did (cleaned as
    // a whole); or clean when it was read to its end.
    if (node.firstDetection) {
        SSignature holder;
        holder.kind = SSignature::EKind::kBytes;
        holder.name = node.firstDetection->name;
        holder.code = node.firstDetection->code;
        holder.type = kArchiveWithDetectionType;
        EFlow f = Result(node.path, topPath, &holder, OXA_RESULT_DETECTED, kFormatTar, top, nullptr);
        if (f == EFlow::kStop) return f;
    } else if (node.signature) {
        if (Result(node.path, topPath, node.signature, OXA_RESULT_DETECTED, kFormatPlain, top, self) == EFlow::kStop)
            return EFlow::kStop;
    } else if (m_options.receiveAll && node.incomplete == 0) {
        if (Result(node.path, topPath, nullptr, 0, kFormatTar, top, nullptr) == EFlow::kStop) return EFlow::kStop;
    }
    for (SArchiveNode& member : node.members) {
        TResult a = PathEvent(kCbBeginEntry, member.path, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) continue;
        EFlow f = EFlow::kContinue;
        const SArchiveNode* inPlace = membersInTop ? &member : nullptr;
        if (member.archive) {
            f = Archive(member, top, topPath, inPlace, false);
        } else if (member.signature) {
            f = Result(member.path, topPath, member.signature, OXA_RESULT_DETECTED, kFormatPlain, top, inPlace);
        } else if (member.error != 0 || m_options.receiveAll) {
            f = Result(member.path, topPath, nullptr, member.error, kFormatPlain, top, nullptr);
        }
        if (f == EFlow::kStop) return f;
        a = PathEvent(kCbEndEntry, member.path, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
    }
    // An archive whose rest was not read (a limit, damage) says so after its members.
    if (node.incomplete != 0)
        return Result(node.path, topPath, nullptr, node.incomplete, kFormatTar, top, nullptr);
    return EFlow::kContinue;
}

EFlow CScanRun::Result(const std::string& path, const std::string& topPath, const SSignature* sig, uint32_t code,
                       uint32_t format, STopFile& top, const SArchiveNode* member) {
    SCbHandle handle;
    handle.signature = sig;
    handle.format = format;
    SCbData data;
    data.hasResult = true;
    data.result.result = code;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = topPath.c_str();
    SetTopFile(data, top);
    TResult a = Deliver(kCbScanResult, handle, data);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    // Cleaning applies to detected objects; an archive holding a detection is
    // cleaned member by member.
    if (a == ERR_OXA_CB_CLEAN && sig && code == OXA_RESULT_DETECTED && sig->type != kArchiveWithDetectionType)
        return Clean(path, topPath, *sig, top, member);
    return EFlow::kContinue;
}

EFlow CScanRun::Clean(const std::string& path, const std::string& topPath, const SSignature& sig, STopFile& top,
                      const SArchiveNode* member) {
    const bool inside = path != topPath;
    uint32_t method = sig.method;
    if (inside) {
        method = 3;  // the engine takes a member out of its archive itself
    } else if (m_options.forceDelete && method != 1 && method != 3) {
        method = 1;
    }
    SCbHandle handle;
    handle.signature = &sig;
    SCbData data;
    data.hasResult = true;
    data.hasClean = true;
    data.result.result = inside ? kReasonInsideArchive : 0;
    data.clean.method = method;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = topPath.c_str();
    SetTopFile(data, top);
    TResult a = Deliver(kCbCleanRequest, handle, data);
    if (a == ERR_OXA_CB_STOP) return Stop(0);

    uint32_t outcome = 0;
    if (a != 0) {
        outcome = kReasonClientFailed;
    } else if (inside) {
        outcome = (member && RemoveMember(top, *member)) ? 0 : kReasonInsideArchive;
    } else if (method == 1 || method == 3) {
        // Deletion notified (3): the client agreed, the engine removes the file.
        outcome = TopFileGone(top, method == 3) ? 0 : kReasonStillPresent;
    }

    SCbData result;
    result.hasResult = true;
    result.hasClean = true;
    result.result.result = outcome;
    result.clean.method = method;
    result.path = data.path;
    SetTopFile(result, top);
    a = Deliver(kCbCleanResult, handle, result);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    return EFlow::kContinue;
}

bool CScanRun::RemoveMember(STopFile& top, const SArchiveNode& member) {
    if (top.external || !member.removable || member.end <= member.firstHeader) return false;
    const SEngineEnv& env = m_engine.Env();
    const SCleanHooks hooks{env.testCleanKillStage, env.testCleanStopStage};
    CleanTestPoint(hooks, ECleanStage::kStarting);
    if (top.readFd) top.readFd->reset();
    // The archive is rewritten in place, so its owner, mode, inode and hard links
    // stay; it must still be the file that was read, unchanged since (checked
    // again once no one else can write it).
    q8::UniqueFd fd(openat(top.dirfd, top.name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != top.dev || st.st_ino != top.ino ||
        static_cast<uint64_t>(st.st_size) != top.size || st.st_mtim.tv_sec != top.mtime.tv_sec ||
        st.st_mtim.tv_nsec != top.mtime.tv_nsec || st.st_ctim.tv_sec != top.ctime.tv_sec ||
        st.st_ctim.tv_nsec != top.ctime.tv_nsec)
        return false;
    // Members taken out before this one moved it towards the start.
    uint64_t shift = 0;
    for (const auto& [from, to] : top.removed) {
        if (to <= member.firstHeader) shift += to - from;
        else if (from < member.end) return false;  // taken out already
    }
    const uint64_t from = member.firstHeader - shift;
    const uint64_t to = member.end - shift;
    if (to > top.size) return false;
    // Everything behind the member moves down over it, holes kept; the archive
    // stays as it was when that would write more than its room.
    if (!RemoveRangeInPlace(env.engineDir, fd.get(), st, from, to, hooks)) return false;
    if (fstat(fd.get(), &st) != 0) return false;
    top.size = static_cast<uint64_t>(st.st_size);
    top.mtime = st.st_mtim;
    top.ctime = st.st_ctim;
    top.removed.emplace_back(member.firstHeader, member.end);
    return true;
}

}  // namespace

CEngine::CEngine(SEngineEnv env, std::shared_ptr<COptionSet> options) : m_env(std::move(env)), m_options(std::move(options)) {}

CEngine::~CEngine() { (void)pthread_mutex_destroy(&m_mutex); }

void CEngine::AssignOptions(std::shared_ptr<COptionSet> options) {
    CLock lock(m_mutex);
    m_options = std::move(options);
}

bool CEngine::SetUserData(uint32_t key, void* data) {
    CLock lock(m_mutex);
    if (data == nullptr) {
        m_userData.erase(key);
        return true;
    }
    if (m_userData.size() >= kMaxCallbacks && !m_userData.count(key)) return false;
    m_userData[key] = data;
    return true;
}

bool CEngine::GetUserData(uint32_t key, void** data) const {
    CLock lock(m_mutex);
    auto it = m_userData.find(key);
    if (it == m_userData.end()) return false;
    *data = it->second;
    return true;
}

bool CEngine::SetCallback(uint32_t key, TEngineCallback fn) {
    CLock lock(m_mutex);
    if (fn == nullptr) {
        m_callbacks.erase(key);
        return true;
    }
    if (m_callbacks.size() >= kMaxCallbacks && !m_callbacks.count(key)) return false;
    m_callbacks[key] = fn;
    return true;
}

bool CEngine::GetCallback(uint32_t key, void** fn) const {
    CLock lock(m_mutex);
    auto it = m_callbacks.find(key);
    if (it == m_callbacks.end()) return false;
    *fn = reinterpret_cast<void*>(it->second);
    return true;
}

std::vector<std::pair<uint32_t, TEngineCallback>> CEngine::Callbacks() const {
    CLock lock(m_mutex);
    return {m_callbacks.begin(), m_callbacks.end()};
}

void* CEngine::UserDataFor(uint32_t key) const {
    CLock lock(m_mutex);
    auto it = m_userData.find(key);
    if (it == m_userData.end()) it = m_userData.find(kUserDataDefaultKey);
    return it == m_userData.end() ? nullptr : it->second;
}

bool CEngine::Busy() const {
    CLock lock(m_mutex);
    return m_busy;
}

bool CEngine::WantsFile(const std::string& path) const {
    std::shared_ptr<COptionSet> options;
    {
        CLock lock(m_mutex);
        options = m_options;
    }
    return options->Snapshot().WantsFile(path);
}

TResult CEngine::Scan(CTraverse& traverse) {
    std::shared_ptr<COptionSet> options;
    {
        CLock lock(m_mutex);
        if (m_busy) return ERR_OXA_FAILED;  // a callback may not start a scan on its own engine
        m_busy = true;
        options = m_options;
    }
    CScanRun run(*this, options->Snapshot());
    TResult r = run.Run(traverse);
    CLock lock(m_mutex);
    m_busy = false;
    return r;
}

}  // namespace oxa_mm
