#include "filemon/pid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/io.h"
#include "common/unique_fd.h"
#include "filemon/logger.h"

namespace fbmon {

CPid* CPid::GetInstance() {
    static CPid pid;
    return &pid;
}

CPid::CPid() : m_nPid(getpid()) { std::snprintf(m_szPid, sizeof m_szPid, "%d\n", static_cast<int>(m_nPid)); }

CPid::~CPid() {
    m_nPid = -1;
    m_bCreated = false;
}

int CPid::CreatePidFile(const char* szName) {
    if (m_bCreated) {
        FB_LOG(3, "[CPid::CreatePidFile] Already Created : %s", m_strPath.c_str());
        return -1;
    }
    m_strPath = m_strFolder + szName + ".pid";
    // O_NOFOLLOW: a link planted at the path is never written through.
    q8::UniqueFd fd(open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
        if (errno != EEXIST) {
            FB_LOG(3, "[CPid::CreatePidFile] opening file failed (%d)", errno);
            return -1;
        }
        struct stat st {};
        if (lstat(m_strPath.c_str(), &st) != 0) {
            FB_LOG(3, "[CPid::CreatePidFile] stating existing pid-file failed (%d)", errno);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            FB_LOG(3, "[MakePid]  pid-file exists and isn't regular file");
            return -1;
        }
        fd.reset(open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
        if (!fd) {
            FB_LOG(3, "[CPid::CreatePidFile] open failed (%d)", errno);
            return -1;
        }
    }
    const size_t nLength = std::strlen(m_szPid);
    if (q8::WriteAll(fd.get(), m_szPid, nLength) != 0) {
        FB_LOG(3, "[CPid::CreatePidFile] write unfinished");
        return -1;
    }
    FB_LOG(5, "[CPid::CreatePidFile] Pid Write Success : %s", m_szPid);
    m_bCreated = true;
    return 0;
}

void CPid::DeletePidFile() {
    if (!m_strPath.empty() && unlink(m_strPath.c_str()) != 0)
        FB_LOG(3, "[CPid::DeletePidFile] unlink failed (%d)", errno);
    m_bCreated = false;
    m_strPath.clear();
}

}  // namespace fbmon
