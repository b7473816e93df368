/*
 * Implements the monitor's pid file on top of CPidLock. One instance per process formats its own
 * pid as text once. CreatePidFile takes the lock on folder + name + ".pid" and writes that text.
 * DeletePidFile removes the file while the lock is still held. A lock already held elsewhere gives
 * PID_ALREADY_RUNNING; every other failure is logged by its kind and gives -1.
 */
#include "filemon/pid.h"

#include <cstdio>

#include "filemon/logger.h"

namespace fbmon {

CPid* CPid::GetInstance() {
    // A function-local static is built on the first call and shared by every later caller.
    static CPid pid;
    return &pid;
}

// For example, pid 4242 becomes "4242\n". A 10-digit pid, its newline and the terminator fit the
// 12 bytes.
CPid::CPid() : m_nPid(getpid()) { std::snprintf(m_szPid, sizeof m_szPid, "%d\n", static_cast<int>(m_nPid)); }

CPid::~CPid() { m_nPid = -1; }

namespace {

// Logs why the lock or the pid file could not be had.
void LogFailure(const CPidLock& lock) {
    switch (lock.GetFailure()) {
        case CPidLock::EFailure::NOT_REGULAR:
            FB_LOG(3, "[MakePid]  pid-file exists and isn't regular file");
            break;
        case CPidLock::EFailure::OPEN:
            FB_LOG(3, "[CPid::CreatePidFile] opening file failed (%d)", lock.Errno());
            break;
        case CPidLock::EFailure::STAT:
            FB_LOG(3, "[CPid::CreatePidFile] stating existing pid-file failed (%d)", lock.Errno());
            break;
        case CPidLock::EFailure::WRITE:
            FB_LOG(3, "[CPid::CreatePidFile] write unfinished");
            break;
        case CPidLock::EFailure::FOLDER:
            FB_LOG(3, "[CPid::CreatePidFile] lock folder of %s failed (%d)", lock.LockPath().c_str(), lock.Errno());
            break;
        case CPidLock::EFailure::UNTRUSTED:
            FB_LOG(3, "[CPid::CreatePidFile] refusing the lock: %s", lock.Why().c_str());
            break;
        case CPidLock::EFailure::REPLACED:
            FB_LOG(3, "[CPid::CreatePidFile] %s keeps being replaced", lock.LockPath().c_str());
            break;
        default:
            FB_LOG(3, "[CPid::CreatePidFile] lock failed (%d)", lock.Errno());
            break;
    }
}

}  // namespace

int CPid::CreatePidFile(const char* szName) {
    // IsCreated means the lock is held, so a second call before DeletePidFile gives -1 and leaves
    // the path unchanged.
    if (IsCreated()) {
        FB_LOG(3, "[CPid::CreatePidFile] Already Created : %s", m_strPath.c_str());
        return -1;
    }
    // For example, the default folder and name "x" give "/var/run/x.pid".
    m_strPath = m_strFolder + szName + ".pid";
    switch (m_lock.Lock(m_strPath, 0644)) {
        case PID_LOCK_OK: break;
        case PID_LOCK_HELD:
            // A holder pid of 0 means the file names no running process yet, so the holder is
            // reported as still starting.
            if (RunningPid() > 0) {
                FB_LOG(3, "[CPid::CreatePidFile] %s is locked by a running process (pid %d)",
                       m_lock.LockPath().c_str(), static_cast<int>(RunningPid()));
            } else {
                FB_LOG(3, "[CPid::CreatePidFile] %s is locked by a starting process", m_lock.LockPath().c_str());
            }
            return PID_ALREADY_RUNNING;
        default:
            LogFailure(m_lock);
            return -1;
    }
    if (m_lock.Write(m_szPid) != 0) {
        LogFailure(m_lock);
        // The file is dropped after a failed write so that no partial pid is left behind, and
        // IsCreated turns false again.
        m_lock.Remove();
        return -1;
    }
    FB_LOG(5, "[CPid::CreatePidFile] Pid Write Success : %s", m_szPid);
    return 0;
}

void CPid::DeletePidFile() {
    // Removed while still locked, so that no other monitor writes its pid
    // file before this one's is gone.
    m_lock.Remove();
    m_strPath.clear();
}

}  // namespace fbmon
