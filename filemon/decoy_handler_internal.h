#pragma once
// What the parts of the decoy handler share among themselves (not for
// other users of the handler).

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filemon/fanotify_decoyscanner.h"

namespace fbmon {
namespace decoy_detail {

constexpr unsigned kInitFlags = FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT | FAN_UNLIMITED_QUEUE |
                                FAN_UNLIMITED_MARKS;  // 0x37
constexpr unsigned kEventFileFlags = O_RDONLY | O_CLOEXEC;
// A decoy opened for writing and closed counts as written: stores through a
// shared mapping, native AIO and truncation raise no modify event.
constexpr uint64_t kEventMask = FAN_MODIFY | FAN_CLOSE_WRITE | FAN_EVENT_ON_CHILD | FAN_ONDIR;  // 0x4800000a
constexpr size_t kPathBuffer = 4096;
// A writer judged is not judged again for its later events (its writes go
// on until its stop; its decoy is closed as it ends) for this long after,
// unless it runs another program by then.
constexpr std::chrono::seconds kSeenWriterWindow{10};
// Writers of decoys that do not count against them remembered per user at
// most: each is looked at again once a window while it runs, on the decoy
// thread, so that no user's crowd of processes holding another's decoy
// takes that thread's time from the other users' stops. One past it is not
// remembered: its hold may be logged again.
constexpr size_t kSeenOthersPerUserMax = 1024;
// Arguments of a dynamic loader's command line looked at for its program.
constexpr size_t kLoaderArgsMax = 64;
// Where in a dynamic loader's command line (the arguments as
// /proc/<pid>/cmdline holds them, each ended by NUL) the program it runs is
// named, past the loader's own options; npos for none.
size_t LoaderProgramArgument(std::string_view cmdline);

// Executable files of a dynamic loader's process looked at, at most: one
// that maps more is not told (its program is taken for the loader's own).
constexpr size_t kLoaderFilesMax = 1024;

// A file a process maps for running its code: its identity as the mapping
// shows it (on a stacked file system, the file beneath) and the range of its
// first such mapping (the name of its /proc/<pid>/map_files entry).
struct SExecMapping {
    SDecoyFileId mapped;
    std::string strRange;
    // That first line of the maps text (where it begins, its length): it
    // shows the file's path.
    size_t nLineAt = 0;
    size_t nLineSize = 0;
};
// The files a maps text shows mapped executable, each once, in the order of
// the text (so by address); false when the text is not whole (bWhole) or
// shows more than nMax of them.
bool ExecMappingsOf(std::string_view maps, bool bWhole, size_t nMax, std::vector<SExecMapping>& out);

// What an ELF file is, from its header, program headers and dynamic section
// read through a descriptor (bounded): a program (ET_EXEC, or ET_DYN that
// names an interpreter); ET_DYN naming none, either a program that runs alone
// (a static-pie one: its dynamic section marks it a PIE program, as the
// linker does, or it has none, which no library lacks) or a shared object
// (a dynamic section that cannot be read marks nothing): with no entry point
// a plain library, with one a library a loader can also run as its program
// (a dynamic loader, many a library, or a program made to look like one);
// anything else; or unknown (headers unreadable, cut or malformed).
enum class EElfKind { kUnknown, kProgram, kRunsAlone, kSharedObject, kSharedRunnable, kOther };
EElfKind ElfKindOf(int nFd);
// Whether a file of that kind, when it is what a process was started as,
// runs alone (names no interpreter), and so may be a loader of another.
inline bool RunsAloneKind(EElfKind e) {
    return e == EElfKind::kRunsAlone || e == EElfKind::kSharedObject || e == EElfKind::kSharedRunnable;
}

// How the program a dynamic loader runs is told among the executable files
// its process maps (mappings as ExecMappingsOf gives them):
struct SLoaderLook {
    // The loader itself (what /proc/<pid>/exe is), never taken.
    SDecoyFileId exe;
    // The writer's user: the owner of a file that is hers (her real and
    // file-system uid).
    uid_t nUser = 0;
    // The file the loader's command line names, as the process reaches it,
    // when it can be opened: it chooses among hers, and (with bToldAlone) is
    // taken among the others too when none is hers.
    std::optional<SDecoyFileId> told;
    bool bToldAlone = false;
    // The loader's stat when it is a file that runs alone other than the
    // system's loader (her static-pie program, her copy of the loader):
    // taken with the program when it is hers, mapped still or not.
    std::optional<struct stat> takeExe;
    // The file of a mapping, by its own identity (what a path to it stats
    // as); false when it cannot be told.
    std::function<bool(const SExecMapping&, struct stat&)> identify;
    // What the file of a mapping is (asked of her regular files only).
    std::function<EElfKind(const SExecMapping&)> kindOf;
};
enum class ELoaded {
    kFound,   // out names the program
    kNone,    // nothing of hers mapped, and none told: the loader is named
    kUntold,  // its maps or a mapped file could not be read whole: the loader is named
};
// A file the process maps, by its own identity, and its mapping.
struct SMappedFile {
    struct stat st {};
    SExecMapping mapping;
};
// What a loader's process runs, as LoadedProgramOf tells it.
struct SLoadedFiles {
    SMappedFile program;
    // The other files of hers it runs, taken like the program: the loader
    // itself when look.takeExe is hers (with no mapping: it is told by its
    // exe), then every other program of hers (or file that runs alone) it
    // maps, in the order of the maps text; at most DECOY_ALSO_TAKEN_MAX, the
    // rest in over (kept).
    std::vector<SMappedFile> also;
    std::vector<SMappedFile> over;
    // Her shared objects with an entry point, the program aside: one may be
    // what a loader runs, as a library may not be told from it, so none is
    // removed on that guess, and the hit is not cleaned.
    std::vector<SMappedFile> mayHaveRun;
};
// Of the executable files mapped, the program: one of hers (the one the
// command line names; else her first program, or first file that runs alone;
// else her first file), never a file of another owner while one of hers is
// mapped; with none of hers, the one the command line names when
// look.bToldAlone. Her libraries are neither the program while she has a
// program mapped nor taken beside it. With kNone or kUntold, out is left
// empty.
ELoaded LoadedProgramOf(const std::vector<SExecMapping>& mappings, const SLoaderLook& look, SLoadedFiles& out);

inline bool SameId(const struct stat& st, const SDecoyFileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// Whether strPath, walked from here without a link a user controls (its
// last name not followed), is the file id.
bool LeadsTo(const std::string& strPath, const SDecoyFileId& id);

// What a held writer names its files by, when its mount namespace (read
// through strVia, its /proc folder or a live thread's) is not the
// monitor's or cannot be told; none when it is the monitor's. Its program
// stProgram was reached through the link strProgramLink (its exe, or a
// mapping's map_files entry); its script (strScriptArg as its command line
// names it, strScript as that was made absolute with its working folder;
// "" for none) is looked up as the process reaches it.
// The other files taken with its program (vecAlso) get the mount each lies
// in, through its link.
std::optional<SDecoyMountView> MountViewOf(const std::string& strVia, const std::string& strProgramLink,
                                           const struct stat& stProgram, const std::string& strScriptArg,
                                           const std::string& strScript,
                                           std::vector<SDecoyWriter::SAlsoTaken>& vecAlso);

// At most nMax bytes of a file of /proc ("" when it cannot be opened).
std::string ReadProcText(const std::string& strPath, size_t nMax);
// The names in an opened folder (without "." and ".."), at most nMax + 1 of
// them, read through a duplicate so that nDirFd stays usable.
bool ListNames(int nDirFd, size_t nMax, std::vector<std::string>& vecOut);

}  // namespace decoy_detail
}  // namespace fbmon
