#pragma once
// The launcher's work folder lies in world-writable /tmp, where another user
// can plant a folder or a link of the same name first. It is used only when it
// is a real folder (not a link) owned by the expected user with no access for
// group or others; then nobody else can change what lies in it, and it cannot
// be renamed away in the sticky /tmp.

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace report {

// Makes the folder with mode 0700 when it is missing, opens it without
// following a link, checks it and takes an exclusive lock on it, held as long
// as fdOut stays open (two launchers at once would overwrite each other's
// saved configuration). Returns 0, or an errno value with strWhy telling what
// is wrong.
int OpenWorkFolder(const std::string& strPath, uid_t nOwner, q8::UniqueFd& fdOut, std::string& strWhy);

}  // namespace report
