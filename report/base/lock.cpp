#include "report/base/lock.h"

#include <cstdlib>

CXelCriticalSection::CXelCriticalSection() {
    pthread_mutexattr_t attr;
    // Without a working mutex no lock of the library can be trusted.
    if (pthread_mutexattr_init(&attr) != 0 ||
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) != 0 ||
        pthread_mutex_init(&m_mutex, &attr) != 0) {
        abort();
    }
    (void)pthread_mutexattr_destroy(&attr);  // cannot fail for an initialised attribute
}

CXelCriticalSection::~CXelCriticalSection() { (void)pthread_mutex_destroy(&m_mutex); }

CXelCriticalSectionLock::CXelCriticalSectionLock(CXelCriticalSection* section) : m_pSection(section) {
    if (m_pSection != nullptr) {
        (void)m_pSection->Lock();  // a recursive mutex only fails on a corrupt object
    }
}

CXelCriticalSectionLock::~CXelCriticalSectionLock() { (void)Unlock(); }

int CXelCriticalSectionLock::Unlock() {
    if (m_pSection == nullptr) {
        return 0;
    }
    int rc = m_pSection->Unlock();
    m_pSection = nullptr;
    return rc;
}

#include <unistd.h>

#include <cerrno>

#include "report/base/trace.h"

CAutoDeleteFile::~CAutoDeleteFile() {
    if (!m_path.IsEmpty() && unlink(m_path.c_str()) != 0 && errno != ENOENT) {
        XelTrace("rm=%s,%d", m_path.c_str(), errno);
    }
}
