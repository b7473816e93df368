// libFuzzer target: a quarantine file restored by CQuarantine::MoveFile, as
// found in the quarantine folder (headerless, version 1, version 2 with its
// extent records, any other version). A file it refuses leaves no
// destination and stays; one it restores is removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/io.h"
#include "common/unique_fd.h"
#include "daemon/core/db_access.h"
#include "daemon/core/fuzz/scratch_install.h"
#include "daemon/scan/quarantine.h"

namespace {

constexpr size_t kMaxInput = 1 << 20;

std::string g_file, g_out;
CDBAccess* g_db = nullptr;

bool Exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string install = q8fuzz::MakeScratchInstall()->GetInstallPath();
    g_file = install + "/ORG_fuzz";
    g_out = install + "/restored";
    // Never connected: a restore reads no row.
    g_db = new CDBAccess(install + "/db/unused.db");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kMaxInput) return 0;
    (void)::unlink(g_out.c_str());
    {
        q8::UniqueFd fd(::open(g_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd || q8::WriteAll(fd.get(), data, size) != 0) ::abort();
    }
    static CQuarantine quarantine(*g_db);
    const int r = quarantine.MoveFile(g_file.c_str(), g_out.c_str(), false, 0600);
    if (r == 0 && (Exists(g_file) || !Exists(g_out))) __builtin_trap();
    if (r != 0 && (!Exists(g_file) || Exists(g_out))) __builtin_trap();
    (void)::unlink(g_out.c_str());
    return 0;
}
