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
#include "platform/oxa_mmgr/archive_reader.h"
#include "platform/oxa_mmgr/read_ahead.h"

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

// Limit hits report the object with this code, unreadable objects with
// ERR_OXA_CANNOT_READ_TARGET: neither is ever counted clean.
constexpr uint32_t kNotScannedLimit = ERR_OXA_NOT_SUPPORTED;
// The EICAR test file is at most this long; a pattern hit ends the read of an
// object only past it, since EICAR is reported before any pattern.
constexpr uint64_t kEicarMaxObject = 128;

// An option limit: 0 and 0xFFFFFFFF (-1) mean none.
uint64_t OptionLimit(uint32_t v) { return v == 0 || v == 0xFFFFFFFFu ? UINT64_MAX : v; }

// The member of a single compressed file, named after it: "x.txt.gz" holds "x.txt".
std::string SingleMemberName(const std::string& archivePath) {
    std::string base = BaseName(archivePath);
    static const char* const kSuffixes[] = {".gz", ".bz2", ".xz", ".lzma", ".z", ".Z", ".GZ"};
    for (const char* s : kSuffixes) {
        size_t n = std::strlen(s);
        if (base.size() > n && base.compare(base.size() - n, n, s) == 0) return SafeMemberName(base.substr(0, base.size() - n));
    }
    if (base.size() > 4 && base.compare(base.size() - 4, 4, ".tgz") == 0) return SafeMemberName(base.substr(0, base.size() - 4) + ".tar");
    return "data";
}

// An archive read into a tree before any of its events is delivered, so that
// the archive can be reported as holding a detection before its members.
struct SArchiveNode {
    std::string path;
    // The member's bytes in an uncompressed top-level tar, headers included:
    // what is taken out when it is cleaned.
    uint64_t firstHeader = 0, end = 0;
    bool removable = false;
    const SSignature* signature = nullptr;
    uint32_t error = 0;       // a member that could not be scanned (whole): its code
    bool archive = false;
    uint32_t incomplete = 0;  // archives: why the rest was not read (0: read to its end)
    const SSignature* firstDetection = nullptr;  // of the subtree (archives)
    std::vector<SArchiveNode> members;
    // Objects matched as bytes (members, compressed files): how many bytes came
    // out of their reader, how many of them went through the matcher, and
    // whether the reader got to their end.
    bool counted = false;
    uint64_t produced = 0, matched = 0;
    bool ended = false;
};

// Everything of a top-level object's scan but its events: read as an archive
// (the tree of its members, each matched) when it is one, else matched as
// plain bytes.
struct SObjectScan {
    bool archive = false;
    SArchiveNode node;                      // an archive
    const SSignature* signature = nullptr;  // plain bytes: the signature found, if any
    bool readError = false;                 // plain bytes: not every byte could be read
};

bool Wanted(const SScanOptions& options, const SSignature* sig) {
    if (sig == nullptr) return false;
    switch (sig->type >> 28) {
        case 0x2: return options.typeMalicious;
        case 0x3: return options.typeHarmful;
        case 0x4: return options.typeSpyware;
        default: return true;
    }
}

// How much of a plain object was read and matched.
struct SPlainCount {
    uint64_t read = 0, matched = 0;
};

// Matches an object as plain bytes; buffer holds its first headLen bytes,
// already read. Sets *readError when not every byte could be read. Gives up
// (false) when cancel is set between reads.
bool MatchPlain(const CSignatureDb& db, const SScanOptions& options, CByteSource& source,
                std::vector<unsigned char>& buffer, size_t headLen, const SSignature** found, bool* readError,
                const std::atomic<bool>* cancel, SPlainCount* count = nullptr) {
    const uint64_t size = source.Size();
    CMatchStream stream(db, size);
    bool hit = stream.Feed(buffer.data(), headLen);
    uint64_t offset = headLen;
    *readError = false;
    while (offset < size && !(hit && offset > kEicarMaxObject)) {
        if (cancel && cancel->load(std::memory_order_relaxed)) return false;
        size_t got = 0;
        if (!source.ReadAt(offset, buffer.data(), buffer.size(), &got)) {
            *readError = true;
            break;
        }
        if (got == 0) break;
        offset += got;
        hit = stream.Feed(buffer.data(), got);
    }
    bool digestError = false;
    const SSignature* sig = stream.Finish(&digestError);
    if (!Wanted(options, sig)) sig = nullptr;
    // A file that shrank while it was read, or a digest that failed, was
    // not scanned whole.
    if (sig == nullptr && (offset < size && !hit)) *readError = true;
    if (digestError) *readError = true;
    *found = sig;
    if (count) {
        count->read = offset;
        count->matched = stream.BytesFed();
    }
    return true;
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
        : m_engine(engine), m_options(std::move(options)), m_db(*engine.Env().db), m_buffer(kReadBlock) {}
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
    EFlow Object(CByteSource& source, const std::string& path, STopFile& top, const std::string& topPath);
    void ScanObject(CByteSource& source, const std::string& path, bool external, SObjectScan& out);
    EFlow Archive(SArchiveNode& node, STopFile& top, const std::string& topPath, bool isTop);
    // The result of an object matched as plain bytes (topPath: the object's own path when omitted).
    EFlow PlainResult(const std::string& path, STopFile& top, const SSignature* sig, bool readError,
                      const std::string& topPath);
    EFlow PlainResult(const std::string& path, STopFile& top, const SSignature* sig, bool readError) {
        return PlainResult(path, top, sig, readError, path);
    }
    void Prescan(CArchiveReader& reader, SArchiveNode& node, uint32_t depth);
    void ScanMember(CArchiveReader& reader, const SArchiveEntry& entry, SArchiveNode& child, uint32_t depth);
    void ScanDecompressed(CArchiveReader& reader, SArchiveNode& node, uint32_t depth);
    // Feeds the rest of the reader's current entry to the match, within the
    // size limit of a member; sets failed (read error or budget) or tooBig.
    void FeedRest(CArchiveReader& reader, CMatchStream& stream, std::vector<unsigned char>& buf, bool hit,
                  bool& failed, bool& tooBig);
    void Trace(const std::string& path, uint32_t result, bool container, uint64_t produced, uint64_t matched,
               bool ended) const;
    void TraceTree(const SArchiveNode& node) const;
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
    bool Wanted(const SSignature* sig) const { return oxa_mm::Wanted(m_options, sig); }
    static std::vector<unsigned char>& BufferAt(std::vector<std::vector<unsigned char>>& buffers, uint32_t depth) {
        if (buffers.size() <= depth) buffers.resize(depth + 1);
        if (buffers[depth].empty()) buffers[depth].resize(kReadBlock);
        return buffers[depth];
    }
    std::vector<unsigned char>& LevelBuffer(uint32_t depth) { return BufferAt(m_levelBuffers, depth); }
    // The first bytes of a decompressed stream: they stay in use while the
    // members of an archive inside it are read (with LevelBuffer of the same depth).
    std::vector<unsigned char>& StreamBuffer(uint32_t depth) { return BufferAt(m_streamBuffers, depth); }

    CEngine& m_engine;
    SScanOptions m_options;
    const CSignatureDb& m_db;
    std::vector<unsigned char> m_buffer;                    // the top-level file's reads
    std::vector<std::vector<unsigned char>> m_levelBuffers;   // member reads, one per archive depth
    std::vector<std::vector<unsigned char>> m_streamBuffers;  // decompressed stream heads, one per depth
    std::vector<std::string> m_stack;  // names from the root down to the entry in progress
    SCursor m_stopCursor;
    SArchiveBudget m_budget;  // of the top-level file in progress
    size_t m_archiveMembers = 0;
    uint32_t m_nestedArchives = 0;
    // Set while a helper's work runs: the walk no longer wants the result.
    const std::atomic<bool>* m_cancel = nullptr;
    // Helpers reading the files of the directories the walk is in ahead of it;
    // made at the first directory with enough files, when the engine has any.
    std::unique_ptr<CReadAhead> m_readAhead;
    bool m_readAheadTried = false;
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
            flow = Archive(static_cast<SObjectScan*>(ahead->scanned.get())->node, top, path, true);
        else
            flow = PlainResult(path, top, ahead->signature, ahead->readError);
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
        CFdSource source(file->fd.get(), top.size);
        flow = Object(source, path, top, path);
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
    ScanObject(source, path, top.external, scan);
    if (scan.archive) return Archive(scan.node, top, topPath, true);
    return PlainResult(path, top, scan.signature, scan.readError, topPath);
}

void CScanRun::ScanObject(CByteSource& source, const std::string& path, bool external, SObjectScan& out) {
    m_archiveMembers = 0;
    m_nestedArchives = 0;
    m_budget = SArchiveBudget();
    // The first block serves the archive probe and, for anything else, the match.
    size_t headLen = 0;
    bool readError = !source.ReadAt(0, m_buffer.data(), m_buffer.size(), &headLen);
    bool layerLimit = false;
    if (!readError && m_options.maxArchiveDepth > 0 && LooksLikeArchive(m_buffer.data(), headLen)) {
        const bool compressed = LooksCompressed(m_buffer.data(), headLen);
        CSourceInput input(source, m_buffer.data(), headLen, m_budget);
        CArchiveReader reader(input, m_budget);
        if (reader.Open(compressed ? EArchiveOpen::kCompressed : EArchiveOpen::kArchive)) {
            out.archive = true;
            out.node.path = path;
            out.node.removable = reader.PlainTar() && !external;
            if (compressed) ScanDecompressed(reader, out.node, 1);
            else Prescan(reader, out.node, 1);
            TraceTree(out.node);
            return;
        }
        // Not an archive after all: matched as plain bytes. Or compressed more
        // often than the library unpacks: the bytes are still matched as they
        // are (a file known by its digest), and without a hit the object is
        // over a scan limit, never clean.
        layerLimit = reader.LayerLimitHit();
    }
    SPlainCount count;
    if (!readError)
        (void)MatchPlain(m_db, m_options, source, m_buffer, headLen, &out.signature, &readError, m_cancel, &count);
    const bool overLimit = layerLimit && out.signature == nullptr && !readError;
    Trace(path,
          out.signature ? OXA_RESULT_DETECTED
          : readError   ? ERR_OXA_CANNOT_READ_TARGET
          : overLimit   ? kNotScannedLimit
                        : 0,
          false, count.read, count.matched, count.read >= source.Size());
    out.readError = readError;
    if (overLimit) {
        out.archive = true;
        out.node.path = path;
        out.node.archive = true;
        out.node.incomplete = kNotScannedLimit;
    }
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
    CFdSource source(file.fd.get(), static_cast<uint64_t>(file.st.st_size));
    auto scan = std::make_shared<SObjectScan>();
    m_cancel = &cancel;
    ScanObject(source, JoinPath(dirPath, entry.name), false, *scan);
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
    }
}

EFlow CScanRun::PlainResult(const std::string& path, STopFile& top, const SSignature* sig, bool readError,
                            const std::string& topPath) {
    if (sig) return Result(path, topPath, sig, OXA_RESULT_DETECTED, kFormatPlain, top, nullptr);
    if (readError) return Result(path, topPath, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
    if (m_options.receiveAll) return Result(path, topPath, nullptr, 0, kFormatPlain, top, nullptr);
    return EFlow::kContinue;
}

void CScanRun::Trace(const std::string& path, uint32_t result, bool container, uint64_t produced, uint64_t matched,
                      bool ended) const {
    const SEngineEnv& env = m_engine.Env();
    if (env.objectTrace == nullptr) return;
    SObjectTrace t;
    t.path = path.c_str();
    t.result = result;
    t.container = container;
    t.produced = produced;
    t.matched = matched;
    t.ended = ended;
    env.objectTrace(t, env.objectTraceContext);
}

void CScanRun::TraceTree(const SArchiveNode& node) const {
    if (m_engine.Env().objectTrace == nullptr) return;
    const SSignature* found = node.archive ? node.firstDetection : node.signature;
    const uint32_t result = found ? OXA_RESULT_DETECTED : node.archive ? node.incomplete : node.error;
    Trace(node.path, result, !node.counted, node.produced, node.matched, node.ended);
    for (const SArchiveNode& member : node.members) TraceTree(member);
}

void CScanRun::Prescan(CArchiveReader& reader, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    const bool inPlace = node.removable;
    const uint64_t maxMembers = OptionLimit(m_options.maxFilesInArchive);
    SArchiveNode* open = nullptr;  // the last member whose end is still to be learnt
    SArchiveEntry entry;
    for (;;) {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
            node.incomplete = ERR_OXA_CANNOT_READ_TARGET;  // a helper's work the walk no longer wants
            break;
        }
        EArchiveNext next = reader.Next(entry);
        if (open && next != EArchiveNext::kError) {
            // A member ends where the next entry's headers (or the end of the archive) begin.
            open->end = static_cast<uint64_t>(reader.LastHeaderOffset());
            open->removable = open->end > open->firstHeader;
        }
        open = nullptr;
        if (next == EArchiveNext::kEnd) break;
        if (next == EArchiveNext::kError) {
            node.incomplete = reader.LimitHit() ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
            break;
        }
        if (!entry.regular) continue;  // directories, links and devices hold nothing to scan
        if (m_archiveMembers >= kMaxArchiveMembers || m_archiveMembers >= maxMembers) {
            node.incomplete = kNotScannedLimit;
            break;
        }
        ++m_archiveMembers;
        SArchiveNode child;
        child.path = node.path + "/" + SafeMemberName(entry.name);
        child.firstHeader = static_cast<uint64_t>(entry.headerOffset);
        ScanMember(reader, entry, child, depth);
        const SSignature* found = child.archive ? child.firstDetection : child.signature;
        if (found && !node.firstDetection) node.firstDetection = found;
        node.members.push_back(std::move(child));
        if (inPlace && !node.members.back().archive) open = &node.members.back();
    }
}

void CScanRun::ScanMember(CArchiveReader& reader, const SArchiveEntry& entry, SArchiveNode& child, uint32_t depth) {
    std::vector<unsigned char>& buf = LevelBuffer(depth);
    // The first bytes serve the archive probe and the match.
    size_t headLen = 0;
    bool failed = false;
    while (headLen < kArchiveProbeBytes) {
        ssize_t r = reader.ReadData(buf.data() + headLen, buf.size() - headLen);
        if (r < 0) failed = true;
        if (r <= 0) break;
        headLen += static_cast<size_t>(r);
    }
    CMatchStream stream(m_db, entry.size >= 0 ? static_cast<uint64_t>(entry.size) : CMatchStream::kUnknownSize);
    bool fed = false;
    bool notLookedInto = false;
    if (!failed && LooksLikeArchive(buf.data(), headLen)) {
        const uint32_t maxDepth = std::min(m_options.maxArchiveDepth, kMaxArchiveNesting);
        if (depth >= maxDepth || m_nestedArchives >= m_options.maxArchiveTotal) {
            notLookedInto = true;  // its bytes are still matched as they are
        } else {
            const bool compressed = LooksCompressed(buf.data(), headLen);
            CMemberInput input(reader, buf.data(), headLen);
            input.SetTap(&stream);
            CArchiveReader inner(input, m_budget);
            if (inner.Open(compressed ? EArchiveOpen::kCompressed : EArchiveOpen::kArchive)) {
                ++m_nestedArchives;
                input.SetTap(nullptr);
                if (compressed) ScanDecompressed(inner, child, depth + 1);
                else Prescan(inner, child, depth + 1);
                return;  // the rest of the member is read out by the enclosing reader
            }
            // Not an archive after all: every byte the attempt read went to the
            // match. Or one compressed past what the library unpacks.
            fed = true;
            failed = input.Failed();
            notLookedInto = inner.LayerLimitHit();
        }
    }
    bool tooBig = false;
    bool hit = false;
    if (!fed) hit = stream.Feed(buf.data(), headLen);
    FeedRest(reader, stream, buf, hit, failed, tooBig);
    bool digestError = false;
    const SSignature* sig = stream.Finish(&digestError);
    if (!Wanted(sig)) sig = nullptr;
    child.counted = true;
    child.produced = reader.EntryBytes();
    child.matched = stream.BytesFed();
    child.ended = reader.EntryEnded();
    child.signature = sig;
    if (sig) return;
    if (failed) child.error = reader.LimitHit() ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
    else if (tooBig || notLookedInto) child.error = kNotScannedLimit;
    else if (digestError) child.error = ERR_OXA_CANNOT_READ_TARGET;
}

void CScanRun::FeedRest(CArchiveReader& reader, CMatchStream& stream, std::vector<unsigned char>& buf, bool hit,
                        bool& failed, bool& tooBig) {
    const uint64_t maxBytes = OptionLimit(m_options.maxFileSizeInArchive);
    while (!failed && !(hit && stream.BytesFed() > kEicarMaxObject)) {
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) {
            failed = true;  // a helper's work the walk no longer wants
            break;
        }
        if (stream.BytesFed() >= maxBytes) {
            // Past the limit the rest is read out (and counted) by the reader,
            // not matched. An object of exactly the limit's size was read whole.
            tooBig = stream.BytesFed() > maxBytes;
            if (!tooBig) {
                unsigned char probe;
                ssize_t r = reader.ReadData(&probe, 1);
                tooBig = r > 0;
                failed = r < 0;
            }
            break;
        }
        size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), maxBytes - stream.BytesFed()));
        ssize_t r = reader.ReadData(buf.data(), want);
        if (r < 0) failed = true;
        if (r <= 0) break;
        hit = stream.Feed(buf.data(), static_cast<size_t>(r));
    }
}

// A compressed object is scanned as what it decompresses to. When that is an
// archive with entries, its members are the object's members (shown right
// below it, "x.tar.gz/member"). Otherwise (no archive format, a format that
// finds no entry, fails part-way or leaves bytes it does not explain) the
// decompressed bytes are matched as one object, "x.gz/x", within the same
// limits, so nothing is called clean that was not read. While an archive
// inside is read, every decompressed byte goes through that match as well.
void CScanRun::ScanDecompressed(CArchiveReader& reader, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    SArchiveEntry entry;
    if (reader.Next(entry) != EArchiveNext::kEntry) {
        node.incomplete = reader.LimitHit() ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
        return;
    }
    CMatchStream stream(m_db, CMatchStream::kUnknownSize);
    std::vector<unsigned char>& buf = StreamBuffer(depth);
    const uint64_t maxBytes = OptionLimit(m_options.maxFileSizeInArchive);
    bool failed = false;
    // Blocks of zeros in front of an archive are passed over as "tar -i" passes
    // them (disk images, padded streams); they are matched with the rest.
    size_t pos = 0, len = 0;
    for (;;) {
        if (len - pos < kArchiveProbeBytes && !reader.EntryEnded()) {
            std::memmove(buf.data(), buf.data() + pos, len - pos);
            len -= pos;
            pos = 0;
            while (len < kArchiveProbeBytes) {
                ssize_t r = reader.ReadData(buf.data() + len, buf.size() - len);
                if (r < 0) failed = true;
                if (r <= 0) break;
                len += static_cast<size_t>(r);
            }
        }
        // A helper's work the walk no longer wants.
        if (m_cancel && m_cancel->load(std::memory_order_relaxed)) failed = true;
        const size_t zeros = failed ? 0 : LeadingZeroBlocks(buf.data() + pos, len - pos);
        if (zeros == 0 || stream.BytesFed() >= maxBytes) break;
        (void)stream.Feed(buf.data() + pos, zeros);  // a pattern may still start in them: the stream keeps state
        pos += zeros;
    }
    const unsigned char* head = buf.data() + pos;
    const size_t headLen = len - pos;

    bool opened = false;     // an archive inside was read
    bool fed = false;        // the head went to the match
    bool formatFailed = false;
    if (!failed && stream.BytesFed() < maxBytes && LooksLikeArchive(head, headLen) &&
        !LooksCompressed(head, headLen)) {
        CMemberInput input(reader, head, headLen);
        input.SetTap(&stream);
        CArchiveReader inner(input, m_budget);
        opened = inner.Open(EArchiveOpen::kArchiveOfStream);
        if (opened) {
            Prescan(inner, node, depth);
            // Whatever the archive left unread goes through the match too.
            const void* rest = nullptr;
            while (input.Read(&rest) > 0) {
            }
            formatFailed = node.incomplete == ERR_OXA_CANNOT_READ_TARGET && !input.Failed();
        }
        failed = input.Failed();
        fed = true;
    }
    bool tooBig = false;
    // Decompressed data that still starts like a compressed stream: the library
    // did not take that layer, so these bytes are not what the object holds.
    bool stillCompressed = false;
    if (!opened) {
        // No archive inside: the decompressed bytes are the object.
        stillCompressed = !failed && LooksCompressed(head, headLen);
        const bool hit = fed ? stream.Feed(head, 0) : stream.Feed(head, headLen);
        FeedRest(reader, stream, buf, hit, failed, tooBig);
    }
    bool digestError = false;
    const SSignature* sig = stream.Finish(&digestError);
    if (!Wanted(sig)) sig = nullptr;
    const uint32_t readFailure = reader.LimitHit() ? kNotScannedLimit : ERR_OXA_CANNOT_READ_TARGET;
    SArchiveNode data;
    data.path = node.path + "/" + SingleMemberName(node.path);
    data.counted = true;
    data.produced = reader.EntryBytes();
    data.matched = stream.BytesFed();
    data.ended = reader.EntryEnded();
    // A stream not read to its end leaves the object incomplete (after what it showed).
    if (failed && node.incomplete != kNotScannedLimit) node.incomplete = readFailure;
    if (opened) {
        // The compressed object's own bytes were all matched, beside its members.
        node.counted = true;
        node.produced = data.produced;
        node.matched = data.matched;
        node.ended = data.ended;
        const bool explained = !node.members.empty() && !formatFailed;
        // Members that tell it all: the stream's match adds nothing.
        if (explained && (sig == nullptr || node.firstDetection != nullptr)) return;
        if (failed && sig == nullptr && !node.members.empty()) return;  // reported as not read to its end
    }
    const uint64_t maxMembers = OptionLimit(m_options.maxFilesInArchive);
    if (m_archiveMembers >= kMaxArchiveMembers || m_archiveMembers >= maxMembers) {
        node.incomplete = kNotScannedLimit;
        return;
    }
    ++m_archiveMembers;
    data.signature = sig;
    if (sig) {
        if (!node.firstDetection) node.firstDetection = sig;
    } else if (failed) {
        data.error = readFailure;
    } else if (tooBig || stillCompressed) {
        data.error = kNotScannedLimit;
    } else if (digestError) {
        data.error = ERR_OXA_CANNOT_READ_TARGET;
    }
    // The archive broke, but every decompressed byte was matched.
    if (formatFailed && (sig || data.error == 0)) node.incomplete = 0;
    node.members.push_back(std::move(data));
}

EFlow CScanRun::Archive(SArchiveNode& node, STopFile& top, const std::string& topPath, bool isTop) {
    // The archive itself first: as holding a detection (kind byte 0x62), or clean
    // when it was read to its end.
    SSignature holder;
    if (node.firstDetection) {
        holder.kind = SSignature::EKind::kBytes;
        holder.name = node.firstDetection->name;
        holder.code = node.firstDetection->code;
        holder.type = kArchiveWithDetectionType;
        EFlow f = Result(node.path, topPath, &holder, OXA_RESULT_DETECTED, kFormatTar, top, nullptr);
        if (f == EFlow::kStop) return f;
    } else if (m_options.receiveAll && node.incomplete == 0) {
        if (Result(node.path, topPath, nullptr, 0, kFormatTar, top, nullptr) == EFlow::kStop) return EFlow::kStop;
    }
    for (SArchiveNode& member : node.members) {
        TResult a = PathEvent(kCbBeginEntry, member.path, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) continue;
        EFlow f = EFlow::kContinue;
        if (member.archive) {
            f = Archive(member, top, topPath, false);
        } else if (member.signature) {
            f = Result(member.path, topPath, member.signature, OXA_RESULT_DETECTED, kFormatPlain, top,
                       isTop ? &member : nullptr);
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
