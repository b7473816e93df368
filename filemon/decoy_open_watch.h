#pragma once
// Whether a process that opened a decoy can write it: a descriptor of it open
// for writing, or a shared mapping of it that may be written (which outlives
// the descriptor it was made through). An open is told at once this way,
// before anything is stored: stores through a mapping raise no event at all,
// and the mapping's last reference, which closes the file, may go only when
// the process ends.
//
// What is looked at comes from /proc/<pid>/fd, fdinfo, maps and smaps of
// another process: every text is parsed from a view with its length known,
// and every walk is bounded.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "filemon/fanotify_decoyscanner.h"

namespace fbmon {

// Bytes of a process's maps read, at most, for the path of its program.
constexpr size_t DECOY_OPENER_MAPS_MAX = 4u << 20;
// Bytes of one maps line at most: its fields and a path of a page whose
// every byte the kernel may show escaped ("\012").
constexpr size_t DECOY_MAPS_LINE_MAX = 4 * 4096 + 256;
// Bytes of one smaps entry at most past its maps line.
constexpr size_t DECOY_SMAPS_ENTRY_MAX = 2048;

// What the kernel lets any process hold, so that a look at an opener reads
// its tables whole (what it costs is charged to the opener's user): its
// mappings (vm.max_map_count) as maps text, at most bytes; and its
// descriptors (fs.nr_open, above any descriptor limit a process can have).
// Read afresh each time (root may change them).
size_t DW_MapsBound();
size_t DW_SmapsBound();
size_t DW_FdsBound();

enum class EDecoyOpener {
    kWrites,    // it can write the decoy
    kReadOnly,  // nothing of it open for writing, no writable shared mapping
    kGone,      // its /proc entry is gone: it has ended
    kUnknown,   // its tables could not be read whole: nothing is told of it
};

// What a look reads through: a piece of a /proc text at a time, the buffer
// allocated once for all looks (never filled beforehand), so that an open
// costs what is read and no more.
struct SDecoyLookBuffer {
    // Bytes read at once; a maps line is most often far shorter (a line
    // longer than this is told by its head: its fields come before its path).
    static constexpr size_t kPiece = 64u << 10;
    char* Data();

    std::unique_ptr<char[]> p;
};

// A file as a group reporting file ids names it in its events: its file
// system id and handle.
struct SDecoyHandle {
    unsigned char fsid[8] = {};
    int nType = 0;
    std::string bytes;
    bool operator==(const SDecoyHandle&) const = default;
};

// The open flags of an fdinfo text ("flags:\t0100002", octal); false when
// there is no such line or its value is not a whole octal number.
bool DW_ParseFdinfoFlags(std::string_view fdinfo, int& nFlags);
// Whether open flags allow writing (O_WRONLY or O_RDWR).
bool DW_FlagsWrite(int nFlags);

// One mapping of a maps or smaps header line.
struct SDecoyMapping {
    bool bWrite = false;   // 'w': writable now
    bool bShared = false;  // 's': stores reach the file
    unsigned nMajor = 0;
    unsigned nMinor = 0;
    unsigned long long nInode = 0;
};
// Parses "start-end perms offset major:minor inode [path]"; false for any
// other line (the "Key: value" lines of smaps among them).
bool DW_ParseMapsLine(std::string_view line, SDecoyMapping& out);
// Whether a mapping is of the file id.
bool DW_MappingIsOf(const SDecoyMapping& map, const SDecoyFileId& id);

enum class EDecoyMapped {
    kNone,          // no shared mapping of the file
    kWritable,      // a shared mapping that is writable now
    kSharedOnly,    // shared mappings that are not writable now (smaps tells whether they may become so)
    kCut,           // the text was cut before its end
};
// What a maps text (bWhole: read to its end) shows of shared mappings of id.
EDecoyMapped DW_MapsShow(std::string_view maps, bool bWhole, const SDecoyFileId& id);
// Whether an smaps text shows a shared mapping of id that may be made
// writable (VmFlags "sh" and "mw"): the file was opened for writing when it
// was mapped, and an mprotect away from a store.
bool DW_SmapsMayWrite(std::string_view smaps, const SDecoyFileId& id);

// A file as an opener may hold it: its identity as stat gives it (what its
// descriptors show), and as mappings of it show it (on a stacked file system
// such as overlayfs, a mapping is of the file beneath, on another device).
struct SDecoyOpenTarget {
    SDecoyFileId id;
    SDecoyFileId mapped;
};
// The target of the file open as nFd: its mapped identity learnt from a
// mapping of this process's own (one page, read-only, through a descriptor
// for reading of its own), the stat identity where that cannot be made.
// 0 or an errno (of the fstat).
int DW_OpenTargetOf(int nFd, SDecoyOpenTarget& out);

// Whether any open file of a decoy, anybody's, has write access: a
// descriptor open for writing (however it was passed on since), or a shared
// mapping that may be written, which needs such a file and keeps it open
// after its descriptor is closed. Asked through a read lease on nTestFd (a
// descriptor for reading alone of the file, DW_WriteTestFdOf's), which the
// kernel refuses while a file of its inode is open for writing, and which is
// given up at once. Its cost is a few calls, whatever the openers hold.
enum class EDecoyWriters {
    kNone,     // no open file of it has write access
    kSome,     // one has
    kUnknown,  // the test could not be made (a file system without leases, a descriptor not for reading alone)
};
// (bReadOnly: the caller made nTestFd for reading alone, so that its access
// is not asked again: what a test costs is its lease's two calls and the
// signal's.)
EDecoyWriters DW_WritersOf(int nTestFd, bool bReadOnly = false);
// The lease itself, left held when the answer is kNone (until F_UNLCK):
// DW_WritersOf's first half. Its holder is signalled SIGURG, ignored by
// default, when an opener for writing comes (the default SIGIO would end the
// process).
EDecoyWriters DW_TakeReadLease(int nTestFd, bool bReadOnly = false);
// A descriptor of the decoy open as nDecoyFd (target: its identities) for
// DW_WritersOf: a file of its own for reading, of the inode that counts its
// writable shared mappings. On an overlay that is the upper layer's file,
// which a mapping holds once its descriptor is gone (the overlay's own file
// counts only its open descriptors): found by its mount's upper folder and
// checked by its identity, or, where that folder cannot be reached, through a
// mapping of this process's own, on kernels that map the file beneath. On a
// kernel that maps (and shows) the overlay's own file, where the upper folder
// cannot be reached, nothing leads to the file beneath: the test is made
// through the overlay's own file, which counts descriptors alone, and
// *pMappingsCounted is set false (without pMappingsCounted, ENOTSUP). 0 or
// an errno (ESTALE: not that file).
int DW_WriteTestFdOf(int nDecoyFd, const SDecoyOpenTarget& target, q8::UniqueFd& out,
                     bool* pMappingsCounted = nullptr);
// Where the file at strPath is in the upper layer of the overlay whose
// mountinfo line is given: the upper layer's folder, and the path below it
// (from a '/'). False for a mount of another kind, a path not below its
// mount point, or an upper layer not named by an absolute path.
bool DW_OverlayUpperPathOf(std::string_view mountinfoLine, std::string_view strPath, std::string& strUpperDir,
                           std::string& strBelow);

// The path a maps text (bWhole: read to its end) shows for the first
// mapping of the target (by either of its identities), as the kernel gives
// a path without a page's limit: a line break in a name is shown as "\012",
// which strPath turns back into one, and strLiteral keeps as shown (a name
// may hold those four characters themselves; "" when nothing was turned).
// A file that is gone ends in " (deleted)", as through its link. False when
// no whole line shows one, or its path is not absolute or is longer than
// DECOY_PROGRAM_PATH_MAX.
bool DW_MapsPathOf(std::string_view maps, bool bWhole, const SDecoyOpenTarget& target, std::string& strPath,
                   std::string& strLiteral);
// The same of the maps of the process or thread folder strProc
// ("/proc/<pid>" or its "/task/<tid>"): the path of the program it runs,
// known by stProgram (its stat identity) and by how a mapping of its file
// shows it (the file is opened through strProc's "exe" for that). False when
// none shows.
bool DW_ProgramPathOf(const std::string& strProc, const struct stat& stProgram, std::string& strPath,
                      std::string& strLiteral);

// Looks at process nPid (as root: another user's /proc entries) for what it
// holds of the file. Its descriptors are told first by what each link
// itself shows (the access it was opened with), and only one open for
// writing is followed to its file: those of each table its threads hold
// (a thread may hold a table of its own, and holds the process's once its
// first thread has ended); then its maps are read a piece at a time
// (through a live thread when its first has ended), and its smaps only when
// it holds a shared mapping of the file not writable now. A table that cannot be read whole (cut at a bound, or
// unreadable) tells nothing: kUnknown, unless what was read shows a write.
EDecoyOpener DW_OpenerAccess(pid_t nPid, const SDecoyOpenTarget& target, SDecoyLookBuffer& buffer);
// The same look made a slice at a time: each Step goes on from where the
// last was broken off, until the look is over (its answer) or until has
// passed (nullopt: it is to go on), so that a process whose tables take long
// to read holds a thread no longer than a slice at once. Between steps it
// keeps a few descriptors of the process's /proc folder open (which stay the
// process's: a pid used again is not looked at in its place), and the
// unread part of a line.
class CDecoyLook {
public:
    CDecoyLook(pid_t nPid, const SDecoyOpenTarget& target);
    ~CDecoyLook();
    CDecoyLook(CDecoyLook&&) noexcept;
    CDecoyLook& operator=(CDecoyLook&&) noexcept;
    std::optional<EDecoyOpener> Step(SDecoyLookBuffer& buffer, std::chrono::steady_clock::time_point until);

private:
    struct SState;
    std::unique_ptr<SState> m_p;
};
EDecoyOpener DW_OpenerAccess(pid_t nPid, const SDecoyOpenTarget& target);
// The real uid of process nPid from its status; false when it cannot be read.
bool DW_RealUidOf(pid_t nPid, uid_t& nUid);
// Its file-system uid (the user its file access is checked as), likewise.
bool DW_FsUidOf(pid_t nPid, uid_t& nUid);

}  // namespace fbmon
