#include "filemon/decoy_open_watch.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/kcmp.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "common/write_fence.h"
#include "filemon/mount_paths.h"

namespace fbmon {
namespace {

struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// At most nMax bytes of the file nDir/szName (bWhole: its end was reached).
// The string grows with what is read: nothing is filled beforehand.
bool ReadAt(int nDir, const char* szName, size_t nMax, std::string& out, bool& bWhole) {
    q8::UniqueFd fd(openat(nDir, szName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    out.clear();
    if (!fd) return false;
    constexpr size_t kStep = 16u << 10;
    char piece[kStep];
    bWhole = false;
    while (out.size() < nMax) {
        const ssize_t r = read(fd.get(), piece, std::min(kStep, nMax - out.size()));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) {
            bWhole = true;
            break;
        }
        out.append(piece, static_cast<size_t>(r));
    }
    if (!bWhole) {
        // Exactly nMax bytes may still be the whole text.
        char c;
        ssize_t r;
        do r = read(fd.get(), &c, 1);
        while (r < 0 && errno == EINTR);
        bWhole = r == 0;
    }
    return true;
}

enum class EStream {
    kWhole,    // every line was given
    kStopped,  // f asked to stop
    kCut,      // the bound was reached, or a line longer than a piece
    kFailed,   // it could not be opened or read (SLineStream::nError)
    kPaused,   // broken off at its time: to go on with
};

// A reading by lines of one text, which may be broken off and taken up
// again later, on another thread (the start of a line read but not yet
// given moves with it).
struct SLineStream {
    q8::UniqueFd fd;
    bool bOpened = false;
    std::string carry;      // (only while broken off)
    size_t nTotal = 0;      // bytes read
    bool bPassing = false;  // in the rest of a line whose head was given
    int nError = 0;
};

// Calls f(line) for each line of the file nDir/szName (a last one without a
// newline too), read a piece at a time through buffer, at most nMax bytes
// (the lines before the bound are given); f returns false to stop. A line
// longer than a piece cuts the reading there; unless f takes (line, bWhole),
// which is then given its first piece (bWhole false) and the rest of it is
// passed over: a maps line's fields are all before its path, which the
// kernel shows whole, however long. Broken off (kPaused) once until has
// passed after a piece: the same stream goes on from there.
template <typename F>
EStream StreamPart(int nDir, const char* szName, size_t nMax, SLineStream& s, SDecoyLookBuffer& buffer,
                   std::chrono::steady_clock::time_point until, F&& f) {
    constexpr bool kHeads = std::is_invocable_r_v<bool, F, std::string_view, bool>;
    const auto give = [&f](std::string_view line, bool bWhole) {
        if constexpr (kHeads)
            return f(line, bWhole);
        else
            return f(line);
    };
    if (!s.bOpened) {
        s.bOpened = true;
        s.fd.reset(openat(nDir, szName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!s.fd) {
            s.nError = errno;
            return EStream::kFailed;
        }
    }
    char* const b = buffer.Data();
    constexpr size_t kPiece = SDecoyLookBuffer::kPiece;
    size_t nHave = s.carry.size();
    std::memcpy(b, s.carry.data(), nHave);
    s.carry.clear();
    for (;;) {
        if (nHave == kPiece) {
            if constexpr (!kHeads) return EStream::kCut;
            if (!s.bPassing && !give(std::string_view(b, nHave), false)) return EStream::kStopped;
            nHave = 0;
            s.bPassing = true;
        }
        const ssize_t r = read(s.fd.get(), b + nHave, kPiece - nHave);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            s.nError = errno;
            return EStream::kFailed;
        }
        if (r == 0) {
            if (nHave > 0 && !s.bPassing && !give(std::string_view(b, nHave), true)) return EStream::kStopped;
            return EStream::kWhole;
        }
        s.nTotal += static_cast<size_t>(r);
        nHave += static_cast<size_t>(r);
        size_t at = 0;
        while (const void* nl = std::memchr(b + at, '\n', nHave - at)) {
            const size_t end = static_cast<size_t>(static_cast<const char*>(nl) - b);
            if (!s.bPassing && !give(std::string_view(b + at, end - at), true)) return EStream::kStopped;
            s.bPassing = false;
            at = end + 1;
        }
        if (s.nTotal > nMax) return EStream::kCut;
        if (s.bPassing) at = nHave;  // all of it the passed line's
        std::memmove(b, b + at, nHave - at);
        nHave -= at;
        if (std::chrono::steady_clock::now() >= until) {
            s.carry.assign(b, nHave);
            return EStream::kPaused;
        }
    }
}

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

template <typename T>
bool WholeNumber(std::string_view text, T& out, int nBase) {
    if (text.empty()) return false;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, nBase);
    return ec == std::errc() && ptr == text.data() + text.size();
}

bool IsHex(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Calls f(line) for each whole line of text (a last one without a newline
// too, when the text is whole).
template <typename F>
void ForEachLine(std::string_view text, bool bWhole, F&& f) {
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        if (nl == std::string_view::npos) {
            if (bWhole) f(text);
            return;
        }
        if (!f(text.substr(0, nl))) return;
        text.remove_prefix(nl + 1);
    }
}

}  // namespace

bool DW_ParseFdinfoFlags(std::string_view fdinfo, int& nFlags) {
    constexpr std::string_view kKey = "flags:";
    for (size_t at = 0; at < fdinfo.size();) {
        const size_t nl = std::min(fdinfo.find('\n', at), fdinfo.size());
        std::string_view line = fdinfo.substr(at, nl - at);
        at = nl + 1;
        if (line.substr(0, kKey.size()) != kKey) continue;
        line.remove_prefix(kKey.size());
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        line.remove_prefix(start);
        unsigned value = 0;
        if (!WholeNumber(line, value, 8) || value > 0x7fffffffu) return false;
        nFlags = static_cast<int>(value);
        return true;
    }
    return false;
}

bool DW_FlagsWrite(int nFlags) {
    const int nMode = nFlags & O_ACCMODE;
    return nMode == O_WRONLY || nMode == O_RDWR;
}

bool DW_ParseMapsLine(std::string_view line, SDecoyMapping& out) {
    const std::string_view range = NextField(line);
    const size_t dash = range.find('-');
    if (dash == std::string_view::npos || !IsHex(range.substr(0, dash)) || !IsHex(range.substr(dash + 1)))
        return false;
    const std::string_view perms = NextField(line);
    if (perms.size() != 4) return false;
    const std::string_view offset = NextField(line);
    if (!IsHex(offset)) return false;
    const std::string_view dev = NextField(line);
    const size_t colon = dev.find(':');
    if (colon == std::string_view::npos || !IsHex(dev.substr(0, colon)) || !IsHex(dev.substr(colon + 1)))
        return false;
    SDecoyMapping map;
    if (!WholeNumber(dev.substr(0, colon), map.nMajor, 16) || !WholeNumber(dev.substr(colon + 1), map.nMinor, 16) ||
        !WholeNumber(NextField(line), map.nInode, 10))
        return false;
    map.bWrite = perms[1] == 'w';
    map.bShared = perms[3] == 's';
    out = map;
    return true;
}

bool DW_MappingIsOf(const SDecoyMapping& map, const SDecoyFileId& id) {
    return map.nInode == id.ino && map.nMajor == major(id.dev) && map.nMinor == minor(id.dev);
}

namespace {

// One line of a maps text for DW_MapsShow: result set by a shared mapping
// of id; false once a writable one is seen (nothing more to learn).
bool MapsLine(std::string_view line, const SDecoyFileId& id, EDecoyMapped& result) {
    SDecoyMapping map;
    if (!DW_ParseMapsLine(line, map) || !map.bShared || !DW_MappingIsOf(map, id)) return true;
    result = map.bWrite ? EDecoyMapped::kWritable : EDecoyMapped::kSharedOnly;
    return !map.bWrite;
}

// The lines of an smaps text for DW_SmapsMayWrite, one at a time: false once
// a shared mapping of id that may be made writable is seen.
struct SSmapsScan {
    bool bOfId = false;
    bool bMayWrite = false;
    bool Line(std::string_view line, const SDecoyFileId& id) {
        SDecoyMapping map;
        if (DW_ParseMapsLine(line, map)) {
            bOfId = map.bShared && DW_MappingIsOf(map, id);
            return true;
        }
        constexpr std::string_view kFlags = "VmFlags:";
        if (!bOfId || line.substr(0, kFlags.size()) != kFlags) return true;
        line.remove_prefix(kFlags.size());
        bool bSh = false, bMw = false;
        for (std::string_view flag = NextField(line); !flag.empty(); flag = NextField(line)) {
            bSh = bSh || flag == "sh";
            bMw = bMw || flag == "mw";
        }
        bMayWrite = bSh && bMw;
        bOfId = false;
        return !bMayWrite;
    }
};

}  // namespace

EDecoyMapped DW_MapsShow(std::string_view maps, bool bWhole, const SDecoyFileId& id) {
    EDecoyMapped result = EDecoyMapped::kNone;
    ForEachLine(maps, bWhole, [&](std::string_view line) { return MapsLine(line, id, result); });
    if (result == EDecoyMapped::kNone && !bWhole) return EDecoyMapped::kCut;
    return result;
}

bool DW_SmapsMayWrite(std::string_view smaps, const SDecoyFileId& id) {
    SSmapsScan scan;
    ForEachLine(smaps, true, [&](std::string_view line) { return scan.Line(line, id); });
    return scan.bMayWrite;
}

int DW_OpenTargetOf(int nFd, SDecoyOpenTarget& out) {
    struct stat st {};
    if (fstat(nFd, &st) != 0) return errno;
    out.id = SDecoyFileId{st.st_dev, st.st_ino};
    out.mapped = out.id;
    // A descriptor of its own for reading (nFd may be open for writing only).
    const std::string strSelf = "/proc/self/fd/" + std::to_string(nFd);
    q8::UniqueFd rfd(open(strSelf.c_str(), O_RDONLY | O_CLOEXEC));
    const long nPage = sysconf(_SC_PAGESIZE);
    if (!rfd || nPage <= 0 || st.st_size < nPage) return 0;
    void* p = mmap(nullptr, static_cast<size_t>(nPage), PROT_READ, MAP_SHARED, rfd.get(), 0);
    if (p == MAP_FAILED) return 0;
    q8::UniqueFd self(open("/proc/self", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string maps;
    bool bWhole = false;
    if (self && ReadAt(self.get(), "maps", DECOY_OPENER_MAPS_MAX, maps, bWhole)) {
        const auto nStart = reinterpret_cast<uintptr_t>(p);
        ForEachLine(maps, bWhole, [&](std::string_view line) {
            SDecoyMapping map;
            uintptr_t nAt = 0;
            const size_t dash = line.find('-');
            if (dash == std::string_view::npos || !WholeNumber(line.substr(0, dash), nAt, 16) || nAt != nStart ||
                !DW_ParseMapsLine(line, map))
                return true;
            out.mapped = SDecoyFileId{makedev(map.nMajor, map.nMinor), static_cast<ino_t>(map.nInode)};
            return false;
        });
    }
    (void)munmap(p, static_cast<size_t>(nPage));
    return 0;
}

bool DW_MapsPathOf(std::string_view maps, bool bWhole, const SDecoyOpenTarget& target, std::string& strPath,
                   std::string& strLiteral) {
    // The kernel escapes only a line break in the names of maps.
    constexpr std::string_view kLineBreak = "\\012";
    bool bFound = false;
    ForEachLine(maps, bWhole, [&](std::string_view line) {
        SDecoyMapping map;
        if (!DW_ParseMapsLine(line, map) || (!DW_MappingIsOf(map, target.id) && !DW_MappingIsOf(map, target.mapped)))
            return true;
        // The path is all that follows the inode and the blanks that pad it.
        for (int nField = 0; nField < 5; ++nField) (void)NextField(line);
        const size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return true;
        line.remove_prefix(start);
        if (line.front() != '/' || line.size() > DECOY_PROGRAM_PATH_MAX) return true;
        std::string strTurned;
        strTurned.reserve(line.size());
        for (size_t at = 0; at < line.size();) {
            if (line.compare(at, kLineBreak.size(), kLineBreak) == 0) {
                strTurned += '\n';
                at += kLineBreak.size();
            } else {
                strTurned += line[at++];
            }
        }
        strLiteral = strTurned.size() == line.size() ? std::string() : std::string(line);
        strPath = std::move(strTurned);
        bFound = true;
        return false;
    });
    return bFound;
}

bool DW_ProgramPathOf(const std::string& strProc, const struct stat& stProgram, std::string& strPath,
                      std::string& strLiteral) {
    q8::UniqueFd proc(open(strProc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return false;
    SDecoyOpenTarget target{SDecoyFileId{stProgram.st_dev, stProgram.st_ino},
                            SDecoyFileId{stProgram.st_dev, stProgram.st_ino}};
    // On a stacked file system its mappings are of the file beneath: a
    // mapping of the monitor's own tells that identity. The link is
    // followed by the kernel, whatever its path's length.
    q8::UniqueFd exe(openat(proc.get(), "exe", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (exe && fstat(exe.get(), &st) == 0 && st.st_dev == stProgram.st_dev && st.st_ino == stProgram.st_ino)
        (void)DW_OpenTargetOf(exe.get(), target);
    std::string maps;
    bool bWhole = false;
    if (!ReadAt(proc.get(), "maps", DECOY_OPENER_MAPS_MAX, maps, bWhole)) return false;
    return DW_MapsPathOf(maps, bWhole, target, strPath, strLiteral);
}

namespace {

// A sysctl's number; nDefault when it cannot be read.
size_t SysctlNumber(const char* szPath, size_t nDefault) {
    q8::UniqueFd fd(open(szPath, O_RDONLY | O_CLOEXEC));
    if (!fd) return nDefault;
    char text[32];
    ssize_t r;
    do r = read(fd.get(), text, sizeof text - 1);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return nDefault;
    size_t n = 0;
    const auto [ptr, ec] = std::from_chars(text, text + r, n);
    return ec == std::errc() && ptr != text && n > 0 ? n : nDefault;
}

// The kernel's own defaults.
constexpr size_t kDefaultMapCount = 65530;
constexpr size_t kDefaultNrOpen = 1u << 20;
constexpr size_t kDefaultThreadsMax = 1u << 22;

}  // namespace

size_t DW_MapsBound() {
    return SysctlNumber("/proc/sys/vm/max_map_count", kDefaultMapCount) * DECOY_MAPS_LINE_MAX;
}

size_t DW_SmapsBound() {
    return SysctlNumber("/proc/sys/vm/max_map_count", kDefaultMapCount) *
           (DECOY_MAPS_LINE_MAX + DECOY_SMAPS_ENTRY_MAX);
}

size_t DW_FdsBound() { return SysctlNumber("/proc/sys/fs/nr_open", kDefaultNrOpen); }

char* SDecoyLookBuffer::Data() {
    // Not value-initialised: its pages are touched only as they are read into.
    if (!p) p.reset(new char[kPiece]);
    return p.get();
}

namespace {

enum class EFdWalk { kWrites, kNone, kGone, kPaused };

// Work done between two looks at the clock, in a walk of a table or a list.
constexpr unsigned kClockEvery = 64;
// Listings of a process's threads in one look, at most: each after the
// last one's new threads were walked.
constexpr unsigned kListingsMax = 64;

// Walks the descriptor table shown in the folder szFds of nDir (a process's
// or a thread's "fd") for a descriptor for writing of id, at most nLeft
// descriptors (counted down); bUnsure is set when some of it could not be
// read, or was past them. Broken off (kPaused) once until has passed: dir
// keeps its place (the kernel's, by descriptor number).
EFdWalk WalkFds(int nDir, const char* szFds, UniqueDir& dir, const SDecoyFileId& id, size_t& nLeft, bool& bUnsure,
                std::chrono::steady_clock::time_point until) {
    if (!dir) {
        const int nFdDir = openat(nDir, szFds, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (nFdDir < 0) {
            if (errno == ENOENT || errno == ESRCH) return EFdWalk::kGone;
            bUnsure = true;
            return EFdWalk::kNone;
        }
        dir.reset(fdopendir(nFdDir));
        if (!dir) {
            (void)close(nFdDir);  // fdopendir did not take it
            bUnsure = true;
            return EFdWalk::kNone;
        }
    }
    for (unsigned nDone = 1;; ++nDone) {
        if (nDone % kClockEvery == 0 && std::chrono::steady_clock::now() >= until) return EFdWalk::kPaused;
        errno = 0;
        const dirent* ent = readdir(dir.get());
        if (ent == nullptr) break;
        if (ent->d_name[0] == '.') continue;
        if (nLeft == 0) {
            bUnsure = true;
            return EFdWalk::kNone;
        }
        --nLeft;
        struct stat st {};
        // The link itself shows the access its descriptor was opened with
        // (its owner's write bit for writing): only those are followed to
        // their file, so that a table of descriptors for reading costs a
        // look at each link and no more.
        if (fstatat(dirfd(dir.get()), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            bUnsure = bUnsure || errno != ENOENT;  // a descriptor closed since has nothing to tell
            continue;
        }
        if (!(st.st_mode & S_IWUSR)) continue;
        // Followed: the link names the open file itself.
        if (fstatat(dirfd(dir.get()), ent->d_name, &st, 0) != 0) {
            bUnsure = bUnsure || errno != ENOENT;
            continue;
        }
        if (st.st_dev == id.dev && st.st_ino == id.ino) return EFdWalk::kWrites;
    }
    if (errno != 0) bUnsure = true;  // the walk broke off
    return EFdWalk::kNone;
}

// How the table of descriptors of thread nA compares with nB's, in the
// kernel's order of tables: 0 the same, -1 before, 1 after; 2 when it
// cannot be told (a kernel without kcmp, a thread gone).
int CompareFiles(pid_t nA, pid_t nB) {
    switch (syscall(SYS_kcmp, nA, nB, KCMP_FILES, 0, 0)) {
        case 0: return 0;
        case 1: return -1;
        case 2: return 1;
        default: return 2;
    }
}

}  // namespace

struct CDecoyLook::SState {
    enum class EStage { kStart, kFirstFds, kThreads, kThreadFds, kMaps, kThreadMaps, kSmaps, kDone };
    pid_t nPid = 0;
    SDecoyOpenTarget target;
    EStage stage = EStage::kStart;
    EDecoyOpener result = EDecoyOpener::kUnknown;
    q8::UniqueFd proc;
    // What could not be read: nothing is told then, unless a write is seen.
    bool bUnsure = false;
    size_t nFdsLeft = 0;
    UniqueDir dir;  // the folder being walked
    bool bFirstGone = false;
    // Its threads but the first, as listed so far and not handled by an
    // earlier listing; the one at, and whether its table is being walked (to
    // go in walked at nInsertAt).
    std::vector<pid_t> threads;
    size_t nThreadsMax = 0;
    // The threads handled by the listings before (sorted), and how many
    // listings were made.
    std::vector<pid_t> handled;
    unsigned nListings = 0;
    size_t nAt = 0;
    bool bWalking = false;
    size_t nInsertAt = 0;
    // A thread of each table walked, in the kernel's order of tables.
    std::vector<pid_t> walked;
    SLineStream stream;
    EStream eMaps = EStream::kWhole;
    EDecoyMapped eMapped = EDecoyMapped::kNone;
    bool bAnyLine = false;
    std::string strVia = ".";  // the folder whose maps showed its mappings
    SSmapsScan scan;

    EDecoyOpener Done(EDecoyOpener e) {
        result = e;
        stage = EStage::kDone;
        proc.reset();
        dir.reset();
        stream = {};
        threads = {};
        handled = {};
        walked = {};
        return e;
    }
};

CDecoyLook::CDecoyLook(pid_t nPid, const SDecoyOpenTarget& target) : m_p(std::make_unique<SState>()) {
    m_p->nPid = nPid;
    m_p->target = target;
}

CDecoyLook::~CDecoyLook() = default;
CDecoyLook::CDecoyLook(CDecoyLook&&) noexcept = default;
CDecoyLook& CDecoyLook::operator=(CDecoyLook&&) noexcept = default;

std::optional<EDecoyOpener> CDecoyLook::Step(SDecoyLookBuffer& buffer, std::chrono::steady_clock::time_point until) {
    using EStage = SState::EStage;
    SState& s = *m_p;
    const SDecoyFileId& id = s.target.id;
    const auto late = [&until] { return std::chrono::steady_clock::now() >= until; };
    // (A stage goes back to an earlier one by continuing.)
    for (;;) {
        switch (s.stage) {
            case EStage::kDone:
                return s.result;
            case EStage::kStart: {
                const std::string strProc = "/proc/" + std::to_string(s.nPid);
                s.proc.reset(open(strProc.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!s.proc) return s.Done(EDecoyOpener::kGone);
                s.nFdsLeft = DW_FdsBound();
                s.stage = EStage::kFirstFds;
            }
                [[fallthrough]];
            case EStage::kFirstFds: {
                // Its descriptors first: the common way to write. Its first
                // thread's table; then those of its other threads that hold
                // tables of their own (a thread may have unshared its table), or
                // that hold the process's once its first thread has ended (whose
                // folder then shows none). No table holds more than the kernel
                // lets a process have, and the tables of a process's threads are
                // walked within as many all told: a look costs no more, however
                // many tables its threads hold.
                const EFdWalk e = WalkFds(s.proc.get(), "fd", s.dir, id, s.nFdsLeft, s.bUnsure, until);
                if (e == EFdWalk::kPaused) return std::nullopt;
                s.dir.reset();
                if (e == EFdWalk::kWrites) return s.Done(EDecoyOpener::kWrites);
                s.bFirstGone = e == EFdWalk::kGone;
                s.walked = {s.nPid};
                s.nThreadsMax = SysctlNumber("/proc/sys/kernel/threads-max", kDefaultThreadsMax);
                s.stage = EStage::kThreads;
            }
                [[fallthrough]];
            case EStage::kThreads: {
                // Its other threads, at most as many as the kernel lets the
                // machine have.
                if (!s.dir) {
                    const int nTaskDir = openat(s.proc.get(), "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                    if (nTaskDir >= 0) {
                        s.dir.reset(fdopendir(nTaskDir));
                        if (!s.dir) (void)close(nTaskDir);
                    }
                }
                bool bListed = s.dir != nullptr;
                for (unsigned nDone = 1; s.dir; ++nDone) {
                    if (nDone % kClockEvery == 0 && late()) return std::nullopt;
                    errno = 0;
                    const dirent* ent = readdir(s.dir.get());
                    if (ent == nullptr) {
                        bListed = errno == 0;
                        break;
                    }
                    pid_t nTid = 0;
                    if (!WholeNumber(std::string_view(ent->d_name), nTid, 10)) continue;
                    if (nTid == s.nPid || std::binary_search(s.handled.begin(), s.handled.end(), nTid)) continue;
                    if (s.handled.size() + s.threads.size() + 1 >= s.nThreadsMax) {
                        bListed = false;
                        break;
                    }
                    s.threads.push_back(nTid);
                }
                s.dir.reset();
                if (!bListed) s.bUnsure = true;
                ++s.nListings;
                if (s.nListings == 1 && s.bFirstGone && s.threads.empty()) return s.Done(EDecoyOpener::kGone);
                // Listed again: the newest first (pids are given in turn), a
                // descriptor handed on is in one of them.
                if (s.nListings > 1) std::sort(s.threads.begin(), s.threads.end(), std::greater<pid_t>());
                s.nAt = 0;
                s.stage = EStage::kThreadFds;
            }
                [[fallthrough]];
            case EStage::kThreadFds:
                // Each other thread's table is found among those walked in a
                // few comparisons, however many threads share one (a shared
                // table is walked once).
                for (unsigned nDone = 1; s.nAt < s.threads.size(); ++nDone) {
                    const pid_t nTid = s.threads[s.nAt];
                    if (!s.bWalking) {
                        if (nDone % kClockEvery == 0 && late()) return std::nullopt;
                        size_t nLow = 0, nHigh = s.walked.size();
                        bool bSeen = false;
                        while (nLow < nHigh && !bSeen) {
                            const size_t nMid = nLow + (nHigh - nLow) / 2;
                            switch (CompareFiles(s.walked[nMid], nTid)) {
                                case 0: bSeen = true; break;
                                case -1: nLow = nMid + 1; break;
                                case 1: nHigh = nMid; break;
                                default:
                                    if (errno == ESRCH && CompareFiles(nTid, nTid) == 0) {
                                        // A thread walked before has ended since
                                        // (its table may be gone): it is left out,
                                        // and the search begun again.
                                        s.walked.erase(s.walked.begin() + static_cast<std::ptrdiff_t>(nMid));
                                        nLow = 0;
                                        nHigh = s.walked.size();
                                        break;
                                    }
                                    // Untold (a thread gone meanwhile has nothing
                                    // to tell): its table, if one of its own, is
                                    // not seen.
                                    s.bUnsure = s.bUnsure || errno != ESRCH;
                                    bSeen = true;
                                    break;
                            }
                        }
                        if (bSeen) {
                            s.handled.push_back(nTid);
                            ++s.nAt;
                            continue;
                        }
                        s.bWalking = true;
                        s.nInsertAt = nLow;
                    }
                    const std::string strFds = "task/" + std::to_string(nTid) + "/fd";
                    const EFdWalk e = WalkFds(s.proc.get(), strFds.c_str(), s.dir, id, s.nFdsLeft, s.bUnsure, until);
                    if (e == EFdWalk::kPaused) return std::nullopt;
                    s.dir.reset();
                    s.bWalking = false;
                    if (e == EFdWalk::kWrites) return s.Done(EDecoyOpener::kWrites);
                    s.walked.insert(s.walked.begin() + static_cast<std::ptrdiff_t>(s.nInsertAt), nTid);
                    s.handled.push_back(nTid);
                    ++s.nAt;
                    if (late()) return std::nullopt;
                }
                // Threads made since the listing may hold what a thread listed
                // held (a descriptor handed on from thread to thread, each new
                // one unsharing a copy of the table before the last one closes
                // its own): listed again, until a listing shows none new; within
                // kListingsMax listings, or it cannot be told.
                if (!s.threads.empty()) {
                    std::sort(s.handled.begin(), s.handled.end());
                    s.threads.clear();
                    if (s.nListings < kListingsMax) {
                        s.stage = EStage::kThreads;
                        if (late()) return std::nullopt;
                        continue;
                    }
                    s.bUnsure = true;
                }
                s.walked = {};
                s.stage = EStage::kMaps;
                [[fallthrough]];
            case EStage::kMaps:
            case EStage::kThreadMaps: {
                // Then its mappings: one made through a descriptor closed since.
                // They are every thread's; but a first thread that has ended
                // shows none.
                const auto mapsLine = [&s](std::string_view line, bool) {
                    s.bAnyLine = true;
                    return MapsLine(line, s.target.mapped, s.eMapped);
                };
                if (s.stage == EStage::kMaps) {
                    s.eMaps = StreamPart(s.proc.get(), "maps", DW_MapsBound(), s.stream, buffer, until, mapsLine);
                    if (s.eMaps == EStream::kPaused) return std::nullopt;
                    s.nAt = 0;
                    s.stage = EStage::kThreadMaps;
                    if (s.eMaps != EStream::kWhole || s.bAnyLine) s.nAt = s.handled.size();
                    else s.stream = {};
                }
                while (s.nAt < s.handled.size()) {
                    s.strVia = "task/" + std::to_string(s.handled[s.nAt]);
                    s.eMaps = StreamPart(s.proc.get(), (s.strVia + "/maps").c_str(), DW_MapsBound(), s.stream, buffer,
                                         until, mapsLine);
                    if (s.eMaps == EStream::kPaused) return std::nullopt;
                    if (s.bAnyLine || s.eMaps != EStream::kWhole) break;
                    s.stream = {};
                    ++s.nAt;
                }
                if (s.eMapped == EDecoyMapped::kWritable) return s.Done(EDecoyOpener::kWrites);
                if (s.eMaps == EStream::kFailed && (s.stream.nError == ENOENT || s.stream.nError == ESRCH))
                    return s.Done(EDecoyOpener::kGone);
                s.bUnsure = s.bUnsure || s.eMaps == EStream::kFailed || s.eMaps == EStream::kCut;
                s.stream = {};
                if (s.eMapped != EDecoyMapped::kSharedOnly)
                    return s.Done(s.bUnsure ? EDecoyOpener::kUnknown : EDecoyOpener::kReadOnly);
                s.stage = EStage::kSmaps;
            }
                [[fallthrough]];
            case EStage::kSmaps: {
                // A shared mapping not writable now: smaps tells whether an
                // mprotect would make it so (read only then, since it costs a
                // walk of the process's pages).
                const EStream eSmaps =
                    StreamPart(s.proc.get(), (s.strVia + "/smaps").c_str(), DW_SmapsBound(), s.stream, buffer, until,
                               [&s](std::string_view line, bool) { return s.scan.Line(line, s.target.mapped); });
                if (eSmaps == EStream::kPaused) return std::nullopt;
                if (s.scan.bMayWrite) return s.Done(EDecoyOpener::kWrites);
                s.bUnsure = s.bUnsure || eSmaps == EStream::kFailed || eSmaps == EStream::kCut;
                return s.Done(s.bUnsure ? EDecoyOpener::kUnknown : EDecoyOpener::kReadOnly);
            }
        }
    }
}

EDecoyOpener DW_OpenerAccess(pid_t nPid, const SDecoyOpenTarget& target, SDecoyLookBuffer& buffer) {
    CDecoyLook look(nPid, target);
    std::optional<EDecoyOpener> result;
    while (!(result = look.Step(buffer, std::chrono::steady_clock::time_point::max()))) {
    }
    return *result;
}

EDecoyOpener DW_OpenerAccess(pid_t nPid, const SDecoyOpenTarget& target) {
    SDecoyLookBuffer buffer;
    return DW_OpenerAccess(nPid, target, buffer);
}

namespace {

// Field nField (0 real, 1 effective, 2 saved, 3 file-system) of the "Uid:"
// line of process nPid's status.
bool UidOf(pid_t nPid, size_t nField, uid_t& nUid) {
    // The "Uid:" line comes early in the text (after the name, escaped, and
    // a few numbers): its first piece is all that is read.
    const std::string strStatus = "/proc/" + std::to_string(nPid) + "/status";
    q8::UniqueFd fd(open(strStatus.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    char text[1024];
    ssize_t r;
    do r = read(fd.get(), text, sizeof text);
    while (r < 0 && errno == EINTR);
    if (r <= 0) return false;
    constexpr std::string_view kKey = "\nUid:";
    const std::string_view all(text, static_cast<size_t>(r));
    const size_t at = all.find(kKey);
    if (at == std::string_view::npos) return false;
    std::string_view line = all.substr(at + kKey.size());
    const size_t nl = line.find('\n');
    if (nl == std::string_view::npos) return false;  // not a whole line
    line = line.substr(0, nl);
    for (size_t n = 0;; ++n) {
        const size_t start = line.find_first_not_of(" \t");
        if (start == std::string_view::npos) return false;
        line.remove_prefix(start);
        const size_t end = std::min(line.find_first_of(" \t"), line.size());
        if (n == nField) return WholeNumber(line.substr(0, end), nUid, 10);
        line.remove_prefix(end);
    }
}

}  // namespace

bool DW_RealUidOf(pid_t nPid, uid_t& nUid) { return UidOf(nPid, 0, nUid); }

bool DW_FsUidOf(pid_t nPid, uid_t& nUid) { return UidOf(nPid, 3, nUid); }

EDecoyWriters DW_TakeReadLease(int nTestFd, bool bReadOnly) {
    // A descriptor with write access would not count against itself (the
    // kernel leaves its holder's own access out).
    if (!bReadOnly) {
        const int nFlags = fcntl(nTestFd, F_GETFL);
        if (nFlags < 0 || (nFlags & O_ACCMODE) != O_RDONLY) return EDecoyWriters::kUnknown;
    }
    // The kernel signals a lease's holder when an opener for writing comes,
    // and the default SIGIO would end the process; the signal set is
    // forgotten as each lease is given up, so it is set before each.
    if (fcntl(nTestFd, F_SETSIG, SIGURG) != 0) return EDecoyWriters::kUnknown;
    // The kernel grants a read lease only while no open file of the inode
    // has write access, and checks that again once the lease is in place,
    // so that an open racing the grant either is seen or waits for it. That
    // access is taken at the open, before its event is queued; a shared
    // mapping can be writable only if made through such a file, which it
    // keeps; a descriptor passed on is the same open file. So when the lease
    // is granted, no process can write the file through anything it holds
    // now, and can only by opening it again: a new open, a new event.
    if (fcntl(nTestFd, F_SETLEASE, F_RDLCK) != 0)
        return errno == EAGAIN ? EDecoyWriters::kSome : EDecoyWriters::kUnknown;
    return EDecoyWriters::kNone;
}

EDecoyWriters DW_WritersOf(int nTestFd, bool bReadOnly) {
    const EDecoyWriters eWriters = DW_TakeReadLease(nTestFd, bReadOnly);
    // Given up at once: meanwhile an open for writing waits for it. (It
    // cannot fail for a lease this descriptor holds; were one left, the
    // kernel would break it after lease-break-time.)
    if (eWriters == EDecoyWriters::kNone) (void)fcntl(nTestFd, F_SETLEASE, F_UNLCK);
    return eWriters;
}

bool DW_OverlayUpperPathOf(std::string_view line, std::string_view strPath, std::string& strUpperDir,
                           std::string& strBelow) {
    return q8::OverlayUpperPathOf(line, strPath, strUpperDir, strBelow);
}

namespace {

// The file beneath a stacked file system's file open as nDecoyFd, reached
// through a mapping of this process's own: a mapping holds the file beneath
// (whatever folder it is in, and whether or not any path leads there), and
// its map_files entry opens that very file (only root's may). Taken only
// when it is the file its mappings show.
int MappedFileOf(int nDecoyFd, const SDecoyOpenTarget& target, q8::UniqueFd& out) {
    const std::string strSelf = "/proc/self/fd/" + std::to_string(nDecoyFd);
    q8::UniqueFd rfd(open(strSelf.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!rfd) return errno;
    const long nPage = sysconf(_SC_PAGESIZE);
    if (nPage <= 0) return EINVAL;
    void* p = mmap(nullptr, static_cast<size_t>(nPage), PROT_READ, MAP_SHARED, rfd.get(), 0);
    if (p == MAP_FAILED) return errno;
    char szEntry[64];
    const auto nStart = reinterpret_cast<uintptr_t>(p);
    (void)snprintf(szEntry, sizeof szEntry, "/proc/self/map_files/%lx-%lx", static_cast<unsigned long>(nStart),
                   static_cast<unsigned long>(nStart + static_cast<uintptr_t>(nPage)));
    q8::UniqueFd fd(open(szEntry, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    const int nErr = fd ? 0 : errno;
    (void)munmap(p, static_cast<size_t>(nPage));
    if (!fd) return nErr;
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return errno;
    // (The file beneath: not the overlay's own, which a kernel that maps
    // the overlay's file leads to.)
    if (!S_ISREG(st.st_mode) || !(SDecoyFileId{st.st_dev, st.st_ino} == target.mapped) ||
        target.mapped == target.id)
        return ESTALE;
    out = std::move(fd);
    return 0;
}

// The file beneath through its overlay's upper folder (see DW_WriteTestFdOf).
int UpperFileOf(int nDecoyFd, struct stat& st, q8::UniqueFd& upper) {
    return q8::OverlayUpperFileOf(nDecoyFd, st, upper);
}

}  // namespace

int DW_WriteTestFdOf(int nDecoyFd, const SDecoyOpenTarget& target, q8::UniqueFd& out, bool* pMappingsCounted) {
    out.reset();
    if (pMappingsCounted != nullptr) *pMappingsCounted = true;
    struct stat st {};
    if (fstat(nDecoyFd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode) || !(SDecoyFileId{st.st_dev, st.st_ino} == target.id)) return ESTALE;
    struct statfs sfs {};
    if (fstatfs(nDecoyFd, &sfs) != 0) return errno;
    std::string strOpen = "/proc/self/fd/" + std::to_string(nDecoyFd);
    q8::UniqueFd upper;
    // (Known by its file system, whatever a mapping of it shows: from 6.6 an
    // overlay's mappings show, and open, the overlay's own file.)
    if (static_cast<unsigned long>(sfs.f_type) == q8::kOverlayFsMagic || !(target.mapped == target.id)) {
        // A stacked file system: its own inode counts the opens through it,
        // but a mapping holds the file beneath, whose inode alone counts it
        // once the descriptor it was made through is closed. That file is
        // reached through no link (a user's folder is on the way), without
        // leaving the upper layer's file system, and taken only when it is
        // the decoy's: an overlay shows the upper file's inode number,
        // owner, mode, size and change time as its own, and no two files of
        // one file system share an inode number. Where its upper folder
        // cannot be reached (another namespace's, a mount over it), a
        // mapping of this process's own leads to the very file instead, on a
        // kernel that maps it; on one that maps the overlay's own file, the
        // test counts descriptors alone, and its caller makes up for the
        // mappings (without a test, every opener would be looked at).
        if (const int nErr = UpperFileOf(nDecoyFd, st, upper); nErr != 0) {
            if (MappedFileOf(nDecoyFd, target, out) == 0) return 0;
            if (!(target.mapped == target.id)) return nErr;
            if (pMappingsCounted == nullptr) return ENOTSUP;
            *pMappingsCounted = false;
        } else {
            strOpen = "/proc/self/fd/" + std::to_string(upper.get());
        }
    }
    q8::UniqueFd fd(open(strOpen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return errno;
    struct stat fst {};
    if (fstat(fd.get(), &fst) != 0) return errno;
    if (fst.st_dev != st.st_dev || fst.st_ino != st.st_ino) return ESTALE;
    out = std::move(fd);
    return 0;
}

}  // namespace fbmon
