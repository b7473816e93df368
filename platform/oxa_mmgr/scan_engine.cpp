#include "platform/oxa_mmgr/scan_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_set>

#include "common/safe_path_walk.h"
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

// What one entry of a listing batch costs: its record and its name's bytes,
// with what the allocator adds to them.
size_t EntryCost(std::string_view name) { return sizeof(SDirEntry) + name.size() + 16; }

// The next batch of a directory's entries in the order of their name bytes
// (std::string compares as unsigned bytes), read straight from the opened
// directory (no directory stream, no second descriptor), with the type the
// listing gives for each: the smallest names after *after (from it on with
// inclusive; all names without after), as many as fit in budget bytes (at
// least one). One pass over the listing from its start finds them, so a
// directory of any number of names costs the walk at most a batch of them at
// a time, however many names its owner made. more: names past the batch were
// left for another pass; bytes: what the batch holds. False when the listing
// could not be read to its end (the batch is then the smallest of the names
// that were read).
bool ListBatch(int dirfd, const std::string* after, bool inclusive, bool rewind, size_t budget,
               std::vector<SDirEntry>& batch, bool& more, size_t& bytes) {
    batch.clear();
    more = false;
    bytes = 0;
    if (rewind && lseek(dirfd, 0, SEEK_SET) != 0) return false;
    // A heap with the largest name on top: the one to give up when over
    // budget. Every name from the smallest one given up on is left for the
    // next pass, so that a batch is always all the wanted names below it.
    const auto byName = [](const SDirEntry& a, const SDirEntry& b) { return a.name < b.name; };
    std::string cut;
    const auto leave = [&](std::string_view name) {
        if (!more || name < cut) cut.assign(name);
        more = true;
    };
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
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            if (after != nullptr && (inclusive ? name < *after : name <= *after)) continue;
            if (more && name >= cut) continue;
            if (bytes >= budget && !batch.empty() && name > batch.front().name) {
                leave(name);
                continue;
            }
            bytes += EntryCost(name);
            batch.push_back(SDirEntry{std::string(name), e->d_type});
            std::push_heap(batch.begin(), batch.end(), byName);
            while (bytes > budget && batch.size() > 1) {
                std::pop_heap(batch.begin(), batch.end(), byName);
                bytes -= EntryCost(batch.back().name);
                leave(batch.back().name);
                batch.pop_back();
            }
        }
    }
    std::sort_heap(batch.begin(), batch.end(), byName);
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
void OpenTopFile(int dirfd, const std::string& name, SOpenedFile& out) {
    out.fd.reset(openat(dirfd, name.c_str(), kTopFileOpenFlags | O_NOFOLLOW));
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

// The descriptor a path names when it is one of the process's own through
// /proc ("/proc/self/fd/N", "/dev/fd/N"), else -1.
int OwnDescriptor(const std::string& path) {
    std::string_view rest;
    for (std::string_view prefix : {std::string_view("/proc/self/fd/"), std::string_view("/dev/fd/")}) {
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) {
            rest = std::string_view(path).substr(prefix.size());
            break;
        }
    }
    if (rest.empty() || rest.size() > 9) return -1;
    int fd = 0;
    for (const char c : rest) {
        if (c < '0' || c > '9') return -1;
        fd = fd * 10 + (c - '0');
    }
    return fd;
}

// The room a file takes on disk: a length past it is holes (or not data).
uint64_t Allocated(const struct stat& st) { return static_cast<uint64_t>(st.st_blocks) * 512u; }

// About what an archive's scan record holds in memory (its nodes, their
// names and the room of their member lists), counted up to a little past limit.
size_t RecordBytes(const SArchiveNode& node, size_t limit) {
    size_t bytes = sizeof(SArchiveNode) + node.name.capacity() +
                   (node.members.capacity() - node.members.size()) * sizeof(SArchiveNode);
    for (const SArchiveNode& member : node.members) {
        if (bytes > limit) break;
        bytes += RecordBytes(member, limit - std::min(bytes, limit));
    }
    return bytes;
}

// File systems whose SEEK_DATA answers "all data" from any offset, whatever
// the file holds (the kernel's generic answer, or a protocol without the
// question): a length there says nothing of the data, and what is read past
// a file's room counts as its holes do. (Files that take their length, the
// only ones most of these have, are read whole as anywhere.)
bool HolesNotSaid(uint64_t fsType) {
    switch (fsType) {
        case 0x6969:      // NFS (before 4.2 the client cannot ask)
        case 0x01021997:  // 9p
        case 0x73717368:  // squashfs
        case 0x9660:      // iso9660
        case 0x65735546:  // FUSE (unless the file system implements lseek)
        case 0x00c36400:  // ceph
        case 0x517B:      // smbfs
        case 0x2011BAB0:  // exFAT
        case 0x4d44:      // FAT
            return true;
        default:
            return false;
    }
}

// Why a file that claims no length is not scanned, 0 when it is empty: one
// that gives bytes all the same (those of /proc and the like) holds what is
// made as it is read, not a file's data; one that cannot be read cannot be
// told empty.
uint32_t EmptyFileNotScanned(int fd, const struct stat& st) {
    if (st.st_size != 0) return 0;
    unsigned char byte = 0;
    ssize_t r;
    do {
        r = pread(fd, &byte, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) return kNotScannedLimit;
    return r < 0 ? ERR_OXA_CANNOT_READ_TARGET : 0;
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
    // Its status as the walk opened it (null: not opened by the engine), and
    // the type of its file system (0: not known).
    const struct stat* st = nullptr;
    uint64_t fsType = 0;
};

// The object the walk opened, as its status gave it.
void SetObject(SCbData& data, const struct stat& st, uint64_t fsType) {
    data.hasObject = true;
    data.object.fsType = fsType;
    data.object.mode = static_cast<uint32_t>(st.st_mode);
    data.object.dev = static_cast<uint64_t>(st.st_dev);
    data.object.ino = static_cast<uint64_t>(st.st_ino);
    data.object.size = static_cast<uint64_t>(st.st_size);
    data.object.allocated = static_cast<uint64_t>(st.st_blocks) * 512u;
    data.object.uid = static_cast<uint32_t>(st.st_uid);
    data.object.gid = static_cast<uint32_t>(st.st_gid);
}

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

// The archive records read ahead that wait for the walk: what they hold
// together, the largest kept yet, and how many files are being read for it.
struct SHeldAhead {
    std::atomic<size_t> bytes{0};
    std::atomic<size_t> largest{0};
    std::atomic<size_t> reading{0};
    std::atomic<size_t> files{0};  // files opened ahead and left to the walk, still open
};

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
    // Helpers take no work while the records held for the walk leave no room
    // for one more as large as the largest kept yet, beside one for each file
    // being read: a record that does not fit is read again by the walk. Nor
    // while the files left open for the walk are at their bound.
    bool Room() const override {
        const SHeldAhead& h = *m_heldAhead;
        const size_t bound = RecordBound();
        const size_t held = std::min(h.bytes.load(), bound);
        return held < bound && (h.reading.load() + 1) * h.largest.load() <= bound - held &&
               h.files.load() < kMaxReadAheadOpenFiles;
    }
    // Hands the open file fd over to the walk in out, counted among the files
    // held open for it until the walk takes it or the result is dropped.
    void LeaveOpen(q8::UniqueFd& fd, SReadAheadResult& out) const {
        const std::shared_ptr<SHeldAhead> held = m_heldAhead;
        ++held->files;
        out.fd = std::move(fd);
        out.fdShare = std::shared_ptr<void>(nullptr, [held](void*) { --held->files; });
    }
    size_t RecordBound() const {
        return m_engine.Env().readAheadRecordBytes != 0 ? m_engine.Env().readAheadRecordBytes
                                                        : kMaxReadAheadRecordBytes;
    }
    // The walk waits for a helper's work on entry: the client is told of the
    // file as the helper opened it (its begin event), then asked while the
    // read goes on, as for a file the walk reads itself.
    EWaitAnswer Waiting(const SDirEntry& entry, SReadAheadLive& live) override;
    void Awaiting(const SDirEntry* entry, SReadAheadLive* live) override {
        m_stealingFor = entry;
        m_stealingLive = live;
    }

private:
    EFlow ScanRoot(STraverseRoot& root, TResult& result);
    EFlow WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun);
    // The entries of a directory the walk entered, batch by batch.
    EFlow WalkListing(const q8::UniqueFd& fd, const std::string& path, const SCursor* resume, size_t level);
    // One batch of a directory's entries (target: the resume point's name in
    // it, last: that entry is the cursor's last).
    EFlow WalkEntries(int dirfd, const std::string& path, const std::vector<SDirEntry>& entries,
                      const SCursor* resume, size_t level, const std::string* target, bool last);
    EFlow Entry(int dirfd, const std::string& dirPath, const SDirEntry& entry, const SCursor* resume, size_t level,
                bool resumeInto, SReadAheadResult* ahead);
    // An entry whose type the listing did not give (or that changed since), by its lstat.
    EFlow EntryByStatus(int dirfd, const std::string& name, const std::string& path, const SCursor* resume,
                        size_t level, bool resumeInto);
    EFlow Directory(int dirfd, const std::string& name, const std::string& path, const SCursor* resume, size_t level,
                    bool resumeInto, bool* changed);
    // A top-level file: opened here (file null: roots), or opened already
    // (file), or read and matched already by a helper (ahead).
    EFlow TopFile(int dirfd, const std::string& name, const std::string& path, TResult* rootError,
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
    EFlow Archive(SArchiveNode& node, const std::string& path, STopFile& top, const std::string& topPath,
                  const SArchiveNode* self, bool membersInTop);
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
    // st: what the walk opened for the event (the folder, the top-level file),
    // if anything, and fsType the type of its file system (0: not known).
    TResult PathEvent(uint32_t id, const std::string& path, const std::string& topPath, uint32_t flag,
                      const struct stat* st = nullptr, uint64_t fsType = 0);
    // The file system type of an object the walk opened (fd, as st): that of
    // the directory the walk is in when it lies on the same device, else its own.
    uint64_t FsTypeOf(int fd, const struct stat& st) const;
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
    // The archive records read ahead for the walk (shared by the walk and its
    // helpers, and by the records themselves).
    std::shared_ptr<SHeldAhead> m_heldAhead = std::make_shared<SHeldAhead>();
    // A helper's run (not the walk's own).
    bool m_helper = false;
    // Helpers reading the files of the directories the walk is in ahead of it;
    // made at the first directory with enough files, when the engine has any
    // (after what they share, so that they end before it goes).
    std::unique_ptr<CReadAhead> m_readAhead;
    bool m_readAheadTried = false;
    // Bytes of listing batches the directories the walk is in hold.
    size_t m_listingHeld = 0;
    // The directory the walk is in: its device and file system type.
    dev_t m_dirDev = 0;
    uint64_t m_dirFsType = 0;
    SReadBounds m_bounds;
    // The top-level file the walk reads, for the read-progress event.
    const std::string* m_readingPath = nullptr;
    uint64_t m_readingSize = 0;
    // The entry of the directory m_awaitDir whose helper's work the walk
    // waits for (Take): whether its begin event was delivered meanwhile,
    // the answer to it, and the client's answer while it was read.
    struct SAwait {
        const std::string* dir = nullptr;
        bool begun = false;
        TResult beginAnswer = 0;
        EWaitAnswer answer = EWaitAnswer::kGoOn;
        uint64_t nextPollMs = 0;
    } m_await;
    // Set while the walk does another entry's work waiting for this one.
    const SDirEntry* m_stealingFor = nullptr;
    SReadAheadLive* m_stealingLive = nullptr;
    // Set while a helper works: where it makes its progress known.
    SReadAheadLive* m_live = nullptr;
    static uint32_t PollAwaited(void* context, uint64_t bytes, uint64_t elapsedMs);
    // Owners one of whose archives others held open past a clean's wait in
    // this run (the walk's thread only).
    std::unordered_set<uid_t> m_heldOwners;
};

CScanRun::~CScanRun() {
    // The helpers end first, while everything of this run they may still
    // reach is there.
    m_readAhead.reset();
}

CReadAhead* CScanRun::ReadAhead() {
    if (!m_readAheadTried) {
        m_readAheadTried = true;
        const SEngineEnv& env = m_engine.Env();
        const SExternalIo* io = env.externalIo ? env.externalIo->load() : nullptr;
        // Test delays model the time of each file on the walk: no helpers then.
        // Nor with the external file table, which is the client's and may not
        // be called from other threads, nor under the trace hook.
        const unsigned threads = ResolveReadAheadThreads(env.readAheadThreads);
        if (threads > 0 && env.scanDelayMs == 0 && env.scanBurnMs == 0 && env.openDelayMs == 0 &&
            !(m_options.useEio && io) &&
            env.objectTrace == nullptr) {
            // Each helper makes its worker on its own thread, whenever it gets
            // to run: by then the walk may be over and this run being torn
            // down, so the maker holds what it needs itself and reaches into
            // nothing of this run.
            m_readAhead = std::make_unique<CReadAhead>(
                threads, kReadAheadWindow,
                [&engine = m_engine, options = m_options, held = m_heldAhead] {
                    auto worker = std::make_unique<CScanRun>(engine, options);
                    worker->m_heldAhead = held;
                    worker->m_helper = true;
                    return std::unique_ptr<CReadAheadWorker>(std::move(worker));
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

TResult CScanRun::PathEvent(uint32_t id, const std::string& path, const std::string& topPath, uint32_t flag,
                            const struct stat* st, uint64_t fsType) {
    SCbHandle handle;
    SCbData data;
    if (st) SetObject(data, *st, fsType);
    data.path.flag = flag;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = topPath.c_str();
    return Deliver(id, handle, data);
}

uint64_t CScanRun::FsTypeOf(int fd, const struct stat& st) const {
    if (m_dirFsType != 0 && st.st_dev == m_dirDev) return m_dirFsType;
    struct statfs fs {};
    return fd >= 0 && fstatfs(fd, &fs) == 0 ? static_cast<uint64_t>(fs.f_type) : 0;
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
    // A descriptor of the client's own named through /proc (the real-time
    // monitor hands over the file an event gave it): the very file it holds,
    // also one whose names are all gone, reopened through it and checked to
    // be that file; no name is looked up again.
    if (const int own = OwnDescriptor(path); own >= 0) {
        struct stat held {};
        if (fstat(own, &held) == 0 && S_ISREG(held.st_mode)) {
            SOpenedFile file;
            file.fd.reset(open(path.c_str(), kTopFileOpenFlags));
            if (file.fd && fstat(file.fd.get(), &file.st) == 0 && file.st.st_dev == held.st_dev &&
                file.st.st_ino == held.st_ino) {
                const size_t slash = path.rfind('/');
                q8::UniqueFd folder(open(path.substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                return TopFile(folder.get(), path.substr(slash + 1), path, &result, &file, nullptr);
            }
            result = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
    }
    // The root is reached one name at a time without following a link a user
    // could have planted in any folder on the way, its own name included: a
    // link of root's in a folder only root can change (/home -> /data/home)
    // is followed, a user's makes the root not scanned, so that no user
    // points a scan elsewhere (into a virtual file system, a tree that is not
    // hers, a loop). What is reached is read through its descriptor.
    q8::SPathWalkStop stop;
    q8::UniqueFd dirFd;
    q8::EPathWalk e = q8::OpenFolderRefusingUserLinks(path, dirFd, &stop, nullptr, kMaxPathLength);
    if (e == q8::EPathWalk::kOk) {
        // A root named by a link is walked as "<root>/", a name that leads to
        // the folder itself, so that clients looking at a path see the folder.
        struct stat st {};
        const bool link = lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
        std::string walked = link && path.back() != '/' ? path + "/" : path;
        return WalkDirectory(std::move(dirFd), walked, resume, 0, resume != nullptr);
    }
    if (e == q8::EPathWalk::kNotFolder) {
        // A file, or something else: looked at in the folder that holds it.
        q8::UniqueFd parent;
        std::string name;
        e = q8::ResolveEntryRefusingUserLinks(path, parent, name, &stop, kMaxPathLength);
        struct stat st {};
        if (e == q8::EPathWalk::kOk && fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) return TopFile(parent.get(), name, path, &result, nullptr, nullptr);
            if (!S_ISDIR(st.st_mode)) return EFlow::kContinue;  // FIFOs, sockets and devices are passed over
            e = q8::EPathWalk::kFailed;  // a folder by now: the walk does not guess
        } else if (e == q8::EPathWalk::kOk) {
            e = errno == ENOENT ? q8::EPathWalk::kMissing : q8::EPathWalk::kFailed;
        }
    }
    switch (e) {
        case q8::EPathWalk::kUserLink:
            // Named and counted, as a folder the walk cannot read is.
            return NotScanned(path, ERR_OXA_CANNOT_READ_TARGET);
        case q8::EPathWalk::kMissing:
        case q8::EPathWalk::kNotFolder:
            result = ERR_OXA_TARGET_NOT_EXIST;
            return EFlow::kContinue;
        default:
            result = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
    }
}

EFlow CScanRun::WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun) {
    // The folder as opened: the client decides from it, not from its path;
    // the files in it on its device are of its file system.
    struct stat st {};
    const bool opened = fd && fstat(fd.get(), &st) == 0;
    struct statfs fs {};
    const uint64_t fsType = opened && fstatfs(fd.get(), &fs) == 0 ? static_cast<uint64_t>(fs.f_type) : 0;
    if (!begun) {
        if (m_engine.Env().openDelayMs) SleepMs(m_engine.Env().openDelayMs);
        TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory, opened ? &st : nullptr, fsType);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    }
    const dev_t outerDev = m_dirDev;
    const uint64_t outerFsType = m_dirFsType;
    m_dirDev = opened ? st.st_dev : 0;
    m_dirFsType = fsType;
    const EFlow flow = WalkListing(fd, path, resume, level);
    m_dirDev = outerDev;
    m_dirFsType = outerFsType;
    if (flow == EFlow::kStop) return flow;
    TResult a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::WalkListing(const q8::UniqueFd& fd, const std::string& path, const SCursor* resume, size_t level) {
    const std::string* target = nullptr;
    bool last = false;
    if (resume && level < resume->names.size()) {
        target = &resume->names[level];
        last = level + 1 == resume->names.size();
    }
    // The entries in batches of bounded bytes, in name order; the folders the
    // walk is in hold theirs meanwhile, so each batch gets half of what they
    // leave of the walk's bound (and never less than a minimum, so that the
    // walk goes on at any depth). Entries before the resume point are not
    // listed. A directory that cannot be opened or read to its end is
    // reported after what could be read of it.
    const size_t total = m_engine.Env().listingBytes != 0 ? m_engine.Env().listingBytes : kMaxListingBytes;
    const size_t budget = std::max(std::min(kMinListingBatchBytes, total), (total - std::min(m_listingHeld, total)) / 2);
    std::vector<SDirEntry> entries;
    std::string after = target ? *target : std::string();
    bool listed = static_cast<bool>(fd);
    bool from = target != nullptr;  // after is the first name wanted, not the last one walked
    EFlow flow = EFlow::kContinue;
    for (bool rewind = false; listed && flow == EFlow::kContinue; rewind = true) {
        bool more = false;
        size_t bytes = 0;
        listed = ListBatch(fd.get(), target || rewind ? &after : nullptr, from, rewind, budget, entries, more, bytes);
        m_listingHeld += bytes;
        flow = WalkEntries(fd.get(), path, entries, resume, level, target, last);
        m_listingHeld -= bytes;
        target = nullptr;
        if (!more || entries.empty()) break;
        after = entries.back().name;
        from = false;
    }
    if (flow == EFlow::kStop) return flow;
    if (!listed && NotScanned(path, ERR_OXA_CANNOT_READ_TARGET) == EFlow::kStop) return EFlow::kStop;
    return EFlow::kContinue;
}

EFlow CScanRun::WalkEntries(int dirfd, const std::string& path, const std::vector<SDirEntry>& entries,
                            const SCursor* resume, size_t level, const std::string* target, bool last) {
    // Helpers only where there are enough files to share.
    const size_t files = static_cast<size_t>(
        std::count_if(entries.begin(), entries.end(), [](const SDirEntry& e) { return e.type == DT_REG; }));
    CReadAhead* ahead = files >= kMinReadAheadFiles ? ReadAhead() : nullptr;
    CReadAhead::SBatch* batch = ahead ? ahead->Begin(dirfd, path, entries, 0) : nullptr;
    EFlow flow = EFlow::kContinue;
    for (size_t i = 0; i < entries.size() && flow == EFlow::kContinue; ++i) {
        const SDirEntry& entry = entries[i];
        if (target) {
            if (entry.name == *target) {
                target = nullptr;
                if (last && resume->stage == 1) continue;  // that entry was complete
                if (!last) {
                    // Walked into again from its cursor: its own entries are read ahead there.
                    flow = Entry(dirfd, path, entry, resume, level + 1, true, nullptr);
                    continue;
                }
            } else {
                target = nullptr;  // the entry went away; go on after it
            }
        }
        m_await = SAwait();
        m_await.dir = &path;
        SReadAheadResult* result = batch ? &ahead->Take(batch, i, *this) : nullptr;
        if (result == nullptr) m_await = SAwait();
        flow = Entry(dirfd, path, entry, nullptr, 0, false, result);
        m_await = SAwait();
    }
    if (batch) ahead->End(batch);
    return flow;
}

EFlow CScanRun::Entry(int dirfd, const std::string& dirPath, const SDirEntry& entry, const SCursor* resume,
                      size_t level, bool resumeInto, SReadAheadResult* ahead) {
    const std::string& name = entry.name;
    std::string path = JoinPath(dirPath, name);
    const SExternalIo* io = m_engine.Env().externalIo ? m_engine.Env().externalIo->load() : nullptr;
    // Objects read through the client's file table are not opened here.
    const bool external = m_options.useEio && io;
    using EKind = SReadAheadResult::EKind;
    if (ahead && m_await.begun) {
        // Told to the client while a helper read it: its begin event's
        // answer, or what the client answered while it was read, decides.
        m_stack.push_back(name);
        EFlow flow = EFlow::kContinue;
        if (m_await.beginAnswer == ERR_OXA_CB_STOP) {
            flow = Stop(0);
        } else if (m_await.beginAnswer != ERR_OXA_CB_SKIP) {
            SOpenedFile file;
            if (ahead->kind == EKind::kOpened) {
                file.fd = std::move(ahead->fd);
                file.st = ahead->file;
            }
            const bool done = ahead->kind == EKind::kMatched || ahead->kind == EKind::kArchive;
            flow = TopFile(dirfd, name, path, nullptr, file.fd ? &file : nullptr, done ? ahead : nullptr);
        }
        m_stack.pop_back();
        return flow;
    }
    if (ahead && (ahead->kind == EKind::kMatched || ahead->kind == EKind::kArchive)) {
        // Opened, read and matched already.
        m_stack.push_back(name);
        EFlow flow = path.size() > kMaxPathLength ? NotScanned(path, kNotScannedLimit)
                                                  : TopFile(dirfd, name, path, nullptr, nullptr, ahead);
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
            ahead->fdShare.reset();          // the walk's own now
            file.st = ahead->file;
        } else if (path.size() <= kMaxPathLength) {
            OpenTopFile(dirfd, name, file);
        }
        if (file.error == ENOENT) return EFlow::kContinue;  // removed since the directory was read
        // Replaced by something else since the directory was read: looked at again.
        if (file.error == ENOTSUP || file.error == ELOOP)
            return EntryByStatus(dirfd, name, path, resume, level, resumeInto);
        m_stack.push_back(name);
        EFlow flow = path.size() > kMaxPathLength ? NotScanned(path, kNotScannedLimit)
                                                  : TopFile(dirfd, name, path, nullptr, &file, nullptr);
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
            TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory, &st, m_dirFsType);
            if (a == ERR_OXA_CB_STOP) {
                flow = Stop(0);
            } else if (a != ERR_OXA_CB_SKIP) {
                a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
                if (a == ERR_OXA_CB_STOP) flow = Stop(1);
            }
        }
    } else {
        flow = TopFile(dirfd, name, path, nullptr, nullptr, nullptr);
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

EFlow CScanRun::TopFile(int dirfd, const std::string& name, const std::string& path, TResult* rootError,
                        SOpenedFile* file, SReadAheadResult* ahead) {
    const SExternalIo* io = m_engine.Env().externalIo ? m_engine.Env().externalIo->load() : nullptr;
    // Its begin event went out while a helper read it.
    const bool begun = m_await.begun;
    const EWaitAnswer answered = m_await.answer;
    m_await = SAwait();
    const bool external = m_options.useEio && io && !ahead && !file && !begun;
    // One open and one fstat serve the whole scan of the file (none when a
    // helper has read it already).
    SOpenedFile opened;
    if (!external && !ahead && !file && !begun) {
        OpenTopFile(dirfd, name, opened);
        if (!opened.fd && rootError) {
            // A root that cannot be read is the scan's error, not an event.
            *rootError = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
        file = &opened;
    }
    // The file as opened (by the walk or a helper): the client decides from it.
    const struct stat* st = ahead ? &ahead->file : (file && file->fd) ? &file->st : nullptr;
    const uint64_t fsType = st ? FsTypeOf(file && file->fd ? file->fd.get() : -1, *st) : 0;
    if (m_engine.Env().openDelayMs && !ahead) SleepMs(m_engine.Env().openDelayMs);
    TResult a = begun ? 0 : PathEvent(kCbBeginEntry, path, path, kPathFlagFile, st, fsType);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    // A stop while the file was read: nothing of it is reported, and a
    // resumed traverse reads it again.
    if (answered == EWaitAnswer::kStop) return Stop(0);
    if (m_engine.Env().scanDelayMs) SleepMs(m_engine.Env().scanDelayMs);
    if (m_engine.Env().scanBurnMs) BurnMs(m_engine.Env().scanBurnMs);

    STopFile top;
    top.dirfd = dirfd;
    top.name = name;
    top.st = st;
    top.fsType = fsType;
    EFlow flow = EFlow::kContinue;
    if (answered == EWaitAnswer::kSkip) {
        // The client ended the read.
        flow = Result(path, path, nullptr, kNotScannedLimit, kFormatPlain, top, nullptr);
    } else if (begun && !ahead && !(file && file->fd)) {
        // The helper's work ended without a result of its own.
        flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
    } else if (ahead) {
        top.dev = ahead->file.st_dev;
        top.ino = ahead->file.st_ino;
        top.size = static_cast<uint64_t>(ahead->file.st_size);
        top.mtime = ahead->file.st_mtim;
        top.ctime = ahead->file.st_ctim;
        if (ahead->kind == SReadAheadResult::EKind::kArchive) {
            flow = Archive(static_cast<SObjectScan*>(ahead->scanned.get())->node, path, top, path, nullptr, true);
            ahead->scanned.reset();  // its memory goes back now, not when its slot is reused
        } else {
            flow = PlainResult(path, top, ahead->signature,
                               !ahead->readError ? 0 : ahead->limitHit ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET);
        }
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
        if (const uint32_t why = EmptyFileNotScanned(file->fd.get(), file->st); why != 0) {
            flow = Result(path, path, nullptr, why, kFormatPlain, top, nullptr);
        } else {
            CFdSource source(file->fd.get(), top.size, Allocated(file->st), !HolesNotSaid(top.fsType));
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
    if (scan.archive) return Archive(scan.node, path, top, topPath, nullptr, true);
    const bool limited = end == EReadEnd::kLimit || end == EReadEnd::kSkipped || source.LimitHit();
    return PlainResult(path, top, scan.signature,
                       !scan.readError ? 0 : limited ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET, topPath);
}

void CScanRun::ScanObject(CByteSource& source, const std::string& path, bool external, bool poll, SObjectScan& out,
                          EReadEnd& end) {
    // The walk's own read asks about its file; a read it does while it waits
    // for a helper's entry asks about that entry.
    FReadPoll how = poll ? &CScanRun::PollRead : m_stealingFor ? &CScanRun::PollAwaited : nullptr;
    CReadGuard guard(m_bounds, m_cancel, how, this);
    if (m_live) guard.Publish(&m_live->bytes);
    CGuardedSource guarded(source, guard);
    m_scanner.SetGuard(&guard);
    m_scanner.Scan(guarded, path, external, m_cancel, out);
    m_scanner.SetGuard(nullptr);
    end = guard.End();
    // A read a bound or the client ended is never taken for a whole one,
    // wherever the readers gave up.
    if (end == EReadEnd::kLimit || end == EReadEnd::kSkipped) {
        if (out.archive) {
            if (out.node.incomplete == 0) out.node.incomplete = kNotScannedLimit;
        } else if (out.signature == nullptr) {
            out.readError = true;
        }
    }
}

uint64_t CoarseNowMs() {
    struct timespec ts {};
    (void)clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

EWaitAnswer CScanRun::Waiting(const SDirEntry& entry, SReadAheadLive& live) {
    if (m_await.answer != EWaitAnswer::kGoOn || m_await.dir == nullptr) return m_await.answer;
    if (m_await.beginAnswer == ERR_OXA_CB_SKIP || m_await.beginAnswer == ERR_OXA_CB_STOP) return m_await.answer;
    const std::string path = JoinPath(*m_await.dir, entry.name);
    if (!m_await.begun) {
        // The file as the helper opened it: the client decides from it.
        if (!live.opened.load(std::memory_order_acquire)) return EWaitAnswer::kGoOn;
        if (!m_options.WantsFile(entry.name) || path.size() > kMaxPathLength) return EWaitAnswer::kGoOn;
        m_await.begun = true;
        m_await.beginAnswer = PathEvent(kCbBeginEntry, path, path, kPathFlagFile, &live.file, FsTypeOf(-1, live.file));
        if (m_await.beginAnswer == ERR_OXA_CB_STOP) m_await.answer = EWaitAnswer::kStop;
        else if (m_await.beginAnswer == ERR_OXA_CB_SKIP) m_await.answer = EWaitAnswer::kSkip;
        m_await.nextPollMs = live.startMs.load() + kReadPollMs;
        return m_await.answer;
    }
    const uint64_t now = CoarseNowMs();
    if (now < m_await.nextPollMs) return EWaitAnswer::kGoOn;
    SCbHandle handle;
    SCbData data;
    data.path.flag = kPathFlagFile;
    data.path.name = BaseName(path);
    data.path.objectPath = path.c_str();
    data.path.topPath = path.c_str();
    data.hasProgress = true;
    data.progress.bytes = live.bytes.load(std::memory_order_relaxed);
    data.progress.elapsedMs = now - std::min(now, live.startMs.load());
    data.progress.size = static_cast<uint64_t>(live.file.st_size);
    const TResult a = Deliver(kCbReadProgress, handle, data);
    // The client may have taken its time: the next poll is counted from now.
    m_await.nextPollMs = CoarseNowMs() + kReadPollMs;
    if (a == ERR_OXA_CB_STOP) m_await.answer = EWaitAnswer::kStop;
    else if (a == ERR_OXA_CB_SKIP) m_await.answer = EWaitAnswer::kSkip;
    return m_await.answer;
}

uint32_t CScanRun::PollAwaited(void* context, uint64_t, uint64_t) {
    // A read the walk does while it waits for another entry: the client is
    // asked about the entry waited for. Skip ends that entry's work; stop
    // ends this read too.
    auto* self = static_cast<CScanRun*>(context);
    if (self->m_stealingFor == nullptr || self->m_stealingLive == nullptr) return 0;
    const EWaitAnswer a = self->Waiting(*self->m_stealingFor, *self->m_stealingLive);
    if (a != EWaitAnswer::kGoOn) self->m_stealingLive->cancel = true;
    return a == EWaitAnswer::kStop ? ERR_OXA_CB_STOP : 0;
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
    OpenTopFile(dirfd, entry.name, file);
    if (file.error == ENOTSUP) return;  // no longer a regular file: the walk looks again
    if (!file.fd) {
        out.kind = SReadAheadResult::EKind::kOpenFailed;
        out.error = file.error;
        return;
    }
    const auto size = static_cast<uint64_t>(file.st.st_size);
    if (out.live) {
        // The walk may tell the client of the file meanwhile.
        out.live->file = file.st;
        out.live->opened.store(true, std::memory_order_release);
    }
    // A length of 0 may not be the file's data: read by the walk, where the
    // client is asked while it reads. So is a long file the walk reaches
    // itself, unless it waits for another meanwhile (the client is then
    // asked about that one); a helper reads it, the walk asking the client
    // as it waits for it.
    if (size == 0 || (size > kMaxReadAheadFileBytes && !m_helper && m_stealingFor == nullptr)) {
        out.kind = SReadAheadResult::EKind::kOpened;
        out.file = file.st;
        LeaveOpen(file.fd, out);
        return;
    }
    // Holes are looked for where the file system says where they are (a
    // small file's are not worth a look).
    bool holesSaid = true;
    if (size > kMaxReadAheadFileBytes) {
        struct statfs fs {};
        holesSaid = fstatfs(file.fd.get(), &fs) != 0 || !HolesNotSaid(static_cast<uint64_t>(fs.f_type));
    }
    CFdSource source(file.fd.get(), size, Allocated(file.st), holesSaid);
    auto scan = std::make_shared<SObjectScan>();
    EReadEnd end = EReadEnd::kNone;
    m_cancel = &cancel;
    m_live = out.live;
    ++m_heldAhead->reading;
    ScanObject(source, JoinPath(dirPath, entry.name), false, false, *scan, end);
    m_cancel = nullptr;
    m_live = nullptr;
    if (cancel.load() || end == EReadEnd::kStopped) {
        --m_heldAhead->reading;
        return;  // given up part way: nothing of it is used
    }
    out.file = file.st;
    if (scan->archive) {
        // The records of archives read ahead (their members' results) wait
        // for the walk within a bound on their memory together: past it the
        // walk reads the file again itself, one file at a time, so that the
        // window of files read ahead costs a bounded memory whatever members
        // a user packs into them. The walk keeps what it read itself (its
        // own file, or one it read ahead while there was room): read again
        // it would only cost the walk twice.
        const size_t bound = RecordBound();
        const size_t bytes = RecordBytes(scan->node, bound);
        const std::shared_ptr<SHeldAhead> held = m_heldAhead;
        size_t now = held->bytes.load();
        do {
            if (m_helper && bytes > bound - std::min(now, bound)) {
                --held->reading;
                scan.reset();
                out.kind = SReadAheadResult::EKind::kOpened;
                LeaveOpen(file.fd, out);
                return;
            }
        } while (!held->bytes.compare_exchange_weak(now, now + bytes));
        // Counted before the file stops being read, so that no helper sees
        // room that this record takes.
        for (size_t largest = held->largest.load(); bytes > largest;)
            if (held->largest.compare_exchange_weak(largest, bytes)) break;
        --held->reading;
        out.kind = SReadAheadResult::EKind::kArchive;
        // Its share of the bound goes back with the record, whoever drops it.
        out.scanned = std::shared_ptr<SObjectScan>(new SObjectScan(std::move(*scan)), [held, bytes](SObjectScan* p) {
            held->bytes.fetch_sub(bytes);
            delete p;
        });
    } else {
        --m_heldAhead->reading;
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

EFlow CScanRun::Archive(SArchiveNode& node, const std::string& path, STopFile& top, const std::string& topPath,
                       const SArchiveNode* self, bool membersInTop) {
    // The archive itself first: as holding a detection (kind byte 0x62); as
    // detected itself when its own bytes matched and no member did (cleaned as
    // a whole); or clean when it was read to its end.
    if (node.firstDetection) {
        SSignature holder;
        holder.kind = SSignature::EKind::kBytes;
        holder.name = node.firstDetection->name;
        holder.code = node.firstDetection->code;
        holder.type = kArchiveWithDetectionType;
        EFlow f = Result(path, topPath, &holder, OXA_RESULT_DETECTED, kFormatTar, top, nullptr);
        if (f == EFlow::kStop) return f;
    } else if (node.signature) {
        if (Result(path, topPath, node.signature, OXA_RESULT_DETECTED, kFormatPlain, top, self) == EFlow::kStop)
            return EFlow::kStop;
    } else if (m_options.receiveAll && node.incomplete == 0) {
        if (Result(path, topPath, nullptr, 0, kFormatTar, top, nullptr) == EFlow::kStop) return EFlow::kStop;
    }
    for (SArchiveNode& member : node.members) {
        // Its path is made only for its events, from its parent's and its own name.
        const std::string memberPath = MemberPath(path, member);
        TResult a = PathEvent(kCbBeginEntry, memberPath, topPath, kPathFlagFile, top.st, top.fsType);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) continue;
        EFlow f = EFlow::kContinue;
        const SArchiveNode* inPlace = membersInTop ? &member : nullptr;
        if (member.archive) {
            f = Archive(member, memberPath, top, topPath, inPlace, false);
        } else if (member.signature) {
            f = Result(memberPath, topPath, member.signature, OXA_RESULT_DETECTED, kFormatPlain, top, inPlace);
        } else if (member.error != 0 || m_options.receiveAll) {
            f = Result(memberPath, topPath, nullptr, member.error, kFormatPlain, top, nullptr);
        }
        if (f == EFlow::kStop) return f;
        a = PathEvent(kCbEndEntry, memberPath, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
    }
    // An archive whose rest was not read (a limit, damage) says so after its members.
    if (node.incomplete != 0)
        return Result(path, topPath, nullptr, node.incomplete, kFormatTar, top, nullptr);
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
    // Whoever holds the archive open keeps the clean waiting, a while: a
    // user who holds her archives open would have every one of them, and
    // each member, cost the run that wait. Once one of an owner's archives
    // was held past it, her others are tried without waiting.
    const bool bWait = m_heldOwners.count(st.st_uid) == 0;
    bool bHeld = false;
    if (!RemoveRangeInPlace(env.engineDir, fd.get(), st, from, to, hooks, bWait ? kCleanLeaseWaitMs : 0, &bHeld)) {
        if (bHeld) m_heldOwners.insert(st.st_uid);
        return false;
    }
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
