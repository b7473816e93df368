/*
 * Keeps the device and inode of each root-owned regular file in the install folder's bin/ that
 * neither group nor others can write. The list is refreshed under m_lock at most once per
 * SUITE_PROGRAMS_REFRESH_MS. It answers whether a file identity, or a running process, is one of
 * these programs. SetInstallPath forces an immediate read, IsSuiteProgram refreshes a stale list,
 * and RunsSuiteProgramAsRoot adds a uid check read from /proc.
 */
#include "filemon/suite_programs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "common/process.h"
#include "common/safe_path_walk.h"
#include "common/unique_fd.h"

namespace fbmon {
namespace {

// Lets unique_ptr close the DIR stream, which also closes the descriptor fdopendir was given.
struct DirCloser {
    void operator()(DIR* p) const { (void)closedir(p); }
};

// Bytes of a process's status read for its uids (they come early).
constexpr size_t kStatusHead = 4096;

}  // namespace

CSuitePrograms* CSuitePrograms::GetInstance() {
    static CSuitePrograms programs;
    return &programs;
}

void CSuitePrograms::SetInstallPath(const std::string& strPath) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_strInstallPath = strPath;
    while (m_strInstallPath.size() > 1 && m_strInstallPath.back() == '/') m_strInstallPath.pop_back();
    // Learnt now, at start: a root writer's stop then finds them known.
    m_bRead = false;
    RefreshLocked();
}

void CSuitePrograms::RefreshLocked() {
    const auto now = std::chrono::steady_clock::now();
    if (m_bRead && now - m_tRead < std::chrono::milliseconds(SUITE_PROGRAMS_REFRESH_MS)) return;
    // Cleared first, so any failure below leaves an empty list until the next refresh.
    m_vecIds.clear();
    m_tRead = now;
    m_bRead = true;
    if (m_strInstallPath.empty() || m_strInstallPath[0] != '/') return;
    q8::UniqueFd bin;
    if (q8::OpenFolderRefusingUserLinks(m_strInstallPath + "/bin", bin) != q8::EPathWalk::kOk) return;
    // fdopendir takes over the descriptor it is given, and closedir closes it; a duplicate keeps
    // bin open for the fstatat calls.
    const int nDup = fcntl(bin.get(), F_DUPFD_CLOEXEC, 0);
    if (nDup < 0) return;
    std::unique_ptr<DIR, DirCloser> dir(fdopendir(nDup));
    if (!dir) {
        (void)close(nDup);  // fdopendir did not take it
        return;
    }
    size_t nSeen = 0;
    while (const dirent* ent = readdir(dir.get())) {
        // Every entry counts, "." and ".." included, so entries past the 256th are not looked at.
        if (++nSeen > SUITE_PROGRAMS_MAX) break;
        struct stat st {};
        // Root's own regular files only: a file anybody else could have
        // written or put there names no program of the suite.
        if (fstatat(bin.get(), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
            st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            continue;
        m_vecIds.push_back(SId{st.st_dev, st.st_ino});
    }
}

bool CSuitePrograms::IsSuiteProgram(dev_t nDev, ino_t nIno) {
    std::lock_guard<std::mutex> lock(m_lock);
    RefreshLocked();
    for (const SId& id : m_vecIds)
        if (id.dev == nDev && id.ino == nIno) return true;
    return false;
}

bool CSuitePrograms::RunsSuiteProgramAsRoot(pid_t nPid) {
    if (nPid <= 0) return false;
    const std::string strProc = "/proc/" + std::to_string(nPid);
    struct stat st {};
    // stat follows the exe link, so the check uses the identity of the file the process runs, not
    // a path text.
    if (stat((strProc + "/exe").c_str(), &st) != 0 || !IsSuiteProgram(st.st_dev, st.st_ino)) return false;
    q8::UniqueFd fd(open((strProc + "/status").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    std::string text(kStatusHead, '\0');
    size_t n = 0;
    while (n < text.size()) {
        const ssize_t r = read(fd.get(), &text[n], text.size() - n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    text.resize(n);
    uid_t uids[4] = {};
    // Both of the first two uid fields, real and effective, must be 0; a status text that does not
    // parse gives false.
    return q8::ParseStatusUids(text, uids) && uids[0] == 0 && uids[1] == 0;
}

}  // namespace fbmon
