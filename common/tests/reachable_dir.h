#pragma once
// Temporary folders for tests that act as another user, who must reach what
// the test made. TMPDIR may be a private folder (mode 0700, as mktemp -d makes
// it, or as some CI systems give it), which no other user can pass through:
// such a test then makes its folder under the first of TMPDIR, /tmp, /var/tmp
// and /dev/shm that every user can pass through. Each folder is a new one
// (mkdtemp), so nothing depends on what else lies in the base.

#include <stdlib.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace q8test {

// True when every user may search the folder and every folder above it (its
// real path: a link on the way is no way through).
inline bool EveryUserPassesThrough(const std::string& strDir) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(strDir, ec);
    if (ec) return false;
    for (;;) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IXOTH) == 0) return false;
        if (!p.has_relative_path()) return true;
        p = p.parent_path();
    }
}

// The folder to make such tests' folders in; empty when there is none.
inline std::string ReachableTempBase() {
    std::error_code ec;
    const std::string strTmp = std::filesystem::temp_directory_path(ec).string();
    for (const std::string& strBase : {strTmp, std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
        if (!strBase.empty() && EveryUserPassesThrough(strBase)) return strBase;
    }
    return {};
}

// A new folder named strPrefix + "-XXXXXX" where every user can reach it
// (its own mode is mkdtemp's 0700 until the test sets another); empty, with
// a test failure, when none can be made.
inline std::string MakeReachableTempDir(const std::string& strPrefix) {
    const std::string strBase = ReachableTempBase();
    if (strBase.empty()) {
        ADD_FAILURE() << "no folder that every user can pass through among TMPDIR, /tmp, /var/tmp and /dev/shm";
        return {};
    }
    std::string strTemplate = strBase + "/" + strPrefix + "-XXXXXX";
    if (::mkdtemp(strTemplate.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp in " << strBase << " failed";
        return {};
    }
    return strTemplate;
}

}  // namespace q8test
