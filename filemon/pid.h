#pragma once
// The monitor's pid file, "/var/run/" + name + ".pid". A running monitor holds
// its start-up lock (CPidLock, a lock file only root can open) for as long as
// it runs: a second monitor finds the lock taken and leaves the pid file
// alone.

#include <sys/types.h>

#include <string>

#include "daemon/core/pid_lock.h"

namespace fbmon {

// CreatePidFile: another process holds the pid file's lock.
constexpr int PID_ALREADY_RUNNING = -2;

class CPid {
public:
    static CPid* GetInstance();
    CPid();
    virtual ~CPid();

    // 0 (locked and the file written), PID_ALREADY_RUNNING (another monitor
    // holds the lock; the file is not touched), or -1 when it exists already
    // for this object, the lock cannot be taken, the path holds something
    // that is not a regular file, or the write fails.
    int CreatePidFile(const char* szName);
    // Removes the file, then gives up its lock.
    void DeletePidFile();
    bool IsCreated() const { return m_lock.IsLocked(); }
    const std::string& Path() const { return m_strPath; }
    // After PID_ALREADY_RUNNING: the pid the file names (0 when it names no
    // process that runs this program).
    pid_t RunningPid() const { return m_lock.HolderPid(); }
    const std::string& LockPath() const { return m_lock.LockPath(); }

    // Tests: another folder than /var/run (the lock folder is made in it).
    void SetFolder(const std::string& strFolder) { m_strFolder = strFolder; }

private:
    pid_t m_nPid;
    char m_szPid[12] = {};
    std::string m_strPath;
    std::string m_strFolder = "/var/run/";
    CPidLock m_lock;  // locked while the file is ours
};

}  // namespace fbmon
