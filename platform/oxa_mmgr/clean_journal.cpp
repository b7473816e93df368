#include "platform/oxa_mmgr/clean_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/falloc.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "common/file_extents.h"
#include "common/io.h"
#include "common/safe_path_walk.h"
#include "platform/oxa_mmgr/prefix_digest.h"

namespace oxa_mm {
namespace {

// Journal file: the header, the digest of the archive's bytes before the
// saved range, the archive's path, then the saved data as extent records
// (common/file_extents.h): the holes of the saved range are not written, and
// read back as holes. The digest is CPrefixDigest's; journals of the format
// before it, the same but for a SHA-256 there, are applied as they were.
// Journals of the two formats before those (every byte of the range; extent
// records but no digest) carry nothing to tell the archive they were made of
// from a file its owner wrote since, so they are never applied: they are read
// only to name their archive.
constexpr char kMagic[8] = {'Q', '8', 'C', 'L', 'N', 'J', '0', '4'};
constexpr char kMagicSha256[8] = {'Q', '8', 'C', 'L', 'N', 'J', '0', '3'};
constexpr char kMagicSparse[8] = {'Q', '8', 'C', 'L', 'N', 'J', '0', '2'};
constexpr char kMagicDense[8] = {'Q', '8', 'C', 'L', 'N', 'J', '0', '1'};
constexpr const char* kFinalSuffix = ".journal";
constexpr const char* kTempSuffix = ".tmp";
constexpr size_t kCopyBlock = 256 * 1024;
constexpr uint32_t kMaxPathBytes = 4096;
constexpr int kNameTries = 16;
constexpr size_t kDigestBytes = 32;  // CPrefixDigest's, or SHA-256's in the format before
static_assert(kDigestBytes == CPrefixDigest::kBytes);
// How long a clean or a recovery waits for another open of the archive to go
// (a scanner holding it for a moment) before it leaves the archive alone.
constexpr uint32_t kLeaseWaitMs = 1000;
// A restore copies back this much at a time between the lease's checks.
constexpr uint64_t kRestoreStep = 16ull << 20;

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

// A journal as read from its file.
struct SJournal {
    SHeader h {};
    bool current = false;                       // of this format or the one before: the digest is there
    bool sha256 = false;                        // the format before: the digest is SHA-256
    unsigned char prefix[kDigestBytes] = {};    // digest of the archive's [0, from)
    uint64_t length = 0;                        // of the journal file
    uint64_t pathAt = 0;
    uint64_t dataAt = 0;                        // where the saved data begins
    // The archive's size once the member is out.
    uint64_t Target() const { return h.size - (h.to - h.from); }
};

bool EndsWith(const std::string& s, const char* suffix) {
    const size_t n = std::strlen(suffix);
    return s.size() > n && s.compare(s.size() - n, n, suffix) == 0;
}

// Makes [from, to) of fd read as zeros: the data there is punched out (a
// file system that cannot punch gets zeros written over it); holes stay.
bool ZeroRange(int fd, uint64_t from, uint64_t to) {
    return q8::ForEachData(fd, from, to, [fd](uint64_t begin, uint64_t end) {
        if (fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(begin),
                      static_cast<off_t>(end - begin)) == 0)
            return true;
        if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
        static const std::vector<unsigned char> zeros(kCopyBlock);
        for (uint64_t at = begin; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, zeros.size()));
            if (!q8::PwriteAll(fd, zeros.data(), n, at)) return false;
            at += n;
        }
        return true;
    });
}

// Whether [from, to) of fd reads as zeros; only its data is read.
bool IsZero(int fd, uint64_t from, uint64_t to) {
    std::vector<unsigned char> buf(kCopyBlock);
    return q8::ForEachData(fd, from, to, [&](uint64_t begin, uint64_t end) {
        for (uint64_t at = begin; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, buf.size()));
            if (!q8::PreadAll(fd, buf.data(), n, at)) return false;
            if (std::any_of(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), [](unsigned char c) { return c != 0; }))
                return false;
            at += n;
        }
        return true;
    });
}

// Whether len bytes of x at xAt equal those of y at yAt.
bool SameBytes(int x, uint64_t xAt, int y, uint64_t yAt, uint64_t len) {
    std::vector<unsigned char> a(kCopyBlock), b(kCopyBlock);
    for (uint64_t done = 0; done < len;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(len - done, kCopyBlock));
        if (!q8::PreadAll(x, a.data(), n, xAt + done) || !q8::PreadAll(y, b.data(), n, yAt + done)) return false;
        if (std::memcmp(a.data(), b.data(), n) != 0) return false;
        done += n;
    }
    return true;
}

// The journal folder: made (0700) when asked for; refused when it is a link,
// not the engine user's own, or open to group or others, since the bytes a
// journal holds are written into files at start-up.
q8::UniqueFd OpenFolder(const std::string& engineDir, bool make) {
    // Reached as root reaches a user's file: a link a user could have put on
    // the way would lead the journals (and so the bytes written at start-up)
    // wherever the user likes.
    q8::UniqueFd engine;
    if (q8::OpenFolderRefusingUserLinks(engineDir, engine) != q8::EPathWalk::kOk) return {};
    if (make && mkdirat(engine.get(), kCleanJournalFolder, 0700) != 0 && errno != EEXIST) return {};
    q8::UniqueFd dir(openat(engine.get(), kCleanJournalFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!dir || fstat(dir.get(), &st) != 0 || !q8::IsPrivateFolder(st)) return {};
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

// SHA-256 with the digest calls CPrefixDigest has, for journals of the format before.
class CSha256Digest {
public:
    CSha256Digest() : m_ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
        m_ok = m_ctx && EVP_DigestInit_ex(m_ctx.get(), EVP_sha256(), nullptr) == 1;
    }
    void Update(const unsigned char* data, size_t n) { m_ok = m_ok && EVP_DigestUpdate(m_ctx.get(), data, n) == 1; }
    void Zeros(uint64_t n) {
        static const std::vector<unsigned char> zeros(kCopyBlock);
        for (; n > 0 && m_ok;) {
            const size_t step = static_cast<size_t>(std::min<uint64_t>(n, zeros.size()));
            Update(zeros.data(), step);
            n -= step;
        }
    }
    bool Final(unsigned char (&out)[kDigestBytes]) {
        unsigned int len = 0;
        return m_ok && EVP_DigestFinal_ex(m_ctx.get(), out, &len) == 1 && len == kDigestBytes;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> m_ctx;
    bool m_ok = false;
};

// Feeds fd's bytes [0, end) to digest, holes as zeros (and not read).
template <typename TDigest>
bool DigestPrefix(int fd, uint64_t end, TDigest& digest) {
    std::vector<unsigned char> buf(kCopyBlock);
    uint64_t next = 0;  // fed up to here
    const bool fed = q8::ForEachData(fd, 0, end, [&](uint64_t begin, uint64_t stretchEnd) {
        digest.Zeros(begin - next);
        for (next = begin; next < stretchEnd;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(stretchEnd - next, buf.size()));
            if (!q8::PreadAll(fd, buf.data(), n, next)) return false;
            digest.Update(buf.data(), n);
            next += n;
        }
        return true;
    });
    if (!fed) return false;
    digest.Zeros(end - next);
    return true;
}

// The digest of fd's bytes [0, end) that a journal keeps: CPrefixDigest's,
// or with sha256 (the format before) SHA-256's.
bool PrefixDigest(int fd, uint64_t end, bool sha256, unsigned char (&out)[kDigestBytes]) {
    if (sha256) {
        CSha256Digest digest;
        return DigestPrefix(fd, end, digest) && digest.Final(out);
    }
    CPrefixDigest digest;
    if (!DigestPrefix(fd, end, digest)) return false;
    digest.Final(out);
    return true;
}

// Walks the saved stretches of journal j, checking them against the header
// and the journal's length; fn may be empty.
bool Saved(int j, const SJournal& jn, const std::function<bool(const q8::SExtentRecord&)>& fn) {
    const SHeader& h = jn.h;
    if (std::memcmp(h.magic, kMagicDense, sizeof(kMagicDense)) == 0) {
        if (jn.length != jn.dataAt + (h.size - h.from)) return false;
        return !fn || h.size == h.from || fn(q8::SExtentRecord{h.from, h.size - h.from, jn.dataAt});
    }
    uint64_t size = 0;
    return q8::ReadExtentRecords(j, jn.dataAt, jn.length, h.from, fn, size) == q8::EExtentRecords::kOk &&
           size == h.size;
}

// Reads and checks journal j (its length given) and the path it names. False
// when it is incomplete or not a journal.
bool ReadJournal(int j, uint64_t length, SJournal& jn, std::string& path) {
    SHeader& h = jn.h;
    jn.length = length;
    if (length < sizeof(h) || !q8::PreadAll(j, &h, sizeof(h), 0)) return false;
    jn.sha256 = std::memcmp(h.magic, kMagicSha256, sizeof(kMagicSha256)) == 0;
    jn.current = jn.sha256 || std::memcmp(h.magic, kMagic, sizeof(kMagic)) == 0;
    if (!jn.current && std::memcmp(h.magic, kMagicSparse, sizeof(kMagicSparse)) != 0 &&
        std::memcmp(h.magic, kMagicDense, sizeof(kMagicDense)) != 0)
        return false;
    if (h.pathBytes > kMaxPathBytes || h.from > h.to || h.to > h.size ||
        h.size > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return false;
    jn.pathAt = sizeof(h) + (jn.current ? kDigestBytes : 0);
    jn.dataAt = jn.pathAt + h.pathBytes;
    if (length < jn.dataAt) return false;
    if (jn.current && !q8::PreadAll(j, jn.prefix, sizeof(jn.prefix), sizeof(h))) return false;
    path.resize(h.pathBytes);
    return q8::PreadAll(j, path.data(), path.size(), jn.pathAt) && Saved(j, jn, nullptr);
}

// Puts the saved bytes of journal j back into the archive a, holes where the
// range had holes, writing only while lease (held on a) keeps everyone else
// out. The archive first gets its original size back, so that at every moment
// until it is done it is at one of the two sizes the clean gives it, and each
// of its bytes one the clean could have left there: a kill meanwhile, or the
// lease ended, leaves it for the next start to put back again.
bool Restore(int j, const SJournal& jn, int a, CWriteLease& lease) {
    const SHeader& h = jn.h;
    if (!lease.Exclusive() || ftruncate(a, static_cast<off_t>(h.size)) != 0) return false;
    uint64_t next = h.from;
    const bool put = Saved(j, jn, [&](const q8::SExtentRecord& r) {
        if (!lease.Exclusive() || !ZeroRange(a, next, r.offset)) return false;
        for (uint64_t done = 0; done < r.length;) {
            const uint64_t n = std::min(r.length - done, kRestoreStep);
            if (!lease.Exclusive() || !q8::CopyBytes(j, r.at + done, a, r.offset + done, n, false)) return false;
            done += n;
        }
        next = r.offset + r.length;
        return true;
    });
    if (!put || !lease.Exclusive() || !ZeroRange(a, next, h.size)) return false;
    const struct timespec times[2] = {{0, UTIME_OMIT}, {h.mtimeSec, h.mtimeNsec}};
    (void)futimens(a, times);  // the bytes are what matters; the time is a courtesy
    return fsync(a) == 0;
}

// Whether the archive a already is what the clean makes of the original:
// shorter by the member and holding the saved bytes behind it at its place,
// zeros where the original had holes.
bool AlreadyCleaned(int j, const SJournal& jn, int a, uint64_t currentSize) {
    const SHeader& h = jn.h;
    const uint64_t removed = h.to - h.from;
    if (currentSize != jn.Target()) return false;
    uint64_t next = h.to;
    const bool same = Saved(j, jn, [&](const q8::SExtentRecord& r) {
        const uint64_t begin = std::max(r.offset, h.to), end = r.offset + r.length;
        if (end <= begin) return true;  // all of it in the member taken out
        if (!IsZero(a, next - removed, begin - removed)) return false;
        if (!SameBytes(j, r.at + (begin - r.offset), a, begin - removed, end - begin)) return false;
        next = end;
        return true;
    });
    return same && IsZero(a, next - removed, h.size - removed);
}

// The original archive's bytes from the saved stretches of a journal: zeros
// where it had holes and past its end.
class COriginal {
public:
    COriginal(int j, std::vector<q8::SExtentRecord> saved) : m_j(j), m_saved(std::move(saved)) {}
    // The first offset at or after at where saved data lies (UINT64_MAX: none).
    uint64_t NextData(uint64_t at) const {
        const auto it = First(at);
        return it == m_saved.end() ? std::numeric_limits<uint64_t>::max() : std::max(at, it->offset);
    }
    bool Read(uint64_t at, unsigned char* out, size_t n) const {
        std::memset(out, 0, n);
        for (auto it = First(at); it != m_saved.end() && it->offset < at + n; ++it) {
            const uint64_t begin = std::max(at, it->offset), end = std::min(at + n, it->offset + it->length);
            if (!q8::PreadAll(m_j, out + (begin - at), static_cast<size_t>(end - begin), it->at + (begin - it->offset)))
                return false;
        }
        return true;
    }

private:
    // The first stretch that ends after at.
    std::vector<q8::SExtentRecord>::const_iterator First(uint64_t at) const {
        return std::upper_bound(m_saved.begin(), m_saved.end(), at,
                                [](uint64_t x, const q8::SExtentRecord& r) { return x < r.offset + r.length; });
    }
    int m_j;
    std::vector<q8::SExtentRecord> m_saved;
};

// Whether every byte of the archive a from the saved range's start up to its
// current size is one that the clean, or putting the original back, could
// have left there: the original's byte at that place, or the one the rewrite
// moves to it (the byte the member's length further on; zero past the end).
// Both move front to back, so a kill leaves each place holding one or the
// other; a file its owner wrote since holds other bytes.
bool OnlyCleanBytes(int j, const SJournal& jn, int a, uint64_t currentSize) {
    std::vector<q8::SExtentRecord> saved;
    if (!Saved(j, jn, [&](const q8::SExtentRecord& r) {
            saved.push_back(r);
            return true;
        }))
        return false;
    const COriginal original(j, std::move(saved));
    const uint64_t shift = jn.h.to - jn.h.from;
    std::vector<unsigned char> now(kCopyBlock), here(kCopyBlock), moved(kCopyBlock);
    for (uint64_t at = jn.h.from; at < currentSize;) {
        // Where the archive has a hole and the original no data, both read
        // as zeros: passed over without reading.
        const off_t data = lseek(a, static_cast<off_t>(at), SEEK_DATA);
        const uint64_t fileData = data >= 0 ? static_cast<uint64_t>(data) : errno == ENXIO ? currentSize : at;
        const uint64_t next = std::min({fileData, original.NextData(at), currentSize});
        if (next > at) {
            at = next;
            continue;
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(currentSize - at, kCopyBlock));
        if (!q8::PreadAll(a, now.data(), n, at) || !original.Read(at, here.data(), n) ||
            !original.Read(at + shift, moved.data(), n))
            return false;
        for (size_t i = 0; i < n; ++i) {
            if (now[i] != here[i] && now[i] != moved[i]) return false;
        }
        at += n;
    }
    return true;
}

// Whether lease still keeps everyone else out of the file; errno EBUSY when not.
bool StillAlone(CWriteLease& lease) {
    if (lease.Exclusive()) return true;
    errno = EBUSY;
    return false;
}

// Moves [to, size) of fd down to from: the data of each stretch to its new
// place, and the holes between them made holes (or zeros) there too, front
// to back so that nothing is overwritten before it is read; then cuts the
// file. At most limit bytes of data are written, and each only while lease
// keeps everyone else out: the cut, above all, must never take what another
// writer appended.
bool MoveDown(int fd, uint64_t from, uint64_t to, uint64_t size, uint64_t limit, CWriteLease& lease,
              const SCleanHooks& hooks) {
    const uint64_t shift = to - from;
    uint64_t done = to;  // what lies below is in its new place
    uint64_t written = 0;
    std::vector<unsigned char> buf(kCopyBlock);
    const bool moved = q8::ForEachData(fd, to, size, [&](uint64_t begin, uint64_t end) {
        if (!StillAlone(lease) || !ZeroRange(fd, done - shift, begin - shift)) return false;
        for (uint64_t at = begin; at < end;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(end - at, buf.size()));
            if (n > limit - written) {
                errno = EFBIG;  // data appeared in the archive's holes meanwhile
                return false;
            }
            if (!q8::PreadAll(fd, buf.data(), n, at) || !StillAlone(lease) ||
                !q8::PwriteAll(fd, buf.data(), n, at - shift))
                return false;
            if (written == 0) CleanTestPoint(hooks, ECleanStage::kFirstBlockMoved);
            written += n;
            at += n;
        }
        done = end;
        return true;
    });
    if (!moved || !StillAlone(lease) || !ZeroRange(fd, done - shift, size - shift)) return false;
    CleanTestPoint(hooks, ECleanStage::kMoved);
    // The archive holds nothing but what the clean put there: still its size
    // as read, and no one else could have had it open since.
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    if (static_cast<uint64_t>(st.st_size) != size) {
        errno = EBUSY;
        return false;
    }
    return StillAlone(lease) && ftruncate(fd, static_cast<off_t>(size - shift)) == 0;
}

// Whether now is still the file described by before: the same file, at the
// same size, neither written nor otherwise changed since.
bool Unchanged(const struct stat& now, const struct stat& before) {
    return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
           now.st_mtim.tv_sec == before.st_mtim.tv_sec && now.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
           now.st_ctim.tv_sec == before.st_ctim.tv_sec && now.st_ctim.tv_nsec == before.st_ctim.tv_nsec;
}

// Opens for writing the archive a journal names, only once it is known to be
// the very file the journal was made of (device h.dev, inode h.ino); empty,
// with why set, when it is not. Its folders are walked without following a
// link a user could have planted, its last name is never followed, and the
// file is looked at through an O_PATH descriptor, which opens nothing: a FIFO
// or a device at the name, or behind a folder swapped for a link, is never
// opened. The descriptor for writing is made from the checked one, so what is
// written is what was checked.
q8::UniqueFd OpenArchive(const std::string& path, const SHeader& h, ERecovery& why) {
    q8::UniqueFd dir;
    std::string name;
    switch (q8::OpenParentRefusingUserLinks(path, dir, name)) {
        case q8::EPathWalk::kOk: break;
        case q8::EPathWalk::kUserLink:
        case q8::EPathWalk::kTooManyLinks: why = ERecovery::kUnsafePath; return {};
        case q8::EPathWalk::kFailed: why = ERecovery::kFailed; return {};
        default: why = ERecovery::kNotFound; return {};  // a folder gone, or no longer a folder
    }
    struct stat st {};
    q8::UniqueFd out;
    {
        q8::UniqueFd at(openat(dir.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!at || fstat(at.get(), &st) != 0) {
            why = errno == ENOENT ? ERecovery::kNotFound : ERecovery::kFailed;
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            why = ERecovery::kUnsafePath;
            return {};
        }
        if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_dev) != h.dev ||
            static_cast<uint64_t>(st.st_ino) != h.ino) {
            why = ERecovery::kNotFound;
            return {};
        }
        // Through the kernel's own link to the checked file, never through a
        // name; the O_PATH descriptor goes before a lease is asked for.
        const std::string self = "/proc/self/fd/" + std::to_string(at.get());
        out.reset(open(self.c_str(), O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    }
    struct stat now {};
    if (!out || fstat(out.get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        why = ERecovery::kFailed;
        return {};
    }
    return out;
}

ERecovery RecoverOne(int dirFd, const std::string& name, std::string& path) {
    q8::UniqueFd j(openat(dirFd, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat js {};
    if (!j || fstat(j.get(), &js) != 0 || !S_ISREG(js.st_mode) || js.st_uid != geteuid()) return ERecovery::kFailed;
    SJournal jn;
    if (!ReadJournal(j.get(), static_cast<uint64_t>(js.st_size), jn, path)) {
        path.clear();
        return ERecovery::kFailed;
    }
    if (!jn.current) return ERecovery::kOldFormat;
    const SHeader& h = jn.h;
    // Only the file the journal was made of: a path that leads elsewhere now
    // (a folder renamed or swapped for a link) gets nothing opened.
    ERecovery refused = ERecovery::kNotFound;
    q8::UniqueFd a = OpenArchive(path, h, refused);
    if (!a) return refused;
    struct stat as {};
    // Checked and put back with no one else writing (nor able to open it)
    // meanwhile; an archive in use is left for a later start.
    CWriteLease lease;
    if (!lease.Take(a.get(), kLeaseWaitMs)) return errno == EAGAIN ? ERecovery::kBusy : ERecovery::kFailed;
    if (fstat(a.get(), &as) != 0) return ERecovery::kFailed;
    // And only as the interrupted clean could have left it: at its size
    // before or after the clean, the bytes before the member as they were,
    // every byte behind them one the rewrite (or a restore cut short) put
    // there. What its owner did with the file since (a member appended, a
    // new archive written into the same file) stays as the owner made it.
    const uint64_t size = static_cast<uint64_t>(as.st_size);
    unsigned char prefix[kDigestBytes] = {};
    if (size != h.size && size != jn.Target()) return ERecovery::kChanged;
    if (!PrefixDigest(a.get(), h.from, jn.sha256, prefix)) return ERecovery::kFailed;
    if (std::memcmp(prefix, jn.prefix, sizeof(prefix)) != 0) return ERecovery::kChanged;
    ERecovery what = ERecovery::kRestored;
    if (AlreadyCleaned(j.get(), jn, a.get(), size)) {
        what = fsync(a.get()) == 0 ? ERecovery::kFinished : ERecovery::kFailed;
    } else if (!OnlyCleanBytes(j.get(), jn, a.get(), size)) {
        return ERecovery::kChanged;
    } else if (!Restore(j.get(), jn, a.get(), lease)) {
        what = ERecovery::kFailed;
    }
    if (what != ERecovery::kFailed) {
        (void)unlinkat(dirFd, name.c_str(), 0);  // one left behind is applied again, to the same effect
        (void)fsync(dirFd);
    }
    return what;
}

}  // namespace

void CleanTestPoint(const SCleanHooks& hooks, ECleanStage stage) {
    const auto at = static_cast<uint32_t>(stage);
    if (hooks.killStage == at) (void)raise(SIGKILL);
    if (hooks.stopStage == at) (void)raise(SIGSTOP);
}

CCleanJournal::~CCleanJournal() = default;

bool CCleanJournal::Begin(const std::string& engineDir, int fd, const struct stat& st, uint64_t from, uint64_t to,
                          const SCleanHooks& hooks) {
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (engineDir.empty() || from > to || to > size) return false;
    const std::string path = PathOf(fd);
    if (path.empty() || path[0] != '/') return false;
    m_dirFd = OpenFolder(engineDir, true);
    if (!m_dirFd) return false;
    // The journal holds the data of the range, never its holes, and only
    // what the room allows.
    uint64_t data = 0, stretches = 0;
    q8::SWriteRoom room;
    if (!q8::DataInRange(fd, from, size, data, stretches) || !q8::WriteRoomFor(st, m_dirFd.get(), room)) return false;
    const uint64_t headerBytes = sizeof(SHeader) + kDigestBytes + path.size();
    if (headerBytes + q8::ExtentRecordBytes(data, stretches) > room.limit) {
        errno = EFBIG;
        return false;
    }
    // What the clean never touches, for the next start to tell this file,
    // as the clean leaves it, from one its owner wrote since (read only once
    // the journal is sure to fit).
    unsigned char prefix[kDigestBytes] = {};
    if (!PrefixDigest(fd, from, false, prefix)) return false;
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
    uint64_t saved = 0;
    const bool written = q8::PwriteAll(m_fd.get(), &h, sizeof(h), 0) &&
                         q8::PwriteAll(m_fd.get(), prefix, sizeof(prefix), sizeof(h)) &&
                         q8::PwriteAll(m_fd.get(), path.data(), path.size(), sizeof(h) + sizeof(prefix)) &&
                         q8::WriteExtentRecords(fd, from, size, m_fd.get(), headerBytes, false, room.limit - headerBytes,
                                                saved) &&
                         fsync(m_fd.get()) == 0;
    CleanTestPoint(hooks, ECleanStage::kJournalWritten);
    m_name = base + kFinalSuffix;
    if (!written || renameat(m_dirFd.get(), temp.c_str(), m_dirFd.get(), m_name.c_str()) != 0 ||
        fsync(m_dirFd.get()) != 0) {
        (void)unlinkat(m_dirFd.get(), temp.c_str(), 0);
        (void)unlinkat(m_dirFd.get(), m_name.c_str(), 0);
        m_fd.reset();
        m_name.clear();
        return false;
    }
    CleanTestPoint(hooks, ECleanStage::kJournalInPlace);
    return true;
}

void CCleanJournal::Commit() {
    if (!m_fd) return;
    // Kept when it cannot be removed: the next start finds the clean finished.
    (void)unlinkat(m_dirFd.get(), m_name.c_str(), 0);
    (void)fsync(m_dirFd.get());
    m_fd.reset();
}

bool CCleanJournal::Rollback(int fd, CWriteLease& lease) {
    if (!m_fd) return false;
    struct stat js {};
    SJournal jn;
    std::string path;
    if (fstat(m_fd.get(), &js) != 0 || !ReadJournal(m_fd.get(), static_cast<uint64_t>(js.st_size), jn, path) ||
        !Restore(m_fd.get(), jn, fd, lease)) {
        m_fd.reset();  // the lock goes with it; the next start tries again
        return false;
    }
    Commit();
    return true;
}

bool RemoveRangeInPlace(const std::string& engineDir, int fd, const struct stat& st, uint64_t from, uint64_t to,
                        const SCleanHooks& hooks, uint32_t leaseWaitMs, bool* pHeld) {
    if (pHeld != nullptr) *pHeld = false;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (from > to || to > size) return false;
    // The rewrite writes the data behind the range at its new place: weighed
    // against the archive's own file system before anything is written.
    uint64_t moved = 0, stretches = 0;
    q8::SWriteRoom room;
    if (!q8::DataInRange(fd, to, size, moved, stretches) || !q8::WriteRoomFor(st, fd, room) || moved > room.limit)
        return false;
    // The bytes the rewrite changes are on disk first, so that a process
    // killed half way leaves an archive the next start can put back.
    CCleanJournal journal;
    if (!journal.Begin(engineDir, fd, st, from, to, hooks)) return false;
    // From here on no one else writes: the lease is granted only while no
    // other descriptor of the archive exists, and holds every later open
    // back. Whatever was written before it (an append while the journal was
    // written, say) shows in the size or the times, and then the member
    // stays: the journal and the offsets are of the archive as it was read.
    CWriteLease lease;
    struct stat held {};
    if (!lease.Take(fd, leaseWaitMs)) {
        if (pHeld != nullptr) *pHeld = errno == EAGAIN;
        journal.Commit();  // nothing was rewritten: the journal only goes
        return false;
    }
    if (fstat(fd, &held) != 0 || !Unchanged(held, st)) {
        journal.Commit();
        return false;
    }
    CleanTestPoint(hooks, ECleanStage::kHeld);
    // Weighed again with the journal in place: on the archive's file system
    // it took part of the free space, and the two together must fit.
    if (!q8::WriteRoomFor(st, fd, room) || moved > room.limit) {
        journal.Commit();
        return false;
    }
    if (!MoveDown(fd, from, to, size, room.limit, lease, hooks) || fsync(fd) != 0) {
        // Half rewritten: the original goes back now (or at the next start).
        (void)journal.Rollback(fd, lease);
        return false;
    }
    CleanTestPoint(hooks, ECleanStage::kRewritten);
    // Gone while the lease still holds: once it is given up the archive may
    // change, and a journal left then would only be refused.
    journal.Commit();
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
