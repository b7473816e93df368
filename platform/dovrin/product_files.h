#pragma once
// Which entries of an install tree an update may bring. A mirror may be made
// by copying a whole install folder; what the machine itself keeps under its
// install folder (its database, logs, quarantine, resume files, the
// configuration its administrator owns, and the downloader's own settings,
// log and work folder) is never replaced by a mirror's copy: the machine's
// data would be lost, and a copy step's journal taken from another machine
// could never be taken back.

#include <string>
#include <string_view>
#include <vector>

namespace dovrin {

// Folders of the install tree, relative to it, that hold the machine's own
// files rather than the product's.
inline constexpr std::string_view kMachineFolders[] = {
    "conf", "db", "log", "quarantine", "resume", "dovrin/conf", "dovrin/log", "dovrin/tmp",
};

// strPath relative to the folder strTop, both made lexically normal; "" when
// strPath is not below strTop (or is strTop itself).
std::string RelativeBelow(const std::string& strPath, const std::string& strTop);

// Whether strRel (relative to the install tree, as a tree walk lists it) lies
// below one of kMachineFolders or of the further folders extra (relative too:
// where the settings put the downloader's log and work folders).
bool IsMachineFile(std::string_view strRel, const std::vector<std::string>& extra = {});

// Splits files into the product's (kept in files, in their order) and the
// machine's (returned).
std::vector<std::string> TakeMachineFiles(std::vector<std::string>& files, const std::vector<std::string>& extra = {});

}  // namespace dovrin
