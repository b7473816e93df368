#pragma once
// A daemon's pid file, held locked for as long as the daemon runs, so that a
// second one finds it taken and leaves the file, and whatever the first one
// runs, alone. A file left by a killed daemon is unlocked and taken over.
//
// The lock (flock, exclusive) belongs to the open file, not to the process:
// a child made by fork shares it, and it stays held when the parent exits.
// So a daemon takes it before it daemonises and writes the child's pid after
// (a lock of fcntl would not pass to the child).

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/unique_fd.h"

// Results of CPidLock::Lock.
constexpr int PID_LOCK_OK = 0;
constexpr int PID_LOCK_FAILED = -1;
constexpr int PID_LOCK_HELD = -2;

class CPidLock {
public:
    // Which step of Lock failed.
    enum class EFailure { NONE, OPEN, NOT_REGULAR, STAT, LOCK, REPLACED };

    CPidLock() = default;
    CPidLock(const CPidLock&) = delete;
    CPidLock& operator=(const CPidLock&) = delete;

    // Opens the file (created with nMode, never truncated, never through a
    // link) and locks it. PID_LOCK_OK; PID_LOCK_HELD when another open file
    // holds its lock (HolderPid() is the pid the file names, 0 when it names
    // none; nothing was written); PID_LOCK_FAILED when the path holds
    // something that is not a regular file or a step failed (GetFailure(),
    // Errno()). A second Lock while locked fails.
    int Lock(const std::string& strPath, mode_t nMode);
    // Replaces the locked file's content with strText and sets its mode
    // (a file created under the process's umask, or left by an older run,
    // gets the mode asked for). 0, or -1 with errno set.
    int Write(std::string_view strText);
    // Removes the file while it is still locked, so that no other daemon
    // takes over a file that is about to go, then unlocks.
    void Remove();

    bool IsLocked() const { return m_fd.valid(); }
    const std::string& Path() const { return m_strPath; }
    pid_t HolderPid() const { return m_nHolderPid; }
    EFailure GetFailure() const { return m_failure; }
    int Errno() const { return m_nErrno; }

private:
    int Fail(EFailure failure, int nErrno);

    q8::UniqueFd m_fd;  // open and locked while the file is ours
    std::string m_strPath;
    mode_t m_nMode = 0644;
    pid_t m_nHolderPid = 0;
    EFailure m_failure = EFailure::NONE;
    int m_nErrno = 0;
};
