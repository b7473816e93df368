#pragma once
// The library's lock: a recursive mutex, always taken through a scope lock so it is
// released on every way out of a scope, exceptions included.

#include <pthread.h>

#include "report/base/object.h"

class CXelCriticalSection : public CXelObject {
public:
    CXelCriticalSection();
    CXelCriticalSection(const CXelCriticalSection&) = delete;
    CXelCriticalSection& operator=(const CXelCriticalSection&) = delete;
    ~CXelCriticalSection() override;

    int Lock() { return pthread_mutex_lock(&m_mutex); }
    int Unlock() { return pthread_mutex_unlock(&m_mutex); }
    int TryLock() { return pthread_mutex_trylock(&m_mutex); }

private:
    pthread_mutex_t m_mutex;
};

class CXelCriticalSectionLock {
public:
    explicit CXelCriticalSectionLock(CXelCriticalSection* section);
    CXelCriticalSectionLock(const CXelCriticalSectionLock&) = delete;
    CXelCriticalSectionLock& operator=(const CXelCriticalSectionLock&) = delete;
    virtual ~CXelCriticalSectionLock();

    // Unlocks early; the destructor then does nothing. 0 when nothing was held.
    int Unlock();

private:
    CXelCriticalSection* m_pSection;
};

#include "report/base/string8.h"

// A file that is removed when the object goes away.
class CAutoDeleteFile {
public:
    explicit CAutoDeleteFile(const char* path = nullptr) : m_path(path) {}
    CAutoDeleteFile(const CAutoDeleteFile&) = delete;
    CAutoDeleteFile& operator=(const CAutoDeleteFile&) = delete;
    virtual ~CAutoDeleteFile();

    void SetPath(const char* path) { m_path.Assign(path); }
    const CXelString8& GetPath() const { return m_path; }

private:
    CXelString8 m_path;
};
