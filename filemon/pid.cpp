#include "filemon/pid.h"

#include <cstdio>

#include "filemon/logger.h"

namespace fbmon {

CPid* CPid::GetInstance() {
    static CPid pid;
    return &pid;
}

CPid::CPid() : m_nPid(getpid()) { std::snprintf(m_szPid, sizeof m_szPid, "%d\n", static_cast<int>(m_nPid)); }

CPid::~CPid() { m_nPid = -1; }

int CPid::CreatePidFile(const char* szName) {
    if (IsCreated()) {
        FB_LOG(3, "[CPid::CreatePidFile] Already Created : %s", m_strPath.c_str());
        return -1;
    }
    m_strPath = m_strFolder + szName + ".pid";
    switch (m_lock.Lock(m_strPath, 0644)) {
        case PID_LOCK_OK: break;
        case PID_LOCK_HELD:
            FB_LOG(3, "[CPid::CreatePidFile] %s is locked by a running process (pid %d)", m_strPath.c_str(),
                   static_cast<int>(RunningPid()));
            return PID_ALREADY_RUNNING;
        default:
            switch (m_lock.GetFailure()) {
                case CPidLock::EFailure::NOT_REGULAR:
                    FB_LOG(3, "[MakePid]  pid-file exists and isn't regular file");
                    break;
                case CPidLock::EFailure::OPEN:
                    FB_LOG(3, "[CPid::CreatePidFile] opening file failed (%d)", m_lock.Errno());
                    break;
                case CPidLock::EFailure::STAT:
                    FB_LOG(3, "[CPid::CreatePidFile] stating existing pid-file failed (%d)", m_lock.Errno());
                    break;
                case CPidLock::EFailure::REPLACED:
                    FB_LOG(3, "[CPid::CreatePidFile] %s keeps being replaced", m_strPath.c_str());
                    break;
                default:
                    FB_LOG(3, "[CPid::CreatePidFile] lock failed (%d)", m_lock.Errno());
                    break;
            }
            return -1;
    }
    if (m_lock.Write(m_szPid) != 0) {
        FB_LOG(3, "[CPid::CreatePidFile] write unfinished");
        m_lock.Remove();
        return -1;
    }
    FB_LOG(5, "[CPid::CreatePidFile] Pid Write Success : %s", m_szPid);
    return 0;
}

void CPid::DeletePidFile() {
    // Removed while still locked, so no other monitor takes over a file that
    // is about to go.
    m_lock.Remove();
    m_strPath.clear();
}

}  // namespace fbmon
