/*
 * Wraps dlopen, dlsym and dlclose around one library handle: Load replaces any handle held, and
 * Unload or the destructor releases it. GetErrorText reads dlerror's text for the latest loader
 * failure.
 */
#include "report/base/dll.h"

#include <dlfcn.h>

#include "report/base/string8.h"

CXelDll::~CXelDll() { Unload(); }

bool CXelDll::Load(const char* path, int flags) {
    Unload();
    if (path == nullptr) {
        return false;
    }
    m_hLib = dlopen(path, flags);
    m_bLoaded = m_hLib != nullptr;
    return m_bLoaded;
}

void* CXelDll::GetProcAddress(const char* name) const {
    if (m_hLib == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(m_hLib, name);
}

void CXelDll::GetErrorText(CXelString8& out) { out.Assign(dlerror()); }

void CXelDll::Unload() {
    // Closes only a handle this object opened; both fields are cleared either way, so a repeated
    // Unload does nothing.
    if (m_hLib != nullptr && m_bLoaded) {
        (void)dlclose(m_hLib);  // a failed close leaves nothing for us to undo
    }
    m_hLib = nullptr;
    m_bLoaded = false;
}
