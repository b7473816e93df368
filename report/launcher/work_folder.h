#pragma once
// The launcher's work folder lies in world-writable /tmp, where another user
// can plant a folder, a file or a link of the same name first. Nothing planted
// there keeps the report from running: what is not the expected user's own
// folder is moved out of the way (an empty folder of another user removed)
// and named, and a new folder is put at the name in one rename, so a user who
// puts something back meanwhile only has it moved aside too. The folder is
// used only when it is a real folder (not a link) owned by the expected user
// with no access for group or others; then nobody else can change what lies
// in it, and it cannot be renamed away in the sticky /tmp.

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"

namespace report {

// Makes the folder with mode 0700 when the expected user has none there,
// opens it without following a link, checks it and takes an exclusive lock on
// it, held as long as fdOut stays open (two launchers at once would overwrite
// each other's saved configuration). vecFreed gets one line for each entry
// that was in the way and what became of it, for the tool log. Returns 0, or
// an errno value with strWhy telling what is wrong (the expected user's own
// folder open to others is refused, not moved: it may hold a started report).
int OpenWorkFolder(const std::string& strPath, uid_t nOwner, q8::UniqueFd& fdOut, std::string& strWhy,
                   std::vector<std::string>& vecFreed);

}  // namespace report
