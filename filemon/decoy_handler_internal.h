#pragma once
// What the parts of the decoy handler share among themselves (not for
// other users of the handler).

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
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
// Arguments of a dynamic loader's command line looked at for its program.
constexpr size_t kLoaderArgsMax = 64;
// Where in a dynamic loader's command line (the arguments as
// /proc/<pid>/cmdline holds them, each ended by NUL) the program it runs is
// named, past the loader's own options; npos for none.
size_t LoaderProgramArgument(std::string_view cmdline);

inline bool SameId(const struct stat& st, const SDecoyFileId& id) { return st.st_dev == id.dev && st.st_ino == id.ino; }

// At most nMax bytes of a file of /proc ("" when it cannot be opened).
std::string ReadProcText(const std::string& strPath, size_t nMax);
// The names in an opened folder (without "." and ".."), at most nMax + 1 of
// them, read through a duplicate so that nDirFd stays usable.
bool ListNames(int nDirFd, size_t nMax, std::vector<std::string>& vecOut);

}  // namespace decoy_detail
}  // namespace fbmon
