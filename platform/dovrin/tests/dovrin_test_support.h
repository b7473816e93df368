// Helpers of the downloader's tests: files with the owner and mode a case
// needs in the suite's scratch folders, and engine files packed by the build's
// scdtool.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "daemon/core/tests/temp_dir.h"

namespace dovrin_test {

namespace fs = std::filesystem;

// A uid that owns nothing of root's.
constexpr uid_t kNobody = 65534;

using CTempDir = q8test::TempDir;
using q8test::ReadFile;

// Writes a file, its missing folders made 0755 whatever the umask (a folder
// others may write is one root does not vouch for), then gives it mode and owner.
inline void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644, uid_t owner = 0) {
    std::vector<fs::path> made;
    for (fs::path p = fs::path(path).parent_path(); !p.empty() && !fs::exists(p); p = p.parent_path()) made.push_back(p);
    fs::create_directories(fs::path(path).parent_path());
    for (const fs::path& p : made) ASSERT_EQ(::chmod(p.c_str(), 0755), 0) << p;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0) << path;
}

// Packs text into the engine file path with version and date (four numbers
// joined by dots each), as the README says an administrator does; extra:
// "--force" to pack lines the engine would skip.
inline void Pack(const std::string& text, const std::string& path, const std::string& version,
                 const std::string& date, const std::string& extra = "") {
    const std::string plain = path + ".txt";
    WriteFile(plain, text);
    std::vector<std::string> argv = {std::string(Q8_BINARY_DIR) + "/bin/scdtool", "pack", plain, path, "--version",
                                     version, "--date", date};
    if (!extra.empty()) argv.push_back(extra);
    ASSERT_EQ(q8::RunProcess(argv), 0) << path;
    ASSERT_EQ(::unlink(plain.c_str()), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
}

// Whether the tests run as root (owners of other users need it).
inline bool Root() { return ::geteuid() == 0; }

}  // namespace dovrin_test
