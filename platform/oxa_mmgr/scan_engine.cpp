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
#include "platform/oxa_mmgr/external_io.h"
#include "platform/oxa_mmgr/tar_reader.h"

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

// Directory entries sorted by name bytes (std::string compares as unsigned bytes).
bool ListDirectory(int dirfd, std::vector<std::string>& names) {
    names.clear();
    int dup = fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    DIR* dir = fdopendir(dup);
    if (dir == nullptr) {
        (void)close(dup);  // fdopendir failed, so the descriptor is still ours
        return false;
    }
    errno = 0;
    while (struct dirent* e = readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    bool ok = errno == 0;
    (void)closedir(dir);  // a read-only directory stream has nothing to flush
    std::sort(names.begin(), names.end());
    return ok;
}

// A tar archive read into a tree before any of its events is delivered, so that
// the archive can be reported as holding a detection before its members.
struct SArchiveNode {
    std::string path;
    uint64_t firstHeader = 0, end = 0;
    uint64_t offset = 0, size = 0;
    const SSignature* signature = nullptr;
    bool readError = false;
    bool archive = false;
    const SSignature* firstDetection = nullptr;  // of the subtree (archives)
    std::vector<SArchiveNode> members;
};

// The top-level file being scanned, for cleaning it or rewriting it.
struct STopFile {
    int dirfd = AT_FDCWD;
    std::string name;  // relative to dirfd
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    mode_t mode = 0;
    uint64_t size = 0;
    bool external = false;
    std::vector<std::pair<uint64_t, uint64_t>> removed;  // member ranges already taken out
};

class CScanRun {
public:
    CScanRun(CEngine& engine, SScanOptions options)
        : m_engine(engine), m_options(std::move(options)), m_db(*engine.Env().db), m_buffer(kReadBlock) {}

    TResult Run(CTraverse& traverse);

private:
    EFlow ScanRoot(STraverseRoot& root, TResult& result);
    EFlow WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun);
    EFlow Entry(int dirfd, const std::string& dirPath, const std::string& name, const SCursor* resume, size_t level,
                bool resumeInto);
    EFlow LinkedDirectory(const std::string& path);
    EFlow TopFile(int dirfd, const std::string& name, const std::string& path, bool follow);
    EFlow Object(CByteSource& source, const std::string& path, STopFile& top, const std::string& topPath);
    EFlow Archive(CByteSource& source, SArchiveNode& node, STopFile& top, const std::string& topPath, bool isTop);
    void Prescan(CByteSource& source, SArchiveNode& node, uint32_t depth);
    EFlow Result(const std::string& path, const std::string& topPath, const SSignature* sig, uint32_t code,
                 uint32_t format, STopFile& top, const SArchiveNode* member);
    EFlow Clean(const std::string& path, const std::string& topPath, const SSignature& sig, STopFile& top,
                const SArchiveNode* member);
    bool RemoveMember(STopFile& top, const SArchiveNode& member);

    TResult Deliver(uint32_t id, SCbHandle& handle, SCbData& data);
    TResult PathEvent(uint32_t id, const std::string& path, const std::string& topPath, uint32_t flag);
    EFlow Stop(uint8_t stage) {
        m_stopCursor.names = m_stack;
        m_stopCursor.stage = stage;
        return EFlow::kStop;
    }
    bool Wanted(const SSignature* sig) const;

    CEngine& m_engine;
    SScanOptions m_options;
    const CSignatureDb& m_db;
    std::vector<unsigned char> m_buffer;
    std::vector<std::string> m_stack;  // names from the root down to the entry in progress
    SCursor m_stopCursor;
    size_t m_archiveMembers = 0;
    uint32_t m_nestedArchives = 0;
};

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

bool CScanRun::Wanted(const SSignature* sig) const {
    if (sig == nullptr) return false;
    switch (sig->type >> 28) {
        case 0x2: return m_options.typeMalicious;
        case 0x3: return m_options.typeHarmful;
        case 0x4: return m_options.typeSpyware;
        default: return true;
    }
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
    if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (stat(path.c_str(), &target) != 0) {
            result = ERR_OXA_TARGET_NOT_EXIST;
            return EFlow::kContinue;
        }
        if (S_ISDIR(target.st_mode)) return LinkedDirectory(path);
        // A link named by the caller to a file is scanned as that file.
        if (S_ISREG(target.st_mode)) return TopFile(AT_FDCWD, path, path, true);
        return EFlow::kContinue;
    }
    if (S_ISDIR(st.st_mode)) {
        q8::UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd) {
            result = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
        return WalkDirectory(std::move(fd), path, resume, 0, resume != nullptr);
    }
    if (S_ISREG(st.st_mode)) {
        // A target that cannot be opened is the scan's error, not an event.
        q8::UniqueFd probe(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
        if (!probe && !(m_options.useEio && m_engine.Env().externalIo && m_engine.Env().externalIo->load())) {
            result = ERR_OXA_CANNOT_READ_TARGET;
            return EFlow::kContinue;
        }
        probe.reset();
        return TopFile(AT_FDCWD, path, path, false);
    }
    return EFlow::kContinue;  // FIFOs, sockets and devices are passed over
}

EFlow CScanRun::WalkDirectory(q8::UniqueFd fd, const std::string& path, const SCursor* resume, size_t level, bool begun) {
    if (!begun) {
        TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    }
    std::vector<std::string> names;
    (void)ListDirectory(fd.get(), names);  // an unreadable directory is walked as far as it could be read

    const std::string* target = nullptr;
    bool last = false;
    if (resume && level < resume->names.size()) {
        target = &resume->names[level];
        last = level + 1 == resume->names.size();
    }
    for (const std::string& name : names) {
        if (target) {
            if (name < *target) continue;
            if (name == *target) {
                const std::string* t = target;
                target = nullptr;
                if (last && resume->stage == 1) continue;  // that entry was complete
                if (!last) {
                    EFlow f = Entry(fd.get(), path, *t, resume, level + 1, true);
                    if (f == EFlow::kStop) return f;
                    continue;
                }
            } else {
                target = nullptr;  // the entry went away; go on after it
            }
        }
        if (Entry(fd.get(), path, name, nullptr, 0, false) == EFlow::kStop) return EFlow::kStop;
    }
    TResult a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::Entry(int dirfd, const std::string& dirPath, const std::string& name, const SCursor* resume,
                      size_t level, bool resumeInto) {
    std::string path = JoinPath(dirPath, name);
    if (path.size() > kMaxPathLength) return EFlow::kContinue;  // clients could not name it either
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return EFlow::kContinue;
    m_stack.push_back(name);
    EFlow flow = EFlow::kContinue;
    if (S_ISDIR(st.st_mode)) {
        if (m_stack.size() <= kMaxCursorDepth) {
            q8::UniqueFd fd(openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (fd) flow = WalkDirectory(std::move(fd), path, resumeInto ? resume : nullptr, level, resumeInto);
        }
    } else if (S_ISLNK(st.st_mode)) {
        struct stat target {};
        if (fstatat(dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) flow = LinkedDirectory(path);
    } else if (S_ISREG(st.st_mode)) {
        if (m_options.WantsFile(name)) flow = TopFile(dirfd, name, path, false);
    }
    m_stack.pop_back();
    return flow;
}

EFlow CScanRun::LinkedDirectory(const std::string& path) {
    // Reported so the client sees it, never followed: the link may lead out of the
    // tree or into a loop.
    TResult a = PathEvent(kCbBeginDir, path, path, kPathFlagDirectory);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    a = PathEvent(kCbEndDir, path, path, kPathFlagDirectory);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::TopFile(int dirfd, const std::string& name, const std::string& path, bool follow) {
    TResult a = PathEvent(kCbBeginEntry, path, path, kPathFlagFile);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    if (a == ERR_OXA_CB_SKIP) return EFlow::kContinue;
    if (m_engine.Env().scanDelayMs) SleepMs(m_engine.Env().scanDelayMs);
    if (m_engine.Env().scanBurnMs) BurnMs(m_engine.Env().scanBurnMs);

    STopFile top;
    top.dirfd = dirfd;
    top.name = name;
    EFlow flow = EFlow::kContinue;
    const SExternalIo* io = m_engine.Env().externalIo ? m_engine.Env().externalIo->load() : nullptr;
    if (m_options.useEio && io) {
        top.external = true;
        void* handle = nullptr;
        uint64_t size = 0;
        if (ExternalOk(io->open(m_options.eioContext, path.c_str(), kExternalOpenRead, &handle)) && handle) {
            if (ExternalOk(io->size(m_options.eioContext, handle, &size))) {
                CEioSource source(*io, m_options.eioContext, handle, size);
                flow = Object(source, path, top, path);
            } else if (m_options.receiveAll) {
                flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
            }
            (void)io->close(m_options.eioContext, handle);  // nothing was written through it
        } else if (m_options.receiveAll) {
            flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
        }
    } else {
        int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
        q8::UniqueFd fd(openat(dirfd, name.c_str(), flags));
        struct stat st {};
        if (fd && fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
            top.fd = fd.get();
            top.dev = st.st_dev;
            top.ino = st.st_ino;
            top.mode = st.st_mode;
            top.size = static_cast<uint64_t>(st.st_size);
            (void)posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // only a hint
            CFdSource source(fd.get(), top.size);
            flow = Object(source, path, top, path);
        } else if (m_options.receiveAll) {
            flow = Result(path, path, nullptr, ERR_OXA_CANNOT_READ_TARGET, kFormatPlain, top, nullptr);
        }
    }
    if (flow == EFlow::kStop) return flow;
    a = PathEvent(kCbEndEntry, path, path, kPathFlagFile);
    if (a == ERR_OXA_CB_STOP) return Stop(1);
    return EFlow::kContinue;
}

EFlow CScanRun::Object(CByteSource& source, const std::string& path, STopFile& top, const std::string& topPath) {
    m_archiveMembers = 0;
    m_nestedArchives = 0;
    if (m_options.maxArchiveDepth > 0 && IsTarArchive(source)) {
        SArchiveNode node;
        node.path = path;
        node.size = source.Size();
        Prescan(source, node, 1);
        if (node.archive) return Archive(source, node, top, topPath, true);
    }
    bool readError = false;
    const SSignature* sig = m_db.Match(source, m_buffer, &readError);
    if (!Wanted(sig)) sig = nullptr;
    if (sig) return Result(path, topPath, sig, OXA_RESULT_DETECTED, kFormatPlain, top, nullptr);
    if (m_options.receiveAll)
        return Result(path, topPath, nullptr, readError ? ERR_OXA_CANNOT_READ_TARGET : 0, kFormatPlain, top, nullptr);
    return EFlow::kContinue;
}

void CScanRun::Prescan(CByteSource& source, SArchiveNode& node, uint32_t depth) {
    node.archive = true;
    CTarReader reader(source);
    STarMember m;
    while (m_archiveMembers < kMaxArchiveMembers && reader.Next(m) == ETarNext::kMember) {
        ++m_archiveMembers;
        SArchiveNode child;
        child.path = node.path + "/" + m.name;
        if (child.path.size() > kMaxPathLength) continue;
        child.firstHeader = m.firstHeader;
        child.end = m.end;
        child.offset = m.dataOffset;
        child.size = m.size;
        CWindowSource window(source, m.dataOffset, m.size);
        if (depth < m_options.maxArchiveDepth && m_nestedArchives < m_options.maxArchiveTotal && IsTarArchive(window)) {
            ++m_nestedArchives;
            Prescan(window, child, depth + 1);
        } else {
            child.signature = m_db.Match(window, m_buffer, &child.readError);
            if (!Wanted(child.signature)) child.signature = nullptr;
        }
        const SSignature* found = child.archive ? child.firstDetection : child.signature;
        if (found && !node.firstDetection) node.firstDetection = found;
        node.members.push_back(std::move(child));
    }
}

EFlow CScanRun::Archive(CByteSource& source, SArchiveNode& node, STopFile& top, const std::string& topPath, bool isTop) {
    // The archive itself first: as holding a detection (kind byte 0x62), or clean.
    SSignature holder;
    if (node.firstDetection) {
        holder.kind = SSignature::EKind::kBytes;
        holder.name = node.firstDetection->name;
        holder.code = node.firstDetection->code;
        holder.type = kArchiveWithDetectionType;
        EFlow f = Result(node.path, topPath, &holder, OXA_RESULT_DETECTED, kFormatTar, top, nullptr);
        if (f == EFlow::kStop) return f;
    } else if (m_options.receiveAll) {
        if (Result(node.path, topPath, nullptr, 0, kFormatTar, top, nullptr) == EFlow::kStop) return EFlow::kStop;
    }
    for (SArchiveNode& member : node.members) {
        TResult a = PathEvent(kCbBeginEntry, member.path, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
        if (a == ERR_OXA_CB_SKIP) continue;
        EFlow f = EFlow::kContinue;
        if (member.archive) {
            CWindowSource window(source, member.offset, member.size);
            f = Archive(window, member, top, topPath, false);
        } else if (member.signature) {
            f = Result(member.path, topPath, member.signature, OXA_RESULT_DETECTED, kFormatPlain, top,
                       isTop ? &member : nullptr);
        } else if (m_options.receiveAll) {
            f = Result(member.path, topPath, nullptr, member.readError ? ERR_OXA_CANNOT_READ_TARGET : 0, kFormatPlain,
                       top, nullptr);
        }
        if (f == EFlow::kStop) return f;
        a = PathEvent(kCbEndEntry, member.path, topPath, kPathFlagFile);
        if (a == ERR_OXA_CB_STOP) return Stop(0);
    }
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
    TResult a = Deliver(kCbCleanRequest, handle, data);
    if (a == ERR_OXA_CB_STOP) return Stop(0);

    uint32_t outcome = 0;
    if (a != 0) {
        outcome = kReasonClientFailed;
    } else if (inside) {
        outcome = (member && RemoveMember(top, *member)) ? 0 : kReasonInsideArchive;
    } else if (method == 1 || method == 3) {
        struct stat st {};
        bool present = fstatat(top.dirfd, top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (present && method == 3 && !top.external && st.st_dev == top.dev && st.st_ino == top.ino) {
            // Deletion notified: the client agreed, the engine removes the file.
            present = unlinkat(top.dirfd, top.name.c_str(), 0) != 0;
        }
        outcome = present ? kReasonStillPresent : 0;
    }

    SCbData result;
    result.hasResult = true;
    result.hasClean = true;
    result.result.result = outcome;
    result.clean.method = method;
    result.path = data.path;
    a = Deliver(kCbCleanResult, handle, result);
    if (a == ERR_OXA_CB_STOP) return Stop(0);
    return EFlow::kContinue;
}

bool CScanRun::RemoveMember(STopFile& top, const SArchiveNode& member) {
    if (top.external || top.fd < 0) return false;
    // The archive must still be the file that was read.
    struct stat st {};
    if (fstatat(top.dirfd, top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_dev != top.dev || st.st_ino != top.ino)
        return false;
    std::vector<std::pair<uint64_t, uint64_t>> removed = top.removed;
    removed.emplace_back(member.firstHeader, member.end);
    std::sort(removed.begin(), removed.end());

    std::string base = top.name;
    size_t slash = base.rfind('/');
    std::string dirPart = slash == std::string::npos ? std::string() : base.substr(0, slash + 1);
    std::string temp = dirPart + "." + (slash == std::string::npos ? base : base.substr(slash + 1)) + ".oxa-clean";
    q8::UniqueFd out(openat(top.dirfd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, top.mode & 0777));
    if (!out) return false;
    CFdSource source(top.fd, top.size);
    bool ok = true;
    uint64_t pos = 0;
    auto copy = [&](uint64_t from, uint64_t to) {
        while (ok && from < to) {
            size_t got = 0;
            size_t want = static_cast<size_t>(std::min<uint64_t>(to - from, m_buffer.size()));
            if (!source.ReadAt(from, m_buffer.data(), want, &got) || got == 0) {
                ok = false;
                break;
            }
            size_t done = 0;
            while (done < got) {
                ssize_t w = write(out.get(), m_buffer.data() + done, got - done);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    ok = false;
                    break;
                }
                done += static_cast<size_t>(w);
            }
            from += got;
        }
    };
    for (const auto& [from, to] : removed) {
        copy(pos, from);
        pos = std::max(pos, to);
    }
    copy(pos, top.size);
    if (ok) ok = fsync(out.get()) == 0;
    out.reset();
    if (ok) ok = renameat(top.dirfd, temp.c_str(), top.dirfd, top.name.c_str()) == 0;
    if (!ok) {
        (void)unlinkat(top.dirfd, temp.c_str(), 0);  // leave no half-written copy behind
        return false;
    }
    if (fstatat(top.dirfd, top.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        top.dev = st.st_dev;
        top.ino = st.st_ino;
    }
    top.removed = std::move(removed);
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
