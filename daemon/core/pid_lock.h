#pragma once
// A daemon's start-up lock and its pid file, so that a second daemon finds
// the first one running and leaves it, its pid file and whatever it runs
// alone.
//
// The lock is not taken on the pid file: the pid file is readable by all,
// and whoever may open a file for reading may also lock it (a shared flock)
// and so keep every exclusive lock out. It is taken on a lock file of its
// own, "<name>.lock" in the folder "q8md" beside the pid file (so
// "/var/run/q8md/q8mdd.lock" for "/var/run/q8mdd.pid"): the folder is the
// process's own (root's), mode 0700, the lock file mode 0600, and no other
// user can open either, let alone lock them. A held lock therefore always
// belongs to a running daemon; a pid file stays behind when a daemon is
// killed, and is overwritten by the next one whatever it names.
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

// True when pid is a process that runs the same program file as this process
// (device and inode of /proc/<pid>/exe and /proc/self/exe) as this process's
// user (every uid of it). A pid file naming any other process is stale.
bool RunsThisProgram(pid_t pid);

class CPidLock {
public:
    // Which step of Lock or Write failed.
    enum class EFailure { NONE, FOLDER, UNTRUSTED, OPEN, NOT_REGULAR, STAT, LOCK, REPLACED, WRITE };

    // The folder of the lock files, beside the pid files, and its mode.
    static constexpr const char* LOCK_FOLDER = "q8md";
    static constexpr mode_t LOCK_FOLDER_MODE = 0700;
    static constexpr mode_t LOCK_FILE_MODE = 0600;

    CPidLock() = default;
    CPidLock(const CPidLock&) = delete;
    CPidLock& operator=(const CPidLock&) = delete;

    // Takes the start-up lock of the pid file strPidPath (the lock folder is
    // made when missing; a folder or lock file that is not the process's
    // user's, or that group or others may write, is refused). The pid file
    // itself is not touched. PID_LOCK_OK; PID_LOCK_HELD when another open file
    // holds the lock (HolderPid() is the pid the pid file names when that
    // process runs this program, else 0); PID_LOCK_FAILED when a step failed
    // (GetFailure(), Errno(), Why()). A second Lock while locked fails.
    int Lock(const std::string& strPidPath, mode_t nPidMode);
    // Writes strText as the pid file (created with the mode Lock was given,
    // never through a link; an older file's content and mode are replaced).
    // Only while locked. 0, or -1 (GetFailure(): OPEN, NOT_REGULAR, WRITE).
    int Write(std::string_view strText);
    // Removes the pid file while the lock is still held, so that no other
    // daemon starts while this one's file is still there, then unlocks. The
    // lock file stays: removing it would let two daemons lock two files.
    void Remove();

    bool IsLocked() const { return m_fd.valid(); }
    const std::string& Path() const { return m_strPath; }
    const std::string& LockPath() const { return m_strLockPath; }
    pid_t HolderPid() const { return m_nHolderPid; }
    EFailure GetFailure() const { return m_failure; }
    int Errno() const { return m_nErrno; }
    // For UNTRUSTED: which file or folder and why; else empty.
    const std::string& Why() const { return m_strWhy; }

private:
    int Fail(EFailure failure, int nErrno, std::string strWhy = {});
    // Opens (making it when missing) and checks the lock folder.
    q8::UniqueFd OpenLockFolder(const std::string& strParent);

    q8::UniqueFd m_fd;  // the lock file, open and locked while the lock is ours
    std::string m_strPath;
    std::string m_strLockPath;
    mode_t m_nMode = 0644;
    bool m_bWritten = false;  // the pid file at m_strPath is this lock holder's
    pid_t m_nHolderPid = 0;
    EFailure m_failure = EFailure::NONE;
    int m_nErrno = 0;
    std::string m_strWhy;
};
