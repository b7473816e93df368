#pragma once
// The suite's own programs, known by what they are: the device and inode of
// the root-owned regular files in the install tree's bin/ folder, as this
// process reaches them (the folder walked without a link a user controls).
// A path text names nothing here: a user can make any path in a namespace of
// her own show her program, but not make her file one of these inodes.
// A suite daemon is protected only while its pid runs one of these files as
// root; a pid file alone names nobody (it stays behind a killed daemon, and
// its pid may be anybody's by now).
//
// Threads: any; the identities are under m_lock, learnt when the install
// path is set and read again from the install tree at most every
// SUITE_PROGRAMS_REFRESH_MS (an update replaces the files). Only a process
// of root's is ever looked up here, so no user's writer costs that walk.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace fbmon {

constexpr int SUITE_PROGRAMS_REFRESH_MS = 1000;
// Entries of the install tree's bin/ looked at.
constexpr size_t SUITE_PROGRAMS_MAX = 256;

class CSuitePrograms {
public:
    static CSuitePrograms* GetInstance();

    // The install folder ("" for none: nothing is the suite's).
    void SetInstallPath(const std::string& strPath);
    // Whether a file of this identity is one of the suite's programs.
    bool IsSuiteProgram(dev_t nDev, ino_t nIno);
    // Whether process nPid runs one of the suite's programs as root (real
    // and effective uid 0), its program told by stat of /proc/<pid>/exe.
    bool RunsSuiteProgramAsRoot(pid_t nPid);

private:
    struct SId {
        dev_t dev;
        ino_t ino;
    };
    void RefreshLocked();

    std::mutex m_lock;
    std::string m_strInstallPath;
    std::vector<SId> m_vecIds;
    std::chrono::steady_clock::time_point m_tRead{};
    bool m_bRead = false;
};

}  // namespace fbmon
