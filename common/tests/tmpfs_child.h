#pragma once
// Runs a piece of a test in a child process that sees a small tmpfs mounted
// on a folder, in a mount namespace of its own: a nearly full file system
// without touching the machine's. Needs root (and namespaces); tests skip
// without them.

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

namespace q8test {

// The child's exit status when the tmpfs could not be set up.
inline constexpr int kNoTmpfs = 77;

// fn's result (0 to 255) as the child's exit status; kNoTmpfs when the child
// could not mount, -1 when it died otherwise. more: further mount options
// (",nr_inodes=8", say).
inline int InSmallTmpfs(const std::string& dir, uint64_t bytes, const std::function<int()>& fn,
                        const std::string& more = {}) {
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const std::string options = "size=" + std::to_string(bytes) + ",mode=0700" + more;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            ::_exit(kNoTmpfs);
        ::_exit(fn() & 0xFF);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace q8test
