#include "filemon/mount_paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/fanotify.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

#include "common/safe_path_walk.h"
#include "common/write_fence.h"

namespace fbmon {
namespace {

std::atomic<size_t> g_nPins{0};

// Bytes read from a mountinfo file at a time (the text grows as it comes,
// so that a short one costs little).
constexpr size_t kReadChunk = 64u << 10;

// The fields of one line apart by blanks (the kernel writes one between
// fields and escapes any within a path).
std::vector<std::string_view> Fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= line.size()) {
        const size_t end = std::min(line.find(' ', start), line.size());
        out.push_back(line.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

bool ParseUnsigned(std::string_view s, unsigned& out) {
    const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && ptr == s.data() + s.size();
}

// Whether path lies below folder (or is it), with what follows it (""
// for the folder itself, else a name starting with '/').
bool Below(std::string_view path, std::string_view folder, std::string_view& rest) {
    if (folder == "/") {
        if (path.empty() || path[0] != '/') return false;
        rest = path == "/" ? std::string_view() : path;
        return true;
    }
    if (path.size() < folder.size() || path.substr(0, folder.size()) != folder) return false;
    if (path.size() > folder.size() && path[folder.size()] != '/') return false;
    rest = path.substr(folder.size());
    return true;
}

std::string Join(std::string_view folder, std::string_view rest) {
    if (rest.empty()) return std::string(folder);
    if (folder == "/") return std::string(rest);
    return std::string(folder) + std::string(rest);
}

}  // namespace

bool MP_UnescapePath(std::string_view field, std::string& out) { return q8::UnescapeMountPath(field, out); }

namespace {

// The lines of a whole mountinfo text into out (which is left partly
// filled when one is refused).
bool ParseLines(std::string_view text, bool bWhole, std::vector<SMountLine>& out) {
    if (!bWhole || (!text.empty() && text.back() != '\n')) return false;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        const std::vector<std::string_view> f = Fields(text.substr(start, end - start));
        start = end + 1;
        // id, parent, major:minor, root, mount point, options, optional
        // fields, "-", type, source, options of the file system.
        const auto dash = std::find(f.begin() + std::min<size_t>(f.size(), 6), f.end(), std::string_view("-"));
        if (f.size() < 10 || dash == f.end() || f.end() - dash < 4) return false;
        SMountLine line;
        unsigned nId = 0, nParent = 0;
        const size_t colon = f[2].find(':');
        if (!ParseUnsigned(f[0], nId) || !ParseUnsigned(f[1], nParent) || colon == std::string_view::npos ||
            !ParseUnsigned(f[2].substr(0, colon), line.nMajor) || !ParseUnsigned(f[2].substr(colon + 1), line.nMinor) ||
            nId > static_cast<unsigned>(std::numeric_limits<int>::max()))
            return false;
        line.nId = static_cast<int>(nId);
        if (!MP_UnescapePath(f[4], line.strMountPoint)) return false;
        // Some file systems show their root otherwise ("net:[4026531840]"
        // for a namespace's file bound somewhere): such a mount shows no
        // folder, and no name is found through it.
        if (f[3].empty() || f[3][0] != '/')
            line.strRoot.clear();
        else if (!MP_UnescapePath(f[3], line.strRoot))
            return false;
        out.push_back(std::move(line));
    }
    return true;
}

}  // namespace

bool MP_ParseMountInfo(std::string_view text, bool bWhole, std::vector<SMountLine>& out) {
    out.clear();
    std::vector<SMountLine> lines;
    if (!ParseLines(text, bWhole, lines)) return false;
    out = std::move(lines);
    return true;
}

std::vector<std::string> MP_MonitorPaths(std::string_view strPath, std::string_view strRoot, int nMountId,
                                         const std::vector<SMountLine>& vecTheirs,
                                         const std::vector<SMountLine>& vecOurs, size_t nMax) {
    std::vector<std::string> out;
    if (strPath.empty() || strPath[0] != '/' || strRoot.empty() || strRoot[0] != '/') return out;
    const auto it = std::find_if(vecTheirs.begin(), vecTheirs.end(),
                                 [&](const SMountLine& m) { return m.nId == nMountId; });
    if (it == vecTheirs.end() || it->strRoot.empty()) return out;
    // Where the mount is placed, named as strPath is: its mount point is
    // relative to the process's root.
    const std::string strPlaced = Join(strRoot, it->strMountPoint == "/" ? std::string_view() : it->strMountPoint);
    std::string_view rest;
    if (!Below(strPath, strPlaced, rest)) return out;
    // The file as a path within its file system.
    const std::string strInFs = Join(it->strRoot, rest);
    struct SFound {
        size_t nDepth;
        size_t nLine;
        std::string strPath;
    };
    std::vector<SFound> found;
    for (size_t i = 0; i < vecOurs.size(); ++i) {
        const SMountLine& m = vecOurs[i];
        std::string_view within;
        if (m.nMajor != it->nMajor || m.nMinor != it->nMinor || m.strRoot.empty() || !Below(strInFs, m.strRoot, within))
            continue;
        found.push_back(SFound{m.strRoot.size(), i, Join(m.strMountPoint, within)});
    }
    // The mount showing the deepest folder first (a bind of the very folder
    // before the whole file system); on one place, the later mount hides
    // the earlier.
    std::sort(found.begin(), found.end(), [](const SFound& a, const SFound& b) {
        return a.nDepth != b.nDepth ? a.nDepth > b.nDepth : a.nLine > b.nLine;
    });
    for (SFound& f : found) {
        if (out.size() >= nMax) break;
        if (std::find(out.begin(), out.end(), f.strPath) == out.end()) out.push_back(std::move(f.strPath));
    }
    return out;
}

std::string MP_ReadText(int nFd, size_t nMax, bool& bWhole) {
    bWhole = false;
    std::string text;
    for (;;) {
        const size_t nAt = text.size();
        // One byte past nMax tells a text of exactly nMax from a longer one.
        const size_t nWant = std::min(kReadChunk, nMax + 1 - nAt);
        text.resize(nAt + nWant);
        const ssize_t r = read(nFd, &text[nAt], nWant);
        if (r < 0 && errno == EINTR) {
            text.resize(nAt);
            continue;
        }
        text.resize(nAt + static_cast<size_t>(std::max<ssize_t>(r, 0)));
        if (r < 0) return text;
        if (r == 0) {
            bWhole = true;
            return text;
        }
        if (text.size() > nMax) {
            text.resize(nMax);
            return text;
        }
    }
}

CMountInfoPin::CMountInfoPin(CMountInfoPin&& other) noexcept : m_fd(std::move(other.m_fd)) {}

CMountInfoPin& CMountInfoPin::operator=(CMountInfoPin&& other) noexcept {
    if (this != &other) {
        Reset();
        m_fd = std::move(other.m_fd);
    }
    return *this;
}

void CMountInfoPin::Reset() {
    if (!m_fd) return;
    m_fd.reset();
    g_nPins.fetch_sub(1);
}

CMountInfoPin CMountInfoPin::Open(const std::string& strPath) {
    CMountInfoPin pin;
    if (g_nPins.fetch_add(1) >= MOUNT_PINS_MAX) {
        g_nPins.fetch_sub(1);
        return pin;
    }
    pin.m_fd.reset(open(strPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!pin.m_fd) g_nPins.fetch_sub(1);
    return pin;
}

std::string CMountInfoPin::Read(bool& bWhole) {
    bWhole = false;
    if (!m_fd) return "";
    return MP_ReadText(m_fd.get(), MOUNTINFO_TEXT_MAX, bWhole);
}

size_t CMountInfoPin::OpenCount() { return g_nPins.load(); }

namespace {

#ifndef STATX_MNT_ID_UNIQUE
#define STATX_MNT_ID_UNIQUE 0x00004000U
#endif

// The statx of nFd: its identity, and the id of the mount it was reached
// through (bUnique: the unique one; 0 when the kernel does not give it).
bool IdentityOf(int nFd, bool bUnique, dev_t& nDev, ino_t& nIno, uint64_t& nMount) {
    struct statx stx {};
    const unsigned nMask = STATX_INO | (bUnique ? STATX_MNT_ID_UNIQUE : STATX_MNT_ID);
    if (statx(nFd, "", AT_EMPTY_PATH, nMask, &stx) != 0) return false;
    nDev = makedev(stx.stx_dev_major, stx.stx_dev_minor);
    nIno = stx.stx_ino;
    nMount = (stx.stx_mask & (bUnique ? STATX_MNT_ID_UNIQUE : STATX_MNT_ID)) != 0 ? stx.stx_mnt_id : 0;
    return true;
}

// nName looked up beneath nDirFd (or from the root, for AT_FDCWD and an
// absolute name) following no link, nor leaving the folder's file system
// when bBeneath: a descriptor of what it leads to.
q8::UniqueFd OpenFollowingNoLink(int nDirFd, const char* szName, bool bBeneath) {
    open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | (bBeneath ? RESOLVE_BENEATH | RESOLVE_NO_XDEV : 0);
    long nFd;
    do nFd = syscall(SYS_openat2, nDirFd, szName, &how, sizeof how);
    while (nFd < 0 && errno == EAGAIN);
    return q8::UniqueFd(static_cast<int>(nFd));
}

bool SameFile(int nFd, const struct stat& st) {
    struct stat now {};
    return nFd >= 0 && fstat(nFd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino;
}

}  // namespace

bool MP_LearnOverlayUpper(const std::string& strMountPoint, const std::string& strUpperDir,
                          const std::unordered_set<int>& ownMounts, SOverlayUpper& out) {
    out = SOverlayUpper{};
    out.strMountPoint = strMountPoint;
    out.strUpperDir = strUpperDir;
    // Open for reading (a group marks no descriptor opened only as a path),
    // by a walk no user's link steers. A folder on the way that a user could
    // rename may still have the name lead elsewhere: the folder is then only
    // the overlay's once the overlay's own open of it shows (below).
    auto upper = std::make_shared<q8::UniqueFd>();
    bool bRootOnly = false;
    q8::UniqueFd parent;
    std::string strName;
    if (q8::OpenParentRefusingUserLinks(strUpperDir, parent, strName, nullptr, &bRootOnly) != q8::EPathWalk::kOk)
        return false;
    upper->reset(openat(parent.get(), strName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // (A link root vouches for: every folder on its way root's alone too.)
    if (!*upper && q8::OpenFolderRefusingUserLinks(strUpperDir, *upper, nullptr, &bRootOnly) != q8::EPathWalk::kOk)
        return false;
    struct stat st {};
    if (fstat(upper->get(), &st) != 0) return false;
    out.nUpperDev = st.st_dev;
    out.nUpperIno = st.st_ino;
    out.bUpperRootOnly = bRootOnly;
    out.upper = upper;
    // Opening the overlay's root opens its upper folder through the
    // overlay's own mount, in this very process: the one event of this
    // process for that folder through a mount no table here shows.
    q8::UniqueFd group(fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_CLOEXEC | O_LARGEFILE));
    if (!group || fanotify_mark(group.get(), FAN_MARK_ADD, FAN_OPEN | FAN_ONDIR, upper->get(), nullptr) != 0)
        return true;
    q8::UniqueFd root;
    struct stat stRoot {};
    if (q8::OpenFolderRefusingUserLinks(strMountPoint, root) != q8::EPathWalk::kOk ||
        fstat(root.get(), &stRoot) != 0 || stRoot.st_dev == out.nUpperDev)
        return true;
    out.nOverlayDev = stRoot.st_dev;
    const pid_t nSelf = getpid();
    alignas(fanotify_event_metadata) char buffer[4096];
    for (int nRead = 0; nRead < 16 && out.nPrivateMount < 0; ++nRead) {
        const ssize_t n = read(group.get(), buffer, sizeof buffer);
        if (n <= 0) break;  // (the group does not block: nothing more)
        size_t nLeft = static_cast<size_t>(n);
        const char* p = buffer;
        while (nLeft >= sizeof(fanotify_event_metadata)) {
            fanotify_event_metadata meta;
            std::memcpy(&meta, p, sizeof meta);
            if (meta.event_len < sizeof meta || meta.event_len > nLeft) break;
            q8::UniqueFd fd(meta.fd >= 0 ? meta.fd : -1);
            dev_t nDev = 0;
            ino_t nIno = 0;
            uint64_t nMount = 0, nUnique = 0;
            if (out.nPrivateMount < 0 && meta.vers == FANOTIFY_METADATA_VERSION && meta.pid == nSelf && fd &&
                IdentityOf(fd.get(), false, nDev, nIno, nMount) && nDev == out.nUpperDev && nIno == out.nUpperIno &&
                nMount > 0 && nMount <= static_cast<uint64_t>(std::numeric_limits<int>::max()) &&
                ownMounts.count(static_cast<int>(nMount)) == 0) {
                out.nPrivateMount = static_cast<int>(nMount);
                if (IdentityOf(fd.get(), true, nDev, nIno, nUnique)) out.nPrivateMountUnique = nUnique;
            }
            p += meta.event_len;
            nLeft -= meta.event_len;
        }
    }
    return true;
}

bool MP_IsOverlaysOwnAccess(const std::vector<SOverlayUpper>& vecOverlays, int nFd, int nMountId,
                            const struct stat& st, const char* szPath) {
    for (const SOverlayUpper& o : vecOverlays) {
        if (!o.upper || st.st_dev != o.nUpperDev) continue;
        if (o.nPrivateMount >= 0) {
            // Its own mount, whatever the name (one that has none left
            // too): the very mount, not one of its id made since.
            if (nMountId != o.nPrivateMount) continue;
            if (o.nPrivateMountUnique == 0) return true;
            dev_t nDev = 0;
            ino_t nIno = 0;
            uint64_t nUnique = 0;
            if (IdentityOf(nFd, true, nDev, nIno, nUnique) && nUnique == o.nPrivateMountUnique) return true;
            continue;
        }
        // Its mount not learnt: the name beneath the upper folder, on its
        // file system and through no link, leads to the very file; only
        // while nobody but root could have had the upper folder's name lead
        // to another folder (one of a user's, its layout hers to shape).
        if (!o.bUpperRootOnly || szPath == nullptr || szPath[0] != '/' || szPath[1] == '\0') continue;
        if (SameFile(OpenFollowingNoLink(o.upper->get(), szPath + 1, true).get(), st)) return true;
    }
    return false;
}

bool MP_NameLeadsTo(const char* szPath, const struct stat& st) {
    if (szPath == nullptr || szPath[0] != '/') return false;
    return SameFile(OpenFollowingNoLink(AT_FDCWD, szPath, false).get(), st);
}

}  // namespace fbmon
