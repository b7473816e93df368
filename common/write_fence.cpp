#include "common/write_fence.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace q8 {
namespace {

// Bytes of the mount table read, at most, for a file's mount.
constexpr size_t kMountinfoMax = 4u << 20;
constexpr size_t kMountinfoPiece = 64u << 10;

bool IsOctal(char c) { return c >= '0' && c <= '7'; }

// The next field of line (blank-separated), removed from it.
std::string_view NextField(std::string_view& line) {
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(end);
    return field;
}

int OpenAt2(int nDir, const char* szPath, uint64_t nFlags, uint64_t nResolve) {
    open_how how{};
    how.flags = nFlags;
    how.resolve = nResolve;
    return static_cast<int>(::syscall(SYS_openat2, nDir, szPath, &how, sizeof how));
}

// Calls f(line) for each line of /proc/self/mountinfo until it returns false;
// 0, or an errno (EFBIG past kMountinfoMax).
template <typename F>
int ForEachMountLine(F&& f) {
    UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!fd) return errno;
    std::unique_ptr<char[]> buf(new char[kMountinfoPiece]);
    char* const b = buf.get();
    size_t nHave = 0, nTotal = 0;
    for (;;) {
        if (nHave == kMountinfoPiece) return EFBIG;  // one line longer than a piece
        const ssize_t r = ::read(fd.get(), b + nHave, kMountinfoPiece - nHave);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return errno;
        if (r == 0) {
            if (nHave > 0) (void)f(std::string_view(b, nHave));
            return 0;
        }
        nTotal += static_cast<size_t>(r);
        nHave += static_cast<size_t>(r);
        size_t at = 0;
        while (const void* nl = std::memchr(b + at, '\n', nHave - at)) {
            const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - b);
            if (!f(std::string_view(b + at, end - at))) return 0;
            at = end + 1;
        }
        if (nTotal > kMountinfoMax) return EFBIG;
        std::memmove(b, b + at, nHave - at);
        nHave -= at;
    }
}

// The path of the file open as nFd, as this process's root sees it.
int PathOfFd(int nFd, std::string& strPath) {
    char szPath[PATH_MAX];
    const std::string strSelf = "/proc/self/fd/" + std::to_string(nFd);
    const ssize_t nLen = ::readlink(strSelf.c_str(), szPath, sizeof szPath);
    if (nLen < 0) return errno;
    if (static_cast<size_t>(nLen) >= sizeof szPath) return ENAMETOOLONG;
    strPath.assign(szPath, static_cast<size_t>(nLen));
    return 0;
}

// Where the file open as nFd is in its overlay's upper layer, from the mount
// table; 0 or an errno.
int OverlayUpperOf(int nFd, std::string& strUpperDir, std::string& strBelow) {
    struct statx stx {};
    if (::statx(nFd, "", AT_EMPTY_PATH, STATX_MNT_ID, &stx) != 0) return errno;
    if (!(stx.stx_mask & STATX_MNT_ID)) return ENOTSUP;
    std::string strPath;
    if (const int nErr = PathOfFd(nFd, strPath); nErr != 0) return nErr;
    const std::string strId = std::to_string(stx.stx_mnt_id) + " ";
    bool bFound = false;
    const int nErr = ForEachMountLine([&](std::string_view line) {
        if (line.substr(0, strId.size()) != strId) return true;
        bFound = OverlayUpperPathOf(line, strPath, strUpperDir, strBelow);
        return false;
    });
    if (nErr != 0) return nErr;
    return bFound ? 0 : ENOENT;
}

// File systems whose files change only through opens of this kernel (or
// never): a lease there keeps every writer out. Anything else (network file
// systems, whose other machines write unseen; FUSE, whose server gives what
// it will) is not fenced.
bool LocalFileSystem(unsigned long nType) {
    switch (nType) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0x858458F6:  // ramfs
        case 0xF2F52010:  // f2fs
        case 0x4D44:      // vfat, msdos
        case 0x2011BAB0:  // exfat
        case 0x5346544E:  // ntfs, ntfs3
        case 0x52654973:  // reiserfs
        case 0x3153464A:  // jfs
        case 0x2FC12FC1:  // zfs
        case 0xCA451A4E:  // bcachefs
        case 0x482B:      // hfsplus
        case 0x15013346:  // udf
        case 0x3434:      // nilfs2
        case 0x73717368:  // squashfs
        case 0x9660:      // iso9660
        case 0xE0F5E1E2:  // erofs
            return true;
        default:
            return false;
    }
}

std::string Hex(unsigned long n) {
    char sz[24];
    std::snprintf(sz, sizeof sz, "0x%lx", n);
    return sz;
}

}  // namespace

bool UnescapeMountPath(std::string_view field, std::string& out) {
    out.clear();
    if (field.empty() || field[0] != '/') return false;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '\\') {
            out.push_back(field[i]);
            continue;
        }
        if (field.size() - i < 4) return false;
        const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
        if (!IsOctal(a) || !IsOctal(b) || !IsOctal(c) || a > '3') return false;
        out.push_back(static_cast<char>(((a - '0') << 6) | ((b - '0') << 3) | (c - '0')));
        i += 3;
    }
    return true;
}

bool OverlayUpperPathOf(std::string_view line, std::string_view strPath, std::string& strUpperDir,
                        std::string& strBelow) {
    // "id parent major:minor root mount-point options [optional fields] -
    // type source super-options"
    (void)NextField(line);
    (void)NextField(line);
    (void)NextField(line);
    std::string root, mountPoint;
    if (!UnescapeMountPath(NextField(line), root) || !UnescapeMountPath(NextField(line), mountPoint)) return false;
    for (std::string_view field = NextField(line); field != "-"; field = NextField(line))
        if (field.empty()) return false;
    if (NextField(line) != "overlay") return false;
    (void)NextField(line);
    std::string_view options = NextField(line);
    // Below the mount point: what follows it, from a '/'.
    std::string_view rest = strPath;
    if (mountPoint != "/") {
        if (rest.substr(0, mountPoint.size()) != mountPoint) return false;
        rest.remove_prefix(mountPoint.size());
    }
    if (rest.empty() || rest[0] != '/') return false;
    // The options are separated by commas; a comma in a value is escaped.
    constexpr std::string_view kUpper = "upperdir=";
    while (!options.empty()) {
        const size_t comma = std::min(options.find(','), options.size());
        const std::string_view option = options.substr(0, comma);
        options.remove_prefix(std::min(comma + 1, options.size()));
        if (option.substr(0, kUpper.size()) != kUpper) continue;
        std::string upper;
        if (!UnescapeMountPath(option.substr(kUpper.size()), upper)) return false;
        strUpperDir = std::move(upper);
        strBelow = (root == "/" ? std::string() : root) + std::string(rest);
        return true;
    }
    return false;
}

int OverlayUpperFileOf(int nFd, struct stat& st, UniqueFd& upper, bool* pNoUpper) {
    if (pNoUpper != nullptr) *pNoUpper = false;
    std::string strUpperDir, strBelow;
    if (const int nErr = OverlayUpperOf(nFd, strUpperDir, strBelow); nErr != 0) return nErr;
    UniqueFd dir(OpenAt2(AT_FDCWD, strUpperDir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                         RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (!dir) return errno;
    upper.reset(OpenAt2(dir.get(), strBelow.c_str() + 1, O_PATH | O_NOFOLLOW | O_CLOEXEC,
                        RESOLVE_BENEATH | RESOLVE_NO_XDEV | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS));
    if (!upper) {
        const int nErr = errno;
        if (nErr == ENOENT && pNoUpper != nullptr) *pNoUpper = true;
        return nErr;
    }
    struct stat ust {};
    if (::fstat(upper.get(), &ust) != 0) return errno;
    if (!S_ISREG(ust.st_mode) || ust.st_ino != st.st_ino || ust.st_uid != st.st_uid || ust.st_mode != st.st_mode ||
        ust.st_size != st.st_size || ust.st_ctim.tv_sec != st.st_ctim.tv_sec ||
        ust.st_ctim.tv_nsec != st.st_ctim.tv_nsec) {
        upper.reset();
        return ESTALE;
    }
    st = ust;
    return 0;
}

bool CWriteFence::Take(int nFd, std::string& strWhy) {
    Release();
    strWhy.clear();
    m_bBroken = false;
    struct stat st {};
    struct statfs sfs {};
    if (::fstat(nFd, &st) != 0 || ::fstatfs(nFd, &sfs) != 0) {
        strWhy = std::string("cannot tell whether it is held writable: ") + std::strerror(errno);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        strWhy = "not a regular file";
        return false;
    }
    const unsigned long nType = static_cast<unsigned long>(sfs.f_type);
    const bool bOverlay = nType == kOverlayFsMagic;
    if (!bOverlay && !LocalFileSystem(nType)) {
        strWhy = "its file system (type " + Hex(nType) +
                 ") may be written without an open of this machine's, so no lease keeps its writers out";
        return false;
    }
    // What the leases are taken on: descriptors for reading alone of their
    // own (one open for writing would count against itself).
    auto lease = [&](int nOf, const char* szWhich) {
        const std::string strSelf = "/proc/self/fd/" + std::to_string(nOf);
        UniqueFd fd(::open(strSelf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat fst {};
        if (!fd || ::fstat(fd.get(), &fst) != 0) {
            strWhy = std::string("cannot open ") + szWhich + " to keep writers out: " + std::strerror(errno);
            return false;
        }
        // Set before the lease exists: a breaker may come the moment it does.
        if (::fcntl(fd.get(), F_SETSIG, SIGURG) != 0 || ::fcntl(fd.get(), F_SETLEASE, F_RDLCK) != 0) {
            strWhy = errno == EAGAIN
                         ? std::string(szWhich) + " is held writable (open for writing, or mapped shared and writable)"
                         : std::string("no lease on ") + szWhich + " keeps its writers out: " + std::strerror(errno);
            return false;
        }
        (void)::fcntl(fd.get(), F_SETOWN, 0);  // no signal at all; the ignored SIGURG stays if this fails
        m_fds[m_nCount++] = std::move(fd);
        return true;
    };
    if (!lease(nFd, "the file")) {
        Release();
        return false;
    }
    if (bOverlay) {
        // The file beneath, which a writable mapping holds once its
        // descriptor is closed. A file still of a lower layer alone has none
        // yet: an open for writing through the overlay copies it up, and
        // breaks the overlay's lease first. Its name is read again after a
        // miss, so that a rename in between is not taken for that.
        struct stat ust = st;
        UniqueFd upper;
        bool bNoUpper = false;
        const int nErr = OverlayUpperFileOf(nFd, ust, upper, &bNoUpper);
        if (nErr == 0) {
            if (!lease(upper.get(), "the overlay's upper file")) {
                Release();
                return false;
            }
        } else {
            // (A lower layer's file is looked for twice, its change time
            // read between: a rename or copy-up meanwhile changes it.)
            struct stat again {}, ust2 = st;
            UniqueFd retry;
            bool bStillNone = false;
            const bool bLowerOnly = bNoUpper && ::fstat(nFd, &again) == 0 && again.st_ino == st.st_ino &&
                                    again.st_ctim.tv_sec == st.st_ctim.tv_sec &&
                                    again.st_ctim.tv_nsec == st.st_ctim.tv_nsec && again.st_nlink > 0 &&
                                    OverlayUpperFileOf(nFd, ust2, retry, &bStillNone) == ENOENT && bStillNone;
            if (!bLowerOnly) {
                strWhy = std::string("the overlay's file beneath, which a writable mapping would hold, cannot be "
                                     "reached: ") +
                         std::strerror(nErr);
                Release();
                return false;
            }
            m_bLowerOnly = true;
        }
    }
    m_nDev = st.st_dev;
    m_nIno = st.st_ino;
    return true;
}

bool CWriteFence::Intact(std::string& strWhy, bool bMovedByRoot) {
    strWhy.clear();
    if (m_nCount == 0) {
        strWhy = "nothing kept writers out";
        return false;
    }
    for (int i = 0; i < m_nCount && !m_bBroken; ++i) {
        // Being broken (an opener waits) reads F_UNLCK, and so does a lease
        // the kernel ended.
        if (::fcntl(m_fds[i].get(), F_GETLEASE) != F_RDLCK) m_bBroken = true;
    }
    if (m_bBroken) {
        strWhy = "it was opened for writing (or truncated) meanwhile";
        return false;
    }
    if (m_bLowerOnly && !bMovedByRoot) {
        // Copied up meanwhile (no lease was taken on an upper file): any
        // answer but "still none" counts as that.
        struct stat st {};
        UniqueFd upper;
        bool bNoUpper = false;
        if (::fstat(m_fds[0].get(), &st) != 0 || OverlayUpperFileOf(m_fds[0].get(), st, upper, &bNoUpper) != ENOENT ||
            !bNoUpper) {
            m_bBroken = true;
            strWhy = "it was copied up to the overlay's upper layer meanwhile";
        }
    }
    return !m_bBroken;
}

void CWriteFence::Release() {
    for (int i = 0; i < m_nCount; ++i) {
        (void)::fcntl(m_fds[i].get(), F_SETLEASE, F_UNLCK);  // gone anyway once the descriptor closes
        m_fds[i].reset();
    }
    m_nCount = 0;
    m_nDev = 0;
    m_nIno = 0;
    m_bLowerOnly = false;
}

}  // namespace q8
