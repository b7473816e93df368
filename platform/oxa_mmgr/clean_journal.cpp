#include "platform/oxa_mmgr/clean_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace oxa_mm {
namespace {

// Journal file: the header, the archive's path, then the saved bytes.
constexpr char kMagic[8] = {'Q', '8', 'C', 'L', 'N', 'J', '0', '1'};
constexpr const char* kFinalSuffix = ".journal";
constexpr const char* kTempSuffix = ".tmp";
constexpr size_t kCopyBlock = 256 * 1024;
constexpr uint32_t kMaxPathBytes = 4096;
constexpr int kNameTries = 16;

struct SHeader {
    char magic[8];
    uint64_t dev;
    uint64_t ino;
    uint64_t size;      // the archive's size before the clean
    uint64_t from;      // the saved bytes start here
    uint64_t to;        // the member taken out ends here
    int64_t mtimeSec;   // the archive's time before the clean
    int64_t mtimeNsec;
    uint32_t pathBytes;
    uint32_t reserved;
};

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

bool WriteAllAt(int fd, const void* data, size_t len, uint64_t offset) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (len > 0) {
        const ssize_t w = pwrite(fd, p, len, static_cast<off_t>(offset));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        len -= static_cast<size_t>(w);
        offset += static_cast<uint64_t>(w);
    }
    return true;
}

bool ReadAllAt(int fd, void* data, size_t len, uint64_t offset) {
    auto* p = static_cast<unsigned char*>(data);
    while (len > 0) {
        const ssize_t r = pread(fd, p, len, static_cast<off_t>(offset));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
        offset += static_cast<uint64_t>(r);
    }
    return true;
}

// Copies len bytes from src at srcOffset to dst at dstOffset.
bool CopyRange(int src, uint64_t srcOffset, int dst, uint64_t dstOffset, uint64_t len) {
    std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(len, kCopyBlock)));
    while (len > 0) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
        if (!ReadAllAt(src, buf.data(), n, srcOffset) || !WriteAllAt(dst, buf.data(), n, dstOffset)) return false;
        srcOffset += n;
        dstOffset += n;
        len -= n;
    }
    return true;
}

// The journal folder: made (0700) when asked for; refused when it is a link,
// not the engine user's own, or open to group or others, since the bytes a
// journal holds are written into files at start-up.
q8::UniqueFd OpenFolder(const std::string& engineDir, bool make) {
    q8::UniqueFd engine(open(engineDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!engine) return {};
    if (make && mkdirat(engine.get(), kCleanJournalFolder, 0700) != 0 && errno != EEXIST) return {};
    q8::UniqueFd dir(openat(engine.get(), kCleanJournalFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return {};
    return dir;
}

std::string RandomName() {
    static constexpr char kHex[] = "0123456789abcdef";
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof(bytes), 0) != static_cast<ssize_t>(sizeof(bytes))) return {};
    std::string s = "clean-";
    for (unsigned char b : bytes) {
        s += kHex[b >> 4];
        s += kHex[b & 0xF];
    }
    return s;
}

// The path of an open file as the kernel knows it.
std::string PathOf(int fd) {
    char buf[kMaxPathBytes + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof(buf));
    if (n <= 0 || static_cast<size_t>(n) > kMaxPathBytes) return {};
    return std::string(buf, static_cast<size_t>(n));
}

// Puts the saved bytes of journal j back into the archive a.
bool Restore(int j, const SHeader& h, int a) {
    const uint64_t saved = sizeof(SHeader) + h.pathBytes;
    if (!CopyRange(j, saved, a, h.from, h.size - h.from)) return false;
    if (ftruncate(a, static_cast<off_t>(h.size)) != 0) return false;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {h.mtimeSec, h.mtimeNsec}};
    (void)futimens(a, times);  // the bytes are what matters; the time is a courtesy
    return fsync(a) == 0;
}

// Whether the archive a already is what the clean makes of the original:
// shorter by the member and holding the saved bytes behind it at its place.
bool AlreadyCleaned(int j, const SHeader& h, int a, uint64_t currentSize) {
    const uint64_t removed = h.to - h.from;
    if (currentSize != h.size - removed) return false;
    const uint64_t saved = sizeof(SHeader) + h.pathBytes;
    std::vector<unsigned char> x(kCopyBlock), y(kCopyBlock);
    uint64_t done = 0;
    const uint64_t len = h.size - h.to;
    while (done < len) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, kCopyBlock));
        if (!ReadAllAt(j, x.data(), n, saved + removed + done) || !ReadAllAt(a, y.data(), n, h.from + done))
            return false;
        if (std::memcmp(x.data(), y.data(), n) != 0) return false;
        done += n;
    }
    return true;
}

ERecovery RecoverOne(int dirFd, const std::string& name, std::string& path) {
    q8::UniqueFd j(openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat js {};
    if (!j || fstat(j.get(), &js) != 0 || !S_ISREG(js.st_mode) || js.st_uid != geteuid()) return ERecovery::kFailed;
    SHeader h {};
    const bool headerOk = static_cast<uint64_t>(js.st_size) >= sizeof(h) && ReadAllAt(j.get(), &h, sizeof(h), 0) &&
                          std::memcmp(h.magic, kMagic, sizeof(kMagic)) == 0 && h.pathBytes <= kMaxPathBytes &&
                          h.from <= h.to && h.to <= h.size &&
                          static_cast<uint64_t>(js.st_size) == sizeof(h) + h.pathBytes + (h.size - h.from);
    if (!headerOk) return ERecovery::kFailed;
    path.resize(h.pathBytes);
    if (!ReadAllAt(j.get(), path.data(), path.size(), sizeof(h))) return ERecovery::kFailed;
    // Only the file the journal was made of: a path that leads elsewhere now
    // (a folder renamed or swapped for a link) gets nothing written.
    q8::UniqueFd a(open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat as {};
    if (!a || fstat(a.get(), &as) != 0 || !S_ISREG(as.st_mode) || static_cast<uint64_t>(as.st_dev) != h.dev ||
        static_cast<uint64_t>(as.st_ino) != h.ino)
        return ERecovery::kNotFound;
    ERecovery what = ERecovery::kRestored;
    if (AlreadyCleaned(j.get(), h, a.get(), static_cast<uint64_t>(as.st_size))) {
        what = fsync(a.get()) == 0 ? ERecovery::kFinished : ERecovery::kFailed;
    } else if (!Restore(j.get(), h, a.get())) {
        what = ERecovery::kFailed;
    }
    if (what != ERecovery::kFailed) {
        (void)unlinkat(dirFd, name.c_str(), 0);  // one left behind is applied again, to the same effect
        (void)fsync(dirFd);
    }
    return what;
}

}  // namespace

void CleanKillPoint(uint32_t configured, ECleanStage stage) {
    if (configured != 0 && configured == static_cast<uint32_t>(stage)) (void)raise(SIGKILL);
}

CCleanJournal::~CCleanJournal() = default;

bool CCleanJournal::Begin(const std::string& engineDir, int fd, const struct stat& st, uint64_t from, uint64_t to,
                          uint32_t killStage) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (engineDir.empty() || from > to || to > size) return false;
    const std::string path = PathOf(fd);
    if (path.empty() || path[0] != '/') return false;
    m_dirFd = OpenFolder(engineDir, true);
    if (!m_dirFd) return false;
    std::string base;
    for (int i = 0; i < kNameTries && !m_fd; ++i) {
        base = RandomName();
        if (base.empty()) return false;
        m_fd.reset(openat(m_dirFd.get(), (base + kTempSuffix).c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!m_fd && errno != EEXIST) return false;
    }
    // Locked before anything is written: a start-up elsewhere leaves it alone.
    if (!m_fd || flock(m_fd.get(), LOCK_EX) != 0) return false;
    const std::string temp = base + kTempSuffix;
    SHeader h {};
    std::memcpy(h.magic, kMagic, sizeof(kMagic));
    h.dev = static_cast<uint64_t>(st.st_dev);
    h.ino = static_cast<uint64_t>(st.st_ino);
    h.size = size;
    h.from = from;
    h.to = to;
    h.mtimeSec = st.st_mtim.tv_sec;
    h.mtimeNsec = st.st_mtim.tv_nsec;
    h.pathBytes = static_cast<uint32_t>(path.size());
    const bool written = WriteAllAt(m_fd.get(), &h, sizeof(h), 0) &&
                         WriteAllAt(m_fd.get(), path.data(), path.size(), sizeof(h)) &&
                         CopyRange(fd, from, m_fd.get(), sizeof(h) + path.size(), size - from) && fsync(m_fd.get()) == 0;
    CleanKillPoint(killStage, ECleanStage::kJournalWritten);
    m_name = base + kFinalSuffix;
    if (!written || renameat(m_dirFd.get(), temp.c_str(), m_dirFd.get(), m_name.c_str()) != 0 ||
        fsync(m_dirFd.get()) != 0) {
        (void)unlinkat(m_dirFd.get(), temp.c_str(), 0);
        (void)unlinkat(m_dirFd.get(), m_name.c_str(), 0);
        m_fd.reset();
        m_name.clear();
        return false;
    }
    CleanKillPoint(killStage, ECleanStage::kJournalInPlace);
    return true;
}

void CCleanJournal::Commit() {
    if (!m_fd) return;
    // Kept when it cannot be removed: the next start finds the clean finished.
    (void)unlinkat(m_dirFd.get(), m_name.c_str(), 0);
    (void)fsync(m_dirFd.get());
    m_fd.reset();
}

bool CCleanJournal::Rollback(int fd) {
    if (!m_fd) return false;
    SHeader h {};
    if (!ReadAllAt(m_fd.get(), &h, sizeof(h), 0) || !Restore(m_fd.get(), h, fd)) {
        m_fd.reset();  // the lock goes with it; the next start tries again
        return false;
    }
    Commit();
    return true;
}

int RecoverCleanJournals(const std::string& engineDir,
                         const std::function<void(const std::string& path, ERecovery what)>& report) {
    q8::UniqueFd dirFd = OpenFolder(engineDir, false);
    if (!dirFd) return 0;
    std::vector<std::string> names;
    {
        const int dup = fcntl(dirFd.get(), F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return 0;
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(dup), closedir);
        if (!dir) {
            (void)close(dup);  // fdopendir failed, so the descriptor is still ours
            return 0;
        }
        while (const dirent* e = readdir(dir.get())) {
            const std::string name = e->d_name;
            if (EndsWith(name, kFinalSuffix) || EndsWith(name, kTempSuffix)) names.push_back(name);
        }
    }
    int count = 0;
    for (const std::string& name : names) {
        q8::UniqueFd lock(openat(dirFd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        // A journal locked by a running clean is not left over.
        if (!lock || flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;
        std::string path;
        ERecovery what;
        if (EndsWith(name, kTempSuffix)) {
            // Never made final, so the rewrite never began.
            (void)unlinkat(dirFd.get(), name.c_str(), 0);
            what = ERecovery::kDamaged;
        } else {
            what = RecoverOne(dirFd.get(), name, path);
        }
        if (report) report(path, what);
        ++count;
    }
    return count;
}

}  // namespace oxa_mm
